/*
 * Runs the GUI tests against one live GtkApp. main() prepares a scratch folder, creates the app
 * and installs handlers that write what the app reports into a shared Recorder, then runs the
 * app's loop on the main thread and the tests on a second one. The helpers act on the app from the
 * test thread and wait on the Recorder until the matching entry appears. RemoteServer follows the
 * same pattern for a child web server, whose request log a reader thread turns into paths.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "base/url.h"
#include "fixture_assets.h"

extern char** environ;

namespace vorna::test {

using desktop::GtkApp;
using desktop::Invocation;
using desktop::Reply;
using desktop::WindowEvent;
using desktop::WindowEventKind;
using nlohmann::json;

namespace {
Recorder g_recorder;
// Not owning: main() holds the app and sets this before the test thread starts.
GtkApp* g_app = nullptr;
std::string g_pages, g_scratch;
std::atomic<int> g_eval_id{0};
}  // namespace

std::atomic<bool> g_posted_before_run{false};

Recorder& rec() { return g_recorder; }
GtkApp& app() { return *g_app; }
const std::string& pages_dir() { return g_pages; }
const std::string& scratch_dir() { return g_scratch; }

// Must run on the test thread, since it blocks until the loop thread records the load. A failed
// ASSERT returns from this function only; the calling test continues.
void open_page(const std::string& label, const std::string& path, bool visible,
               std::function<void(desktop::WindowOptions&)> tweak) {
  // A label may have been used before. With 2 earlier loads, only a third one counts as this
  // window's.
  size_t before = rec().load_count(label);
  desktop::WindowOptions o;
  o.label = label;
  o.title = label;
  o.url = "app://localhost" + path;
  o.inner_size = {400, 300};
  o.visible = visible;
  // Applied last, so it can override the defaults, but the label must stay: the wait below looks
  // for the original one.
  if (tweak) tweak(o);
  auto r = app().create_window(o);
  ASSERT_TRUE(r) << r.error();
  // The predicate runs with the recorder's mutex held, so it reads loads directly; load_count()
  // would lock again and deadlock.
  ASSERT_TRUE(rec().wait([&] {
    size_t n = 0;
    for (auto& l : rec().loads) n += l.first == label;
    return n > before;
  })) << "the page "
      << path << " of " << label << " did not load";
}

// Wraps the expression in an async function that awaits it and sends the result back as a
// take_link command, which the command handler records. The text is placed inside parentheses, so
// it must be an expression, not a statement.
json page_eval(const std::string& label, const std::string& expr) {
  // A fresh id ties the report to this call, as older reports may still be in the list.
  int id = ++g_eval_id;
  std::string script =
      "(async () => { let m; try { m = {report: 'eval', id: " + std::to_string(id) +
      ", value: await (" + expr +
      ")}; } catch (e) { m = {report: 'eval', id: " + std::to_string(id) +
      ", error: String(e)}; } await window.__VORNA__.invoke('take_link', m); })();";
  auto r = app().evaluate(label, script);
  if (!r) return json{{"error", "evaluate failed: " + r.error()}};
  json found;
  bool ok = rec().wait([&] {
    for (auto& c : rec().calls) {
      if (c.command == "take_link" && c.args && c.args->value("report", "") == "eval" &&
          c.args->value("id", 0) == id) {
        found = *c.args;
        return true;
      }
    }
    return false;
  });
  if (!ok) return json{{"error", "the page did not report"}};
  json out = json::object();
  if (found.contains("error"))
    out["error"] = found["error"];
  else
    out["value"] = found.contains("value") ? found["value"] : json();
  // A result of undefined is dropped when the message becomes JSON, so it comes back as a null
  // value.
  return out;
}

std::pair<int, std::string> sh(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // An exit code of 3 gives 3; a command ended by a signal gives -1, as does a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void screenshot(const std::string& name) {
  std::string dir = VORNA_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  // The result is ignored, so a missing import tool does not fail a test.
  sh("import -window root '" + dir + "/" + name + ".png' 2>/dev/null");
}

RemoteServer::RemoteServer(const std::string& dir) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  // Port 0 lets the system pick a free port, which the server prints at startup; -u keeps that
  // line from sitting in Python's buffer.
  std::vector<std::string> args = {"python3",   "-u",          "-m", "http.server", "0", "--bind",
                                   "127.0.0.1", "--directory", dir};
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must go, or the reads below would never see end of file. If the spawn
  // failed, both pipes end at once and port_ stays 0.
  close(out[1]);
  close(err[1]);
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  auto at = line.find(" port ");
  // Skips the 6 characters of " port "; atoi stops at the space after the digits.
  if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  log_fd_ = err[0];
  // Request lines look like: 127.0.0.1 - - [date] "GET /report/x HTTP/1.1" 404 -
  reader_ = std::thread([this] {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = read(log_fd_, chunk, sizeof chunk)) > 0) {
      // A read can end in the middle of a line; the rest stays in buf until its newline arrives.
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto get = l.find("\"GET ");
        if (get == std::string::npos) continue;
        auto end = l.find(' ', get + 5);
        // Skips the 5 characters of the quote, GET and space: "GET /report/a%20b HTTP/1.1" is
        // stored as /report/a b.
        std::string path = percent_decode(l.substr(get + 5, end - get - 5));
        {
          std::lock_guard lock(mu_);
          paths_.push_back(path);
        }
        cv_.notify_all();
      }
    }
  });
}

// Paths are never removed, so a request made before the call matches at once, and repeated calls
// with one prefix return the same path.
std::optional<std::string> RemoteServer::wait_request(const std::string& prefix,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto& p : paths_)
      if (p.starts_with(prefix)) return found = p, true;
    return false;
  });
  return found;
}

// Does not wait: false can also mean that the log line has not been read yet.
bool RemoteServer::requested(const std::string& prefix) {
  std::lock_guard lock(mu_);
  for (auto& p : paths_)
    if (p.starts_with(prefix)) return true;
  return false;
}

RemoteServer::~RemoteServer() {
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The server's end closes the log pipe, which ends the reader's loop. The descriptor is closed
  // only after the join, as the reader uses it until then.
  if (reader_.joinable()) reader_.join();
  if (log_fd_ >= 0) close(log_fd_);
}

}  // namespace vorna::test

using namespace vorna;
using namespace vorna::test;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/vorna-gui-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_scratch = tmpl;
  g_pages = VORNA_PAGES_DIR;
  // GTK's recent files, bookmarks and WebKit's data stay in the scratch folder.
  setenv("HOME", g_scratch.c_str(), 1);
  // Set before the app is created, because GLib reads these folders once and keeps them.
  setenv("XDG_DATA_HOME", (g_scratch + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_scratch + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_scratch + "/cache").c_str(), 1);
  if (chdir(g_scratch.c_str()) != 0) return 1;

  GtkApp::Options o;
  o.app_id = "vorna-gui-test";
  o.app_name = "VORNA";
  o.app_version = "0.3.5";
  o.assets = [pages = fixture_assets(g_pages),
              ui = fixture_assets(VORNA_UI_DIR)](std::string_view path) -> Result<desktop::Asset> {
    // Drops 3 characters and keeps the second slash: /ui/index.html becomes /index.html.
    if (path.starts_with("/ui/")) return ui(path.substr(3));
    return pages(path);
  };
  std::ifstream icon(VORNA_APP_ICON, std::ios::binary);
  o.icon_png.assign(std::istreambuf_iterator<char>(icon), {});
  o.window_state_path = g_scratch + "/config/.window-state.json";
  o.diagnostics = [](const std::string& line) {
    rec().update([&] { rec().diagnostics.push_back(line); });
  };
  auto created = GtkApp::create(std::move(o));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  std::unique_ptr<GtkApp> owner = std::move(*created);
  g_app = owner.get();
  g_app->post([] { g_posted_before_run = true; });

  g_app->set_command_handler([](const Invocation& inv, Reply reply) {
    // Recorded before any reply, so a page that has its answer implies an entry in calls. The
    // commands tested next stand for fixed outcomes: an error, no answer, an exception and a late
    // answer from another thread. Other commands get their own request echoed.
    rec().update([&] { rec().calls.push_back(inv); });
    if (inv.command == "update_failed") return reply(fail("nope"));
    if (inv.command == "tv_clear") return;  // dropped without an answer
    if (inv.command == "tv_launch") throw std::runtime_error("boom");
    if (inv.command == "tv_status") {
      std::thread([reply] {
        std::this_thread::sleep_for(50ms);
        reply(json{{"late", true}});
      }).detach();
      return;
    }
    json out = {{"label", inv.window_label}, {"origin", inv.origin}, {"page", inv.page_url},
                {"args", *inv.args},         {"raw", inv.raw},       {"size", inv.body.size()}};
    for (auto& [k, v] : inv.headers) out["headers"][k] = v;
    if (inv.raw && inv.body.size() <= 4096) {  // a large upload's bytes are not listed
      std::vector<int> bytes;
      // Through unsigned char, byte 0xFF is listed as 255 and not as -1.
      for (unsigned char ch : inv.body) bytes.push_back(ch);
      out["bytes"] = bytes;
    }
    reply(out);
  });
  g_app->set_window_event_handler([](const std::string& label, WindowEvent& ev) {
    WindowRecord r{label, ev.kind, ev.focused, false};
    if (ev.kind == WindowEventKind::Resized)
      r.minimized = app().is_minimized(label).value_or(false);
    // Tests change prevent_close under the same lock. A refused close request is recorded like any
    // other event.
    rec().update([&] {
      if (ev.kind == WindowEventKind::CloseRequested && rec().prevent_close.count(label))
        ev.prevent_close = true;
      rec().window_events.push_back(r);
    });
    std::function<void(const std::string&, const WindowEvent&)> hook;
    // The hook is copied under the lock and called outside it, so it can use the recorder itself
    // without deadlock.
    rec().update([&] { hook = rec().window_event_hook; });
    if (hook) hook(label, ev);
  });
  g_app->set_notification_handler([](const std::string& label) {
    rec().update([&] { rec().notification_clicks.push_back(label); });
  });
  g_app->set_page_load_handler([](const std::string& label, const std::string& url) {
    std::function<void(const std::string&, const std::string&)> hook;
    rec().update([&] {
      rec().loads.emplace_back(label, url);
      hook = rec().page_load_hook;
    });
    if (hook) hook(label, url);
  });

  int rc = 1;
  // The loop keeps the main thread, so the tests get their own; exit() then makes run() return.
  std::thread tests([&] {
    rc = RUN_ALL_TESTS();
    g_app->exit(rc);
  });
  g_app->run();
  // Joined before rc is read and before the app that the tests use is destroyed.
  tests.join();
  owner.reset();
  std::filesystem::remove_all(g_scratch);
  return rc;
}
