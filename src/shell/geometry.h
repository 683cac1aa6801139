// Window geometry: saving it, keeping a window on a monitor, fitting it to the work area. Any
// thread (the reveal and the restore of remembered windows run on shell threads): every read and
// change goes through the desktop seam to the loop. Every call is best effort: what the seam cannot
// answer leaves the window as it is.
#pragma once

#include <optional>
#include <string>

#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;

// Saves the geometry of every window through the window-state store; a failed write is ignored.
void save_geometry(Context& ctx);

// Caps the minimum inner size of `label` at its monitor's work area (logical pixels), and when the
// window is larger than the work area, shrinks it to fit and centres it.
void fit_to_work_area(Context& ctx, const std::string& label, double min_width, double min_height);

// Where a window of `size` (logical pixels) sits centred on the primary monitor's work area, in its
// logical units; none when the primary monitor cannot be read. A window created there without a
// saved place of its own (the window-state store leaves a place on a monitor that is gone) opens
// on the primary monitor: a window built without a position is centred where the desktop puts new
// windows, the monitor at the screen's origin on X11.
std::optional<desktop::LogicalPosition> centred_on_primary(Context& ctx, desktop::LogicalSize size);

// A window that lies on a monitor that holds it stays where it is. Otherwise, in physical pixels
// throughout: the first monitor that can hold it and that it touches takes it at its size and
// place (converted at that monitor's scale); else it gets the fallback size, centred on the
// monitor it touches first, or on the primary monitor; with neither, it is centred.
void keep_on_screen(Context& ctx, const std::string& label, double fallback_width,
                    double fallback_height);

}  // namespace vorna::shell
