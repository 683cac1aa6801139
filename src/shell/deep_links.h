// Deep links (vorna://…): from the start's own arguments, from a second start, and to the page.
// Loop thread.
#pragma once

#include <string>

#include "base/thread_annotations.h"

namespace vorna::shell {

struct Context;

// At start-up: registers the schemes (a failure is ignored), listens for "deep-link://new-url"
// (a payload that is not an array of texts is ignored whole; each text is delivered in order),
// and delivers the links the process was started with.
void deep_link_startup(Context& ctx) REQUIRES(kLoop);

// deliver_link: once the main page has loaded, reveals the app and emits "deep-link" with the
// link to the main window; before that the link is parked in the Shell (the later one wins) for
// the page to take with take_link.
void deliver_link(Context& ctx, const std::string& link) REQUIRES(kLoop);

}  // namespace vorna::shell
