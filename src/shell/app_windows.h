// The application's windows, one module each: the splash (splash.h), reveal and the web-view
// visibility rule (reveal.h), the tray and closing into it (tray.h), the quit sequence (quit.h),
// deep links (deep_links.h), window geometry (geometry.h), and the start-up hook with the main
// window and the window hooks (startup.h). Material and theme are in material.h.
#pragma once

#include "shell/deep_links.h"
#include "shell/geometry.h"
#include "shell/quit.h"
#include "shell/reveal.h"
#include "shell/splash.h"
#include "shell/startup.h"
#include "shell/tray.h"
