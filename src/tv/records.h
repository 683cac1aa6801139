// The records the link exchanges with the terminal page, and the readers of the commands'
// arguments. Results are nlohmann::ordered_json because the page sees the members in a fixed order.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::tv {

// The link as the terminal's TradingView panel shows it.
struct TvStatus {
  std::string state;       // "linked", "not_installed", "running_unlinked" or "not_running"
  std::string version;     // when linked, else empty
  std::string user;        // when linked and known, else empty
  std::uint16_t port = 0;  // the linked port, else the saved one (0: never saved)
  friend bool operator==(const TvStatus&, const TvStatus&) = default;
};
nlohmann::ordered_json to_json(const TvStatus& status);

struct TvChart {
  std::string tab;  // the page's target id
  std::string id;   // the chart's id inside the page
  std::uint32_t index = 0;
  bool active = false;
  std::string symbol;
  std::string pro_name;
  std::string type;
  std::string exchange;
  bool cfd = false;
};

struct TvCharts {
  std::string user;
  std::vector<TvChart> charts;
};
nlohmann::ordered_json to_json(const TvCharts& charts);

// One price level as the page sends it.
struct TvLevel {
  std::string key;
  double price = 0;
  std::string text;
  std::string color;
  std::uint8_t width = 0;
  std::uint8_t style = 0;
  double band_half = 0;
  std::uint8_t font_size = 11;
  bool bold = false;
  bool italic = false;
  std::string label_align = "right";
  bool show_price = true;
  std::uint8_t band_opacity = 12;
};

// The level as the levels script gets it: all thirteen members, normalised (width 1..4, style at
// most 2, font size 8..24, label alignment left/center/right, band opacity at most 100; price and
// band half-height unchanged).
nlohmann::json wanted_level(const TvLevel& level);

// Decodes the listing script's answer for one page; false when it is not a listing (an `error`
// answer, a missing or mistyped member). Charts are appended to `out` tagged with `tab`.
bool decode_listing(const nlohmann::json& answer, const std::string& tab, std::string& user,
                    std::vector<TvChart>& out);

// The backdrop look the terminal asks for. The link passes the values on unchanged; the backdrop
// script in the page normalises them (ink 0..1, fps 20/30/60, speed 0.25..2, blur 0..24,
// saturate 0..2, fit contain/fill/cover).
struct TvSkin {
  std::string scene;  // a scene id, or "user" for the user's own media
  double ink = 0;
  std::string motion;  // "on", "off", anything else: follow the system's reduced-motion setting
  std::uint32_t fps = 0;
  double speed = 0;
  double blur = 0;
  double saturate = 0;
  std::string fit;
  friend bool operator==(const TvSkin&, const TvSkin&) = default;
};
// The look as the page's set() gets it: scene, ink, motion, fps, speed, blur, saturate, fit.
nlohmann::ordered_json to_json(const TvSkin& skin);

// Argument readers. A missing key or a value of the wrong type gives the framework's
// "invalid args `<key>` for command `<command>`: <detail>".
Result<bool> launch_args(const nlohmann::json& args);
struct SetLevelsArgs {
  std::string tab;
  std::string chart_id;
  std::vector<TvLevel> levels;
};
// Also refuses, after the types, a level list whose keys clash (check_level_keys).
Result<SetLevelsArgs> set_levels_args(const nlohmann::json& args);
// The keys of one tv_set_levels call name each drawing once: every key differs from the others,
// and from the band key (key + "/band") of every level that has a band (bandHalf > 0). Errors
// (a repeated key before a band clash, each the first in list order): "level K is given twice",
// "level K/band clashes with the band of level K".
Status check_level_keys(const std::vector<TvLevel>& levels);
// tv_set_skin: `skin` absent or null is nullopt (remove the backdrop). `scene` and `ink` are
// required; the other members default to the empty text or 0.
Result<std::optional<TvSkin>> set_skin_args(const nlohmann::json& args);

}  // namespace vorna::tv
