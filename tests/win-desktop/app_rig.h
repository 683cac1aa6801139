// A WinApp on a loop thread of its own for the Windows desktop tests, hosting web views of the
// stand-in engine (tests/webview2-substitute), with a folder of its own for the window state and
// the web data. Its control functions are called on the loop thread, where the engine lives.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/windows/win_app.h"
#include "support/support.h"
#include "tests/webview2-substitute/control.h"

namespace vorna::desktop::testing {

class AppRig {
 public:
  // `options` as given, with the window state and the web data in the rig's folder unless they
  // name their own, and the diagnostics kept (diagnostics()). Throws when the app does not start.
  explicit AppRig(WinApp::Options options = {}) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vorna-winapp-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    if (!options.window_state_path)
      options.window_state_path = (dir_ / "window-state.json").string();
    if (options.data_directory.empty()) options.data_directory = (dir_ / "web").string();
    options.diagnostics = [this](const std::string& line) {
      std::fprintf(stderr, "[diagnostics] %s\n", line.c_str());
      std::lock_guard lock(mu_);
      diagnostics_.push_back(line);
    };
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::string error;
    loop_ = std::thread([&, options = std::move(options)]() mutable {
      auto made = WinApp::create(std::move(options));
      {
        std::lock_guard lock(mu);
        if (made)
          app_ = std::move(*made);
        else
          error = made.error();
        ready = true;
      }
      cv.notify_all();
      if (!app_) return;
      app_->run();
      std::unique_lock lock(mu_);
      ran_ = true;
      ran_cv_.notify_all();
      // The app goes once the test lets it (stop()), on this thread, where its windows and COM
      // live.
      ran_cv_.wait(lock, [&] { return release_; });
      app_.reset();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    if (!app_) {
      lock.unlock();
      loop_.join();
      throw std::runtime_error("the Windows app could not start: " + error);
    }
    auto control = on_loop([] { return webview2_substitute::Control::bind(); });
    if (!control) throw std::runtime_error(control.error());
    control_.emplace(*control);
  }

  ~AppRig() {
    end_loop();
    {
      std::lock_guard lock(mu_);
      release_ = true;
      ran_cv_.notify_all();
    }
    loop_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  WinApp& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Ends the loop and waits until run() has returned; the app itself stays until the rig goes.
  void end_loop() {
    app_->exit(0);
    std::unique_lock lock(mu_);
    ran_cv_.wait(lock, [&] { return ran_; });
  }

  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    return support::on_loop(*app_, std::move(f));
  }
  const webview2_substitute::Control& control() const { return *control_; }

  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mu_);
    return diagnostics_;
  }

 private:
  std::filesystem::path dir_;
  std::thread loop_;
  std::unique_ptr<WinApp> app_;
  std::optional<webview2_substitute::Control> control_;
  std::mutex mu_;
  std::condition_variable ran_cv_;
  bool ran_ = false, release_ = false;
  std::vector<std::string> diagnostics_;
};

}  // namespace vorna::desktop::testing
