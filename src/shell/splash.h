// The splash window: its options and command, its status line, the stall timer and the end of
// the splash (the reveal, or the main window kept hidden). The timers run on the shell's own
// threads (Context::threads) on the context's clock; the rest on the loop thread.
#pragma once

#include <chrono>

#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;
class Dispatcher;

// With no "terminal-ready" after kStallTime, the splash says the load takes longer (or, when it
// was never shown, ends at once). It stays at least config::splash_minimum() (5.6 s) from when it
// was shown, checked every kSplashPoll, then fades out for kFadeTime before it closes.
inline constexpr auto kStallTime = std::chrono::seconds(20);
inline constexpr auto kSplashPoll = std::chrono::milliseconds(50);
inline constexpr auto kFadeTime = std::chrono::milliseconds(600);

// "splash": the local splash page, 720×440, fixed, undecorated, always on top, created hidden
// (its page shows it, per splash_init).
desktop::WindowOptions splash_window_options();

// The splash page's background ("--bg" of ui/splash/ident.css), light and dark.
inline constexpr const char* kSplashLight = "#f3f1ec";
inline constexpr const char* kSplashDark = "#0c0d10";

// The splash window as the start-up creates it: splash_window_options, on screen at once when
// splash_init will let the page show it (the page's own show then finds it shown), painted with
// the page's background for the saved theme (light, dark, or either as the system prefers) until
// the page draws. Reads the preferences: after the Shell exists.
desktop::WindowOptions starting_splash_options(Context& ctx);

// Emits "splash-status" with `text` to the splash window (ignored when it is gone).
void splash_status(Context& ctx, const char* text);

// The splash page's events: "terminal-ready" (status "Ready", "splash-ready", then
// finish_splash), "splash-continue" (skip the rest of the minimum time) and "splash-retry"
// (reload the main page, status "Loading the terminal", a new stall timer).
void register_splash_listeners(Context& ctx);

// Starts the stall timer (see kStallTime); it does nothing once the app was revealed.
void start_stall_timer(Context& ctx);

// Ends the splash, once (later calls do nothing): after the minimum time (or a skip) the app is
// revealed, or with startMinimized (no parked link, not after setup) only the main web view is
// marked hidden; then "splash-out", and after the fade the splash window closes.
void finish_splash(Context& ctx);

// Registers `splash_init` (loop): answers {"theme", "show"} in that order; show is false only
// with startMinimized outside an after-setup start, and a shown splash records when.
void add_splash_command(Dispatcher& dispatcher);

}  // namespace vorna::shell
