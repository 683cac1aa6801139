// Secondary windows: the windows the terminal page opens of its own site ("vorna-..." labels), the
// record of them the shell keeps in desktop.json so that they come back at the next start, and the
// one special window that carries a Discord sign-in back to the main page.
//
// Threads. open_window runs on the async pool; the page-load and destroy steps on the loop thread;
// restore_windows on a shell thread of its own. Window work goes through the desktop seam, which
// carries it to the loop. The state lock is held only to change or copy the remembered list (and
// across its file write), never across a window call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;
class Dispatcher;

// The window title a secondary window gets: `title` without surrounding white space, or "VORNA"
// when that leaves nothing.
std::string window_title(std::string_view title);

// The minimum inner size open_window gives a window: each given minimum raised to 320 (width) and
// 200 (height); 1300 × 880 when a minimum is not given.
desktop::LogicalSize open_min_size(std::optional<double> min_width,
                                   std::optional<double> min_height);
// The inner size open_window opens at: the wanted size, at least the minimum.
desktop::LogicalSize open_size(double width, double height, desktop::LogicalSize min);

// The minimum size a remembered window comes back with: its recorded minimum raised to 320 × 200
// when both values are recorded (above 0); otherwise 320 × 200 for the path "/app/solo" (the
// detached chart) and 1300 × 880 for anything else.
desktop::LogicalSize restore_min_size(double min_w, double min_h, std::string_view path);
// The size it reopens at: its minimum, but at least 1280 × 800.
desktop::LogicalSize restore_size(desktop::LogicalSize min);

// The Discord sign-in return: the value of the first "discord" pair of the address's query, read
// as form data; empty when there is none. nullopt when `url` is not the return page (the path
// "/app/discord", on any origin) or does not parse.
std::optional<std::string> discord_return(std::string_view url);

inline constexpr std::string_view kDiscordLabel = "vorna-discord";

// The options every secondary window is built with: the label and address as given, the title,
// the extra browser arguments, the inner and minimum size, shown at once; `no_frame` takes the
// decorations away and, while the window material is on, makes the window transparent.
desktop::WindowOptions secondary_window_options(std::string label, std::string url,
                                                std::string title, desktop::LogicalSize size,
                                                desktop::LogicalSize min, bool no_frame);

// remember_window: the entry for `label` gets the minimum size when there is one (its address and
// title stay); otherwise a new entry with all five values goes at the end. Then desktop.json is
// saved (a failed save is ignored: memory is the truth).
void remember_window(Context& ctx, const std::string& label, const std::string& url,
                     const std::string& title, double min_w, double min_h);

// A page finished loading in a secondary window (config::is_secondary_label). In "vorna-discord" on
// the path "/app/discord": "discord-return" goes to the main window with the returned value, the
// window's entry is dropped and the window is closed once the current callback is over. Anywhere
// else: the entry for the label takes the address and the window's title (a new entry without
// minimum size when there is none). Loop thread.
void secondary_page_loaded(Context& ctx, const std::string& label, const std::string& url)
    REQUIRES(kLoop);

// A secondary window was destroyed: every entry of its label is dropped and the file saved, unless
// the app is quitting (then it comes back at the next start). Any thread: the loop's destroy
// step, and open_window on the async pool for a window gone before it was remembered.
void forget_window(Context& ctx, const std::string& label);

// restore_windows: with restoreWindows on, every remembered entry whose label is a secondary one
// (config::is_secondary_label; an automation window's is not), whose
// window does not exist, and whose address is an absolute address on the site's origin is opened
// again (frameless, at its restore sizes, where the window-state store last saw the label), then
// gets the material, is kept on screen and fitted to the work area. Entries it skips stay in the
// list; nothing in the list changes. A shell thread; creation errors skip the entry. A label that
// open_window is building meanwhile is waited for, then skipped.
void restore_windows(Context& ctx);

// Registers `open_window` (async). Arguments: label, url, title, width, height (required),
// minWidth, minHeight, x, y (optional numbers), noFrame (boolean). Answers null once the window
// exists (a second call for an open label focuses it and changes nothing, also one that arrives
// while the first is still building the window: it waits for that); errors: "not a label of
// ours" (a label that is not config::is_secondary_label: the automation windows' names are the
// driver's), "not a URL", "not the site's URL", the framework's texts (the calling page's address
// unreadable, a window that cannot be built), the invalid-argument texts. Nothing is remembered on
// failure.
void add_window_commands(Dispatcher& dispatcher);

}  // namespace vorna::shell
