// The channel gate's table of origins on the Windows backend: page calls that arrive through the
// engine's resource filter with each Origin header, the local origin admitted and every other one
// refused with the gate's text before the handler runs. The same table as the Linux gate's
// (tests/support/origin_cases.h).
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "desktop/windows/win_app.h"
#include "support/origin_cases.h"
#include "tests/win-desktop/app_rig.h"

namespace vorna::desktop {
namespace {

TEST(WinOrigins, OnlyTheLocalOriginReachesTheHandler) {
  testing::AppRig rig([] {
    WinApp::Options o;
    o.assets = [](std::string_view) -> Result<Asset> {
      return Asset{"text/html", "<!doctype html><title>page</title>", "default-src 'self'"};
    };
    return o;
  }());
  std::atomic<int> handled{0}, loaded{0};
  rig.app().set_page_load_handler([&](const std::string&, const std::string&) { ++loaded; });
  rig.app().set_command_handler([&](Invocation, Reply reply) {
    ++handled;
    reply(nlohmann::ordered_json{{"handled", true}});
  });
  WindowOptions w;
  w.label = "vorna-origins";  // a label whose capability grants take_link
  w.url = "http://vorna.localhost/index.html";
  w.visible = false;
  const int view = rig.on_loop([&] { return rig.control().views(); });
  ASSERT_TRUE(rig.app().create_window(w));
  ASSERT_TRUE(support::eventually([&] { return loaded > 0; }));

  for (const auto& c :
       support::origin_cases(config::kLocalOrigin, "app://localhost", "take_link")) {
    SCOPED_TRACE(c.what);
    std::string headers = "Content-Type: application/json";
    if (c.origin) headers = "Origin: " + *c.origin + "\r\n" + headers;
    const int before = handled;
    auto id = rig.on_loop([&] {
      return rig.control().fetch(view, "POST", "http://vorna.localhost/ipc/take_link", headers,
                                 "{}");
    });
    ASSERT_TRUE(id) << id.error();
    std::optional<webview2_substitute::Control::Response> response;
    ASSERT_TRUE(support::eventually([&] {
      auto r = rig.on_loop([&] { return rig.control().response(*id); });
      if (r && *r) response = **r;
      return response.has_value();
    }));
    if (c.refusal.empty()) {
      EXPECT_EQ(response->status, 200) << response->body;
      EXPECT_EQ(response->body, R"({"handled":true})");
      EXPECT_EQ(handled, before + 1);
    } else {
      EXPECT_EQ(response->status, 403);
      EXPECT_EQ(response->body, c.refusal);
      EXPECT_EQ(handled, before);
    }
  }
}

}  // namespace
}  // namespace vorna::desktop
