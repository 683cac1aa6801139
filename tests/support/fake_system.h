// A system that starts nothing: every start is recorded (or refused, when told), no process runs,
// no file exists, the registry is in memory. Every program checks as startable unless it was
// refused. With TradingView installed (install_tradingview), its executable is there and "runs"
// from its first start on: it never opens a port, so a launch waits its whole time. And a port
// store in memory for the TradingView link. Header-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system/system.h"
#include "tv/link.h"

namespace vorna::support {

class RecordingSystem final : public system::System {
 public:
  system::CommandLine last_start() {
    std::lock_guard lock(mu_);
    return starts_.empty() ? system::CommandLine{} : starts_.back();
  }
  std::size_t starts() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  // Every start fails with `why` from now on, as when the system can start no process; the
  // programs still check as startable.
  void refuse_starts(std::string why) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(why);
  }
  // `program` cannot be started from now on, as a missing file or one without execute
  // permission: its check and its starts fail with `why`.
  void refuse_program(std::string program, std::string why) {
    std::lock_guard lock(mu_);
    unstartable_[std::move(program)] = std::move(why);
  }
  std::size_t checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  // TradingView is installed for this user: LOCALAPPDATA is `local_app_data`, its executable
  // there is a file, and after a start it runs until it is stopped.
  void install_tradingview(std::string local_app_data) {
    std::lock_guard lock(mu_);
    local_app_data_ = std::move(local_app_data);
  }

  system::Registry& registry() override { return registry_; }
  std::optional<std::string> env(std::string_view name) override {
    if (name == "LOCALAPPDATA") return local_app_data();
    return std::nullopt;
  }
  std::optional<std::string> local_app_data() override {
    std::lock_guard lock(mu_);
    return local_app_data_;
  }
  bool is_file(const std::string& path) override {
    std::lock_guard lock(mu_);
    return local_app_data_ && path.ends_with("/TradingView/TradingView.exe");
  }
  std::optional<std::string> program_files() override { return std::nullopt; }
  std::uint32_t process_id() override { return 4242; }
  bool process_running(const std::vector<std::string>&) override { return running_; }
  void stop_processes(const std::vector<std::string>&, bool) override { running_ = false; }
  Result<std::uint32_t> spawn_detached(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& = {}) override {
    std::lock_guard lock(mu_);
    if (auto it = unstartable_.find(program); it != unstartable_.end()) return fail(it->second);
    if (!refusal_.empty()) return fail(refusal_);
    starts_.push_back({program, args});
    if (local_app_data_) running_ = true;
    return 99u;
  }
  Status check_program(const std::string& program) override {
    std::lock_guard lock(mu_);
    ++checks_;
    if (auto it = unstartable_.find(program); it != unstartable_.end()) return fail(it->second);
    return ok();
  }
  std::string run_hidden(const std::string&, const std::vector<std::string>&,
                         std::chrono::milliseconds) override {
    return {};
  }
  system::Activation activate_application(std::string_view, std::string_view) override {
    return {system::Activation::Stage::CreateManager, 0x80040154};
  }

 private:
  std::mutex mu_;
  std::vector<system::CommandLine> starts_;
  std::string refusal_;
  std::map<std::string, std::string> unstartable_;  // program -> why
  std::size_t checks_ = 0;
  std::optional<std::string> local_app_data_;  // set: TradingView is installed
  std::atomic<bool> running_{false};
  system::MemoryRegistry registry_;
};

// Where the link keeps its port, in memory: the port saved last (0: none) and how many saves
// there were. Any thread may call it.
class MemoryPortStore final : public tv::PortStore {
 public:
  std::uint16_t tv_port() override { return port_; }
  void save_tv_port(std::uint16_t port) override {
    port_ = port;
    ++saves_;
  }
  // The port an earlier run saved (not counted as a save).
  void preset(std::uint16_t port) { port_ = port; }
  int saves() const { return saves_; }

 private:
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> saves_{0};
};

}  // namespace vorna::support
