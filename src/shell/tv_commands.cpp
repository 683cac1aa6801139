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
  const auto forward = [](Context& ctx, const desktop::Invocation& call) -> Result<nlohmann::ordered_json> {
    if (!ctx.tv) return fail("not linked to TradingView");
    static const nlohmann::json kEmpty = nlohmann::json::object();
    // tv_skin_file's file comes as the raw body with its description in two headers.
    tv::MediaUpload upload{call.raw, call.body, {}, {}};
    if (const std::string* id = call.header("x-id")) upload.id = *id;
    if (const std::string* mime = call.header("x-mime")) upload.mime = *mime;
    auto answer = ctx.tv->invoke(call.command, call.args ? *call.args : kEmpty, upload);
    if (!answer) return fail(desktop::unknown_command_text(call.command));
    if (!*answer) return fail(answer->error());
    return std::move(**answer);
  };
  for (const char* name :
       {"tv_status", "tv_launch", "tv_charts", "tv_clear", "tv_set_levels", "tv_set_skin"})
    d.add(name, {RunsOn::Blocking, forward});
  // The media commands only touch files: they never wait behind a transfer into TradingView.
  for (const char* name : {"tv_skin_file", "tv_skin_file_id", "tv_skin_file_clear"})
    d.add(name, {RunsOn::Async, forward});
}

}  // namespace vorna::shell
