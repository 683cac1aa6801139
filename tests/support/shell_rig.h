// A test fixture for the page commands that reach real files, servers and peers: the real command
// table and context over the in-memory desktop and the real clock, with the window "main" showing
// a page, and commands dispatched to it as the page channel does. Header-only; the test program
// links vorna_shell and vorna_desktop_memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/pool.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "tv/link.h"

namespace vorna::support {

class ShellRig : public ::testing::Test {
 protected:
  // The pools the context runs its work on, by their number of threads.
  explicit ShellRig(std::size_t async_threads = 2, std::size_t blocking_threads = 1)
      : async_("async", async_threads), blocking_("blocking", blocking_threads) {}

  // A new in-memory desktop with "main" showing `page`, loaded, and the context over it; commands
  // then come from `origin`. Called from the fixture's SetUp.
  void open(std::string origin, std::string page) {
    origin_ = std::move(origin);
    app_ = std::make_unique<desktop::MemoryApp>();
    deep_links_ = std::make_unique<desktop::MemoryDeepLinks>(*app_);
    ctx_.reset(new shell::Context{*app_,
                                  RealClock::instance(),
                                  {"/opt/vorna"},
                                  autostart_,
                                  *deep_links_,
                                  async_,
                                  blocking_,
                                  "PNG"});
    ASSERT_TRUE(app_->create_window({.label = "main", .url = page}));
    ASSERT_TRUE(app_->page_loaded("main", page));
  }

  // Stops the exports and the link, the pools and the desktop, then ends the context (before the
  // fixture's own members it may point at).
  void TearDown() override {
    if (ctx_) {
      ctx_->exports.stop_all();
      if (ctx_->tv) ctx_->tv->stop();
    }
    async_.close();
    blocking_.close();
    if (app_) app_->stop();
    ctx_.reset();
  }

  // Starts `command` from window `label` on the loop, as the channel dispatches it; the answer as
  // the page gets it: the value's JSON text in the order it was sent, or the error.
  std::future<Result<std::string>> start(const std::string& command,
                                         nlohmann::json args = nlohmann::json::object(),
                                         const std::string& label = "main") {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    desktop::Invocation call{.command = command,
                             .window_label = label,
                             .origin = origin_,
                             .page_url = app_->url(label).value_or(""),
                             .args = std::make_shared<nlohmann::json>(std::move(args))};
    app_->post([this, call, promise] {
      commands_.dispatch(*ctx_, call, [promise](Result<nlohmann::ordered_json> r) {
        promise->set_value(r ? Result<std::string>(r->dump()) : fail(r.error()));
      });
    });
    return answer;
  }

  // start(), waited for 30 s at most ("no answer").
  Result<std::string> run(const std::string& command,
                          nlohmann::json args = nlohmann::json::object(),
                          const std::string& label = "main") {
    auto answer = start(command, std::move(args), label);
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return fail("no answer");
    return answer.get();
  }

  std::string origin_;
  std::unique_ptr<desktop::MemoryApp> app_;
  desktop::MemoryAutostart autostart_;
  std::unique_ptr<desktop::MemoryDeepLinks> deep_links_;
  TaskPool async_;
  TaskPool blocking_;
  shell::Dispatcher commands_ = shell::application_commands();
  std::unique_ptr<shell::Context> ctx_;
};

}  // namespace vorna::support
