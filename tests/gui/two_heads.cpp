// Preloaded into a test program (LD_PRELOAD), this makes the X server's one RandR monitor read as
// two heads side by side, each half as wide, the right one primary, as a two-output server reports
// them: two monitors with an output each. Xvfb has a single output, and GDK counts monitors by
// output, so a test of "the primary monitor is not the one at the screen's corner" needs this.
// The window manager still sees one screen; placing windows is unchanged.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

// An output id no server hands out (XIDs have 29 bits); it reads as the real output.
constexpr RROutput kRightOutput = 0x3fffffff;
RROutput real_output = None;

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

XRRMonitorInfo* XRRGetMonitors(Display* dpy, Window window, Bool get_active, int* nmonitors) {
  static auto real = next<XRRMonitorInfo* (*)(Display*, Window, Bool, int*)>("XRRGetMonitors");
  XRRMonitorInfo* got = real(dpy, window, get_active, nmonitors);
  if (!got || *nmonitors != 1 || got[0].noutput < 1) return got;
  // One block, monitors then their outputs, as Xlib allocates it: XRRFreeMonitors frees it.
  auto* two = static_cast<XRRMonitorInfo*>(
      std::calloc(1, 2 * sizeof(XRRMonitorInfo) + 2 * sizeof(RROutput)));
  if (!two) return got;
  auto* outputs = reinterpret_cast<RROutput*>(two + 2);
  real_output = got[0].outputs[0];
  outputs[0] = real_output;
  outputs[1] = kRightOutput;
  two[0] = two[1] = got[0];
  two[0].name = XInternAtom(dpy, "VORNA-LEFT", False);
  two[1].name = XInternAtom(dpy, "VORNA-RIGHT", False);
  two[0].width = got[0].width / 2;
  two[1].x = got[0].x + two[0].width;
  two[1].width = got[0].width - two[0].width;
  two[0].mwidth = two[1].mwidth = got[0].mwidth / 2;
  two[0].primary = False;
  two[1].primary = True;
  for (int i = 0; i < 2; ++i) {
    two[i].noutput = 1;
    two[i].outputs = outputs + i;
  }
  XRRFreeMonitors(got);
  *nmonitors = 2;
  return two;
}

XRROutputInfo* XRRGetOutputInfo(Display* dpy, XRRScreenResources* resources, RROutput output) {
  static auto real =
      next<XRROutputInfo* (*)(Display*, XRRScreenResources*, RROutput)>("XRRGetOutputInfo");
  return real(dpy, resources, output == kRightOutput ? real_output : output);
}

}  // extern "C"
