// The backdrop behind TradingView's charts, native side: the backdrop script (the template from
// src/tv/scripts/backdrop.js completed with the art and its version) and bringing one chart page to
// the wanted look. The page side is the script's control object window.__vornaSkin:
//   v                 the installed script's version
//   set(look)         shows a scene or the user's media (a TvSkin-shaped object)
//   off()             removes the backdrop; TradingView paints its own background again
//   dispose()         off, then forgets media, art and listeners (a newer version calls it)
//   mediaId()         the id of the user media the page holds, or ''
//   mediaBegin(id, type), mediaChunk(base64), mediaEnd()   user media in pieces (tv/media.h)
//
// Threads: apply_skin blocks on the page's socket and is called with the TvLink lock held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tv/devtools.h"
#include "tv/media.h"
#include "tv/records.h"

namespace vorna::tv {

// A completed backdrop script and the version it installs.
struct BackdropScript {
  std::string text;
  std::string version;
};

// The version of a template: the rest of its first line that begins with "// v:" (a line's
// trailing "\r" left out), or "0" when it has none.
std::string template_version(std::string_view script_template);

// The template with %ASSETS% replaced by `assets` as a JSON object (art path -> Base64 of the
// PNG, standard alphabet with padding) and %VERSION% by `version` as a JSON string, in one pass:
// text inside the values is never taken for a marker.
std::string fill_backdrop_template(std::string_view script_template,
                                   const std::map<std::string, std::string>& assets,
                                   std::string_view version);

// The art carried in the executable: every PNG of the bundle under /backdrops/, path -> bytes.
// Fails when the bundle cannot be opened or an entry does not decode (a broken build).
Result<std::map<std::string, std::string>> backdrop_art();

// The backdrop script of this build: the embedded template completed with backdrop_art() and
// the template's version. Built once, at first use (thread-safe), then kept; a failure is kept
// too and answered every time.
const Result<BackdropScript>& backdrop_script();

// The expressions apply_skin evaluates besides the script and set().
inline constexpr std::string_view kSkinOffScript =
    "(function(){ var s = window.__vornaSkin; if (s) s.off(); return 0; })()";
inline constexpr std::string_view kSkinVersionScript =
    "(function(){ var s = window.__vornaSkin; return s ? String(s.v) : ''; })()";
inline constexpr std::string_view kSkinMediaIdScript =
    "(function(){ var s = window.__vornaSkin; return s ? s.mediaId() : ''; })()";

// Brings one page to the wanted state:
//   no skin: forgets the page's applied look and runs the off script (its outcome is returned);
//   a skin: installs `script` unless the page's version probe answers its version (an install
//   forgets the applied look), sends `media` for a "user" look when the page's mediaId() differs
//   (tv/media.h), and calls set() with the look unless nothing was installed and the page already
//   has this very look. The first failing evaluation or media read ends it with its error; a
//   failed set() also forgets the applied look, since the page may hold part of the new one.
// An unknown scene is the page's business: set() then turns the backdrop off, and that succeeds.
Status apply_skin(TvPage& page, const std::optional<TvSkin>& skin,
                  const std::optional<TvMedia>& media, const BackdropScript& script);
// The same with backdrop_script() (whose failure is returned when a skin is given).
Status apply_skin(TvPage& page, const std::optional<TvSkin>& skin,
                  const std::optional<TvMedia>& media);

}  // namespace vorna::tv
