/*
 * Turns the JSON text of desktop.json into a Saved record and back. Text goes through
 * parse_file_text, then the parsed value through decode_record, which works from one table of
 * fields for each record type; nested records have tables of their own, and the first error ends
 * the whole decode. parse_prefs and parse_saved hand that error to their caller, while load swaps
 * it for the defaults.
 */
#include "shell/prefs.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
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

// Field decoding shared by the object and the array form.
template <class T>
using Decoder = Status (*)(const json&, T&, std::string_view key);

Status get_bool(const json& v, bool& out, std::string_view key) {
  if (!v.is_boolean()) return fail("`" + std::string(key) + "` must be a boolean");
  out = v.get<bool>();
  return ok();
}

Status get_text(const json& v, std::string& out, std::string_view key) {
  if (!v.is_string()) return fail("`" + std::string(key) + "` must be a string");
  out = v.get<std::string>();
  return ok();
}

// Whole numbers are accepted too: 400 is stored as 400.0.
Status get_number(const json& v, double& out, std::string_view key) {
  if (!v.is_number()) return fail("`" + std::string(key) + "` must be a number");
  out = v.get<double>();
  return ok();
}

Status get_port(const json& v, uint16_t& out, std::string_view key) {
  // The parser stores non-negative integers as unsigned, while values built in code may be signed,
  // hence two tests. 65535 passes, 65536 and -1 fail, and 8080.0 fails because it is a
  // floating-point value.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 65535) {
    out = static_cast<uint16_t>(v.get<uint64_t>());
    return ok();
  }
  // An unsigned value too large for the first test also comes here. Beyond the int64 range it
  // converts to a negative number, so it is still refused.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535) {
    out = static_cast<uint16_t>(v.get<int64_t>());
    return ok();
  }
  return fail("`" + std::string(key) + "` must be an integer from 0 to 65535");
}

// A record's fields in declared order: name and how to read it into the record.
template <class T>
struct Field {
  const char* name;
  // Sets its own field and leaves the others alone. It may fail halfway, because decode_record
  // then gives up the record.
  std::function<Status(const json&, T&)> read;
};

// Reads `value` as a record of `fields`: an object (any order, unknown keys skipped) or an array
// of the values in order. `required` fields have no default.
template <class T>
Result<T> decode_record(const json& value, const std::vector<Field<T>>& fields, T record,
                        std::string_view what, size_t required = 0) {
  // Fields are looked up in table order, not in the object's key order, so of two bad values the
  // error names the one earlier in the table. `record` arrives holding the defaults, and a missing
  // key leaves its field at that value.
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(fields[i].name);
      if (it == value.end()) continue;
      seen[i] = true;
      if (auto r = fields[i].read(*it, record); !r) return fail(r.error());
    }
    // The required fields are the first `required` entries of the table, so a mandatory field must
    // stand before the optional ones.
    for (size_t i = 0; i < required; ++i)
      if (!seen[i]) return fail(std::string(what) + " lacks `" + fields[i].name + "`");
    return record;
  }
  if (value.is_array()) {
    // Array values have no names: value i goes to field i. A window entry, with 2 required of 5
    // fields, takes 2 to 5 values, and one of just a label and a url keeps the default title and
    // minimum size.
    if (value.size() < required)
      return fail(std::string(what) + " needs at least " + std::to_string(required) + " values");
    if (value.size() > fields.size())
      return fail(std::string(what) + " has more than " + std::to_string(fields.size()) +
                  " values");
    for (size_t i = 0; i < value.size(); ++i)
      if (auto r = fields[i].read(value[i], record); !r) return fail(r.error());
    return record;
  }
  return fail(std::string(what) + " must be an object or an array");
}

Result<Hotkeys> decode_hotkeys(const json& v) {
  // Built at the first call and shared by later ones; the readers capture nothing, so no call
  // leaves state behind for the next.
  static const std::vector<Field<Hotkeys>> fields = {
      {"tvLevels", [](const json& j, Hotkeys& h) { return get_text(j, h.tvLevels, "tvLevels"); }},
      {"backdrop", [](const json& j, Hotkeys& h) { return get_text(j, h.backdrop, "backdrop"); }},
  };
  // Nothing is required, so `{}` and `[]` both give two empty hotkeys.
  return decode_record(v, fields, Hotkeys{}, "hotkeys");
}

Result<Remembered> decode_window(const json& v) {
  static const std::vector<Field<Remembered>> fields = {
      {"label", [](const json& j, Remembered& w) { return get_text(j, w.label, "label"); }},
      {"url", [](const json& j, Remembered& w) { return get_text(j, w.url, "url"); }},
      {"title", [](const json& j, Remembered& w) { return get_text(j, w.title, "title"); }},
      {"min_w", [](const json& j, Remembered& w) { return get_number(j, w.min_w, "min_w"); }},
      {"min_h", [](const json& j, Remembered& w) { return get_number(j, w.min_h, "min_h"); }},
  };
  return decode_record(v, fields, Remembered{}, "a window entry", 2);
}

Result<Saved> decode_saved(const json& v) {
  static const std::vector<Field<Saved>> fields = {
      {"prefs",
       [](const json& j, Saved& s) -> Status {
         auto p = decode_prefs(j);
         if (!p) return fail(p.error());
         s.prefs = std::move(*p);
         return ok();
       }},
      {"windows",
       [](const json& j, Saved& s) -> Status {
         // One bad entry fails the whole list, and with it the whole file.
         if (!j.is_array()) return fail("`windows` must be an array");
         s.windows.clear();
         for (const auto& entry : j) {
           auto w = decode_window(entry);
           if (!w) return fail(w.error());
           s.windows.push_back(std::move(*w));
         }
         return ok();
       }},
      {"theme", [](const json& j, Saved& s) { return get_text(j, s.theme, "theme"); }},
      {"tv_port", [](const json& j, Saved& s) { return get_port(j, s.tv_port, "tv_port"); }},
  };
  return decode_record(v, fields, Saved{}, "the file");
}

}  // namespace

Result<Prefs> decode_prefs(const json& v) {
  // Add a new preference at the end: array values are matched by position, so an insertion would
  // shift the meaning of those after it.
  static const std::vector<Field<Prefs>> fields = {
      {"launchAtLogin",
       [](const json& j, Prefs& p) { return get_bool(j, p.launchAtLogin, "launchAtLogin"); }},
      {"startMinimized",
       [](const json& j, Prefs& p) { return get_bool(j, p.startMinimized, "startMinimized"); }},
      {"closeToTray",
       [](const json& j, Prefs& p) { return get_bool(j, p.closeToTray, "closeToTray"); }},
      {"restoreWindows",
       [](const json& j, Prefs& p) { return get_bool(j, p.restoreWindows, "restoreWindows"); }},
      {"hotkeys",
       [](const json& j, Prefs& p) -> Status {
         auto h = decode_hotkeys(j);
         if (!h) return fail(h.error());
         p.hotkeys = std::move(*h);
         return ok();
       }},
  };
  return decode_record(v, fields, Prefs{}, "prefs");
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
