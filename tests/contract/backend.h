// The contract suite: the behaviours of desktop::App written once and run against every backend.
// Each backend under test implements `Backend`: the app itself, what its hooks recorded, and a
// page driver, so one test body can make a page call, listen, emit or leave the local origin
// whether the page is real (GTK + WebKit) or simulated (the memory backend).
//
// Both implementations install the same hooks: the command handler records the call and answers
// {"label", "origin", "args", "size"} ("size": the body's length in bytes), and throws "boom" for
// tv_launch; the window-event
// handler records every event (for Resized with is_minimized() as read inside the handler) and
// prevents CloseRequested for the labels given to prevent_close(); the notification handler records
// the labels it gets. Window labels start with "vorna-", whose capability lets a page call
// take_link.
//
// The desktop's services stand in as each backend can have them: the memory backend records what
// it was asked; the GTK backend gets a default handler for https, http and mailto addresses that
// records its arguments, a file manager and a notification service on the session bus; the
// Windows backend a recording handler for those schemes and a stand-in taskbar for the
// notification area.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"
#include "support/support.h"

namespace vorna::contract {

using namespace std::chrono_literals;

struct Call {
  std::string command;
  std::string label;
  std::string origin;
  nlohmann::json args;
};

struct WindowRecord {
  std::string label;
  desktop::WindowEventKind kind;
  bool focused = false;
  bool minimized = false;  // for Resized: is_minimized() as the handler read it
};

// How a refused call reaches the channel.
enum class Caller {
  NoOrigin,       // a request without an Origin header (an image load)
  OtherOrigin,    // a page of another origin that the window navigated to
  UnknownWindow,  // a web view that is no window of ours
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual desktop::App& app() = 0;

  // ---- what the hooks recorded (any thread) --------------------------------------------------
  virtual std::vector<Call> calls() = 0;
  virtual std::vector<WindowRecord> window_events() = 0;
  virtual void prevent_close(const std::string& label) = 0;
  virtual std::vector<std::string> notification_clicks() = 0;

  // ---- the desktop's services ----------------------------------------------------------------
  // The addresses the default handler got, in order (it may get them a moment after the page's
  // call was answered).
  virtual std::vector<std::string> opened_urls() = 0;
  // The items the file manager was asked to show, as paths.
  virtual std::vector<std::string> revealed_items() = 0;
  // A notification service comes or goes; at the start of each test there is none.
  virtual void notification_service(bool present) = 0;
  // What the service was asked to show since it came: "<title>|<body>".
  virtual std::vector<std::string> notifications() = 0;
  // The user clicks notifications()[index].
  virtual void click_notification(size_t index) = 0;

  // Why the desktop service `service` ("opener", "file manager", "notifications") is not there on
  // this backend;
  // empty when it is. The cases that need it are skipped with this reason.
  virtual std::string missing_service(const std::string& service) {
    (void)service;
    return {};
  }

  // ---- the page driver ----------------------------------------------------------------------
  // Creates a window on the local page `path` (`focus`: WindowOptions::focus) and waits until the
  // page has loaded. Fails the test (ASSERT) when it does not.
  virtual void open(const std::string& label, const std::string& path, bool visible = true,
                    std::optional<desktop::LogicalPosition> position = {}, bool focus = true) = 0;
  // The page of `label` calls window.__VORNA__.invoke(command, args); the answer as the page
  // sees it (a rejection's text as the error).
  virtual Result<nlohmann::json> call_from_page(const std::string& label,
                                                const std::string& command,
                                                const nlohmann::json& args) = 0;
  // The page of `label` sends `size` bytes straight to the channel (a fetch POST as a page may
  // make it, not through the page object) as application/octet-stream, with `headers`; the
  // answer as the page sees it (a refusal's text as the error).
  virtual Result<nlohmann::json> post_bytes(
      const std::string& label, const std::string& command, size_t size,
      const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // The page of `label` calls window.__VORNA__.emit(event, payload) and waits for the answer.
  virtual Status emit_from_page(const std::string& label, const std::string& event,
                                const nlohmann::json& payload) = 0;
  // The page of `label` starts listening to `event`; heard() lists the payloads it got since.
  virtual void listen_in_page(const std::string& label, const std::string& event) = 0;
  virtual std::vector<nlohmann::json> heard(const std::string& label, const std::string& event) = 0;
  // Lets the page run what App::evaluate() sent it (a real page does that by itself).
  virtual void run_evaluated(const std::string& label) = 0;
  // The window navigates to a page of another origin, which tries to call take_link at once;
  // returns once it has tried.
  virtual void leave_local_origin(const std::string& label) = 0;
  // Whether the page of another origin in `label` was handed any event.
  virtual bool off_origin_page_got_events(const std::string& label) = 0;
  // The text the channel refused a take_link call with, sent from the window `label` as
  // `caller` (for OtherOrigin: the call leave_local_origin made). Real pages cannot read a
  // refusal that CORS hides from them; the backend's diagnostics carry it. nullopt: this
  // backend has no way to send such a call.
  virtual std::optional<std::string> refusal(Caller caller, const std::string& label) = 0;
};

// The script a test evaluates to have a page emit `event` with `payload`.
std::string emit_script(const std::string& event, const nlohmann::json& payload);

// Polls `pred` every 10 ms until it holds or `limit` passes; answers the last result.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  return support::eventually(pred, limit, std::chrono::milliseconds(10));
}

using BackendFactory = std::unique_ptr<Backend> (*)();

// Each test program links one backend's file, which defines these two.
std::unique_ptr<Backend> make_backend();
extern const char* const kBackendName;

}  // namespace vorna::contract
