// Frameless windows: the resize band's hit codes (a table of points for a window rectangle, DPI
// and state), and on the display a frameless window sized from its edge and corner with the mouse
// and moved by start_dragging while the button is down.
#include <gtest/gtest.h>

#include <string>

#include "desktop/windows/frame.h"
#include "desktop/windows/win_app.h"
#include "tests/win-desktop/app_rig.h"

namespace vorna::desktop {
namespace {

using win::frameless_hit;
using win::FrameState;
using win::resize_band;

// Each case runs its state through resize_band and hands the resulting band to frameless_hit. Both
// take plain values, so no window has to exist.
TEST(FramelessBand, HitCodesByPointDpiAndState) {
  // Right and bottom are exclusive, as in any RECT: the last pixel inside is (499, 499), and x =
  // 500 is already outside.
  const RECT window{100, 200, 500, 500};  // 400 x 300
  const FrameState normal{true, true, false, false, 96};
  FrameState at144 = normal;
  // The band grows with the DPI: 8 px at 96 covers x 100 to 107, and 8 * 144 / 96 = 12 px covers
  // 100 to 111.
  at144.dpi = 144;
  FrameState maximized = normal, fullscreen = normal, fixed = normal, framed = normal;
  maximized.maximized = true;
  fullscreen.fullscreen = true;
  fixed.resizable = false;
  framed.frameless = false;
  struct Case {
    const char* what;
    FrameState state;
    POINT point;
    LRESULT hit;
  };
  // A point in two bands counts as the corner: (103, 203) is 3 px from both the left and the top.
  const Case cases[] = {
      {"left edge", normal, {100, 350}, HTLEFT},
      {"last pixel of the left band", normal, {107, 350}, HTLEFT},
      {"first pixel past the left band", normal, {108, 350}, HTCLIENT},
      {"right edge", normal, {499, 350}, HTRIGHT},
      {"first pixel of the right band", normal, {492, 350}, HTRIGHT},
      {"just inside the right band", normal, {491, 350}, HTCLIENT},
      {"top edge", normal, {300, 200}, HTTOP},
      {"bottom edge", normal, {300, 499}, HTBOTTOM},
      {"top-left corner", normal, {103, 203}, HTTOPLEFT},
      {"top-right corner", normal, {496, 201}, HTTOPRIGHT},
      {"bottom-left corner", normal, {100, 499}, HTBOTTOMLEFT},
      {"bottom-right corner", normal, {499, 499}, HTBOTTOMRIGHT},
      {"middle", normal, {300, 350}, HTCLIENT},
      {"outside", normal, {500, 350}, HTNOWHERE},
      {"144 DPI: 12 px band", at144, {111, 350}, HTLEFT},
      {"144 DPI: past the band", at144, {112, 350}, HTCLIENT},
      {"144 DPI: bottom-right corner", at144, {488, 488}, HTBOTTOMRIGHT},
      {"maximised: no band", maximized, {100, 350}, HTCLIENT},
      {"maximised: no corner", maximized, {499, 499}, HTCLIENT},
      {"full screen: no band", fullscreen, {499, 350}, HTCLIENT},
      {"not resizable: no band", fixed, {100, 200}, HTCLIENT},
      {"framed: no band of ours", framed, {100, 350}, HTCLIENT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frameless_hit(window, c.point, resize_band(c.state)), c.hit) << c.what;
}

// ---- on the display ---------------------------------------------------------------------------

void send_mouse(DWORD flags, POINT at = {}) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  if (flags & MOUSEEVENTF_MOVE) {
    const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
    in.mi.dwFlags |= MOUSEEVENTF_ABSOLUTE;
    // Absolute mouse input spans 0 to 65535 over the primary screen, so the last pixel, w - 1,
    // maps to 65535. Adding w / 2 rounds to nearest: with w = 1024, x = 499 gives 31967.
    in.mi.dx = LONG((at.x * 65535LL + w / 2) / (w - 1));
    in.mi.dy = LONG((at.y * 65535LL + h / 2) / (h - 1));
  }
  ASSERT_EQ(::SendInput(1, &in, sizeof in), 1u);
}

// Sent input may take effect after SendInput returns, so callers poll this instead of checking
// once.
bool cursor_at(POINT p) {
  POINT now{};
  return ::GetCursorPos(&now) && now.x == p.x && now.y == p.y;
}

class FramelessWindow : public ::testing::Test {
 protected:
  // Opens a frameless window of 400 x 300 at (100, 100) with the focus and waits until it is on
  // screen there.
  HWND open(const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.title = "frameless " + label;
    o.url = "about:blank";
    o.decorations = false;
    o.inner_size = {400, 300};
    o.position = LogicalPosition{100, 100};
    auto created = rig_.app().create_window(o);
    EXPECT_TRUE(created) << created.error();
    HWND hwnd = nullptr;
    EXPECT_TRUE(support::eventually([&] {
      // The label makes the title unique to the test's window. On a timeout the result of the last
      // lookup is returned, possibly null, so callers assert on it.
      hwnd = ::FindWindowW(L"VornaWindow", system::windows::widen(o.title).c_str());
      return hwnd && ::IsWindowVisible(hwnd) && rect(hwnd).left == 100 && rect(hwnd).top == 100;
    }));
    return hwnd;
  }

  static RECT rect(HWND hwnd) {
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    return r;
  }
  static bool in_move_size() {
    // Thread 0 means the foreground thread, so this sees the size loop only while the window under
    // test has the focus. The first field, the structure's size, must be set for the call to work.
    GUITHREADINFO info{sizeof info};
    return ::GetGUIThreadInfo(0, &info) && (info.flags & GUI_INMOVESIZE);
  }

  // Presses at `from`, moves to `to` and lets go, waiting for the pointer at each step.
  void drag(POINT from, POINT to) {
    // The pointer has to rest on the band before the press, since the hit code there decides which
    // edge is sized. The button is still down on return: callers check the size in mid-drag, then
    // call release().
    send_mouse(MOUSEEVENTF_MOVE, from);
    ASSERT_TRUE(support::eventually([&] { return cursor_at(from); }));
    send_mouse(MOUSEEVENTF_LEFTDOWN);
    // The second move must wait for the modal size loop, or it could arrive before anything
    // follows the pointer.
    ASSERT_TRUE(support::eventually([&] { return in_move_size(); }));
    send_mouse(MOUSEEVENTF_MOVE, to);
    ASSERT_TRUE(support::eventually([&] { return cursor_at(to); }));
  }
  void release() {
    send_mouse(MOUSEEVENTF_LEFTUP);
    EXPECT_TRUE(support::eventually([&] { return !in_move_size(); }));
  }

  testing::AppRig rig_;
};

TEST_F(FramelessWindow, ItsRightEdgeAndBottomRightCornerSizeIt) {
  HWND hwnd = open("sized");
  ASSERT_TRUE(hwnd);
  // x = 499 is the edge's last pixel; 60 px to the right takes the exclusive right edge from 500
  // to 560, a width of 460.
  drag({499, 250}, {559, 250});
  EXPECT_TRUE(support::eventually([&] { return rect(hwnd).right == 560; }))
      << "the right edge did not follow the pointer: " << rect(hwnd).right;
  release();
  auto size = rig_.app().inner_size("sized");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 460);
  EXPECT_EQ(size->height, 300);

  // Starts from the size the first drag left, whose corner pixel is (559, 399). Moving by -40 and
  // +50 gives right 520 and bottom 450, so 420 x 350.
  drag({559, 399}, {519, 449});
  EXPECT_TRUE(support::eventually([&] {
    const RECT r = rect(hwnd);
    return r.right == 520 && r.bottom == 450;
  })) << "the corner did not follow the pointer";
  release();
  size = rig_.app().inner_size("sized");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 420);
  EXPECT_EQ(size->height, 350);
  EXPECT_EQ(rect(hwnd).left, 100);
  EXPECT_EQ(rect(hwnd).top, 100);
}

// The engine's window takes the mouse over what the view covers: the band stays the window's own
// while it is there, and a maximised window's view covers it all.
TEST_F(FramelessWindow, ItsViewLeavesTheBandUncoveredWhileThereIsOne) {
  // The count before opening serves as the new view's index, so it must be read before open().
  const int view = rig_.on_loop([&] { return rig_.control().views(); });
  HWND hwnd = open("covered");
  ASSERT_TRUE(hwnd);
  // Gives the newest bounds line without its newline, or an empty string while there is none, so
  // the polls below simply go on.
  auto last_bounds = [&] {
    auto journal = rig_.on_loop([&] { return rig_.control().journal(view); });
    if (!journal) return std::string();
    const size_t at = journal->rfind("bounds ");
    return at == std::string::npos ? std::string()
                                   : journal->substr(at, journal->find('\n', at) - at);
  };
  // Left, top, right and bottom: 8 px in from each side of 400 x 300.
  EXPECT_TRUE(support::eventually([&] { return last_bounds() == "bounds 8 8 392 292"; }))
      << last_bounds();
  auto maximized = rig_.app().toggle_maximize("covered");
  ASSERT_TRUE(maximized) << maximized.error();
  // The maximised size depends on the display, so each poll compares with the current client area.
  EXPECT_TRUE(support::eventually([&] {
    RECT client{};
    ::GetClientRect(hwnd, &client);
    return ::IsZoomed(hwnd) && last_bounds() == "bounds 0 0 " + std::to_string(client.right) + " " +
                                                    std::to_string(client.bottom);
  })) << last_bounds();
}

}  // namespace
}  // namespace vorna::desktop
