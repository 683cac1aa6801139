/*
 * Turns link records into JSON for the page and checks JSON that comes back or arrives as command
 * arguments. Decoding goes through Reader, which keeps its first error, so a caller can read a run
 * of members and test once at the end. The argument functions wrap that error with the command and
 * key it belongs to, while the listing decoder reduces it to false. Level lists get a further
 * check that their keys don't clash. Ranges are clamped only on the way out, in wanted_level; the
 * readers refuse integers that don't fit their fields but leave other limits alone.
 */
#include "tv/records.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "config/errors.h"

namespace vorna::tv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads the members of one object, collecting the first error.
class Reader {
 public:
  Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Returns a pointer into the object, so it lasts only as long as the JSON does. A null result
  // means either an earlier error or an absent key; only a required key turns absence into an
  // error. A member that is present but null is returned like any other value, so the typed
  // readers refuse it even when it is optional.
  const json* find(std::string_view key, bool required) {
    // After the first error every later read does nothing, which keeps the reported error the
    // first one in call order.
    if (error_) return nullptr;
    if (!object_.is_object()) {
      fail_with(std::string(), config::wrong_type_detail(object_, "an object"));
      return nullptr;
    }
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) fail_with(key, config::missing_key_detail(key));
      return nullptr;
    }
    return &*it;
  }

  // The typed readers leave `out` untouched when the member is absent or mistyped, so an optional
  // member keeps the default its record was built with.
  void string(std::string_view key, std::string& out, bool required = true) {
    if (const json* v = find(key, required)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail_with(key, config::wrong_type_detail(*v, "a string"));
    }
  }
  void boolean(std::string_view key, bool& out, bool required = true) {
    if (const json* v = find(key, required)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail_with(key, config::wrong_type_detail(*v, "a boolean"));
    }
  }
  // Integers are accepted too and converted to double.
  void number(std::string_view key, double& out, bool required = true) {
    if (const json* v = find(key, required)) {
      if (v->is_number())
        out = v->get<double>();
      else
        fail_with(key, config::wrong_type_detail(*v, "a number"));
    }
  }
  void byte(std::string_view key, std::uint8_t& out, bool required = true) {
    if (const json* v = find(key, required)) {
      // The library counts unsigned values as integers too, so the two storage kinds are tested
      // apart. Testing an unsigned value as uint64 first stops a huge one from wrapping into a
      // small or negative int64. 255 passes; 256, -1 and the floating-point 12.0 are refused.
      const bool fits = (v->is_number_unsigned() && v->get<std::uint64_t>() <= 255) ||
                        (v->is_number_integer() && !v->is_number_unsigned() &&
                         v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 255);
      if (fits)
        out = static_cast<std::uint8_t>(v->get<std::int64_t>());
      else
        fail_with(key, config::wrong_type_detail(*v, "an integer 0..255"));
    }
  }

  void u32(std::string_view key, std::uint32_t& out, bool required = true) {
    if (const json* v = find(key, required)) {
      // Same two-way test as byte(): 4294967295 passes, 4294967296 and -1 do not.
      const bool fits = (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFu) ||
                        (v->is_number_integer() && !v->is_number_unsigned() &&
                         v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 0xFFFFFFFF);
      if (fits)
        out = static_cast<std::uint32_t>(v->get<std::int64_t>());
      else
        fail_with(key, config::wrong_type_detail(*v, "an unsigned 32-bit integer"));
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // With where_ "levels[2]" and key "price" the text starts "levels[2].price: "; with an empty key
  // it starts "levels[2]: ". With an empty where_ the key is left out, because the caller names it
  // through invalid().
  void fail_with(std::string_view key, std::string detail) {
    if (error_) return;
    error_ = where_.empty() ? std::move(detail)
                            : where_ + (key.empty() ? "" : "." + std::string(key)) + ": " + detail;
  }
  // Held by reference: the JSON must outlive the Reader.
  const json& object_;
  std::string where_;
  std::optional<std::string> error_;
};

std::string invalid(std::string_view command, std::string_view key, std::string_view detail) {
  return config::invalid_argument_text(command, key, detail);
}

}  // namespace

ordered_json to_json(const TvStatus& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  ordered_json out = ordered_json::object();
  out["state"] = s.state;
  out["version"] = s.version;
  out["user"] = s.user;
  out["port"] = s.port;
  return out;
}

ordered_json to_json(const TvCharts& c) {
  ordered_json list = ordered_json::array();
  for (const auto& chart : c.charts) {
    ordered_json item = ordered_json::object();
    item["tab"] = chart.tab;
    item["id"] = chart.id;
    item["index"] = chart.index;
    item["active"] = chart.active;
    item["symbol"] = chart.symbol;
    item["proName"] = chart.pro_name;
    item["type"] = chart.type;
    item["exchange"] = chart.exchange;
    item["cfd"] = chart.cfd;
    list.push_back(std::move(item));
  }
  ordered_json out = ordered_json::object();
  out["user"] = c.user;
  out["charts"] = std::move(list);
  return out;
}

ordered_json to_json(const TvSkin& s) {
  ordered_json out = ordered_json::object();
  out["scene"] = s.scene;
  out["ink"] = s.ink;
  out["motion"] = s.motion;
  out["fps"] = s.fps;
  out["speed"] = s.speed;
  out["blur"] = s.blur;
  out["saturate"] = s.saturate;
  out["fit"] = s.fit;
  return out;
}

json wanted_level(const TvLevel& l) {
  json w = json::object();
  w["key"] = l.key;
  w["price"] = l.price;
  w["text"] = l.text;
  w["color"] = l.color;
  // Width 0 becomes 1 and 9 becomes 4. The explicit int lets the byte fields be compared with int
  // literals.
  w["width"] = l.width == 0 ? 1 : std::min<int>(l.width, 4);
  w["style"] = std::min<int>(l.style, 2);
  w["bandHalf"] = l.band_half;
  w["fontSize"] = std::clamp<int>(l.font_size, 8, 24);
  w["bold"] = l.bold;
  w["italic"] = l.italic;
  // The match is exact, so "Left" or an empty text also ends up as "right".
  w["labelAlign"] = l.label_align == "left" || l.label_align == "center" ? l.label_align : "right";
  w["showPrice"] = l.show_price;
  w["bandOpacity"] = std::min<int>(l.band_opacity, 100);
  return w;
}

bool decode_listing(const json& answer, const std::string& tab, std::string& user,
                    std::vector<TvChart>& out) {
  if (!answer.is_object()) return false;
  const auto u = answer.find("user");
  const auto list = answer.find("charts");
  if (u == answer.end() || !u->is_string() || list == answer.end() || !list->is_array())
    return false;
  // Charts gather here first, so one bad item leaves both `user` and `out` as they were.
  std::vector<TvChart> charts;
  for (const auto& item : *list) {
    TvChart c;
    c.tab = tab;
    Reader r(item, "chart");
    r.string("id", c.id);
    double index = -1;
    if (const json* v = r.find("index", true)) {
      // An unsigned value too large for int64 reads as negative here and is refused with the real
      // negatives.
      if (!v->is_number_integer() || v->get<std::int64_t>() < 0 ||
          v->get<std::int64_t>() > 0xFFFFFFFF)
        return false;
      index = static_cast<double>(v->get<std::int64_t>());
    }
    r.boolean("active", c.active);
    r.string("symbol", c.symbol);
    r.string("proName", c.pro_name);
    r.string("type", c.type);
    r.string("exchange", c.exchange);
    r.boolean("cfd", c.cfd, /*required=*/false);
    // This must come before the cast below: a missing index leaves -1 in `index`, which has no
    // valid conversion to uint32.
    if (r.error()) return false;
    c.index = static_cast<std::uint32_t>(index);
    charts.push_back(std::move(c));
  }
  user = u->get<std::string>();
  out.insert(out.end(), std::make_move_iterator(charts.begin()),
             std::make_move_iterator(charts.end()));
  return true;
}

Result<bool> launch_args(const json& args) {
  bool restart = false;
  // If args is not an object at all, the error is still reported under "restart", the first key
  // asked for.
  Reader r(args, "");
  r.boolean("restart", restart);
  if (r.error()) return fail(invalid("tv_launch", "restart", *r.error()));
  return restart;
}

Result<SetLevelsArgs> set_levels_args(const json& args) {
  constexpr std::string_view kCommand = "tv_set_levels";
  SetLevelsArgs out;
  {
    // Each top-level key gets its own Reader, since an error with an empty where_ does not say
    // which key failed. The checks run in the order tab, chartId, levels, and the first failure
    // ends the call.
    Reader r(args, "");
    r.string("tab", out.tab);
    if (r.error()) return fail(invalid(kCommand, "tab", *r.error()));
  }
  {
    Reader r(args, "");
    r.string("chartId", out.chart_id);
    if (r.error()) return fail(invalid(kCommand, "chartId", *r.error()));
  }
  Reader r(args, "");
  const json* levels = r.find("levels", true);
  if (r.error()) return fail(invalid(kCommand, "levels", *r.error()));
  // `levels` cannot be null here, because a missing required key has already returned. An empty
  // array is accepted and gives an empty list.
  if (!levels->is_array())
    return fail(invalid(kCommand, "levels", config::wrong_type_detail(*levels, "an array")));
  for (std::size_t i = 0; i < levels->size(); ++i) {
    TvLevel l;
    Reader lr((*levels)[i], "levels[" + std::to_string(i) + "]");
    lr.string("key", l.key);
    lr.number("price", l.price);
    lr.string("text", l.text);
    lr.string("color", l.color);
    lr.byte("width", l.width);
    lr.byte("style", l.style);
    lr.number("bandHalf", l.band_half, false);
    lr.byte("fontSize", l.font_size, false);
    lr.boolean("bold", l.bold, false);
    lr.boolean("italic", l.italic, false);
    lr.string("labelAlign", l.label_align, false);
    lr.boolean("showPrice", l.show_price, false);
    lr.byte("bandOpacity", l.band_opacity, false);
    // Tested once per level, so the error names the first bad member of the first bad level, for
    // example levels[0].color.
    if (lr.error()) return fail(invalid(kCommand, "levels", *lr.error()));
    out.levels.push_back(std::move(l));
  }
  if (auto keys = check_level_keys(out.levels); !keys) return fail(keys.error());
  return out;
}

Status check_level_keys(const std::vector<TvLevel>& levels) {
  // The views point into `levels`, which stays unchanged for the whole call; the band keys below
  // are built on the spot and so need owned strings.
  std::set<std::string_view> keys;
  std::map<std::string, std::string_view> bands;  // band key -> the level it belongs to
  for (const auto& l : levels) {
    if (!keys.insert(l.key).second) return fail("level " + l.key + " is given twice");
    if (l.band_half > 0) bands.emplace(l.key + "/band", l.key);
  }
  // A second pass is needed because a clashing key may come before the level that owns the band:
  // "a/band" followed by "a" with a bandHalf of 0.5 is caught only once all bands are known. With
  // a bandHalf of 0 the same two keys are accepted.
  for (const auto& l : levels) {
    if (const auto band = bands.find(l.key); band != bands.end())
      return fail("level " + l.key + " clashes with the band of level " +
                  std::string(band->second));
  }
  return ok();
}

Result<std::optional<TvSkin>> set_skin_args(const json& args) {
  constexpr std::string_view kCommand = "tv_set_skin";
  Reader r(args, "");
  const json* skin = r.find("skin", false);
  if (r.error()) return fail(invalid(kCommand, "skin", *r.error()));
  // Absent and null both succeed with an empty optional, but args that are not an object have
  // already failed above, so a malformed call is not taken for a removal.
  if (!skin || skin->is_null()) return std::optional<TvSkin>();
  TvSkin out;
  Reader sr(*skin, "skin");
  sr.string("scene", out.scene);
  sr.number("ink", out.ink);
  sr.string("motion", out.motion, false);
  sr.u32("fps", out.fps, false);
  sr.number("speed", out.speed, false);
  sr.number("blur", out.blur, false);
  sr.number("saturate", out.saturate, false);
  sr.string("fit", out.fit, false);
  if (sr.error()) return fail(invalid(kCommand, "skin", *sr.error()));
  // The explicit optional keeps a decoded look distinct from the successful empty answer above.
  return std::optional<TvSkin>(std::move(out));
}

}  // namespace vorna::tv
