// The contract suite on the GTK backend: the gui harness's one GtkApp (its loop on the main
// thread, the tests on another), real pages from tests/gui/pages, and pages of another origin
// from a local web server (tests/gui/remote). Calls the channel refuses cannot be read by a page
// that CORS keeps out; the refusal text is read from the diagnostics instead.
#include <gtest/gtest.h>

#include <memory>

#include "backend.h"
#include "harness.h"

namespace vorna::contract {

const char* const kBackendName = "Gtk";

namespace {

using nlohmann::json;
namespace t = vorna::test;

class GtkBackend final : public Backend {
 public:
  // The harness records for the whole process; this test sees what came after it started.
  GtkBackend() {
    std::lock_guard lock(t::rec().mu);
    calls_from_ = t::rec().calls.size();
    events_from_ = t::rec().window_events.size();
    diagnostics_from_ = t::rec().diagnostics.size();
  }
  ~GtkBackend() override {
    for (const auto& label : t::app().window_labels()) (void)t::app().destroy(label);
    t::app().set_command_names({});
    t::rec().update([] { t::rec().prevent_close.clear(); });
  }

  desktop::App& app() override { return t::app(); }

  std::vector<Call> calls() override {
    std::lock_guard lock(t::rec().mu);
    std::vector<Call> out;
    for (size_t i = calls_from_; i < t::rec().calls.size(); ++i) {
      const auto& c = t::rec().calls[i];
      out.push_back({c.command, c.window_label, c.origin, c.args ? *c.args : json()});
    }
    return out;
  }
  std::vector<WindowRecord> window_events() override {
    std::lock_guard lock(t::rec().mu);
    std::vector<WindowRecord> out;
    for (size_t i = events_from_; i < t::rec().window_events.size(); ++i) {
      const auto& e = t::rec().window_events[i];
      out.push_back({e.label, e.kind, e.focused, e.minimized});
    }
    return out;
  }
  void prevent_close(const std::string& label) override {
    t::rec().update([&] { t::rec().prevent_close.insert(label); });
  }

  void open(const std::string& label, const std::string& path, bool visible,
            std::optional<desktop::LogicalPosition> position, bool focus) override {
    t::open_page(label, path, visible, [&](desktop::WindowOptions& o) {
      o.position = position;
      o.focus = focus;
    });
  }

  Result<json> call_from_page(const std::string& label, const std::string& command,
                              const json& args) override {
    return answer(t::page_eval(
        label, "window.__VORNA__.invoke(" + json(command).dump() + ", " + args.dump() + ")"));
  }

  Status emit_from_page(const std::string& label, const std::string& event,
                        const json& payload) override {
    auto r = answer(t::page_eval(
        label, "window.__VORNA__.emit(" + json(event).dump() + ", " + payload.dump() + ")"));
    if (!r) return fail(r.error());
    return ok();
  }

  void listen_in_page(const std::string& label, const std::string& event) override {
    json r = t::page_eval(label, "(window.__VORNA__.listen(" + json(event).dump() +
                                     ", (e) => window.__VORNA__.invoke('take_link', "
                                     "{report: 'heard', event: e.event, payload: e.payload})),"
                                     " true)");
    ASSERT_EQ(r.value("value", json()), true) << r.dump();
  }

  std::vector<json> heard(const std::string& label, const std::string& event) override {
    std::vector<json> out;
    for (const auto& c : calls())
      if (c.command == "take_link" && c.label == label && c.args.value("report", "") == "heard" &&
          c.args.value("event", "") == event)
        out.push_back(c.args.value("payload", json()));
    return out;
  }

  void run_evaluated(const std::string&) override {}  // a real page runs it by itself

  void leave_local_origin(const std::string& label) override {
    if (!remote_) remote_ = std::make_unique<t::RemoteServer>(VORNA_REMOTE_DIR);
    ASSERT_FALSE(remote_->origin().ends_with(":0")) << "the web server did not start";
    ASSERT_TRUE(t::app().evaluate(label, "location.href = '" + remote_->origin() + "/away.html';"));
    ASSERT_TRUE(remote_->wait_request("/report/done")) << "the page of the other origin never ran";
  }

  bool off_origin_page_got_events(const std::string&) override {
    return remote_ && remote_->requested("/report/event");
  }

  std::optional<std::string> refusal(Caller caller, const std::string& label) override {
    switch (caller) {
      case Caller::NoOrigin: {
        size_t from;
        {
          std::lock_guard lock(t::rec().mu);
          from = t::rec().diagnostics.size();
        }
        // An image load sends no Origin header.
        if (!t::app().evaluate(label, "new Image().src = 'ipc://localhost/take_link';"))
          return std::nullopt;
        std::optional<std::string> text;
        eventually([&] { return (text = refusal_since(from, label)).has_value(); });
        return text;
      }
      case Caller::OtherOrigin:
        return refusal_since(diagnostics_from_, label);
      case Caller::UnknownWindow:
        return std::nullopt;  // every web view here belongs to a window of ours
    }
    return std::nullopt;
  }

 private:
  static Result<json> answer(const json& reported) {
    if (reported.contains("error")) return fail(reported["error"].get<std::string>());
    return reported.value("value", json());
  }

  // The first take_link refusal for `label` in the diagnostics from index `from`:
  // "[ipc] <text> (origin <origin>, window <label>)".
  static std::optional<std::string> refusal_since(size_t from, const std::string& label) {
    std::lock_guard lock(t::rec().mu);
    const auto& lines = t::rec().diagnostics;
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (!l.starts_with("[ipc] command take_link refused") ||
          !l.ends_with(", window " + label + ")"))
        continue;
      auto end = l.rfind(" (origin ");
      if (end == std::string::npos) continue;
      return l.substr(6, end - 6);
    }
    return std::nullopt;
  }

  size_t calls_from_ = 0, events_from_ = 0, diagnostics_from_ = 0;
  std::unique_ptr<t::RemoteServer> remote_;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace vorna::contract
