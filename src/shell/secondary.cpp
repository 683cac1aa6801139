/*
 * Opens extra windows for the site's pages, records them in the shell's saved list and rebuilds
 * them from that list. open_window creates a window and then records it, the page-load step keeps
 * address and title current, and forget_window takes the entry out. open_window and
 * restore_windows share the creation lock of a label, so they cannot both build the same window.
 * List changes go through Shell::update, which also queues the save; window calls stay outside it.
 */
#include "shell/secondary.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/geometry.h"
#include "shell/material.h"
#include "shell/site.h"
#include "shell/startup.h"

namespace vorna::shell {
namespace {

using desktop::LogicalSize;
using nlohmann::json;

constexpr std::string_view kDiscordPath = "/app/discord";
constexpr std::string_view kDiscordKey = "discord";
constexpr std::string_view kSoloPath = "/app/solo";
constexpr double kLeastMinWidth = 320, kLeastMinHeight = 200;
constexpr LogicalSize kDefaultMin{1300, 880};
constexpr LogicalSize kSoloMin{kLeastMinWidth, kLeastMinHeight};
constexpr double kLeastRestoreWidth = 1280, kLeastRestoreHeight = 800;

Result<json> open_window(Context& ctx, const desktop::Invocation& call) {
  auto label = arg_text(call, "label");
  if (!label) return fail(label.error());
  auto url = arg_text(call, "url");
  if (!url) return fail(url.error());
  auto title = arg_text(call, "title");
  if (!title) return fail(title.error());
  auto width = arg_number(call, "width");
  if (!width) return fail(width.error());
  auto height = arg_number(call, "height");
  if (!height) return fail(height.error());
  auto min_width = arg_opt_number(call, "minWidth");
  if (!min_width) return fail(min_width.error());
  auto min_height = arg_opt_number(call, "minHeight");
  if (!min_height) return fail(min_height.error());
  auto x = arg_opt_number(call, "x");
  if (!x) return fail(x.error());
  auto y = arg_opt_number(call, "y");
  if (!y) return fail(y.error());
  auto no_frame = arg_bool(call, "noFrame");
  if (!no_frame) return fail(no_frame.error());

  // Checked before the label is used for anything else: with "main" the branch for an existing
  // window below would focus the main window and answer success.
  if (!config::is_secondary_label(*label)) return fail("not a label of ours");
  auto address = same_site_url(ctx.app, call.window_label, *url);
  if (!address) return fail(address.error());
  // A second open of the label (a double click) waits here until the first has made its window,
  // then finds it.
  auto creating = ctx.window_creation.lock(*label);
  if (ctx.app.has_window(*label)) {
    (void)ctx.app.set_focus(*label);
    return json(nullptr);
  }
  std::string effective_title = window_title(*title);
  // With minWidth 100 and no minHeight the minimum is 320 × 880; a wanted 300 × 900 then opens at
  // 320 × 900.
  LogicalSize min = open_min_size(*min_width, *min_height);
  auto options = secondary_window_options(*label, *address, effective_title,
                                          open_size(*width, *height, min), min, *no_frame);
  // A position needs both numbers; a lone x or y is dropped without an error.
  if (*x && *y) options.position = desktop::LogicalPosition{**x, **y};
  if (auto created = ctx.app.create_window(options); !created) return fail(created.error());
  if (*no_frame) apply_material(ctx, *label);
  // Recorded after creation succeeded, so a failed open leaves no entry. The resolved address is
  // stored, because restore_windows has no calling page to resolve a relative one against.
  remember_window(ctx, *label, *address, effective_title, min.width, min.height);
  // Its page may have closed it already (the Discord return can come that fast): a window that is
  // gone before it was remembered must not stay in the list.
  if (!ctx.app.has_window(*label)) forget_window(ctx, *label);
  return json(nullptr);
}

// The first entry of `label`, or none.
Remembered* entry_of(Saved& s, const std::string& label) {
  // The result points into the vector, so it is valid only inside the update callback that holds
  // the state lock, and only until the list changes.
  auto it = std::find_if(s.windows.begin(), s.windows.end(),
                         [&](const Remembered& w) { return w.label == label; });
  return it == s.windows.end() ? nullptr : &*it;
}

// Removes duplicates of the label too, and queues a save even when nothing matched, since update
// writes after every change callback.
void drop_entries(Context& ctx, const std::string& label) {
  (void)ctx.shell->update([&](Saved& s) {
    std::erase_if(s.windows, [&](const Remembered& w) { return w.label == label; });
  });
}

}  // namespace

std::string window_title(std::string_view title) {
  title = text::trim_space(title);
  return title.empty() ? std::string(config::kProductName) : std::string(title);
}

LogicalSize open_min_size(std::optional<double> min_width, std::optional<double> min_height) {
  return {min_width ? std::max(*min_width, kLeastMinWidth) : kDefaultMin.width,
          min_height ? std::max(*min_height, kLeastMinHeight) : kDefaultMin.height};
}

LogicalSize open_size(double width, double height, LogicalSize min) {
  return {std::max(width, min.width), std::max(height, min.height)};
}

LogicalSize restore_min_size(double min_w, double min_h, std::string_view path) {
  // Entries first made by a page load carry 0 × 0 and take the path rule below. A recorded 400 ×
  // 150 comes back as 400 × 200, while 400 × 0 counts as not recorded and its 400 is ignored.
  if (min_w > 0 && min_h > 0)
    return {std::max(min_w, kLeastMinWidth), std::max(min_h, kLeastMinHeight)};
  return path == kSoloPath ? kSoloMin : kDefaultMin;
}

LogicalSize restore_size(LogicalSize min) {
  // A solo minimum of 320 × 200 reopens at 1280 × 800; the default minimum of 1300 × 880 is
  // already larger and stays.
  return {std::max(min.width, kLeastRestoreWidth), std::max(min.height, kLeastRestoreHeight)};
}

std::optional<std::string> discord_return(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->path() != kDiscordPath) return std::nullopt;
  // An empty string still means that the return page was reached, so the caller reports it and
  // closes the window; nullopt would make it treat the page as an ordinary one.
  if (!parsed->query()) return std::string();
  for (auto& [key, value] : parse_form(*parsed->query()))
    if (key == kDiscordKey) return std::move(value);
  return std::string();
}

desktop::WindowOptions secondary_window_options(std::string label, std::string url,
                                                std::string title, LogicalSize size,
                                                LogicalSize min, bool no_frame) {
  desktop::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.title = std::move(title);
  o.inner_size = size;
  o.min_inner_size = min;
  o.decorations = !no_frame;
  // Transparency needs both conditions: a framed window stays opaque, and so does a frameless one
  // while the material is off.
  o.transparent = no_frame && material_on();
  o.visible = true;
  o.browser_args = std::string(kBrowserArgs);
  return o;
}

void remember_window(Context& ctx, const std::string& label, const std::string& url,
                     const std::string& title, double min_w, double min_h) {
  (void)ctx.shell->update([&](Saved& s) {
    // The page can finish loading before open_window gets here, and its entry then holds 0 × 0
    // with the address really reached. Filling in just the sizes keeps that newer address and
    // title.
    if (Remembered* w = entry_of(s, label)) {
      w->min_w = min_w;
      w->min_h = min_h;
    } else {
      s.windows.push_back({label, url, title, min_w, min_h});
    }
  });
}

void secondary_page_loaded(Context& ctx, const std::string& label, const std::string& url) {
  if (label == kDiscordLabel) {
    if (auto value = discord_return(url)) {
      (void)ctx.app.emit_to("main", "discord-return", json(*value));
      // Dropped now rather than left to the destroy step, which keeps entries once the app is
      // quitting; a finished sign-in window would then be restored.
      drop_entries(ctx, label);
      // Not from inside the web view's own load callback: the window goes once it is over.
      ctx.app.post([&app = ctx.app] { (void)app.close(std::string(kDiscordLabel)); });
      return;
    }
  }
  // Read before update takes the state lock, under which no window call may run. A title that
  // cannot be read becomes empty, and restore_windows puts the product name in its place.
  std::string title = ctx.app.title(label).value_or("");
  (void)ctx.shell->update([&](Saved& s) {
    if (Remembered* w = entry_of(s, label)) {
      w->url = url;
      w->title = title;
    } else {
      s.windows.push_back({label, url, title, 0, 0});
    }
  });
}

void forget_window(Context& ctx, const std::string& label) {
  // Windows closed by the quit itself must keep their entries, which is why quit_app sets this
  // flag before anything else.
  if (ctx.shell->quitting) return;
  drop_entries(ctx, label);
}

void restore_windows(Context& ctx) {
  if (!ctx.shell->prefs_snapshot().restoreWindows) return;
  // Working on a copy keeps the state lock free during the slow window calls; entries added or
  // removed meanwhile are not noticed by this loop.
  auto entries = ctx.shell->saved_copy().windows;
  auto site = Url::parse(config::kSite);
  if (!site) return;
  for (const auto& entry : entries) {
    // Asked before each entry, so a shutdown waits for at most the window being built.
    if (ctx.threads.stopping()) return;
    // A hand-edited entry must not open a window with another label's rights ("main", "setup"),
    // nor one of the driver's windows.
    if (!config::is_secondary_label(entry.label)) continue;
    // Taken before the existence check and held to the end of this round; otherwise open_window
    // could build the same label between the check and create_window. A duplicate entry finds the
    // first one's window and is skipped.
    auto creating = ctx.window_creation.lock(entry.label);
    if (ctx.app.has_window(entry.label)) continue;
    auto address = Url::parse(entry.url);
    // The address comes from a file that can be edited by hand, so it is compared with the
    // configured site before a window loads it.
    if (!address || !address->same_origin(*site)) continue;
    LogicalSize min = restore_min_size(entry.min_w, entry.min_h, address->path());
    LogicalSize size = restore_size(min);
    std::string title = entry.title.empty() ? std::string(config::kProductName) : entry.title;
    auto options =
        secondary_window_options(entry.label, address->str(), title, size, min, /*no_frame=*/true);
    // Where the window-state store has no place for it (or one on a monitor that is gone).
    options.position = centred_on_primary(ctx, size);
    if (!ctx.app.create_window(options)) continue;
    apply_material(ctx, entry.label);
    keep_on_screen(ctx, entry.label, size.width, size.height);
    fit_to_work_area(ctx, entry.label, min.width, min.height);
  }
}

void add_window_commands(Dispatcher& d) { d.add("open_window", {RunsOn::Async, open_window}); }

}  // namespace vorna::shell
