#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "config/errors.h"
#include "support/support.h"

using namespace vorna::config;

// The identity follows from what it is made of: the version from the build's project version, the
// identifier and the update address from the maker's domain, the updater key from the public-key
// file it encodes.
TEST(Config, Identity) {
  EXPECT_EQ(kVersion, VORNA_PROJECT_VERSION) << "the app reports the version the build declares";
  std::string product(kProductName);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::ranges::transform(product, product.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(product, VORNA_PROJECT_NAME) << "the product carries the project's name";

  // "a.b.c" -> "c.b.a.desktop"
  const std::string domain(hosts().maker_domain);
  // An assertion rather than an expectation: with no dot the split below would give a single
  // label, and the comparisons after it would say nothing useful.
  ASSERT_NE(domain.find('.'), std::string::npos) << domain;
  std::vector<std::string> labels;
  // Trace for "a.b.c": dot is 1, then 3, then npos, giving "a", "b" and "c". After the last label
  // start wraps to 0, which does no harm because the condition has already ended the loop.
  for (size_t start = 0, dot = 0; dot != std::string::npos; start = dot + 1) {
    dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string::npos ? dot : dot - start));
  }
  std::ranges::reverse(labels);
  std::string reversed;
  // The separator goes in front of a label unless the result is still empty, so there is no
  // leading or trailing dot.
  for (const auto& l : labels) reversed += (reversed.empty() ? "" : ".") + l;
  EXPECT_EQ(identifier(), reversed + ".desktop");
  EXPECT_EQ(site_url(), "https://" + domain);
  EXPECT_EQ(updater_endpoint(), "https://" + domain + "/desktop/latest.json");

  // The key file: "untrusted comment: minisign public key <KEY ID>\n<Base64 of 'Ed', the key id
  // (8 bytes, little-endian) and the 32-byte Ed25519 key>\n".
  const auto file = vorna::base64::decode(updater_pubkey());
  ASSERT_TRUE(file) << "the updater key is not Base64";
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file->starts_with(prefix)) << *file;
  const size_t eol = file->find('\n');
  ASSERT_NE(eol, std::string::npos);
  ASSERT_TRUE(file->ends_with("\n"));
  const std::string key_id = file->substr(prefix.size(), eol - prefix.size());
  // The 2 stands for the two newlines around the key line. With a 16-digit key id the first
  // newline is at 39 + 16 = 55 and the file is 113 bytes long, so 113 - 55 - 2 = 56 Base64
  // characters remain, which decode to 42 bytes.
  const auto key = vorna::base64::decode(file->substr(eol + 1, file->size() - eol - 2));
  ASSERT_TRUE(key) << "the key line is not Base64";
  // 2 bytes of algorithm tag, 8 of key id and 32 of key make 42. The fixed offsets used below rely
  // on this length.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::string id_hex;
  // The id lies little-endian in bytes 2 to 9, so walking from 9 down to 2 writes the most
  // significant byte first, as the comment line prints it. The digits are upper case, and the
  // comparison is case-sensitive.
  for (int i = 9; i >= 2; --i) {
    // Without the cast a byte of 0x80 or more could be negative, and the shift would then index
    // before the digit string.
    const auto byte = static_cast<unsigned char>((*key)[i]);
    id_hex += "0123456789ABCDEF"[byte >> 4];
    id_hex += "0123456789ABCDEF"[byte & 15];
  }
  EXPECT_EQ(key_id, id_hex) << "the comment names the key it carries";
}

TEST(Config, CspKeepsDirectiveOrderAndAddsHashesWhereTheyCount) {
  std::vector<std::string> order;
  // The directives are collected in iteration order, so the comparison fails on a changed order as
  // well as on a missing or added directive.
  for (auto& [d, _] : csp()) order.push_back(d);
  EXPECT_EQ(order, (std::vector<std::string>{"connect-src", "default-src", "font-src", "frame-src",
                                             "img-src", "media-src", "script-src", "style-src",
                                             "worker-src"}));
  // The first list holds script hashes and the second style hashes. Two different markers make it
  // visible which list ends up in the header.
  std::string h = csp_header({"'sha256-AAA='"}, {"'sha256-BBB='"});
  EXPECT_TRUE(
      h.starts_with("connect-src 'self' ipc: https://api.vorna.trade wss://api.vorna.trade"));
  // The separators on both sides pin the whole directive: the hash comes after the configured
  // sources, and nothing follows it.
  EXPECT_NE(h.find("; script-src 'self' https://js.paywell.com 'sha256-AAA='; "),
            std::string::npos);
  // A hash would switch 'unsafe-inline' off, so style-src stays as it is.
  EXPECT_NE(h.find("; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:"),
            std::string::npos);
  // The style hash must be absent from the entire header, not just from style-src.
  EXPECT_EQ(h.find("BBB"), std::string::npos);
  EXPECT_TRUE(h.ends_with("worker-src 'self' blob:"));
}

// An allow and a deny permission for each of the 21 commands of application mode (cancel_export
// among them) and the five of setup.
TEST(Config, FiftyTwoPermissions) {
  // 21 + 5 = 26 commands with two permissions each give 52. Index 25 is the last allow entry, so
  // the deny entries start at 26 and the list ends with the deny for the same command.
  auto perms = program_permissions();
  EXPECT_EQ(perms.size(), 52u);
  // The count alone would miss one name listed twice in place of another; the set collapses
  // duplicates and would come out smaller.
  EXPECT_EQ(std::set<std::string>(perms.begin(), perms.end()).size(), 52u);
  EXPECT_EQ(perms.front(), "allow-before-update");
  EXPECT_EQ(perms[1], "allow-cancel-export");
  EXPECT_EQ(perms[25], "allow-update-failed");
  EXPECT_EQ(perms.back(), "deny-update-failed");
}

// Every label through the one rule, with the answer each purpose gets: the label rule (the
// "vorna-*" capability), the driver's automation windows, the app's secondary windows (opened,
// remembered, reopened), and what the window-state store keeps.
TEST(Config, LabelRule) {
  const struct {
    std::string label;
    bool rule, automation, secondary, kept;
  } cases[] = {{"vorna-", true, false, true, true},
               {"vorna-chart_2-B", true, false, true, true},
               {"vorna-discord", true, false, true, true},
               {"vorna-webdriver-1", true, true, false, false},
               {"vorna-webdriver-12", true, true, false, false},
               {"vorna-webdriver-", true, true, false, false},
               {"vorna-webdriver", true, false, true, true},  // not the driver's prefix
               {"vorna-webdriver-1 x", false, false, false, false},
               {"main", false, false, false, true},
               {"splash", false, false, false, false},
               {"setup", false, false, false, false},
               {"vorna", false, false, false, false},
               {"vorna- x", false, false, false, false},
               {"Vorna-x", false, false, false, false},
               {"vorna-é", false, false, false, false},
               {"vorna-" + std::string(58, 'a'), true, false, true, true},
               {"vorna-" + std::string(59, 'a'), false, false, false, false},
               {"vorna-webdriver-" + std::string(49, '1'), false, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_window_label(c.label), c.rule);
    EXPECT_EQ(is_automation_label(c.label), c.automation);
    EXPECT_EQ(is_secondary_label(c.label), c.secondary);
    EXPECT_EQ(keeps_window_state(c.label), c.kept);
    // The capability covers the rule's labels, automation windows included.
    EXPECT_EQ(may_invoke(c.label, true, "take_link"),
              c.rule || c.label == "main" || c.label == "splash");
  }
  EXPECT_EQ(automation_label(3), "vorna-webdriver-3");
  EXPECT_TRUE(is_automation_label(automation_label(1)));
}

// Underscores become hyphens, and a plugin command is split at the bar into plugin and action. The
// window plugin gets a "core:" prefix and the updater does not. A plugin command without a bar
// yields an empty string rather than a guessed permission.
TEST(Config, PermissionNames) {
  EXPECT_EQ(permission_for("take_link"), "allow-take-link");
  EXPECT_EQ(permission_for("plugin:window|set_focus"), "core:window:allow-set-focus");
  EXPECT_EQ(permission_for("plugin:updater|download_and_install"),
            "updater:allow-download-and-install");
  EXPECT_EQ(permission_for("plugin:broken"), "");
}

// Every program command from every kind of window label, from a local and a remote page.
TEST(Config, MayInvokeEveryCommandFromEveryWindow) {
  const std::vector<std::string> app_labels = {"main", "splash", "vorna-", "vorna-chart"};
  const std::vector<std::string> other_labels = {"setup",     "vorna", "Main",
                                                 "vorna-x y", "other", ""};
  // The setup window's five commands, written out: the rule under test is not asked for them.
  const std::set<std::string_view> setup_commands = {"setup_state", "setup_install", "setup_launch",
                                                     "setup_cancel", "setup_uninstall"};
  std::size_t setup_seen = 0;
  for (auto cmd : program_commands()) {
    const bool setup = setup_commands.contains(cmd);
    setup_seen += setup;
    for (const auto& label : app_labels) {
      SCOPED_TRACE(std::string(cmd) + " from " + label);
      EXPECT_EQ(may_invoke(label, true, cmd), !setup);
      EXPECT_FALSE(may_invoke(label, false, cmd));
    }
    for (const auto& label : other_labels) {
      SCOPED_TRACE(std::string(cmd) + " from " + label);
      EXPECT_EQ(may_invoke(label, true, cmd), setup && label == "setup");
      EXPECT_FALSE(may_invoke(label, false, cmd));
    }
  }
  EXPECT_EQ(setup_seen, setup_commands.size()) << "every setup command is a program command";
  EXPECT_FALSE(may_invoke("main", true, "no_such_command"));
}

// The table mixes commands granted to both windows, commands granted to the main window alone, and
// commands neither window may call. A new grant has to be entered here for the window that gets
// it.
TEST(Config, FrameworkCommandsFollowTheCapabilities) {
  const struct {
    const char* cmd;
    bool main, setup;
  } cases[] = {
      {"plugin:window|show", true, false},
      {"plugin:window|close", true, false},
      {"plugin:window|hide", false, false},
      {"plugin:window|start_dragging", true, true},
      {"plugin:window|is_visible", true, true},
      {"plugin:app|version", true, true},
      {"plugin:event|emit", true, true},
      {"plugin:event|listen", true, true},
      {"plugin:updater|check", true, false},
      {"plugin:updater|download_and_install", true, false},
      {"plugin:opener|open_url", true, false},
      {"plugin:global-shortcut|register", false, false},
      {"plugin:dialog|save", false, false},
      {"plugin:autostart|enable", false, false},
      {"plugin:window-state|save_window_state", false, false},
      {"plugin:deep-link|register", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(may_invoke("main", true, c.cmd), c.main);
    EXPECT_EQ(may_invoke("setup", true, c.cmd), c.setup);
    EXPECT_FALSE(may_invoke("main", false, c.cmd));
  }
}

// The framework's error texts, as pages match them.
TEST(ErrorTexts, ReadAsThePagesExpect) {
  EXPECT_EQ(unknown_command_text("no_such"), "command no_such not found");
  EXPECT_EQ(invalid_argument_text("set_theme", "theme", "boom"),
            "invalid args `theme` for command `set_theme`: boom");
  EXPECT_EQ(missing_key_detail("restart"), "missing required key `restart`");
  // Numbers are quoted with their value, whereas strings, booleans, arrays and objects are named
  // by kind alone, so a page's text never appears in the message. Integers and fractions are
  // worded differently.
  const struct {
    nlohmann::json found;
    const char* text;
  } cases[] = {
      {nullptr, "invalid type: null, expected a string"},
      {true, "invalid type: a boolean, expected a string"},
      {7, "invalid type: the integer 7, expected a string"},
      {-7, "invalid type: the integer -7, expected a string"},
      {1.5, "invalid type: the number 1.5, expected a string"},
      {"x", "invalid type: a string, expected a string"},
      {nlohmann::json::array(), "invalid type: an array, expected a string"},
      {nlohmann::json::object(), "invalid type: an object, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found.dump());
    EXPECT_EQ(wrong_type_detail(c.found, "a string"), c.text);
  }
}

// The icons the configuration names are in the repository, each in the form its name says: PNG
// images of the size in the name, an icon directory of PNG entries, an icns file of the length
// it states.
TEST(Config, TheNamedIconsAreThereInTheirForms) {
  auto be32 = [](const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
  std::set<std::string_view> names(std::begin(kBundleIcons), std::end(kBundleIcons));
  EXPECT_EQ(names, (std::set<std::string_view>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.ico"}));
  for (std::string_view name : kBundleIcons) {
    SCOPED_TRACE(name);
    const std::string bytes =
        vorna::support::read_all(std::string(VORNA_SOURCE_DIR) + "/" + std::string(name));
    ASSERT_GT(bytes.size(), 24u);
    if (name.ends_with(".png")) {
      ASSERT_TRUE(bytes.starts_with(png_signature));
      uint32_t size = name.ends_with("32x32.png") ? 32 : name.ends_with("@2x.png") ? 256 : 128;
      EXPECT_EQ(be32(bytes, 16), size);
      EXPECT_EQ(be32(bytes, 20), size);
    } else if (name.ends_with(".ico")) {
      ASSERT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));
      size_t count = static_cast<unsigned char>(bytes[4]);
      ASSERT_GT(count, 0u);
      for (size_t k = 0; k < count; ++k) {
        size_t at = 6 + 16 * k;
        uint32_t offset = 0;
        for (int i = 3; i >= 0; --i)
          offset = offset << 8 | static_cast<unsigned char>(bytes[at + 12 + i]);
        EXPECT_EQ(bytes.substr(offset, 8), png_signature) << "entry " << k;
      }
    } else {
      EXPECT_EQ(bytes.substr(0, 4), "icns");
      EXPECT_EQ(be32(bytes, 4), bytes.size());
      EXPECT_EQ(bytes.substr(16, 8), png_signature) << "the first entry is a PNG";
    }
  }
}
