// A system that starts nothing: every start is recorded (or refused, when told), no process runs,
// no file exists, the registry is in memory. Every program checks as startable unless it was
// refused. Header-only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "system/system.h"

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

  system::Registry& registry() override { return registry_; }
  std::optional<std::string> env(std::string_view) override { return std::nullopt; }
  std::optional<std::string> local_app_data() override { return std::nullopt; }
  std::optional<std::string> program_files() override { return std::nullopt; }
  bool is_file(const std::string&) override { return false; }
  std::uint32_t process_id() override { return 4242; }
  bool process_running(const std::vector<std::string>&) override { return false; }
  void stop_processes(const std::vector<std::string>&, bool) override {}
  Result<std::uint32_t> spawn_detached(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& = {}) override {
    std::lock_guard lock(mu_);
    if (auto it = unstartable_.find(program); it != unstartable_.end()) return fail(it->second);
    if (!refusal_.empty()) return fail(refusal_);
    starts_.push_back({program, args});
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
  system::MemoryRegistry registry_;
};

}  // namespace vorna::support
