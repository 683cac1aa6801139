// The contract suite on the memory backend: a fresh MemoryApp per test, with a window-state file
// of its own, pages simulated through its page actions (page_loaded, invoke, page_emit,
// navigate).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "backend.h"
#include "base/json.h"
#include "desktop/memory/memory_app.h"
#include "recorder.h"
#include "support/support.h"

namespace vorna::contract {

// Stands in for real pages by calling the app object directly: a page's call, emit or load becomes
// a method call on app_, and invocations are waited for on the calling thread. What reached the
// host is read back from the recorder, and what reached a page or the desktop from the app's own
// logs. Those logs are read whole, so the class keeps starting indexes and counts and reports only
// what lies beyond them. This makes order matter: listen_in_page comes before heard, and
// leave_local_origin before the questions about the page of the other origin.
const char* const kBackendName = "Memory";

namespace {

using desktop::MemoryApp;
using nlohmann::json;

constexpr const char* kLocal = "app://localhost";
// Nothing is served here; the address only has to differ in origin from kLocal.
constexpr const char* kAway = "http://127.0.0.1:8123/away.html";

class MemoryBackend final : public Backend {
 public:
  MemoryBackend() : app_({.window_state_path = (state_dir_ / ".window-state.json").string()}) {
    recorder_.install(app_);
    app_.set_notification_handler([this](const std::string& label) {
      std::lock_guard lock(mu_);
      clicks_.push_back(label);
    });
    // Each test starts without a notification service and turns it on through
    // notification_service(true).
    app_.set_notification_service(false);
  }

  // The hooks use this object: the loop ends before it goes.
  ~MemoryBackend() override { app_.stop(); }

  desktop::App& app() override { return app_; }

  std::vector<Call> calls() override { return recorder_.calls(); }
  std::vector<WindowRecord> window_events() override { return recorder_.window_events(); }
  void prevent_close(const std::string& label) override { recorder_.prevent_close(label); }
  std::vector<std::string> notification_clicks() override {
    std::lock_guard lock(mu_);
    return clicks_;
  }

  std::vector<std::string> opened_urls() override { return app_.opened_urls(); }
  std::vector<std::string> revealed_items() override { return app_.revealed_items(); }
  // Switching the service on moves the mark to the end of the log, so earlier notifications drop
  // out of notifications() and of the indexes click_notification takes. With two already logged,
  // the mark is 2 and index 0 means the third entry. Switching it off leaves the mark alone.
  void notification_service(bool present) override {
    if (present) notifications_from_ = app_.notifications().size();
    app_.set_notification_service(present);
  }
  std::vector<std::string> notifications() override {
    std::vector<std::string> out;
    auto all = app_.notifications();
    for (size_t i = notifications_from_; i < all.size(); ++i)
      out.push_back(all[i].title + "|" + all[i].body);
    return out;
  }
  void click_notification(size_t index) override {
    auto clicked = app_.click_notification(notifications_from_ + index);
    ASSERT_TRUE(clicked) << clicked.error();
  }

  void open(const std::string& label, const std::string& path, bool visible,
            std::optional<desktop::LogicalPosition> position, bool focus) override {
    desktop::WindowOptions o;
    o.label = label;
    o.title = label;
    o.url = std::string(kLocal) + path;
    o.inner_size = {400, 300};
    o.visible = visible;
    o.position = position;
    o.focus = focus;
    auto created = app_.create_window(o);
    ASSERT_TRUE(created) << created.error();
    // The page loads as a real one would, after the window exists.
    auto loaded = app_.page_loaded(label, o.url, "index");
    ASSERT_TRUE(loaded) << loaded.error();
  }

  Result<json> call_from_page(const std::string& label, const std::string& command,
                              const json& args) override {
    return app_.invoke(label, command, args).wait();
  }

  Result<json> post_bytes(
      const std::string& label, const std::string& command, size_t size,
      const std::vector<std::pair<std::string, std::string>>& headers) override {
    // The origin is passed explicitly, so this call counts as local whatever page the window
    // shows.
    return app_.invoke_raw(label, std::string(kLocal), command, std::string(size, '\x5a'), headers)
        .wait();
  }

  Status emit_from_page(const std::string& label, const std::string& event,
                        const json& payload) override {
    return app_.page_emit(label, event, payload);
  }

  void listen_in_page(const std::string& label, const std::string& event) override {
    std::lock_guard lock(mu_);
    // The mark is an index into the window's whole event log, not a count for this event; heard()
    // filters by name. Listening again moves the mark and hides what was heard before.
    listening_since_[{label, event}] = app_.page_events(label).size();
  }

  std::vector<json> heard(const std::string& label, const std::string& event) override {
    size_t since;
    {
      std::lock_guard lock(mu_);
      auto it = listening_since_.find({label, event});
      if (it == listening_since_.end()) return {};
      since = it->second;
    }
    std::vector<json> out;
    auto events = app_.page_events(label);
    for (size_t i = since; i < events.size(); ++i)
      if (events[i].event == event) out.push_back(events[i].payload());
    return out;
  }

  // The simulated page understands the one script the suite evaluates: an emit.
  void run_evaluated(const std::string& label) override {
    // Group 1 keeps its quotes so that the JSON parser can undo the escapes; group 2 runs to the
    // final ");". For window.__VORNA__.emit("ready", {"n":1}); they are "ready" with its quotes
    // and {"n":1}.
    static const std::regex kEmit(R"(^window\.__VORNA__\.emit\(("(?:[^"\\]|\\.)*"), (.*)\);$)");
    size_t& done = evaluated_[label];
    size_t seen = 0;
    for (const auto& e : app_.evaluations()) {
      // Only this window's scripts advance seen, because the label test short-circuits. With done
      // at 2, its first two scripts are skipped and the third runs.
      if (e.label != label || seen++ < done) continue;
      // Counted before the checks, so a script that fails one is not tried again by the next call.
      ++done;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(e.script, m, kEmit)) << e.script;
      ASSERT_EQ(e.url.rfind(kLocal, 0), 0u) << "the script ran in " << e.url;
      auto event = json::parse(m[1].str()).get<std::string>();
      auto emitted = app_.page_emit(label, event, json::parse(m[2].str()));
      ASSERT_TRUE(emitted) << emitted.error();
    }
  }

  void leave_local_origin(const std::string& label) override {
    ASSERT_TRUE(app_.navigate(label, kAway));
    ASSERT_TRUE(app_.page_loaded(label, kAway, "away"));
    {
      std::lock_guard lock(mu_);
      // Taken after the load, so events logged for the earlier local page do not count.
      away_since_[label] = app_.page_events(label).size();
    }
    // What the page of the other origin tries at once.
    auto answer = app_.invoke(label, "take_link", json{{"from", "away"}}).wait();
    std::lock_guard lock(mu_);
    away_refusal_[label] = answer ? std::string("answered") : answer.error();
  }

  bool off_origin_page_got_events(const std::string& label) override {
    size_t since;
    {
      std::lock_guard lock(mu_);
      // Throws std::out_of_range if the window never went through leave_local_origin.
      since = away_since_.at(label);
    }
    return app_.page_events(label).size() > since;
  }

  std::optional<std::string> refusal(Caller caller, const std::string& label) override {
    Result<json> r = nullptr;
    switch (caller) {
      case Caller::NoOrigin:
        r = app_.invoke(label, std::nullopt, "take_link", json::object()).wait();
        break;
      case Caller::OtherOrigin: {
        // Makes no new call: the answer was recorded when the window left the local origin, and
        // there is none if it never did.
        std::lock_guard lock(mu_);
        auto it = away_refusal_.find(label);
        if (it == away_refusal_.end()) return std::nullopt;
        return it->second;
      }
      case Caller::UnknownWindow:
        // A web view that is no window of ours, with the local origin.
        r = app_.invoke(label + "-gone", std::string(kLocal), "take_link", json::object()).wait();
        break;
    }
    // A call that goes through yields "answered", so it cannot pass for a missing refusal.
    return r ? std::string("answered") : r.error();
  }

 private:
  support::TempDir state_dir_{"contract"};
  // Built after state_dir_, whose path its options use. The members below are destroyed before it
  // although its hooks use them, which is why the destructor stops it first.
  MemoryApp app_;
  Recorder recorder_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, size_t> listening_since_;
  std::map<std::string, size_t> away_since_;
  std::map<std::string, std::string> away_refusal_;
  std::map<std::string, size_t> evaluated_;
  std::vector<std::string> clicks_;
  size_t notifications_from_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<MemoryBackend>(); }

}  // namespace vorna::contract
