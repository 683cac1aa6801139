#include "shell/tv_commands.h"

#include <nlohmann/json.hpp>

#include "desktop/channel.h"
#include "shell/context.h"
#include "shell/dispatcher.h"

namespace vorna::shell {

std::uint16_t ShellPorts::tv_port() { return ctx_.shell->saved_copy().tv_port; }

void ShellPorts::save_tv_port(std::uint16_t port) {
  (void)ctx_.shell->update([&](Saved& s) { s.tv_port = port; });
}

void add_tv_commands(Dispatcher& d) {
  for (const char* name : {"tv_status", "tv_launch", "tv_charts", "tv_clear", "tv_set_levels"}) {
    d.add(name, {RunsOn::Blocking, [](Context& ctx, const desktop::Invocation& call) -> Result<nlohmann::json> {
                   if (!ctx.tv) return fail("not linked to TradingView");
                   static const nlohmann::json kEmpty = nlohmann::json::object();
                   auto answer = ctx.tv->invoke(call.command, call.args ? *call.args : kEmpty);
                   if (!answer) return fail(desktop::unknown_command_text(call.command));
                   if (!*answer) return fail(answer->error());
                   return nlohmann::json(**answer);
                 }});
  }
}

}  // namespace vorna::shell
