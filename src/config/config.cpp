/*
 * Derives the program's web-view security settings from two tables, one of hosts and one of
 * commands. The host table feeds the site address, the maker origins, the identifier and the
 * content security policy, which `csp_header` flattens to text and extends with a page's
 * inline-code hashes. The command table feeds the permission names and the two capabilities.
 * `may_invoke` joins these at run time: it turns a command into a permission name and looks for a
 * capability that covers the calling window and grants that name. The larger derived tables are
 * built on first use and then shared read-only.
 */
#include "config/config.h"

#include <algorithm>

namespace vorna::config {
namespace {

// `identifier` is derived from `maker_domain`, so changing that field changes the program
// identifier as well as the addresses and the policy.
constexpr Hosts kHosts{
    .maker_domain = "vorna.trade",
    .company_name = "Vorna Labs",
    .site_name = "vorna.trade",
    .api_host = "api.vorna.trade",
    .database_domain = "vornadata.net",
    .payment_api_host = "api.paywell.com",
    .payment_domain = "paywell.com",
    .payment_network = "paywell.network",
    .payment_script_host = "js.paywell.com",
    .payment_webhook_host = "hooks.paywell.com",
    .payment_checkout_host = "checkout.paywell.com",
};

// The "setup_" prefix decides access: `capabilities` gives such commands to the setup window and
// the rest to the app windows. A name added here therefore becomes callable from page code without
// any further step.
const std::vector<std::string_view> kCommands = {
    "before_update", "cancel_export",   "open_window",        "quit",
    "relaunch",      "save_export",     "save_text",          "set_prefs",
    "set_theme",     "setup_cancel",    "setup_install",      "setup_launch",
    "setup_state",   "setup_uninstall", "splash_init",        "take_link",
    "tv_charts",     "tv_clear",        "tv_launch",          "tv_set_levels",
    "tv_set_skin",   "tv_skin_file",    "tv_skin_file_clear", "tv_skin_file_id",
    "tv_status",     "update_failed",
};

// Commands are spelled with underscores and permissions with hyphens: "tv_skin_file_id" becomes
// "tv-skin-file-id". Grants and lookups both pass through here, so the two spellings cannot drift
// apart.
std::string hyphenate(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// What every page of either capability may use of the framework itself.
const std::vector<std::string>& core_default() {
  static const std::vector<std::string> set = [] {
    std::vector<std::string> v;
    for (auto c : {"version", "name", "identifier", "bundle-type", "framework-version",
                   "register-listener", "remove-listener", "supports-multiple-windows"})
      v.push_back(std::string("core:app:allow-") + c);
    for (auto c : {"emit", "emit-to", "listen", "unlisten"})
      v.push_back(std::string("core:event:allow-") + c);
    for (auto c : {"new", "from-bytes", "from-path", "rgba", "size"})
      v.push_back(std::string("core:image:allow-") + c);
    // An entry ending in ":*" is a wildcard that `grants` expands by prefix; the entries without
    // it must match in full.
    v.push_back("core:menu:*");
    for (auto c : {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname",
                   "basename", "is-absolute"})
      v.push_back(std::string("core:path:allow-") + c);
    v.push_back("core:resources:allow-close");
    v.push_back("core:tray:*");
    for (auto c : {"webview-position", "webview-size", "internal-toggle-devtools"})
      v.push_back(std::string("core:webview:allow-") + c);
    for (auto c : {"inner-size",
                   "outer-size",
                   "inner-position",
                   "outer-position",
                   "current-monitor",
                   "primary-monitor",
                   "available-monitors",
                   "scale-factor",
                   "theme",
                   "title",
                   "is-visible",
                   "is-minimized",
                   "is-maximized",
                   "is-focused",
                   "is-fullscreen",
                   "is-decorated",
                   "is-resizable",
                   "is-maximizable",
                   "is-minimizable",
                   "is-closable",
                   "start-dragging",
                   "internal-toggle-maximize"})
      v.push_back(std::string("core:window:allow-") + c);
    return v;
  }();
  return set;
}

// "vorna-*" is the one pattern with a wildcard meaning, and it demands a well-formed label, not
// just the prefix. Any other pattern is compared literally, so a new "name-*" pattern would match
// only itself.
bool label_matches(std::string_view pattern, std::string_view label) {
  if (pattern == "vorna-*") return is_window_label(label);
  return pattern == label;
}

bool grants(const Capability& cap, std::string_view permission) {
  for (const auto& p : cap.permissions) {
    if (p == permission) return true;
    // Only the "*" is cut off and the colon stays: "core:menu:*" leaves "core:menu:", which covers
    // "core:menu:allow-new" but not "core:menubar:allow-new".
    if (p.ends_with(":*") && permission.starts_with(std::string_view(p).substr(0, p.size() - 1)))
      return true;
  }
  return false;
}

}  // namespace

const Hosts& hosts() { return kHosts; }

std::string site_url() { return "https://" + std::string(kHosts.maker_domain); }

std::vector<std::string> maker_origins() {
  return {site_url(), "https://" + std::string(kHosts.api_host)};
}

// Reverses the domain's labels by taking them from the right. "vorna.trade" gives "trade", then
// "trade.vorna", and the result is "trade.vorna.desktop".
std::string identifier() {
  std::string_view domain = kHosts.maker_domain;
  std::string out;
  while (!domain.empty()) {
    size_t dot = domain.rfind('.');
    std::string_view part = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (!out.empty()) out += '.';
    out += part;
    // With no dot left, the part just taken was the last one, and the empty view ends the loop.
    domain = dot == std::string_view::npos ? std::string_view{} : domain.substr(0, dot);
  }
  return out + ".desktop";
}

const CspMap& csp() {
  static const CspMap map = [] {
    const Hosts& h = kHosts;
    auto s = [](std::string_view a) { return std::string(a); };
    auto https = [](std::string_view host) { return "https://" + std::string(host); };
    auto wss = [](std::string_view host) { return "wss://" + std::string(host); };
    // In a policy, "*." matches subdomains but not the bare domain. An https source does not admit
    // wss connections either, so hosts reached by web socket are listed under both schemes.
    auto any = [](std::string_view scheme, std::string_view domain) {
      return std::string(scheme) + "://*." + std::string(domain);
    };
    return CspMap{
        {"connect-src",
         {s("'self'"), s("ipc:"), https(h.api_host), wss(h.api_host), https(h.maker_domain),
          any("https", h.database_domain), any("wss", h.database_domain), https(h.payment_api_host),
          any("https", h.payment_domain), any("https", h.payment_network)}},
        {"default-src", {s("'self'")}},
        {"font-src", {s("'self'"), s("data:")}},
        {"frame-src",
         {https(h.payment_script_host), https(h.payment_webhook_host),
          https(h.payment_checkout_host)}},
        {"img-src", {s("'self'"), s("data:"), s("blob:"), s("https:")}},
        {"media-src", {s("'self'"), s("blob:"), s("data:")}},
        {"script-src", {s("'self'"), https(h.payment_script_host)}},
        {"style-src", {s("'self'"), s("'unsafe-inline'")}},
        {"worker-src", {s("'self'"), s("blob:")}},
    };
  }();
  return map;
}

std::string csp_header(const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& style_hashes) {
  std::string out;
  for (const auto& [directive, sources] : csp()) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& src : sources) out += ' ' + src;
    // Browsers ignore 'unsafe-inline' once a directive also carries a hash. Adding hashes to such
    // a directive would therefore block the inline code it means to allow, so with the present
    // table `style_hashes` is left out and `script_hashes` is appended.
    bool inline_allowed =
        std::find(sources.begin(), sources.end(), "'unsafe-inline'") != sources.end();
    const std::vector<std::string>* extra = nullptr;
    if (directive == "script-src") extra = &script_hashes;
    if (directive == "style-src") extra = &style_hashes;
    if (extra && !inline_allowed)
      for (const auto& hash : *extra) out += ' ' + hash;
  }
  return out;
}

const std::vector<std::string_view>& program_commands() { return kCommands; }

bool is_setup_command(std::string_view command) { return command.starts_with("setup_"); }

// Each command yields two names: "open_window" gives "allow-open-window" and "deny-open-window".
// The capabilities below hold only the allow form.
std::vector<std::string> program_permissions() {
  std::vector<std::string> out;
  for (auto c : kCommands) out.push_back("allow-" + hyphenate(c));
  for (auto c : kCommands) out.push_back("deny-" + hyphenate(c));
  return out;
}

// The bare prefix "vorna-" is six characters long and passes; 64 characters is the longest label
// accepted. The explicit ASCII ranges keep the result independent of the locale.
bool is_window_label(std::string_view label) {
  if (label.size() < 6 || label.size() > 64 || !label.starts_with("vorna-")) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_automation_label(std::string_view label) {
  return is_window_label(label) && label.starts_with(kAutomationLabelPrefix);
}

std::string automation_label(int n) {
  return std::string(kAutomationLabelPrefix) + std::to_string(n);
}

// Together with `is_automation_label` this splits the valid "vorna-" labels into two disjoint
// groups; "main", "splash" and "setup" belong to neither.
bool is_secondary_label(std::string_view label) {
  return is_window_label(label) && !label.starts_with(kAutomationLabelPrefix);
}

// Automation windows are excluded, as are "splash" and "setup".
bool keeps_window_state(std::string_view label) {
  return label == "main" || is_secondary_label(label);
}

// The window lists do not overlap, because "setup" lacks the "vorna-" prefix. App windows thus
// cannot call the setup commands, and the setup window gets only those plus the core defaults.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> caps = [] {
    Capability app{"default", {"main", "splash", "vorna-*"}, core_default()};
    for (auto c : {"close", "minimize", "set-focus", "show", "toggle-maximize"})
      app.permissions.push_back(std::string("core:window:allow-") + c);
    for (auto c : {"notify", "is-permission-granted", "request-permission"})
      app.permissions.push_back(std::string("notification:allow-") + c);
    app.permissions.push_back("opener:allow-open-url");
    app.permissions.push_back("opener:allow-reveal-item-in-dir");
    for (auto c : {"check", "download", "download-and-install", "install"})
      app.permissions.push_back(std::string("updater:allow-") + c);
    Capability setup{"setup", {"setup"}, core_default()};
    for (auto c : kCommands) {
      (is_setup_command(c) ? setup : app).permissions.push_back("allow-" + hyphenate(c));
    }
    return std::vector<Capability>{std::move(app), std::move(setup)};
  }();
  return caps;
}

// "plugin:window|set_focus" becomes "core:window:allow-set-focus", "plugin:updater|check" becomes
// "updater:allow-check", and a plain "quit" becomes "allow-quit". Unknown names are translated
// too; they fail later because no capability lists them.
std::string permission_for(std::string_view command) {
  if (command.starts_with("plugin:")) {
    std::string_view rest = command.substr(7);
    size_t bar = rest.find('|');
    // A plugin call without "|" names no command; the empty result makes `may_invoke` refuse it.
    if (bar == std::string_view::npos) return {};
    std::string_view plugin = rest.substr(0, bar);
    std::string name = hyphenate(rest.substr(bar + 1));
    static constexpr std::string_view kCore[] = {"app",       "event", "image",   "menu",  "path",
                                                 "resources", "tray",  "webview", "window"};
    bool core = std::find(std::begin(kCore), std::end(kCore), plugin) != std::end(kCore);
    return (core ? "core:" : "") + std::string(plugin) + ":allow-" + name;
  }
  return "allow-" + hyphenate(command);
}

// Refuses unless a grant is found. For example, "setup_install" from "main" becomes
// "allow-setup-install"; the app capability covers "main" but lacks that name, and the setup
// capability has it but does not cover "main", so the answer is false.
bool may_invoke(std::string_view label, bool local_origin, std::string_view command) {
  if (!local_origin) return false;
  std::string permission = permission_for(command);
  if (permission.empty()) return false;
  for (const auto& cap : capabilities()) {
    bool covers = std::any_of(cap.windows.begin(), cap.windows.end(),
                              [&](const std::string& p) { return label_matches(p, label); });
    if (covers && grants(cap, permission)) return true;
  }
  return false;
}

}  // namespace vorna::config
