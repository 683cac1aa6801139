#include "shell/tv_commands.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "tv/media.h"

namespace vorna::shell {

using desktop::Invocation;
using nlohmann::ordered_json;

std::uint16_t ShellPorts::tv_port() { return ctx_.shell->saved_copy().tv_port; }

void ShellPorts::save_tv_port(std::uint16_t port) {
  (void)ctx_.shell->update([&](Saved& s) { s.tv_port = port; });
}

namespace {

// A raw call carries no JSON arguments; the readers then see an empty object.
const nlohmann::json& args_of(const Invocation& call) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return call.args ? *call.args : kEmpty;
}

// A command that answers nothing but success: null, or the error text.
Result<ordered_json> nothing(const Status& done) {
  if (!done) return fail(done.error());
  return ordered_json();
}

Result<ordered_json> tv_status(tv::TvLink& link, const Invocation&) {
  return to_json(link.status());
}

Result<ordered_json> tv_launch(tv::TvLink& link, const Invocation& call) {
  auto restart = tv::launch_args(args_of(call));
  if (!restart) return fail(restart.error());
  auto status = link.launch(*restart);
  if (!status) return fail(status.error());
  return to_json(*status);
}

Result<ordered_json> tv_charts(tv::TvLink& link, const Invocation&) {
  auto charts = link.charts();
  if (!charts) return fail(charts.error());
  return to_json(*charts);
}

Result<ordered_json> tv_set_levels(tv::TvLink& link, const Invocation& call) {
  auto args = tv::set_levels_args(args_of(call));
  if (!args) return fail(args.error());
  return nothing(link.set_levels(*args));
}

Result<ordered_json> tv_clear(tv::TvLink& link, const Invocation&) { return nothing(link.clear()); }

Result<ordered_json> tv_set_skin(tv::TvLink& link, const Invocation& call) {
  auto skin = tv::set_skin_args(args_of(call));
  if (!skin) return fail(skin.error());
  return nothing(link.set_skin(*skin));
}

// The file comes as the raw body, described by two headers.
Result<ordered_json> tv_skin_file(tv::TvLink& link, const Invocation& call) {
  tv::MediaUpload upload{call.raw, call.body, {}, {}};
  if (const std::string* id = call.header("x-id")) upload.id = *id;
  if (const std::string* mime = call.header("x-mime")) upload.mime = *mime;
  return nothing(link.media().store(upload));
}

Result<ordered_json> tv_skin_file_id(tv::TvLink& link, const Invocation&) {
  const auto media = link.media().read();
  return ordered_json(media ? media->id : std::string());
}

Result<ordered_json> tv_skin_file_clear(tv::TvLink& link, const Invocation&) {
  return nothing(link.media().clear());
}

using LinkHandler = Result<ordered_json> (*)(tv::TvLink&, const Invocation&);

// Every command of the link: without a link it answers "not linked to TradingView", once the
// link is stopped "VORNA is quitting" at once, before its arguments are read.
Command link_command(RunsOn runs_on, LinkHandler handler) {
  return {runs_on, [handler](Context& ctx, const Invocation& call) -> Result<ordered_json> {
            if (!ctx.tv) return fail("not linked to TradingView");
            if (ctx.tv->stopping()) return fail(std::string(config::kQuittingText));
            return handler(*ctx.tv, call);
          }};
}

}  // namespace

void add_tv_commands(Dispatcher& d) {
  d.add("tv_status", link_command(RunsOn::Blocking, tv_status));
  d.add("tv_launch", link_command(RunsOn::Blocking, tv_launch));
  d.add("tv_charts", link_command(RunsOn::Blocking, tv_charts));
  d.add("tv_clear", link_command(RunsOn::Blocking, tv_clear));
  d.add("tv_set_levels", link_command(RunsOn::Blocking, tv_set_levels));
  d.add("tv_set_skin", link_command(RunsOn::Blocking, tv_set_skin));
  // The media commands only touch files: they never wait behind a transfer into TradingView.
  Command skin_file = link_command(RunsOn::Async, tv_skin_file);
  skin_file.body_cap = tv::kMaxMediaBytes;  // the file itself, up to what TradingView takes
  skin_file.too_large = std::string(tv::kMediaTooLarge);
  d.add("tv_skin_file", std::move(skin_file));
  d.add("tv_skin_file_id", link_command(RunsOn::Async, tv_skin_file_id));
  d.add("tv_skin_file_clear", link_command(RunsOn::Async, tv_skin_file_clear));
}

}  // namespace vorna::shell
