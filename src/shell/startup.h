// The start-up hook that builds application mode (the Shell, the TradingView link, hotkeys, the
// splash and main windows, the tray, deep links, the splash's listeners and stall timer), the
// main window's options, and the page-load and window-event hooks. Loop thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "desktop/desktop.h"
#include "shell/prefs.h"

namespace vorna::shell {

struct Context;

// Extra browser arguments of every application web view (not of the setup window).
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,IntensiveWakeUpThrottling "
    "--disable-renderer-backgrounding";

// "main": the terminal's site, 1440×900 (at least 1300×880), undecorated, transparent when the
// material is on, created hidden (the end of the splash reveals it).
desktop::WindowOptions main_window_options();

// The start-up hook: runs once on the loop thread before the loop starts. Creating a window or
// the tray fails the start with the seam's error; whatever a step throws goes to the caller.
// `saved`: desktop.json as load() read it before the loop ran.
Status startup(Context& ctx, Saved saved) REQUIRES(kLoop);

// The page shown in a window whose web process ended three times within a minute
// (web_process.h): app://localhost/splash/stopped.html.
std::string failure_page_url();

// The page-load hook: the page keeper hears of every load first (a restarted page is told; the
// failure page does nothing more); a load in the splash or the main window sets the splash status
// "Loading the terminal"; the main window's marks the page loaded (deep links then go straight to
// it); a secondary window's is recorded or, for the Discord return page, sent to the main window
// (secondary_page_loaded).
void on_page_load(Context& ctx, const std::string& label, const std::string& url) REQUIRES(kLoop);

// The window-event hook: the page keeper hears of every event first (a web process that ended
// brings the page back); the main window's close request (close_main_to_tray); a resize of the
// main or a secondary window on screen tells its web view whether it is minimised; losing the
// focus saves the geometry; a secondary window that is destroyed is forgotten unless the app is
// quitting.
void on_window_event(Context& ctx, const std::string& label, desktop::WindowEvent& event)
    REQUIRES(kLoop);

}  // namespace vorna::shell
