/*
 * Hands links from the desktop layer, both those present at start and those arriving later as
 * events, to deliver_link, which picks the page or the Shell by page_loaded.
 */
#include "shell/deep_links.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "shell/context.h"
#include "shell/reveal.h"

namespace vorna::shell {

using nlohmann::json;

void deep_link_startup(Context& ctx) {
  (void)ctx.deep_links.register_schemes();
  ctx.app.listen("deep-link://new-url", [&ctx](const json& payload) REQUIRES(kLoop) {
    Record links(payload, "links");
    auto texts = links.items<std::string>();
    if (!links.ok()) return;  // not a list of texts: nothing of it is a link
    for (const auto& link : texts) deliver_link(ctx, link);
  });
  // Two start links delivered before the page has loaded leave just the second parked, as it
  // replaces the first.
  if (auto links = ctx.deep_links.current_links())
    for (const auto& link : *links) deliver_link(ctx, link);
}

void deliver_link(Context& ctx, const std::string& link) {
  if (ctx.shell->page_loaded) {
    reveal_app(ctx);
    (void)ctx.app.emit_to("main", "deep-link", json(link));
    return;
  }
  ctx.shell->park_link(link);
}

}  // namespace vorna::shell
