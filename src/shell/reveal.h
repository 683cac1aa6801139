// Bringing the app back into view, and the rule for web views: a web view that cannot be seen is
// told so (the terminal then throttles itself), and told again only when that changes.
// Loop thread, or the shell's own threads through the desktop seam's posting calls.
#pragma once

#include <string>

namespace vorna::shell {

struct Context;

// Tells the web view of `label` whether it is shown, unless the last call for that label already
// said so (WebviewTable). Errors of the seam are ignored.
void set_webview_shown(Context& ctx, const std::string& label, bool shown);

// reveal_app: shows every secondary window (config::is_secondary_label: they follow the main
// window into the tray and out of it; the driver's automation windows do not) with its web view,
// then the main window (kept on screen, web view shown, material applied, un-minimised, focused),
// then starts the restore of remembered windows on a thread of its own when one is set. Missing
// windows are skipped.
void reveal_app(Context& ctx);

}  // namespace vorna::shell
