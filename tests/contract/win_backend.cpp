// The contract suite on the Windows backend under Wine: a fresh WinApp per test on a loop thread
// of its own, hosting web views of the stand-in engine (tests/webview2-substitute), whose page is
// simulated here through its control functions (control.h). The page driver does what the page
// object (page_api.js) does in a page: its calls are fetch POSTs to the channel with the Origin
// header the engine sets, and what it hears is read from the scripts the engine ran in it.
//
// The desktop's services: the program registered for https, http and mailto addresses in the
// prefix is win_recorder.exe, which writes what it gets to a file of the test's own; the
// notification area is the stand-in taskbar (fake_taskbar.h) on the loop thread, and a click on a
// balloon comes to the notifier's window as the taskbar sends it. There is no stand-in file
// manager: Wine's shell starts the file manager with the item's folder only and selects the item
// in the file manager's window, which a stand-in program would have to be.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>

#include "backend.h"
#include "base/json.h"
#include "base/url.h"
#include "config/config.h"
#include "desktop/windows/win_app.h"
#include "recorder.h"
#include "support/support.h"
#include "tests/webview2-substitute/control.h"
#include "tests/win-desktop/app_rig.h"
#include "tests/win-desktop/fake_taskbar.h"
#include "tests/win-desktop/services_fixtures.h"
#include "tests/win/win_fixtures.h"

namespace vorna::contract {

const char* const kBackendName = "Windows";

namespace {

using desktop::WinApp;
using nlohmann::json;
using support::error_of;
using webview2_substitute::Control;

const std::string kLocal(config::kLocalOrigin);
const std::string kChannel(config::kChannelBase);
constexpr const char* kAwayOrigin = "http://127.0.0.1:8123";
constexpr const char* kAway = "http://127.0.0.1:8123/away.html";

// A journal's lines, its escapes (\n, \\) read back.
std::vector<std::string> journal_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out.push_back(std::exchange(line, {}));
    } else if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      line += next == 'n' ? '\n' : next;
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// The event and payload an event-dispatch script hands the page, when `script` is one.
std::optional<std::pair<std::string, json>> dispatched(const std::string& script) {
  static const std::regex kDispatch(R"(__dispatch\(("(?:[^"\\]|\\.)*"),("(?:[^"\\]|\\.)*")\);)");
  std::smatch m;
  if (!std::regex_search(script, m, kDispatch)) return std::nullopt;
  return std::pair{json::parse(m[1].str()).get<std::string>(),
                   json::parse(json::parse(m[2].str()).get<std::string>())};
}

namespace fs = std::filesystem;
using system::windows::narrow;
using system::windows::widen;

// The default value of a key; nullopt when there is none.
std::optional<std::string> default_value(HKEY root, const std::string& path) {
  wchar_t value[1024];
  DWORD size = sizeof value;
  if (::RegGetValueW(root, widen(path).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return narrow(value);
}

// win_recorder.exe as the program of the https, http and mailto schemes, for the user and (Wine 8
// reads the machine's classes only) for the machine, whose handlers come back afterwards. What it
// gets goes to the file VORNA_RECORD_TO names, which the programs the shell starts inherit.
class SchemeRecorder {
 public:
  explicit SchemeRecorder(const std::string& record) {
    ::SetEnvironmentVariableW(L"VORNA_RECORD_TO", widen(record).c_str());
    const fs::path here = fs::path(widen(wintest::helper_exe())).parent_path();
    const std::string command = "\"" + (here / L"win_recorder.exe").string() + "\" \"%1\"";
    for (const char* scheme : kSchemes) {
      const std::string key = command_key(scheme);
      previous_.emplace_back(default_value(HKEY_LOCAL_MACHINE, key));
      wintest::set_raw_value(false, key, "", wintest::RawType::Sz, command);
      wintest::set_raw_value(true, key, "", wintest::RawType::Sz, command);
    }
  }
  ~SchemeRecorder() {
    for (size_t i = 0; i < std::size(kSchemes); ++i) {
      wintest::delete_raw_tree(false, std::string(R"(Software\Classes\)") + kSchemes[i]);
      if (previous_[i])
        wintest::set_raw_value(true, command_key(kSchemes[i]), "", wintest::RawType::Sz,
                               *previous_[i]);
      else
        wintest::delete_raw_tree(true, command_key(kSchemes[i]));
    }
  }

 private:
  static constexpr const char* kSchemes[] = {"https", "http", "mailto"};
  static std::string command_key(const char* scheme) {
    return std::string(R"(Software\Classes\)") + scheme + R"(\shell\open\command)";
  }
  std::vector<std::optional<std::string>> previous_;
};

std::string record_file() {
  const fs::path folder = fs::temp_directory_path() / "vorna-contract-records";
  fs::create_directories(folder);
  return (folder / ("started-" + std::to_string(std::random_device{}()) + ".txt")).string();
}

class WinBackend final : public Backend {
 public:
  WinBackend() : rig_(options()), record_(record_file()), schemes_(record_) {
    install_hooks();
    notification_service(false);  // each test starts without a notification area
  }

  // The hooks use this object: the loop ends before it goes; the taskbar goes on the loop first.
  ~WinBackend() override {
    on_loop([&] {
      taskbar_.reset();
      return 0;
    });
    rig_.end_loop();
    std::error_code ignored;
    fs::remove(widen(record_), ignored);
  }

  desktop::App& app() override { return rig_.app(); }

  std::vector<Call> calls() override { return recorder_.calls(); }
  std::vector<WindowRecord> window_events() override { return recorder_.window_events(); }
  void prevent_close(const std::string& label) override { recorder_.prevent_close(label); }
  std::vector<std::string> notification_clicks() override {
    std::lock_guard lock(mu_);
    return clicks_;
  }

  std::string missing_service(const std::string& service) override {
    if (service == "file manager") return "the Windows backend's tests have no file manager";
    return {};
  }
  std::vector<std::string> opened_urls() override { return started(); }
  std::vector<std::string> revealed_items() override { return {}; }

  void notification_service(bool present) override {
    on_loop([&] {
      taskbar_.reset();  // the old one goes before a new one takes the class's place
      // On a display Wine's desktop has a notification area of its own: a stand-in in front of
      // it that refuses every icon stands for none.
      taskbar_ = std::make_unique<wintest::FakeTaskbar>();
      taskbar_->set_accepting(present);
      return 0;
    });
  }
  // The balloons the notification area was given, in order.
  std::vector<std::string> notifications() override {
    std::vector<std::string> out;
    for (const auto& c : balloons()) out.push_back(c.info_title + "|" + c.info);
    return out;
  }
  // As the taskbar reports it to an icon of version 4: the event in LOWORD, the icon in HIWORD.
  void click_notification(size_t index) override {
    auto shown = balloons();
    ASSERT_LT(index, shown.size()) << "no such notification";
    const auto& c = shown[index];
    ASSERT_TRUE(::PostMessageW(c.window, c.callback, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, c.id)));
  }

  void open(const std::string& label, const std::string& path, bool visible,
            std::optional<desktop::LogicalPosition> position, bool focus) override {
    desktop::WindowOptions o;
    o.label = label;
    o.title = label;
    o.url = kLocal + path;
    o.inner_size = {400, 300};
    o.visible = visible;
    o.position = position;
    o.focus = focus;
    const int view = on_loop([&] { return control().views(); });
    size_t loads = loads_of(label);
    auto created = rig_.app().create_window(o);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(eventually([&] { return loads_of(label) > loads; }))
        << "the page of " << label << " did not load";
    std::lock_guard lock(mu_);
    views_[label] = view;
  }

  Result<json> call_from_page(const std::string& label, const std::string& command,
                              const json& args) override {
    const std::string body = args.dump();
    return answer_of(fetch(label, command,
                           "Origin: " + kLocal + "\r\nContent-Type: application/json\r\n" +
                               "X-Body-Length: " + std::to_string(body.size()),
                           body));
  }

  Result<json> post_bytes(
      const std::string& label, const std::string& command, size_t size,
      const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::string lines = "Origin: " + kLocal + "\r\nContent-Type: application/octet-stream";
    for (const auto& [k, v] : headers) lines += "\r\n" + k + ": " + v;
    return answer_of(fetch(label, command, lines, std::string(size, '\x5a')));
  }

  Status emit_from_page(const std::string& label, const std::string& event,
                        const json& payload) override {
    auto r =
        call_from_page(label, "plugin:event|emit", json{{"event", event}, {"payload", payload}});
    if (!r) return fail(r.error());
    return ok();
  }

  void listen_in_page(const std::string& label, const std::string& event) override {
    const size_t at = journal(label).size();
    std::lock_guard lock(mu_);
    listening_since_[{label, event}] = at;
  }

  // What the page's listeners got: the events the engine ran in it while its document was local.
  std::vector<json> heard(const std::string& label, const std::string& event) override {
    size_t since;
    {
      std::lock_guard lock(mu_);
      auto it = listening_since_.find({label, event});
      if (it == listening_since_.end()) return {};
      since = it->second;
    }
    std::vector<json> out;
    for (const auto& [script, local] : scripts(label, since)) {
      auto d = dispatched(script);
      if (local && d && d->first == event) out.push_back(d->second);
    }
    return out;
  }

  // The simulated page understands the one script the suite evaluates: an emit.
  void run_evaluated(const std::string& label) override {
    static const std::regex kEmit(R"(^window\.__VORNA__\.emit\(("(?:[^"\\]|\\.)*"), (.*)\);$)");
    ASSERT_TRUE(eventually([&] {
      for (const auto& [script, local] : scripts(label, 0))
        if (!dispatched(script)) return true;
      return false;
    })) << "the script did not reach the page";
    size_t& done = evaluated_[label];
    size_t seen = 0;
    for (const auto& [script, local] : scripts(label, 0)) {
      if (dispatched(script) || seen++ < done) continue;
      ++done;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(script, m, kEmit)) << script;
      ASSERT_TRUE(local) << "the script ran in a page of another origin";
      auto emitted = emit_from_page(label, json::parse(m[1].str()).get<std::string>(),
                                    json::parse(m[2].str()));
      ASSERT_TRUE(emitted) << emitted.error();
    }
  }

  // The stand-in has no network: the navigation ends on the engine's error page, of that origin.
  void leave_local_origin(const std::string& label) override {
    ASSERT_TRUE(rig_.app().load_url(label, kAway));
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : journal(label))
        if (line.starts_with(std::string("navigation-failed ") + kAway) ||
            line == std::string("document ") + kAway)
          return true;
      return false;
    }));
    const size_t at = journal(label).size();
    {
      std::lock_guard lock(mu_);
      away_since_[label] = at;
    }
    // What the page of the other origin tries at once: a request it may send without a
    // preflight, which the engine gives its own Origin.
    auto response = fetch(label, "take_link",
                          std::string("Origin: ") + kAwayOrigin + "\r\nContent-Type: text/plain",
                          json{{"from", "away"}}.dump());
    std::lock_guard lock(mu_);
    away_refusal_[label] = response.status == 200 ? std::string("answered") : response.body;
  }

  bool off_origin_page_got_events(const std::string& label) override {
    size_t since;
    {
      std::lock_guard lock(mu_);
      since = away_since_.at(label);
    }
    for (const auto& [script, local] : scripts(label, since))
      if (dispatched(script)) return true;
    return false;
  }

  std::optional<std::string> refusal(Caller caller, const std::string& label) override {
    switch (caller) {
      case Caller::NoOrigin: {
        // An image load: a GET without an Origin.
        auto r = fetch(label, "take_link", "Accept: image/*", "");
        return r.status == 200 ? std::string("answered") : r.body;
      }
      case Caller::OtherOrigin: {
        std::lock_guard lock(mu_);
        auto it = away_refusal_.find(label);
        if (it == away_refusal_.end()) return std::nullopt;
        return it->second;
      }
      case Caller::UnknownWindow:
        break;  // every web view of the stand-in belongs to a window of ours
    }
    return std::nullopt;
  }

 private:
  static WinApp::Options options() {
    WinApp::Options o;
    o.icon_png = wintest::kPng16;
    o.assets = [](std::string_view path) -> Result<desktop::Asset> {
      if (!path.ends_with(".html")) return fail("no such page");
      return desktop::Asset{
          "text/html", "<!doctype html><html><head><title>page</title></head></html>", {}};
    };
    return o;
  }

  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    return rig_.on_loop(std::move(f));
  }
  const Control& control() const { return rig_.control(); }

  void install_hooks() {
    recorder_.install(rig_.app());
    rig_.app().set_notification_handler([this](const std::string& label) {
      std::lock_guard lock(mu_);
      clicks_.push_back(label);
    });
    rig_.app().set_page_load_handler([this](const std::string& label, const std::string&) {
      std::lock_guard lock(mu_);
      ++loads_[label];
    });
  }

  std::vector<std::string> started() {
    std::vector<std::string> out;
    if (!fs::exists(widen(record_))) return out;
    const std::string text = wintest::read_file(record_);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(text.substr(at, end - at));
    return out;
  }

  std::vector<wintest::FakeTaskbar::Call> balloons() {
    return on_loop([&] {
      std::vector<wintest::FakeTaskbar::Call> out;
      if (taskbar_)
        for (const auto& c : taskbar_->calls())
          if ((c.message == NIM_ADD || c.message == NIM_MODIFY) && (c.flags & NIF_INFO))
            out.push_back(c);
      return out;
    });
  }

  size_t loads_of(const std::string& label) {
    std::lock_guard lock(mu_);
    return loads_[label];
  }

  int view_of(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = views_.find(label);
    return it == views_.end() ? -1 : it->second;
  }

  std::vector<std::string> journal(const std::string& label) {
    const int view = view_of(label);
    auto text = on_loop([&] { return control().journal(view); });
    return text ? journal_lines(*text) : std::vector<std::string>{};
  }

  // The scripts the engine ran in the page since journal line `since`, each with whether the
  // document was on the local origin then.
  std::vector<std::pair<std::string, bool>> scripts(const std::string& label, size_t since) {
    std::vector<std::pair<std::string, bool>> out;
    bool local = false;
    auto lines = journal(label);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.starts_with("document ")) local = line.substr(9).starts_with(kLocal + "/");
      if (line.starts_with("navigation-failed ")) local = false;
      if (i >= since && line.starts_with("execute ")) out.emplace_back(line.substr(8), local);
    }
    return out;
  }

  // The page's request to the channel and, once answered, its response.
  Control::Response fetch(const std::string& label, const std::string& command,
                          const std::string& headers, const std::string& body) {
    const int view = view_of(label);
    const std::string method = body.empty() ? "GET" : "POST";
    auto id = on_loop([&] {
      return control().fetch(view, method, kChannel + percent_encode(command), headers, body);
    });
    EXPECT_TRUE(id) << id.error();
    if (!id) return {};
    std::optional<Control::Response> response;
    EXPECT_TRUE(eventually([&] {
      auto r = on_loop([&] { return control().response(*id); });
      if (r && *r) response = **r;
      return response.has_value();
    })) << "the call "
        << command << " was never answered";
    return response.value_or(Control::Response{});
  }

  static Result<json> answer_of(const Control::Response& r) {
    if (r.status != 200) return fail(r.body);
    if (r.body.empty()) return json();
    return json::parse(r.body);
  }

  desktop::testing::AppRig rig_;
  const std::string record_;
  SchemeRecorder schemes_;
  std::unique_ptr<wintest::FakeTaskbar> taskbar_;  // made, used and destroyed on the loop
  Recorder recorder_;
  std::mutex mu_;
  std::map<std::string, size_t> loads_;
  std::map<std::string, int> views_;
  std::map<std::pair<std::string, std::string>, size_t> listening_since_;
  std::map<std::string, size_t> away_since_;
  std::map<std::string, std::string> away_refusal_;
  std::map<std::string, size_t> evaluated_;
  std::vector<std::string> clicks_;
};

// ---- what only this backend does with its services --------------------------------------------

// The window whose Focused event came last with focus.
std::string focused_last(Backend& b) {
  std::string label;
  for (const auto& e : b.window_events())
    if (e.kind == desktop::WindowEventKind::Focused && e.focused) label = e.label;
  return label;
}

TEST(WindowsServices, ANotificationClickBringsItsWindowOrTheFirstVisibleOneToTheFront) {
  WinBackend backend;
  Backend& b = backend;
  b.open("vorna-first", "/index.html");
  b.open("vorna-second", "/index.html");
  b.notification_service(true);
  ASSERT_TRUE(b.app().set_focus("vorna-first"));
  ASSERT_TRUE(eventually([&] { return focused_last(b) == "vorna-first"; }));

  // The page of the window behind sends it: a click brings that window forward.
  auto sent = b.call_from_page("vorna-second", "plugin:notification|notify",
                               json{{"options", {{"title", "Fill"}, {"body", "BTC 1.0"}}}});
  ASSERT_TRUE(sent) << sent.error();
  b.click_notification(0);
  EXPECT_TRUE(eventually([&] { return focused_last(b) == "vorna-second"; }));
  EXPECT_EQ(b.notification_clicks(), std::vector<std::string>{"vorna-second"});

  // The app's own: the first visible window, minimised, comes back and to the front.
  ASSERT_TRUE(b.app().minimize("vorna-first"));
  ASSERT_TRUE(eventually([&] { return b.app().is_minimized("vorna-first").value_or(false); }));
  ASSERT_TRUE(b.app().notify("Export done", "levels.csv"));
  b.click_notification(1);
  EXPECT_TRUE(eventually([&] {
    return !b.app().is_minimized("vorna-first").value_or(true) && focused_last(b) == "vorna-first";
  }));
  EXPECT_EQ(b.notification_clicks(), (std::vector<std::string>{"vorna-second", ""}));
}

TEST(WindowsServices, TheTrayShortcutsSaveDialogAndMessageBoxAnswerAsTheirServices) {
  WinBackend backend;
  Backend& b = backend;
  desktop::App& app = b.app();
  b.notification_service(true);  // the taskbar the tray's icon goes to
  desktop::TrayOptions tray;
  tray.id = "main";
  tray.tooltip = "VORNA";
  tray.icon_png = wintest::kPng16;
  EXPECT_FALSE(app.tray_shown());
  ASSERT_TRUE(app.create_tray(tray));
  EXPECT_TRUE(app.tray_shown());
  EXPECT_EQ(error_of(app.create_tray(tray)), "the tray icon exists already");
  b.notification_service(false);

  const desktop::Shortcut keys{
      uint8_t(desktop::Modifier::Control) | uint8_t(desktop::Modifier::Alt), "F9"};
  ASSERT_TRUE(app.register_shortcut(keys, [](const desktop::Shortcut&, desktop::ShortcutState) {}));
  EXPECT_TRUE(error_of(app.register_shortcut(keys, {})).ends_with(" is already registered"));
  ASSERT_TRUE(app.unregister_all_shortcuts());
  EXPECT_TRUE(app.register_shortcut(keys, {})) << "the shortcut was let go";
  ASSERT_TRUE(app.unregister_all_shortcuts());

  desktop::SaveDialogOptions save;
  save.extensions = {"c*v"};
  EXPECT_EQ(error_of(app.save_dialog(save)),
            "the save dialog cannot filter by c*v: not a file extension");

  ASSERT_TRUE(app.message_box("VORNA could not start", "the bundle is damaged"));
  HWND box = ::FindWindowW(nullptr, L"VORNA could not start");
  ASSERT_NE(box, nullptr) << "the message box is not up";
  ::PostMessageW(box, WM_CLOSE, 0, 0);
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<WinBackend>(); }

}  // namespace vorna::contract
