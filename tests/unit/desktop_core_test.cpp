#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/accelerator.h"
#include "desktop/channel.h"
#include "desktop/window_state.h"

using namespace vorna::desktop;

TEST(Accelerator, ParsesThePagesForms) {
  const uint8_t C = static_cast<uint8_t>(Modifier::Control), S = static_cast<uint8_t>(Modifier::Shift),
                A = static_cast<uint8_t>(Modifier::Alt);
  const struct {
    const char* text;
    uint8_t mods;
    const char* key;
  } cases[] = {
      {"CmdOrCtrl+Shift+H", static_cast<uint8_t>(C | S), "H"},
      {"Alt+Shift+B", static_cast<uint8_t>(A | S), "B"},
      {"cmdorctrl+alt+shift+f12", static_cast<uint8_t>(C | A | S), "F12"},
      {"Control+0", C, "0"},
      {"F1", 0, "F1"},
      {"Ctrl + x", C, "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_accelerator(c.text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->modifiers, c.mods);
    EXPECT_EQ(s->key, c.key);
  }
}

TEST(Accelerator, RejectsBrokenText) {
  for (auto bad : {"", "Ctrl+", "+H", "Ctrl+Shift", "Ctrl+HH", "H+Ctrl", "Ctrl++H", "F0", "F25",
                   "F01", "CmdOrCmdOrCtrl+H", "Hyper+H"}) {
    SCOPED_TRACE(bad);
    auto s = parse_accelerator(bad);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_FALSE(s.error().empty());
    }
  }
}

TEST(Channel, AdmitsOnlyLocalCallsThatTheWindowMayMake) {
  const std::optional<std::string> local = "app://localhost", remote = "http://127.0.0.1:8000",
                                   none = std::nullopt, null_origin = "null";
  EXPECT_TRUE(admit(local, "main", "take_link"));
  EXPECT_TRUE(admit(local, "setup", "setup_state"));
  const struct {
    std::optional<std::string> origin;
    const char *label, *cmd, *why;
  } refused[] = {
      {none, "main", "take_link", "no origin"},
      {remote, "main", "take_link", "not on the app's origin"},
      {null_origin, "main", "take_link", "not on the app's origin"},
      {local, "", "take_link", "unknown"},
      {local, "main", "setup_state", "not allowed for the window main"},
      {local, "setup", "take_link", "not allowed for the window setup"},
      {local, "vorna", "quit", "not allowed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto r = admit(c.origin, c.label, c.cmd);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

TEST(Channel, ANameThatExistsNowhereIsUnknownBeforeTheCapabilityCheck) {
  const std::optional<std::string> local = "app://localhost";
  // The application's table: what the handler answers besides the framework's own commands.
  CommandNames names = [](std::string_view n) { return n == "take_link" || n == "quit"; };
  const struct {
    const char *label, *cmd, *answer;
  } cases[] = {
      {"main", "take_link", ""},
      {"main", "plugin:window|minimize", ""},
      {"main", "plugin:event|emit", ""},
      {"main", "setup_state", "command setup_state not found"},
      {"main", "no_such_thing", "command no_such_thing not found"},
      {"main", "plugin:window|explode", "command plugin:window|explode not found"},
      {"main", "plugin:opener|open_url", "command plugin:opener|open_url not found"},
      {"other", "quit", "command quit not allowed for the window other"},
      {"other", "no_such_thing", "command no_such_thing not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto r = admit(local, c.label, c.cmd, names);
    if (*c.answer == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
    }
  }
  // The origin is checked first: a remote page learns nothing about which names exist.
  auto remote = admit(std::string("https://evil.example"), "main", "no_such_thing", names);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "command no_such_thing refused: the page is not on the app's origin");
}

TEST(Channel, LocalUrl) {
  EXPECT_TRUE(is_local_url("app://localhost/app/"));
  EXPECT_TRUE(is_local_url("app://LOCALHOST/splash/index.html"));
  EXPECT_FALSE(is_local_url("app://localhost.evil/app/"));
  EXPECT_FALSE(is_local_url("http://localhost/app/"));
  EXPECT_FALSE(is_local_url("about:blank"));
}

// ---- single instance ------------------------------------------------------------------------

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "desktop/linux/single_instance.h"

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorna-si-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0700);
    path_ = dir_ + "/app.sock";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_, path_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first) << "nobody runs yet: this start is the first";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> seen;
  std::string seen_cwd;
  (*first)->serve([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard l(mu);
    seen.push_back(std::move(args));
    seen_cwd = cwd;
    cv.notify_all();
  });
  for (auto link : {"vorna://open/a", "vorna://open/b"}) {
    auto second = SingleInstance::acquire(path_, {"/p/vorna", link}, "/home/u");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "a second start hands over and ends";
  }
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0], (std::vector<std::string>{"/p/vorna", "vorna://open/a"}));
  EXPECT_EQ(seen[1][1], "vorna://open/b");
  EXPECT_EQ(seen_cwd, "/home/u");
}

TEST_F(SingleInstanceTest, ASocketLeftByADeadInstanceIsTakenOver) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);  // the file stays, nobody listens
  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  first->reset();
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket goes with the instance";
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanEnter) {
  chmod(dir_.c_str(), 0755);
  auto r = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("open to others"), std::string::npos) << r.error();
}

TEST_F(SingleInstanceTest, ProfilesGetTheirOwnSocket) {
  EXPECT_NE(SingleInstance::socket_path_for("id", "/a/config"), SingleInstance::socket_path_for("id", "/b/config"));
  EXPECT_EQ(SingleInstance::socket_path_for("id", "/a/config"), SingleInstance::socket_path_for("id", "/a/config"));
}

}  // namespace

TEST(WindowStateStore, ADamagedEntryCountsAsNoStateForThatWindowOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("vorna-window-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / ".window-state.json").string();
  const std::string good = R"("other":{"x":5,"y":6,"width":700,"height":500,"maximized":true})";
  const struct {
    const char* name;
    std::string main;  // the "main" entry, beside a sound "other" entry
  } damaged[] = {
      {"maximised as text", R"({"x":10,"y":20,"width":800,"height":600,"maximized":"yes"})"},
      {"full screen as number", R"({"x":10,"y":20,"width":800,"height":600,"fullscreen":1})"},
      {"maximised null", R"({"x":10,"y":20,"width":800,"height":600,"maximized":null})"},
      {"position as text", R"({"x":"10","y":20,"width":800,"height":600})"},
      {"an array", R"([10,20,800,600])"},
      {"a number", R"(7)"},
      {"huge float", R"({"x":1e308,"y":20,"width":800,"height":600})"},
      {"fraction", R"({"x":10.5,"y":20,"width":800,"height":600})"},
      {"negative size", R"({"x":10,"y":20,"width":-800,"height":600})"},
      {"zero size", R"({"x":10,"y":20,"width":800,"height":0})"},
      {"beyond int", R"({"x":10,"y":20,"width":4294967296,"height":600})"},
      {"beyond int64", R"({"x":18446744073709551615,"y":20,"width":800,"height":600})"},
      {"missing height", R"({"x":10,"y":20,"width":800})"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << "{\"main\":" << c.main << "," << good << "}";
    WindowStateStore store(path);
    EXPECT_FALSE(store.get("main").has_value());
    auto other = store.get("other");
    ASSERT_TRUE(other.has_value()) << "the sound entry beside it is kept";
    EXPECT_EQ(*other, (WindowState{{5, 6}, {700, 500}, true, false}));
  }
  // Files that are not a state file at all: no state for anyone.
  const std::string whole_files[] = {
      R"({"main":{"x":10,"y":20,"wid)",
      R"([{"x":10,"y":20,"width":800,"height":600}])",
      "",
      "{\"main\":{\"x\":1,\"y\":2,\"width\":3,\"height\":4}," + std::string(10 << 20, ' ') + "}",
  };
  for (const auto& text : whole_files) {
    SCOPED_TRACE(text.substr(0, 40));
    std::ofstream(path, std::ios::trunc) << text;
    WindowStateStore store(path);
    EXPECT_FALSE(store.get("main").has_value());
  }
  std::filesystem::remove_all(dir);
}
