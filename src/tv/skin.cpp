#include "tv/skin.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "bundle/embedded.h"
#include "tv/scripts.h"

namespace vorna::tv {
namespace {

using nlohmann::json;

constexpr std::string_view kArtPrefix = "/backdrops/";
constexpr std::string_view kArtSuffix = ".png";

}  // namespace

std::string template_version(std::string_view script_template) {
  constexpr std::string_view kMark = "// v:";
  std::size_t start = 0;
  // A last line without a newline is still examined: end becomes the size, and start then moves
  // one past it, which ends the loop.
  while (start <= script_template.size()) {
    std::size_t end = script_template.find('\n', start);
    if (end == std::string_view::npos) end = script_template.size();
    std::string_view line = script_template.substr(start, end - start);
    if (line.starts_with(kMark)) {
      line.remove_prefix(kMark.size());
      if (line.ends_with('\r')) line.remove_suffix(1);
      return std::string(line);
    }
    start = end + 1;
  }
  return "0";
}

std::string fill_backdrop_template(std::string_view script,
                                   const std::map<std::string, std::string>& assets,
                                   std::string_view version) {
  json art = json::object();
  for (const auto& [path, png] : assets) art[path] = base64::encode(png);
  // The order must match markers below, since one index picks both the marker and its value.
  const std::string values[] = {vorna::json::script_value(art),
                                vorna::json::script_literal(version)};
  constexpr std::string_view markers[] = {"%ASSETS%", "%VERSION%"};
  std::string out;
  out.reserve(script.size() + values[0].size() + values[1].size());
  std::size_t i = 0;
  while (i < script.size()) {
    const std::size_t pct = script.find('%', i);
    if (pct == std::string_view::npos) break;
    out.append(script.substr(i, pct - i));
    i = pct + 1;
    bool replaced = false;
    for (std::size_t m = 0; m < 2 && !replaced; ++m) {
      if (script.substr(pct).starts_with(markers[m])) {
        out += values[m];
        i = pct + markers[m].size();
        replaced = true;
      }
    }
    // Only this one character is consumed, so a marker may follow directly: in "50%%VERSION%" the
    // first percent sign is copied and the second starts the replacement.
    if (!replaced) out += '%';
  }
  if (i < script.size()) out.append(script.substr(i));
  return out;
}

Result<std::map<std::string, std::string>> backdrop_art() {
  const Result<bundle::Bundle>& bundle = bundle::embedded();
  if (!bundle) return fail(bundle.error());
  std::map<std::string, std::string> art;
  for (const auto& entry : bundle->entries()) {
    if (!entry.key.starts_with(kArtPrefix) || !entry.key.ends_with(kArtSuffix)) continue;
    auto bytes = bundle::decode(entry);
    if (!bytes) return fail(std::string(entry.key) + ": " + bytes.error());
    art.emplace(std::string(entry.key), std::move(*bytes));
  }
  return art;
}

const Result<BackdropScript>& backdrop_script() {
  static const Result<BackdropScript> script = []() -> Result<BackdropScript> {
    auto art = backdrop_art();
    if (!art) return fail("the backdrop art is damaged: " + art.error());
    const std::string_view text = scripts::backdrop_template();
    BackdropScript out;
    // Read from the raw template, so the version compared later is the very one written into the
    // text.
    out.version = template_version(text);
    out.text = fill_backdrop_template(text, *art, out.version);
    return out;
  }();
  return script;
}

Status apply_skin(TvPage& page, const std::optional<TvSkin>& skin,
                  const std::optional<TvMedia>& media, const BackdropScript& script) {
  if (!skin) {
    page.applied_skin.reset();
    if (auto off = evaluate(page, kSkinOffScript); !off) return fail(off.error());
    return ok();
  }

  auto installed = evaluate(page, kSkinVersionScript);
  if (!installed) return fail(installed.error());
  // Anything but the text of this version (another version, nothing installed) installs it.
  const bool install = *installed != json(script.version);
  if (install) {
    if (auto done = evaluate(page, script.text); !done) return fail(done.error());
    page.applied_skin.reset();
  }

  if (skin->scene == "user" && media) {
    auto held = evaluate(page, kSkinMediaIdScript);
    if (!held) return fail(held.error());
    if (*held != json(media->id)) {
      if (auto sent = send_media(page, *media); !sent) return sent;
    }
  }

  if (!install && page.applied_skin == *skin) return ok();
  // Members in their fixed order; the values came from JSON, so they are valid JSON again.
  const std::string look = to_json(*skin).dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string call = "window.__vornaSkin.set(" + look + ")";
  if (auto set = evaluate(page, call); !set) {
    // The page may have taken part of it: whatever it shows now, the next look is sent.
    page.applied_skin.reset();
    return fail(set.error());
  }
  page.applied_skin = *skin;
  return ok();
}

Status apply_skin(TvPage& page, const std::optional<TvSkin>& skin,
                  const std::optional<TvMedia>& media) {
  // Turning the backdrop off needs no script, so it still works when the art cannot be decoded;
  // the empty script passed here is not read.
  if (!skin) return apply_skin(page, skin, media, BackdropScript{});
  const Result<BackdropScript>& script = backdrop_script();
  if (!script) return fail(script.error());
  return apply_skin(page, skin, media, *script);
}

}  // namespace vorna::tv
