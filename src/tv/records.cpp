#include "tv/records.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/record.h"
#include "config/errors.h"

namespace vorna::tv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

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
  Record r(answer, "listing");
  std::string name = r.required<std::string>("user");
  std::vector<TvChart> charts;
  for (auto& cr : r.records("charts")) {
    TvChart c;
    c.tab = tab;
    c.id = cr.required<std::string>("id");
    c.index = cr.required<std::uint32_t>("index");
    c.active = cr.required<bool>("active");
    c.symbol = cr.required<std::string>("symbol");
    c.pro_name = cr.required<std::string>("proName");
    c.type = cr.required<std::string>("type");
    c.exchange = cr.required<std::string>("exchange");
    c.cfd = cr.optional<bool>("cfd").value_or(false);
    if (!r.ok()) return false;
    charts.push_back(std::move(c));
  }
  if (!r.ok()) return false;
  user = std::move(name);
  out.insert(out.end(), std::make_move_iterator(charts.begin()),
             std::make_move_iterator(charts.end()));
  return true;
}

Result<bool> launch_args(const json& args) {
  Record r(args, "");
  const bool restart = r.required<bool>("restart");
  if (!r.ok()) return fail(invalid("tv_launch", r.error()->key, r.error()->text));
  return restart;
}

Result<SetLevelsArgs> set_levels_args(const json& args) {
  SetLevelsArgs out;
  Record r(args, "");
  out.tab = r.required<std::string>("tab");
  out.chart_id = r.required<std::string>("chartId");
  for (auto& lr : r.records("levels")) {
    if (!r.ok()) break;
    TvLevel l;
    l.key = lr.required<std::string>("key");
    l.price = lr.required<double>("price");
    l.text = lr.required<std::string>("text");
    l.color = lr.required<std::string>("color");
    l.width = lr.required<std::uint8_t>("width", 0, 255);
    l.style = lr.required<std::uint8_t>("style", 0, 255);
    l.band_half = lr.optional<double>("bandHalf").value_or(l.band_half);
    l.font_size = lr.optional<std::uint8_t>("fontSize", 0, 255).value_or(l.font_size);
    l.bold = lr.optional<bool>("bold").value_or(l.bold);
    l.italic = lr.optional<bool>("italic").value_or(l.italic);
    l.label_align = lr.optional<std::string>("labelAlign").value_or(l.label_align);
    l.show_price = lr.optional<bool>("showPrice").value_or(l.show_price);
    l.band_opacity = lr.optional<std::uint8_t>("bandOpacity", 0, 255).value_or(l.band_opacity);
    out.levels.push_back(std::move(l));
  }
  if (!r.ok()) return fail(invalid("tv_set_levels", r.error()->key, r.error()->text));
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
  Record r(args, "");
  auto sr = r.optional_record("skin");
  if (!sr) {
    if (!r.ok()) return fail(invalid("tv_set_skin", r.error()->key, r.error()->text));
    return std::optional<TvSkin>();
  }
  TvSkin out;
  out.scene = sr->required<std::string>("scene");
  out.ink = sr->required<double>("ink");
  out.motion = sr->optional<std::string>("motion").value_or(out.motion);
  out.fps = sr->optional<std::uint32_t>("fps").value_or(out.fps);
  out.speed = sr->optional<double>("speed").value_or(out.speed);
  out.blur = sr->optional<double>("blur").value_or(out.blur);
  out.saturate = sr->optional<double>("saturate").value_or(out.saturate);
  out.fit = sr->optional<std::string>("fit").value_or(out.fit);
  if (!r.ok()) return fail(invalid("tv_set_skin", r.error()->key, r.error()->text));
  return std::optional<TvSkin>(std::move(out));
}

}  // namespace vorna::tv
