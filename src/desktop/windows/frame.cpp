#include "desktop/windows/frame.h"

#include <cmath>

namespace vorna::desktop::win {

namespace {
constexpr double kBandLogical = 8;
}

int resize_band(const FrameState& s) {
  if (!s.frameless || !s.resizable || s.maximized || s.fullscreen) return 0;
  const UINT dpi = s.dpi ? s.dpi : 96;
  return static_cast<int>(std::lround(kBandLogical * dpi / 96.0));
}

LRESULT frameless_hit(const RECT& window, POINT p, int band) {
  if (p.x < window.left || p.x >= window.right || p.y < window.top || p.y >= window.bottom)
    return HTNOWHERE;
  if (band <= 0) return HTCLIENT;
  const bool left = p.x < window.left + band, right = p.x >= window.right - band;
  const bool top = p.y < window.top + band, bottom = p.y >= window.bottom - band;
  if (top) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
  if (bottom) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  return HTCLIENT;
}

}  // namespace vorna::desktop::win
