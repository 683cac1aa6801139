#include "shell/updates.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "config/config.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/quit.h"
#include "system/system.h"

namespace vorna::shell {

using desktop::Invocation;
using nlohmann::ordered_json;

update::UpdaterSettings UpdateSession::configured() {
  update::UpdaterSettings s;
  s.endpoint = config::updater_endpoint();
  if (auto key = update::parse_wrapped_public_key(config::updater_pubkey())) s.key = *key;
  s.running = *update::Version::parse(config::kVersion);
  s.download_folder = update::download_folder();
  s.stall_limit = config::updater_stall_limit();
  return s;
}

update::UpdaterSettings UpdateSession::settings() const {
  MutexLock lock(mu_);
  return settings_;
}

void UpdateSession::keep_offer(std::optional<update::Offer> offer) {
  MutexLock lock(mu_);
  offer_ = std::move(offer);
  download_.reset();
}

std::optional<update::Offer> UpdateSession::offer() const {
  MutexLock lock(mu_);
  return offer_;
}

void UpdateSession::keep_download(std::shared_ptr<const update::Download> download) {
  MutexLock lock(mu_);
  download_ = std::move(download);
}

std::shared_ptr<const update::Download> UpdateSession::download() const {
  MutexLock lock(mu_);
  return download_;
}

namespace {

using Clock = std::chrono::steady_clock;

Result<ordered_json> check(Context& ctx, const Invocation&) {
  update::Updater updater(ctx.updates->settings());
  auto offer = updater.check(ctx.updates->stop_token());
  if (!offer) return fail(offer.error().text);
  // Stored even when empty, so a check that finds nothing also withdraws an earlier offer and its
  // download. A failed check has returned above and leaves both as they were.
  ctx.updates->keep_offer(*offer);
  if (!*offer) return ordered_json(nullptr);
  const update::Offer& o = **offer;
  return ordered_json{{"version", o.version.text()},
                      {"currentVersion", config::kVersion},
                      {"notes", o.notes},
                      {"pubDate", o.pub_date}};
}

// The channel's events to the calling window; progress is summed into one event per 50 ms.
class Channel {
 public:
  Channel(Context& ctx, const Invocation& call, std::string name)
      : ctx_(ctx), label_(call.window_label), name_(std::move(name)) {}
  // The channel the arguments name; "" for none (no arguments, or no `channel` member).
  static Result<std::string> name_in(const Invocation& call) {
    if (!call.args || call.args->is_null()) return std::string();
    return arg_opt_text(call, "channel");
  }
  void send(const char* event, const nlohmann::json& data) {
    if (name_.empty()) return;
    nlohmann::json payload{{"event", event}};
    if (!data.is_null()) payload["data"] = data;
    (void)ctx_.app.emit_to(label_, name_, payload);
  }
  void progress(std::uint64_t n, bool last = false) {
    pending_ += n;
    const auto now = Clock::now();
    if (pending_ == 0 || (!last && now - sent_ < std::chrono::milliseconds(50))) return;
    send("Progress", {{"chunkLength", pending_}});
    pending_ = 0;
    sent_ = now;
  }

 private:
  Context& ctx_;
  std::string label_, name_;
  std::uint64_t pending_ = 0;
  Clock::time_point sent_{};
};

Status fetch(Context& ctx, const Invocation& call) {
  auto name = Channel::name_in(call);
  if (!name) return fail(name.error());
  const auto offer = ctx.updates->offer();
  if (!offer) return fail("no update was found: check first");
  Channel channel(ctx, call, std::move(*name));
  // The download kept before goes: this one removes it from the folder.
  ctx.updates->keep_download(nullptr);
  update::Updater updater(ctx.updates->settings());
  auto downloaded = updater.download(
      *offer,
      {[&](std::optional<std::uint64_t> length) {
         channel.send("Started",
                      {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}});
       },
       [&](std::uint64_t n) { channel.progress(n); }},
      ctx.updates->stop_token());
  if (!downloaded) return fail(downloaded.error().text);
  channel.progress(0, /*last=*/true);
  channel.send("Finished", nullptr);
  ctx.updates->keep_download(std::make_shared<const update::Download>(std::move(*downloaded)));
  return ok();
}

Status install(Context& ctx) {
  const auto download = ctx.updates->download();
  if (!download) return fail("no update was downloaded");
  if (!ctx.system) return fail("could not start the update: no system to start it with");
  // The new copy installs itself over this one (ending it should it still run) and starts. It is
  // the file that verified, held open since: what is under its name by now does not matter.
  if (auto started =
          ctx.system->spawn_detached(descriptor_path(download->file.get()), {"--silent"});
      !started)
    return fail("could not start the update: " + started.error());
  ctx.app.post([&ctx]() REQUIRES(kLoop) { quit_app(ctx); });
  return ok();
}

Result<ordered_json> download(Context& ctx, const Invocation& call) {
  if (auto done = fetch(ctx, call); !done) return fail(done.error());
  return ordered_json(nullptr);
}

Result<ordered_json> install_command(Context& ctx, const Invocation&) {
  if (auto done = install(ctx); !done) return fail(done.error());
  return ordered_json(nullptr);
}

Result<ordered_json> download_and_install(Context& ctx, const Invocation& call) {
  if (auto done = fetch(ctx, call); !done) return fail(done.error());
  if (auto done = install(ctx); !done) return fail(done.error());
  return ordered_json(nullptr);
}

}  // namespace

void add_update_commands(Dispatcher& d) {
  d.add("plugin:updater|check", {RunsOn::Async, check});
  d.add("plugin:updater|download", {RunsOn::Async, download});
  d.add("plugin:updater|install", {RunsOn::Async, install_command, /*answers=*/false});
  d.add("plugin:updater|download_and_install",
        {RunsOn::Async, download_and_install, /*answers=*/false});
}

}  // namespace vorna::shell
