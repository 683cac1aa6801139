#include "shell/prefs.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "config/config.h"

namespace vorna::shell {
namespace {

using nlohmann::json;

// Only space, tab, LF and CR may stand around the value; the first other byte must open a record.
Result<json> parse_file_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return fail("the file is empty");
  // A bare `null` or `12` stops here, and so does a UTF-8 byte-order mark, since its first byte is
  // 0xEF.
  if (text[i] != '{' && text[i] != '[') return fail("expected an object or an array");
  return vorna::json::parse_strict(text);
}

// Each record may be an object or an array of its members' values in this order; members left
// out keep their defaults.
void read_prefs(Record& r, Prefs& p) {
  r.positions({"launchAtLogin", "startMinimized", "closeToTray", "restoreWindows", "hotkeys"});
  p.launchAtLogin = r.optional<bool>("launchAtLogin").value_or(p.launchAtLogin);
  p.startMinimized = r.optional<bool>("startMinimized").value_or(p.startMinimized);
  p.closeToTray = r.optional<bool>("closeToTray").value_or(p.closeToTray);
  p.restoreWindows = r.optional<bool>("restoreWindows").value_or(p.restoreWindows);
  if (r.find("hotkeys", false)) {
    Record h = r.record("hotkeys");
    h.positions({"tvLevels", "backdrop"});
    p.hotkeys.tvLevels = h.optional<std::string>("tvLevels").value_or(p.hotkeys.tvLevels);
    p.hotkeys.backdrop = h.optional<std::string>("backdrop").value_or(p.hotkeys.backdrop);
  }
}

// A window entry needs its label and its address.
Remembered read_window(Record& w) {
  w.positions({"label", "url", "title", "min_w", "min_h"}, 2);
  Remembered out;
  out.label = w.required<std::string>("label");
  out.url = w.required<std::string>("url");
  out.title = w.optional<std::string>("title").value_or(out.title);
  out.min_w = w.optional<double>("min_w").value_or(out.min_w);
  out.min_h = w.optional<double>("min_h").value_or(out.min_h);
  return out;
}

Result<Saved> decode_saved(const json& v) {
  Saved s;
  Record r(v, "");
  r.positions({"prefs", "windows", "theme", "tv_port"});
  if (r.find("prefs", false)) {
    Record p = r.record("prefs");
    read_prefs(p, s.prefs);
  }
  if (r.find("windows", false))
    for (auto& w : r.records("windows")) s.windows.push_back(read_window(w));
  s.theme = r.optional<std::string>("theme").value_or(s.theme);
  s.tv_port =
      r.optional<std::uint16_t>("tv_port", 0, 65535, "an integer from 0 to 65535").value_or(0);
  if (!r.ok()) {
    const RecordError& e = *r.error();
    return fail(e.path.empty() ? e.detail : e.path + ": " + e.detail);
  }
  return s;
}

}  // namespace

Result<Prefs> decode_prefs(const json& v) {
  Prefs p;
  Record r(v, "prefs");
  read_prefs(r, p);
  if (!r.ok()) return fail(r.error()->text);
  return p;
}

Result<Prefs> parse_prefs(std::string_view text) {
  auto v = parse_file_text(text);
  if (!v) return fail(v.error());
  return decode_prefs(*v);
}

Result<Saved> parse_saved(std::string_view text) {
  auto v = parse_file_text(text);
  if (!v) return fail(v.error());
  return decode_saved(*v);
}

// The names written here must match those in the field tables. A name changed on one side only
// would be skipped as unknown at the next load, and its field would silently return to the
// default.
std::string serialize(const Saved& s) {
  using oj = nlohmann::ordered_json;
  auto number = [](double d) -> oj { return std::isfinite(d) ? oj(d) : oj(nullptr); };
  // Starts as an array so that an empty list is written as `[]`; a default-constructed value would
  // be written as null, which the `windows` reader refuses.
  oj windows = oj::array();
  for (const auto& w : s.windows) {
    windows.push_back(oj{{"label", w.label},
                         {"url", w.url},
                         {"title", w.title},
                         {"min_w", number(w.min_w)},
                         {"min_h", number(w.min_h)}});
  }
  oj doc = {
      {"prefs",
       {{"launchAtLogin", s.prefs.launchAtLogin},
        {"startMinimized", s.prefs.startMinimized},
        {"closeToTray", s.prefs.closeToTray},
        {"restoreWindows", s.prefs.restoreWindows},
        {"hotkeys",
         {{"tvLevels", s.prefs.hotkeys.tvLevels}, {"backdrop", s.prefs.hotkeys.backdrop}}}}},
      {"windows", windows},
      {"theme", s.theme},
      {"tv_port", s.tv_port},
  };
  // With `replace`, bytes that are not valid UTF-8, perhaps in a window title, become U+FFFD; the
  // default handler would throw. The `false` keeps non-ASCII characters as they are instead of
  // escaping them.
  return doc.dump(2, ' ', false, oj::error_handler_t::replace);
}

std::string config_dir() {
  std::string roaming = text::env_or("APPDATA", "");
  // A variable set to an empty string counts as unset and passes the choice on.
  if (roaming.empty()) roaming = text::env_or("XDG_CONFIG_HOME", "");
  if (roaming.empty()) roaming = fs::join(text::env("HOME").value_or(""), ".config");
  return fs::join(roaming, config::identifier());
}

std::string prefs_path() { return fs::join(config_dir(), "desktop.json"); }

Saved load(const std::string& path) {
  // A save cut short (a crash, a full disk) leaves its temporary file: it goes at the next start.
  fs::remove_stale_temporaries(path);
  // The file holds a few kilobytes; one far larger is not ours to read whole.
  auto text = fs::read_file(path, kMaxPrefsFile);
  if (!text) return Saved{};
  auto saved = parse_saved(*text);
  // Decoding is all or nothing: a tv_port of 70000 also costs the preferences and the window list.
  return saved ? std::move(*saved) : Saved{};
}

Status persist(const std::string& path, const Saved& saved) {
  (void)fs::create_directories(fs::parent_path(path));  // a failure shows in the write
  // Nothing is merged with the file's present content, so `saved` must be the full state, not just
  // the changed part.
  return fs::write_file_atomic(path, serialize(saved));
}

}  // namespace vorna::shell
