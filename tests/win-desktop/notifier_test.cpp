// Notifications as balloons against the stand-in taskbar: shown with the app's icon, replaced,
// gone when they time out, and a click reaching the handler with the notification's label.
#include "desktop/windows/notifier.h"

#include <gtest/gtest.h>

#include "fake_taskbar.h"
#include "pump.h"
#include "services_fixtures.h"

namespace vorna::desktop::windows {
namespace {

using wintest::FakeTaskbar;

Status send(Notifier& n, const std::string& title, const std::string& body,
            const std::string& label) {
  std::optional<Status> got;
  n.send(title, body, label, [&](Status s) { got = std::move(s); });
  EXPECT_FALSE(got) << "answered after send() returned";
  if (!wintest::pump_until([&] { return got.has_value(); })) return fail("no answer");
  return *got;
}

void event(Notifier& n, UINT what) {
  ::SendMessageW(n.window(), Notifier::kCallbackMessage, 0, MAKELPARAM(what, 1));
}

TEST(WinNotifier, ABalloonWithTheAppsIconAndItsClickReachesTheHandler) {
  FakeTaskbar taskbar;
  std::vector<std::string> clicked;
  auto notifier = Notifier::create("Vorna", wintest::kPng16,
                                   [&](const std::string& label) { clicked.push_back(label); }, {});
  ASSERT_TRUE(notifier) << notifier.error();
  Notifier& n = **notifier;
  EXPECT_TRUE(taskbar.calls().empty()) << "no icon before a notification";

  ASSERT_TRUE(send(n, "Price alert", "BTC crossed 100k", "chart-1"));
  EXPECT_TRUE(n.showing());
  auto added = taskbar.calls(NIM_ADD);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].window, n.window());
  EXPECT_TRUE(added[0].flags & NIF_INFO);
  EXPECT_TRUE(added[0].flags & NIF_ICON);
  EXPECT_EQ(added[0].info_title, "Price alert");
  EXPECT_EQ(added[0].info, "BTC crossed 100k");
  EXPECT_EQ(added[0].info_flags, DWORD(NIIF_USER | NIIF_LARGE_ICON));
  EXPECT_EQ(added[0].tip, "Vorna");

  // A second one while the first is up replaces it: its label is the one clicked.
  ASSERT_TRUE(send(n, std::string(100, 't'), "", "chart-2"));
  auto modified = taskbar.calls(NIM_MODIFY);
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0].info_title, std::string(63, 't'));
  EXPECT_EQ(modified[0].info, " ") << "a balloon needs a body to show";

  event(n, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicked, std::vector<std::string>{"chart-2"});
  EXPECT_FALSE(n.showing());
  EXPECT_EQ(taskbar.calls(NIM_DELETE).size(), 1u);
  // A late click of a balloon that is gone reports nothing.
  event(n, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicked.size(), 1u);
}

TEST(WinNotifier, ABalloonThatTimesOutTakesItsIconAlong) {
  FakeTaskbar taskbar;
  int clicks = 0;
  auto notifier =
      Notifier::create("Vorna", wintest::kPng16, [&](const std::string&) { ++clicks; }, {});
  ASSERT_TRUE(notifier) << notifier.error();
  for (UINT gone : {UINT(NIN_BALLOONTIMEOUT), UINT(NIN_BALLOONHIDE)}) {
    ASSERT_TRUE(send(**notifier, "Update", "ready", ""));
    event(**notifier, gone);
    EXPECT_FALSE((*notifier)->showing());
  }
  EXPECT_EQ(taskbar.calls(NIM_ADD).size(), 2u) << "each balloon adds the icon again";
  EXPECT_EQ(taskbar.calls(NIM_DELETE).size(), 2u);
  EXPECT_EQ(clicks, 0);
}

TEST(WinNotifier, WithoutANotificationAreaTheSendFails) {
  // A notification area that takes nothing, found before the one Wine's desktop has on a display.
  FakeTaskbar none;
  none.set_accepting(false);
  auto notifier = Notifier::create("Vorna", wintest::kPng16, nullptr, {});
  ASSERT_TRUE(notifier) << notifier.error();
  Status s = send(**notifier, "Price alert", "body", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "the notification could not be shown: the notification area did not take it");
  EXPECT_FALSE((*notifier)->showing());
  auto bad = Notifier::create("Vorna", "not a png", nullptr, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the notification icon is not a PNG image");
}

}  // namespace
}  // namespace vorna::desktop::windows
