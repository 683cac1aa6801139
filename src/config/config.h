// The fixed configuration compiled into the executable: identity, the hosts the terminal talks to,
// the content security policy, the capabilities that decide which window may call what, and the
// plugin settings. Nothing here is read from disk.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::config {

inline constexpr std::string_view kProductName = "VORNA";
inline constexpr std::string_view kVersion = "0.3.5";
// What a command that arrives while the app is quitting is answered.
inline constexpr std::string_view kQuittingText = "VORNA is quitting";
inline constexpr std::string_view kPackageName = "vorna-desktop";
inline constexpr std::string_view kPackageDescription =
    "The VORNA desktop app: a native shell around the hosted terminal.";

// The app's icons for packaging and the executable's own icon, relative to the repository's root;
// scripts/gen-icons draws them (and ui/icon.png, the copy the bundle serves at "/icon.png").
inline constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"};

// The maker's hosts and names, kept together so that a rebrand or a staging build changes one
// place.
struct Hosts {
  std::string_view maker_domain;      // the maker's web domain
  std::string_view company_name;      // shown as "Powered by <company>"
  std::string_view site_name;         // shown in the splash corner
  std::string_view api_host;          // the terminal's API, over https and wss
  std::string_view database_domain;   // every subdomain of the hosted database service
  std::string_view payment_api_host;  // the payment provider's API host
  std::string_view payment_domain;    // every subdomain of the payment provider's main domain
  std::string_view payment_network;   // every subdomain of its network domain
  std::string_view payment_script_host;
  std::string_view payment_webhook_host;
  std::string_view payment_checkout_host;
};
const Hosts& hosts();

// "https://" + the maker's domain.
std::string site_url();
// The maker's origins the terminal reaches over https, as the content security policy lets it:
// its site and its API host. A local page may download from these with the user's token
// (save_export), and the token goes nowhere else.
std::vector<std::string> maker_origins();
// The maker's domain reversed, then ".desktop": names the per-user data folders.
std::string identifier();

// The local origin that serves the bundle, and the channel: on Linux schemes of their own
// (app://localhost, ipc://localhost/<command>); on Windows, whose engine takes no scheme of an
// app's own without a registration per environment, an http host under .localhost that only the
// app serves (http://vorna.localhost), with the channel under its /ipc/ path, so that a call is
// same-origin and the engine still sets its Origin header.
#ifdef _WIN32
inline constexpr std::string_view kLocalScheme = "http";
inline constexpr std::string_view kLocalOrigin = "http://vorna.localhost";
inline constexpr std::string_view kChannelBase = "http://vorna.localhost/ipc/";
// The terminal's entry page on the local origin.
inline constexpr std::string_view kSite = "http://vorna.localhost/app/";
#else
inline constexpr std::string_view kLocalScheme = "app";
inline constexpr std::string_view kLocalOrigin = "app://localhost";
inline constexpr std::string_view kChannelScheme = "ipc";
inline constexpr std::string_view kChannelBase = "ipc://localhost/";
// The terminal's entry page on the local origin.
inline constexpr std::string_view kSite = "app://localhost/app/";
#endif

// The content security policy: directives in their fixed order, each with its sources in order.
using CspMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
const CspMap& csp();
// One header value: "directive src src; directive src ...". `script_hashes` and `style_hashes`
// ("'sha256-...'") are added to script-src and style-src. A hash is not added to a directive that
// allows 'unsafe-inline', because a hash would switch that allowance off for the page.
std::string csp_header(const std::vector<std::string>& script_hashes = {},
                       const std::vector<std::string>& style_hashes = {});

// The program's own commands: 20 of application mode, 5 of setup mode, sorted.
const std::vector<std::string_view>& program_commands();
bool is_setup_command(std::string_view command);
// "allow-<name with hyphens>" and "deny-..." for every program command: 50 in all.
std::vector<std::string> program_permissions();

// Window labels: the one rule every judge of a label asks. Pure; any thread.
// The label rule: 6 to 64 characters, "vorna-" first, then only A-Z a-z 0-9 - _. The "vorna-*"
// pattern of the default capability covers exactly these labels, automation windows included.
bool is_window_label(std::string_view label);
// An automation window: a label of the rule that begins with "vorna-webdriver-", the names the
// desktop layer gives the windows a WebDriver session asks for (automation_label). They are the
// driver's: they may call the program's commands as any window of the rule may, but they are not
// the app's secondary windows (not remembered, reopened, kept in the window state, nor taken along
// into the tray).
inline constexpr std::string_view kAutomationLabelPrefix = "vorna-webdriver-";
bool is_automation_label(std::string_view label);
// The label of the driver's `n`-th own window: "vorna-webdriver-<n>".
std::string automation_label(int n);
// A secondary window: a label of the rule that is not an automation window's. open_window opens
// only these; the remembered list holds, reopens and forgets only these.
bool is_secondary_label(std::string_view label);
// Whether the window-state store keeps the size and place of `label`: the main window and the
// secondary windows; never the splash, the setup window or an automation window.
bool keeps_window_state(std::string_view label);

struct Capability {
  std::string name;
  std::vector<std::string> windows;  // label patterns; "vorna-*" means is_window_label
  std::vector<std::string> permissions;
};
// "default" then "setup".
const std::vector<Capability>& capabilities();

// The permission a command needs: "allow-take-link" for a program command,
// "core:window:allow-show" for "plugin:window|show", "updater:allow-check" for
// "plugin:updater|check".
std::string permission_for(std::string_view command);

// May a page at a local (`local_origin`) or remote origin, in the window `label`, invoke `command`?
// A remote page never may; a label no capability covers may nothing.
bool may_invoke(std::string_view label, bool local_origin, std::string_view command);

// Plugin settings.
inline constexpr std::string_view kDeepLinkScheme = "vorna";
// The update manifest's address: the maker's site + "/desktop/latest.json".
std::string updater_endpoint();
// The updater's public key: Base64 of the two-line public-key file (untrusted comment with the
// key id, then the Base64 Ed25519 key), 152 characters.
std::string_view updater_pubkey();
// How long a transfer of the updater may receive nothing before it is given up: 30 s.
// These three live in config/updater.cpp; the updater's end-to-end build (tests/app) links its
// own in their place (a short stall limit, so that its stalled download ends soon), and nothing
// at run time can change any of them.
std::chrono::milliseconds updater_stall_limit();
inline constexpr std::string_view kInstallMode = "quiet";

// How long the splash stays at least, from when it was shown: 5.6 s. In config/splash.cpp; the
// app's end-to-end builds (tests/app) link a short one in its place, so that their many starts do
// not each wait it out. Nothing at run time can change it.
std::chrono::milliseconds splash_minimum();

}  // namespace vorna::config
