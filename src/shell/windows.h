// The main window and the splash, reveal and the web-view visibility rule, the tray and the quit
// sequence, window geometry (save, keep on screen, fit to the work area), material and theme,
// and the start-up hook that builds all of it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;
class Dispatcher;

// Extra browser arguments of every application web view (not of the setup window).
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,IntensiveWakeUpThrottling "
    "--disable-renderer-backgrounding";

inline constexpr auto kStallTime = std::chrono::seconds(20);
inline constexpr auto kMinimumSplash = std::chrono::milliseconds(5600);
inline constexpr auto kSplashPoll = std::chrono::milliseconds(50);
inline constexpr auto kFadeTime = std::chrono::milliseconds(600);

desktop::WindowOptions splash_window_options();
desktop::WindowOptions main_window_options();

// The start-up hook: runs once on the loop thread before the loop starts. An error fails the start.
Status startup(Context& ctx);

// The page-load and window-event hooks.
void on_page_load(Context& ctx, const std::string& label, const std::string& url);
void on_window_event(Context& ctx, const std::string& label, desktop::WindowEvent& event);

void reveal_app(Context& ctx);
void set_webview_shown(Context& ctx, const std::string& label, bool shown);
void fit_to_work_area(Context& ctx, const std::string& label, double min_width, double min_height);
void finish_splash(Context& ctx);
void start_stall_timer(Context& ctx);
void deliver_link(Context& ctx, const std::string& link);
void quit_app(Context& ctx);
void save_geometry(Context& ctx);
void keep_on_screen(Context& ctx, const std::string& label, double fallback_width,
                    double fallback_height);

// Registers splash_init, quit and set_theme.
void add_window_commands(Dispatcher& dispatcher);

}  // namespace vorna::shell
