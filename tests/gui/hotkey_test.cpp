// Global shortcuts as X11 grabs, pressed with xdotool (XTEST) like a keyboard would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop/accelerator.h"
#include "harness.h"
// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
#include "desktop/gtk/x11.h"

// Each test registers shortcuts with the shared app, lets xdotool send the keys and polls a
// recorder until the expected number of events is in. The handlers append to the recorder under
// its lock, and the test bodies read its size or a copy. One test checks which key events count as
// a press or a release. The other checks how conflicts are reported, using a helper process that
// holds a grab, and that unregistering gives the keys back.
extern char** environ;

namespace vorna::test {
namespace {

using desktop::Shortcut;
using desktop::ShortcutState;

struct Presses {
  std::mutex mu;
  std::vector<std::pair<std::string, ShortcutState>> seen;  // accelerator text, state
  // The handler keeps a pointer to this object, so the object must not move and must outlive every
  // call made through the handler.
  desktop::ShortcutHandler handler() {
    return [this](const Shortcut& s, ShortcutState state) {
      std::lock_guard lock(mu);
      seen.emplace_back(desktop::to_string(s), state);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::vector<std::pair<std::string, ShortcutState>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A text that does not parse fails the test but does not stop it; the caller then goes on with a
// default Shortcut.
Shortcut parse(const char* text) {
  auto s = desktop::parse_accelerator(text);
  EXPECT_TRUE(s) << text;
  return s.value_or(Shortcut{});
}

// The server repeats held keys after 100 ms, every 20 ms, while this lives; then as before.
struct FastRepeat {
  Display* dpy = XOpenDisplay(nullptr);
  unsigned delay = 0, interval = 0;
  bool set = false;
  FastRepeat() {
    if (!dpy || !XkbGetAutoRepeatRate(dpy, XkbUseCoreKbd, &delay, &interval)) return;
    XAutoRepeatOn(dpy);
    set = XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, 100, 20);
    XSync(dpy, False);
  }
  FastRepeat(const FastRepeat&) = delete;
  FastRepeat& operator=(const FastRepeat&) = delete;
  ~FastRepeat() {
    if (!dpy) return;
    if (set) XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, delay, interval);
    XCloseDisplay(dpy);
  }
};

class Hotkeys : public testing::Test {
 protected:
  void TearDown() override { (void)app().unregister_all_shortcuts(); }
};

TEST_F(Hotkeys, OnePressWhileHeldAndOneRelease) {
  Presses p;
  const struct {
    const char* accelerator;
    const char* keys;  // xdotool's names
  } cases[] = {
      {"CmdOrCtrl+Shift+H", "ctrl+shift+h"},
      {"Alt+Shift+B", "alt+shift+b"},
      {"Ctrl+F12", "ctrl+F12"},
      {"Super+Space", "super+space"},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(app().register_shortcut(parse(c.accelerator), p.handler())) << c.accelerator;
  const FastRepeat repeat;
  ASSERT_TRUE(repeat.set) << "the server's auto-repeat could not be set";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    size_t before = p.size();
    std::string last = std::string(c.keys).substr(std::string(c.keys).rfind('+') + 1);
    // Held down for 0.6 s, the server repeats the key from 0.1 s on, every 20 ms: the repeats
    // reach the app as further key presses (an XTEST key-down of a key already down is dropped,
    // so only the server's own repeats can show a press reported twice). The hold is the
    // stimulus; what follows waits for the release.
    sh(std::string("xdotool keydown ") + c.keys + " sleep 0.6");
    ASSERT_TRUE(eventually([&] { return p.size() > before; }));
    sh(std::string("xdotool keyup ") + c.keys);
    // The release comes after every key-down the hold sent.
    ASSERT_TRUE(eventually([&] {
      auto seen = p.get();
      return seen.size() > before + 1 && seen.back().second == ShortcutState::Released;
    }));
    auto seen = p.get();
    std::string name = desktop::to_string(parse(c.accelerator));
    EXPECT_EQ(std::vector(seen.begin() + long(before), seen.end()),
              (std::vector<std::pair<std::string, ShortcutState>>{{name, ShortcutState::Pressed},
                                                                  {name, ShortcutState::Released}}))
        << "one press while held, then its release";
  }
  // Num Lock and Caps Lock do not change the combination.
  size_t before = p.size();
  sh("xdotool key Num_Lock key Caps_Lock key ctrl+shift+h key Num_Lock key Caps_Lock");
  EXPECT_TRUE(eventually([&] { return p.size() == before + 2; }));
  // Keys outside the registered combinations are left alone: the registered one after them is
  // all that arrives.
  before = p.size();
  sh("xdotool key ctrl+h key shift+h key ctrl+alt+shift+h key ctrl+shift+h");
  ASSERT_TRUE(eventually([&] {
    auto seen = p.get();
    return seen.size() > before && seen.back().second == ShortcutState::Released;
  }));
  auto after = p.get();
  const std::string ctrl_shift_h = desktop::to_string(parse("Ctrl+Shift+H"));
  EXPECT_EQ(std::vector(after.begin() + long(before), after.end()),
            (std::vector<std::pair<std::string, ShortcutState>>{
                {ctrl_shift_h, ShortcutState::Pressed}, {ctrl_shift_h, ShortcutState::Released}}));
}

TEST_F(Hotkeys, RegistrationFailuresAreClearAndUnregisterFreesEverything) {
  Presses p;
  ASSERT_TRUE(app().register_shortcut(parse("Ctrl+Shift+H"), p.handler()));
  EXPECT_EQ(error_of(app().register_shortcut(parse("CmdOrCtrl+Shift+h"), p.handler())),
            "the shortcut Ctrl+Shift+H is already registered");

  // Another client holds Ctrl+Alt+G.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(VORNA_GRAB_HELPER), nullptr};
  pid_t helper;
  ASSERT_EQ(posix_spawn(&helper, VORNA_GRAB_HELPER, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  char buf[16] = {};
  ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
  close(out[0]);
  ASSERT_STREQ(buf, "grabbed\n");
  EXPECT_EQ(error_of(app().register_shortcut(parse("Ctrl+Alt+G"), p.handler())),
            "the shortcut Ctrl+Alt+G is held by another program");
  kill(helper, SIGTERM);
  waitpid(helper, nullptr, 0);
  // Nothing of the failed attempt stays behind: once the other program is gone it works. The
  // server lets go of a client's grabs when it reads that client's end, a moment after the
  // process is gone: until then the answer is still "held by another program", never another.
  const std::string held = "the shortcut Ctrl+Alt+G is held by another program";
  Status freed = fail(held);
  ASSERT_TRUE(eventually([&] {
    freed = app().register_shortcut(parse("Ctrl+Alt+G"), p.handler());
    return freed || freed.error() != held;
  }));
  ASSERT_TRUE(freed) << freed.error();

  ASSERT_TRUE(app().unregister_all_shortcuts());
  sh("xdotool key ctrl+shift+h key ctrl+alt+g");
  // Freed, not merely ignored: we can grab one again. Its press comes after the two above, to
  // another handler.
  Presses again;
  ASSERT_TRUE(app().register_shortcut(parse("Ctrl+Shift+H"), again.handler()));
  sh("xdotool key ctrl+shift+h");
  EXPECT_TRUE(eventually([&] { return again.size() == 2; }));
  EXPECT_EQ(p.size(), 0u) << "the keys pressed after unregistering reached the old handler";
}

}  // namespace
}  // namespace vorna::test
