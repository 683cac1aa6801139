/*
 * Turns the machine's render nodes and the environment into at most one variable for WebKit; the
 * decision works on plain facts, apart from the code that gathers them.
 */
#include "desktop/linux/rendering.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/fd.h"

namespace vorna::desktop {

namespace {

constexpr const char* kCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";

bool usable_render_node(const std::string& dri_dir) {
  UniqueDir dir(::opendir(dri_dir.c_str()));
  if (!dir) return false;
  while (dirent* entry = ::readdir(dir.get())) {
    if (!std::string_view(entry->d_name).starts_with("renderD")) continue;
    std::string path = dri_dir + "/" + entry->d_name;
    // One permitted node is enough: with renderD128 denied and renderD129 allowed, the answer is
    // true.
    if (::access(path.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// Case matters: "FALSE" or "no" counts as true, an empty value as false.
bool true_value(const char* value) {
  return value && *value && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> rendering_settings(const RenderingFacts& facts) {
  if (facts.user_compositing || facts.user_dmabuf) return {};
  if (facts.render_node && !facts.software_gl) return {};
  return {{kCompositing, "1"}};
}

RenderingFacts rendering_facts(const std::string& dri_dir) {
  RenderingFacts facts;
  facts.render_node = usable_render_node(dri_dir);
  facts.software_gl = true_value(std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  // Presence alone counts, so even an empty value is the user's choice.
  facts.user_compositing = std::getenv(kCompositing) != nullptr;
  facts.user_dmabuf = std::getenv(kDmabuf) != nullptr;
  return facts;
}

void choose_rendering() {
  // Facts are gathered before anything is set; a later call would take our own value for the
  // user's and set nothing.
  for (const auto& [name, value] : rendering_settings(rendering_facts()))
    ::setenv(name.c_str(), value.c_str(), 0);
}

bool compositing_accelerated() {
  const char* value = std::getenv(kCompositing);
  return !value || std::strcmp(value, "0") == 0;
}

}  // namespace vorna::desktop
