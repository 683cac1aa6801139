// The per-user state file "desktop.json": the page's preferences, the colour theme, the remembered
// secondary windows and the TradingView port. Read once at start; the in-memory copy is the truth
// and every change rewrites the whole file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::shell {

struct Hotkeys {
  std::string tvLevels;  // accelerator of the price-levels hotkey; empty = none
  std::string backdrop;  // accelerator of the backdrop hotkey; empty = none
  friend bool operator==(const Hotkeys&, const Hotkeys&) = default;
};

struct Prefs {
  bool launchAtLogin = false;
  bool startMinimized = false;
  bool closeToTray = true;
  bool restoreWindows = true;
  Hotkeys hotkeys;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct Remembered {
  std::string label;  // "vorna-..."
  std::string url;    // absolute address
  std::string title;
  double min_w = 0;  // logical pixels; 0 = not recorded
  double min_h = 0;
  friend bool operator==(const Remembered&, const Remembered&) = default;
};

struct Saved {
  Prefs prefs;
  std::vector<Remembered> windows;
  std::string theme;
  uint16_t tv_port = 0;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// Reads the file's text. Strict: only space, tab, LF and CR around the top-level value (a
// byte-order mark is an error), a key given twice in one object is an error, records may be objects
// (keys in any order, unknown keys skipped, missing keys defaulted) or arrays of their field values
// in order (missing trailing values defaulted; a window entry needs label and url). The error text
// is the record reader's (base/record.h) with the member's path, e.g. "prefs.closeToTray: invalid
// type: a string, expected a boolean", "windows[0].url: missing required key `url`",
// "windows[0]: needs at least 2 values", "tv_port: invalid type: the integer 65536, expected an
// integer from 0 to 65535"; the text's own flaws are "the file is empty", "expected an object or
// an array" and the strict JSON reader's.
Result<Saved> parse_saved(std::string_view text);

// The `prefs` argument of set_prefs, by the same rules, from an already parsed value; errors are
// named under "prefs", e.g. "prefs.hotkeys.backdrop: invalid type: null, expected a string".
Result<Prefs> decode_prefs(const nlohmann::json& value);
// The same from text (strict duplicate-key detection needs the text).
Result<Prefs> parse_prefs(std::string_view text);

// The file's bytes: two-space indent, fields in declared order, no trailing line break.
std::string serialize(const Saved& saved);

// <roaming app data>/<identifier>/desktop.json. Roaming app data is $APPDATA when set, else
// $XDG_CONFIG_HOME, else ~/.config.
std::string prefs_path();
// The folder of desktop.json and .window-state.json.
std::string config_dir();

// The largest desktop.json read; a larger file counts as damaged.
inline constexpr std::uint64_t kMaxPrefsFile = std::uint64_t{1} << 20;

// The whole file, or the defaults when it is missing, unreadable, malformed or larger than
// kMaxPrefsFile. Temporary files of saves that were cut short go first.
Saved load(const std::string& path);

// Replaces the file atomically (temporary file in the same folder, flush, rename, flush the
// folder), creating the folder first. The caller holds the state lock. Failures are returned for
// tests and diagnostics; callers ignore them: memory stays authoritative.
Status persist(const std::string& path, const Saved& saved);

}  // namespace vorna::shell
