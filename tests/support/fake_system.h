// A system that starts nothing: every start is recorded (or refused, when told), no process runs,
// no file exists, the registry is in memory. Header-only.
#pragma once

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
  void refuse_starts(std::string why) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(why);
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
    if (!refusal_.empty()) return fail(refusal_);
    starts_.push_back({program, args});
    return 99u;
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
  system::MemoryRegistry registry_;
};

}  // namespace vorna::support
