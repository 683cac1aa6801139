// The frame of a frameless window (WindowOptions::decorations = false): its page draws the chrome,
// and a band along the window's edges moves the edges, as a frame's border would. Pure
// computations: any thread.
#pragma once

#include <windows.h>

namespace vorna::desktop::win {

// What decides a window's resize band.
struct FrameState {
  bool frameless = false;
  bool resizable = false;
  bool maximized = false;
  bool fullscreen = false;
  UINT dpi = 96;  // the window's; 0 reads as 96
};

// The band's width in physical pixels: 8 logical pixels at the window's DPI (the width of the
// system's own sizing border at 96 DPI), for a frameless, resizable window that is neither
// maximised nor full screen; 0 for any other window (no band).
int resize_band(const FrameState& state);

// The hit-test code (WM_NCHITTEST's answer) of `point`, in screen coordinates, for a window whose
// outer rectangle is `window`: HTLEFT, HTRIGHT, HTTOP, HTBOTTOM and the four corners within `band`
// pixels of an edge, HTCLIENT elsewhere inside, HTNOWHERE outside.
LRESULT frameless_hit(const RECT& window, POINT point, int band);

}  // namespace vorna::desktop::win
