/*
 * Turns a start's arguments and working directory into a JSON message and back, and picks out and
 * emits the arguments that are links; each function works from its parameters alone.
 */
#include "desktop/second_start.h"

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/text.h"
#include "base/url.h"

namespace vorna::desktop {

std::string encode_hand_over(const HandOver& hand_over) {
  const nlohmann::json msg = {{"args", hand_over.args}, {"cwd", hand_over.cwd}};
  // The replace handler matters: by default dump() throws on a string that is not UTF-8, which an
  // argument or folder name can be.
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<HandOver> decode_hand_over(std::string_view text) {
  auto msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded()) return fail("it is not JSON");
  Record r(msg, "hand-over");
  HandOver h;
  h.args = r.required_array<std::string>("args");
  h.cwd = r.required<std::string>("cwd");
  // One check after both reads, so a partly filled `h` is never returned.
  if (!r.ok()) return fail(r.error()->text);
  return h;
}

std::string profile_tag(const std::string& config_dir) {
  char hash[17];
  // Zero padding makes 16 digits plus the NUL, so a small hash still fills the 12 kept.
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(config_dir));
  return std::string(hash, 12);
}

std::vector<std::string> pick_links(const std::vector<std::string>& args,
                                    const std::string& scheme) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    size_t colon = a.find(':');
    if (colon == std::string::npos || !text::iequals_ascii(a.substr(0, colon), scheme)) continue;
    if (!Url::parse(a)) continue;
    links.push_back(a);
  }
  return links;
}

void announce_links(App& app, const std::vector<std::string>& args, const std::string& scheme) {
  auto links = pick_links(args, scheme);
  if (links.empty()) return;
  (void)app.emit("deep-link://new-url", nlohmann::json(links));
}

}  // namespace vorna::desktop
