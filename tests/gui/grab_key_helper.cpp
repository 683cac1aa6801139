// Grabs Control+Alt+G on the root window, as another program holding a global shortcut would,
// says "grabbed" on standard output and keeps the grab until it is terminated.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "grab_key_helper: no display\n");
    return 1;
  }
  KeyCode code = XKeysymToKeycode(dpy, XK_g);
  XGrabKey(dpy, code, ControlMask | Mod1Mask, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
  XSync(dpy, False);
  std::printf("grabbed\n");
  std::fflush(stdout);
  for (;;) pause();
}
