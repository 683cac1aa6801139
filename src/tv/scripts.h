// The scripts the link evaluates in TradingView's chart pages. Their sources are the .js files in
// src/tv/scripts, embedded at build time.
#pragma once

#include <string_view>

namespace vorna::tv::scripts {

// The chart listing: {user, charts} or {error}.
std::string_view listing();
// The levels template with the markers %CHART%, %EXISTING% and %WANTED%.
std::string_view levels();
// The level clearing: removes every drawing TradingView does not save; answers the count.
std::string_view clear_levels();
// The signed-in user's name, or the empty text.
std::string_view user();
// The backdrop template as written, version line included, with the markers %ASSETS% and
// %VERSION%.
std::string_view backdrop_template();

}  // namespace vorna::tv::scripts
