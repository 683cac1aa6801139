// The error message box: up, owned by no window, while the caller goes on; gone when OK is
// pressed.
#include "desktop/windows/message_box.h"

#include <gtest/gtest.h>

#include "services_fixtures.h"
#include "win_fixtures.h"

namespace vorna::desktop::windows {
namespace {

using system::windows::narrow;

std::vector<std::string> child_texts(HWND box) {
  std::vector<std::string> out;
  for (HWND child : wintest::child_windows(box)) {
    wchar_t text[512] = {};
    ::GetWindowTextW(child, text, 512);
    out.push_back(narrow(text));
  }
  return out;
}

TEST(WinMessageBox, UpWithoutWaitingForTheUserAndGoneOnOk) {
  auto box = open_message_box("Vorna setup", "The disk is full: nothing was installed.");
  ASSERT_TRUE(box) << box.error();
  HWND w = *box;
  ASSERT_TRUE(::IsWindow(w)) << "answered once the box is up";
  EXPECT_EQ(::GetWindow(w, GW_OWNER), nullptr);
  EXPECT_NE(::GetWindowThreadProcessId(w, nullptr), ::GetCurrentThreadId())
      << "on a thread of its own";
  wchar_t caption[64] = {};
  ::GetWindowTextW(w, caption, 64);
  EXPECT_EQ(narrow(caption), "Vorna setup");
  auto texts = child_texts(w);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "The disk is full: nothing was installed."),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "OK"), texts.end());
  // The error icon: a static icon control of the box holds the system's error icon.
  std::vector<HICON> icons;
  for (HWND child : wintest::child_windows(w))
    if ((::GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
      icons.push_back(reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0)));
  EXPECT_EQ(icons, std::vector<HICON>{::LoadIconW(nullptr, IDI_ERROR)});

  ::PostMessageW(w, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(wintest::eventually([&] { return !::IsWindow(w); }));
}

}  // namespace
}  // namespace vorna::desktop::windows
