// How the web views draw on this machine, chosen before the web engine starts.
//
// Measured on a 2-core machine with no GPU (Mesa's software GL, Xvfb), WebKitGTK 2.50 with its
// defaults (accelerated compositing through the DMA-BUF renderer) paints a first page several
// times later than without accelerated compositing and its web process takes about 1.7x the
// memory. So where no GPU can be used the web views draw without accelerated compositing
// (WEBKIT_DISABLE_COMPOSITING_MODE=1); where one can, WebKit keeps its own choice (hardware
// acceleration). A variable the user set always wins: with WEBKIT_DISABLE_COMPOSITING_MODE or
// WEBKIT_DISABLE_DMABUF_RENDERER in the environment (any value, "0" included) nothing is set.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorna::desktop {

// What the choice depends on.
struct RenderingFacts {
  bool render_node = false;  // a DRM render node that this user may open for reading and writing
  bool software_gl = false;  // LIBGL_ALWAYS_SOFTWARE asks Mesa for software rendering
  bool user_compositing = false;  // WEBKIT_DISABLE_COMPOSITING_MODE is set
  bool user_dmabuf = false;       // WEBKIT_DISABLE_DMABUF_RENDERER is set
};

// The environment variables to set, (name, value), for `facts`: none when the user set either
// variable or a GPU can be used; WEBKIT_DISABLE_COMPOSITING_MODE=1 otherwise.
std::vector<std::pair<std::string, std::string>> rendering_settings(const RenderingFacts& facts);

// The facts of this machine and process: render nodes under `dri_dir` ("renderD*" entries),
// LIBGL_ALWAYS_SOFTWARE (set and not "0" or "false"), and the two variables.
RenderingFacts rendering_facts(const std::string& dri_dir = "/dev/dri");

// Sets rendering_settings(rendering_facts()) in the environment (never replacing a value).
// Call at the start of main, before GTK or WebKit start and before any other thread reads the
// environment.
void choose_rendering();

// Whether the web views composite with acceleration, as the environment now says: false when
// WEBKIT_DISABLE_COMPOSITING_MODE is set to anything but "0". A view that does not composite
// keeps drawing into its own backing store, which stays with it when it moves between windows.
bool compositing_accelerated();

}  // namespace vorna::desktop
