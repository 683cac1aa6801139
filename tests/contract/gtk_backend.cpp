// The contract suite on the GTK backend: the gui harness's one GtkApp (its loop on the main
// thread, the tests on another), real pages from tests/gui/pages, and pages of another origin
// from a local web server (tests/gui/remote). Calls the channel refuses cannot be read by a page
// that CORS keeps out; the refusal text is read from the diagnostics instead.
//
// The desktop's services: the user's default application for https, http and mailto addresses
// (in the harness's own XDG folders) is a script that writes each argument it gets on a line of
// its own; a file manager and a notification service of the test's own are on the session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "backend.h"
#include "base/url.h"
#include "fake_bus.h"
#include "harness.h"

namespace vorna::contract {

// Implements the Backend interface on a GtkApp that outlives any single test. The constructor
// notes how long the harness's records already are, and the readers return what lies past those
// marks. Page actions are built as JavaScript text, run in the real page, and their JSON report is
// turned into a Result. Desktop services are observed from outside: a script appends opened
// addresses to a file, and fake bus services collect reveals and notifications under mu_. A test
// has to call leave_local_origin before it asks about the page of the other origin.
const char* const kBackendName = "Gtk";

namespace {

using nlohmann::json;
namespace t = vorna::test;

// The argument types here, an array of strings and a string, must agree with the "(^a&s&s)" format
// that the callback in the constructor unpacks.
constexpr const char* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// The file the handler script writes to; the script and its desktop entry are made once.
std::string handler_record() {
  // A function-local static runs its initializer once per process, even with several threads, so
  // later calls just return the path. The script appends, so the file grows from test to test and
  // readers need a start mark.
  static const std::string record = [] {
    const std::string& scratch = t::scratch_dir();
    std::string script = scratch + "/open-handler.sh", out = scratch + "/opened.txt";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                          << out << "'\n";
    // A stream creates the file without the execute bit, and the desktop entry runs the script
    // directly. The stream above was a temporary, so the script is already flushed and closed
    // here.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(scratch + "/data/applications");
    std::filesystem::create_directories(scratch + "/config");
    const char* types = "x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;";
    std::ofstream(scratch + "/data/applications/vorna-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script
        << " %u\nMimeType=" << types << "\nNoDisplay=true\n";
    // The desktop entry says which schemes the script can handle; this list makes it the default
    // for them.
    std::ofstream list(scratch + "/config/mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* type : {"https", "http", "mailto"})
      list << "x-scheme-handler/" << type << "=vorna-test-opener.desktop\n";
    return out;
  }();
  return record;
}

using support::lines_of;

class GtkBackend final : public Backend {
 public:
  // The harness records for the whole process; this test sees what came after it started.
  GtkBackend() {
    opened_from_ = lines_of(handler_record()).size();
    file_manager_ = std::make_unique<t::FakeBusService>(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
        [this](const std::string& method, GVariant* params) -> GVariant* {
          if (method != "ShowItems") return nullptr;
          const char** uris = nullptr;
          // The ^a&s conversion allocates the array but borrows the strings from params. That is
          // why g_free releases the array alone and the strings are copied into revealed_. The
          // null pointer skips the second argument.
          g_variant_get(params, "(^a&s&s)", &uris, nullptr);
          std::lock_guard lock(mu_);
          for (const char** u = uris; u && *u; ++u) {
            auto url = vorna::Url::parse(*u);
            // File managers are sent URIs while tests compare paths, so a path of /tmp/a%20b is
            // stored as "/tmp/a b". Text that does not parse as a URL is kept as it came.
            revealed_.push_back(url ? vorna::percent_decode(url->path()) : *u);
          }
          g_free(uris);
          return nullptr;
        });
    // The four marks are read under one lock, so they describe the same moment of the shared
    // record.
    std::lock_guard lock(t::rec().mu);
    calls_from_ = t::rec().calls.size();
    events_from_ = t::rec().window_events.size();
    diagnostics_from_ = t::rec().diagnostics.size();
    clicks_from_ = t::rec().notification_clicks.size();
  }
  ~GtkBackend() override {
    // The app lives on after the test, so its windows, command names and close vetoes have to be
    // undone here. A label left in prevent_close would also hold for a window of the same name in
    // the next test.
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
      // A call recorded without arguments is reported as JSON null.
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
  std::vector<std::string> notification_clicks() override {
    std::lock_guard lock(t::rec().mu);
    const auto& all = t::rec().notification_clicks;
    return {all.begin() + long(clicks_from_), all.end()};
  }

  std::vector<std::string> opened_urls() override {
    auto all = lines_of(handler_record());
    return {all.begin() + long(std::min(opened_from_, all.size())), all.end()};
  }
  std::vector<std::string> revealed_items() override {
    std::lock_guard lock(mu_);
    return revealed_;
  }
  void notification_service(bool present) override {
    if (!present) {
      notifier_.reset();
      return;
    }
    notifier_.reset();  // the old service lets go of the name before the new one asks for it
    notifier_ =
        std::make_unique<t::FakeNotificationDaemon>(std::vector<std::string>{"actions", "body"});
    ASSERT_TRUE(notifier_->owned()) << "the notification service's name is taken";
  }
  std::vector<std::string> notifications() override {
    std::vector<std::string> out;
    if (notifier_)
      for (const auto& n : notifier_->shown()) out.push_back(n.title + "|" + n.body);
    return out;
  }
  void click_notification(size_t index) override {
    ASSERT_TRUE(notifier_) << "no notification service";
    notifier_->click(guint32(index + 1));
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
    // Dumping the command as JSON yields a quoted and escaped JavaScript literal, so take_link
    // becomes "take_link" with its quotes. The arguments are JSON too, which is a valid expression
    // as it stands.
    return answer(t::page_eval(
        label, "window.__VORNA__.invoke(" + json(command).dump() + ", " + args.dump() + ")"));
  }

  Result<json> post_bytes(
      const std::string& label, const std::string& command, size_t size,
      const std::vector<std::pair<std::string, std::string>>& headers) override {
    // A caller's header named exactly Content-Type replaces this default, because both use the
    // same object key.
    json sent = {{"Content-Type", "application/octet-stream"}};
    for (const auto& [name, value] : headers) sent[name] = value;
    // The body is built inside the page, so the script stays short whatever the size. A status
    // that is not ok throws the response text, which makes the promise reject with the channel's
    // own message instead of a JSON parse error.
    return answer(t::page_eval(
        label, "fetch('ipc://localhost/' + encodeURIComponent(" + json(command).dump() +
                   "), {method: 'POST', headers: " + sent.dump() + ", body: new Uint8Array(" +
                   std::to_string(size) +
                   ").fill(0x5a)}).then(async (r) => { const text = await r.text(); "
                   "if (!r.ok) throw text; return JSON.parse(text); })"));
  }

  Status emit_from_page(const std::string& label, const std::string& event,
                        const json& payload) override {
    auto r = answer(t::page_eval(
        label, "window.__VORNA__.emit(" + json(event).dump() + ", " + payload.dump() + ")"));
    if (!r) return fail(r.error());
    return ok();
  }

  void listen_in_page(const std::string& label, const std::string& event) override {
    // The comma expression makes the script's value a plain true, whatever listen returns. The
    // listener sends what it hears back through take_link, marked 'heard', so these reports also
    // appear in calls().
    json r = t::page_eval(label, "(window.__VORNA__.listen(" + json(event).dump() +
                                     ", (e) => window.__VORNA__.invoke('take_link', "
                                     "{report: 'heard', event: e.event, payload: e.payload})),"
                                     " true)");
    ASSERT_EQ(r.value("value", json()), true) << r.dump();
  }

  // Finds the reports sent by the listener of listen_in_page among this test's calls, in the order
  // they were recorded.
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
    // The web server is started on first use, so tests that stay on the local origin do without
    // it. A port of 0 means it is not listening.
    if (!remote_) remote_ = std::make_unique<t::RemoteServer>(VORNA_REMOTE_DIR);
    ASSERT_FALSE(remote_->origin().ends_with(":0")) << "the web server did not start";
    ASSERT_TRUE(t::app().evaluate(label, "location.href = '" + remote_->origin() + "/away.html';"));
    // Waiting for the page's final report means its attempts are over before the test looks at
    // their results.
    ASSERT_TRUE(remote_->wait_request("/report/done")) << "the page of the other origin never ran";
  }

  bool off_origin_page_got_events(const std::string&) override {
    // The answer covers the whole server, not one window: requests are not told apart by label.
    // Without a server no page has left, and the answer is false.
    return remote_ && remote_->requested("/report/event");
  }

  std::optional<std::string> refusal(Caller caller, const std::string& label) override {
    switch (caller) {
      case Caller::NoOrigin: {
        size_t from;
        {
          std::lock_guard lock(t::rec().mu);
          // The mark is taken before the image is requested, so an earlier refusal for the same
          // window cannot be mistaken for this one.
          from = t::rec().diagnostics.size();
        }
        // An image load sends no Origin header.
        if (!t::app().evaluate(label, "new Image().src = 'ipc://localhost/take_link';"))
          return std::nullopt;
        std::optional<std::string> text;
        // The refusal arrives asynchronously, so the diagnostics are polled. If the wait runs out,
        // text is still empty and the caller gets nullopt.
        eventually([&] { return (text = refusal_since(from, label)).has_value(); });
        return text;
      }
      case Caller::OtherOrigin:
        // Makes no call of its own: it looks up the refusal that the page caused after
        // leave_local_origin, searching from the start of the test.
        return refusal_since(diagnostics_from_, label);
      case Caller::UnknownWindow:
        return std::nullopt;  // every web view here belongs to a window of ours
    }
    return std::nullopt;
  }

 private:
  static Result<json> answer(const json& reported) {
    if (reported.contains("error")) return fail(reported["error"].get<std::string>());
    // A report with neither an error nor a value counts as success with JSON null.
    return reported.value("value", json());
  }

  // The first take_link refusal for `label` in the diagnostics from index `from`:
  // "[ipc] <text> (origin <origin>, window <label>)".
  static std::optional<std::string> refusal_since(size_t from, const std::string& label) {
    std::lock_guard lock(t::rec().mu);
    const auto& lines = t::rec().diagnostics;
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      // Matching the end through the closing bracket keeps window "main" from matching "main2".
      if (!l.starts_with("[ipc] command take_link refused") ||
          !l.ends_with(", window " + label + ")"))
        continue;
      auto end = l.rfind(" (origin ");
      if (end == std::string::npos) continue;
      // Skips the 6 characters of "[ipc] " and stops before the origin: "[ipc] command take_link
      // refused: x (origin o, window w)" gives "command take_link refused: x". Searching from the
      // right keeps an earlier " (origin " inside the text.
      return l.substr(6, end - 6);
    }
    return std::nullopt;
  }

  size_t calls_from_ = 0, events_from_ = 0, diagnostics_from_ = 0, clicks_from_ = 0;
  size_t opened_from_ = 0;
  std::unique_ptr<t::RemoteServer> remote_;
  std::mutex mu_;
  std::vector<std::string> revealed_;
  std::unique_ptr<t::FakeBusService> file_manager_;
  std::unique_ptr<t::FakeNotificationDaemon> notifier_;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace vorna::contract
