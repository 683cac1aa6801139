// X11 through GDK. Xlib defines macros (Status, Bool, None...) that clash with our names: this
// header is included last and removes the ones we use ourselves.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#undef Status
