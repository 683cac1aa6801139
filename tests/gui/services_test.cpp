// The desktop's services as the real backend reaches them: the default application for addresses
// and folders (GIO, from the harness's own XDG folders), the file manager and the notification
// service on the session bus (services of the test's own).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fake_bus.h"
#include "harness.h"

namespace vorna::test {
namespace {

using desktop::WindowEventKind;
using nlohmann::json;

using support::lines_of;

// The user's default application for folders (and nothing else) is a script that writes each
// argument it gets on a line of its own; made before anything asks GIO for an application.
const std::string& folder_handler_record() {
  // The static's initialiser writes the files on the first call only; later calls just return the
  // path of the record.
  static const std::string record = [] {
    const std::string& scratch = scratch_dir();
    std::string script = scratch + "/folder-handler.sh", out = scratch + "/folders.txt";
    // The script appends, so a second launch would add lines rather than hide the first, and the
    // exact comparison in the folder test would notice.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                          << out << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(scratch + "/data/applications");
    std::filesystem::create_directories(scratch + "/config");
    // GIO finds the application by this entry's file name, which has to be the same as the one
    // given in mimeapps.list below.
    std::ofstream(scratch + "/data/applications/vorna-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" << script
        << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
    std::ofstream(scratch + "/config/mimeapps.list")
        << "[Default Applications]\ninode/directory=vorna-test-folders.desktop\n";
    return out;
  }();
  return record;
}

class Opener : public testing::Test {
 protected:
  void SetUp() override {
    // Called for its side effect: the handler has to be in place before the page can ask for
    // anything to be opened.
    folder_handler_record();
    open_page("vorna-opener", "/index.html");
  }
  void TearDown() override {
    for (const auto& label : app().window_labels()) (void)app().destroy(label);
  }
  // The expression is pasted into JavaScript as it stands, so arguments must already be literals.
  // The answer holds "value" on success and "error" with a text on failure.
  static json call(const std::string& expr) {
    return page_eval("vorna-opener", "window.__VORNA__.opener." + expr);
  }
};

TEST_F(Opener, WithoutAFileManagerTheItemsFolderOpens) {
  std::string folder = scratch_dir() + "/reveal me";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/levels.csv") << "1,2\n";
  // dump() turns the path into a quoted JavaScript string. The folder's name has a space in it, so
  // a path split on the way to the handler would give more than one recorded line.
  json r = call("revealItemInDir(" + json(folder + "/levels.csv").dump() + ")");
  EXPECT_EQ(r, (json{{"value", nullptr}})) << r.dump();
  // The handler is a process of its own and may write after the page has its answer, hence the
  // poll.
  EXPECT_TRUE(eventually([] { return !lines_of(folder_handler_record()).empty(); }));
  // GIO hands a local folder to the application as its path.
  EXPECT_EQ(lines_of(folder_handler_record()), std::vector<std::string>{folder});
}

TEST_F(Opener, AnAddressWithNoApplicationForItsSchemeIsAnError) {
  // Only folders have an application here.
  json r = call("openUrl('mailto:desk@example.com')");
  // A success has no "error" and leaves an empty string, which fails the prefix check. The text
  // after the prefix is left open.
  std::string error = r.value("error", "");
  EXPECT_TRUE(error.starts_with("the address could not be opened: ")) << r.dump();
}

TEST(Notifications, APagesNotificationCarriesTheAppAndItsClickComesBackToItsWindow) {
  FakeNotificationDaemon daemon(std::vector<std::string>{"actions", "body", "body-markup"},
                                41);  // ids 41, 42, ...
  ASSERT_TRUE(daemon.owned());
  // What an application does with a click: its window comes back and takes the focus.
  app().set_notification_handler([](const std::string& label) {
    rec().update([&] { rec().notification_clicks.push_back(label); });
    if (label == "vorna-mark") return;  // only counted: it leaves the focus where it is
    (void)app().unminimize(label);
    (void)app().set_focus(label);
  });

  open_page("vorna-note", "/index.html");
  json r = page_eval("vorna-note",
                     "window.__VORNA__.notification.sendNotification({title: 'Price alert', "
                     "body: 'BTC crossed 100k'})");
  ASSERT_EQ(r, (json{{"value", nullptr}})) << r.dump();
  {
    auto shown = daemon.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app, "VORNA");
    EXPECT_EQ(shown[0].title, "Price alert");
    EXPECT_EQ(shown[0].body, "BTC crossed 100k");
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(shown[0].entry, "vorna-gui-test");
    EXPECT_EQ(shown[0].image_width, 64) << "the app's icon goes along";
    EXPECT_EQ(shown[0].image_height, 64);
  }

  // A second page's notification (42): a click on it is the mark that every signal the daemon
  // sent before it has been handled.
  open_page("vorna-mark", "/index.html", false);
  r = page_eval("vorna-mark", "window.__VORNA__.notification.sendNotification({title: 'Mark'})");
  ASSERT_EQ(r, (json{{"value", nullptr}})) << r.dump();
  ASSERT_EQ(daemon.shown().size(), 2u);
  auto clicks = [] {
    std::lock_guard lock(rec().mu);
    return rec().notification_clicks;
  };
  size_t before = clicks().size();
  auto since = [&] {
    auto all = clicks();
    return std::vector<std::string>(all.begin() + long(before), all.end());
  };
  auto marks = [&] {
    auto s = since();
    return std::count(s.begin(), s.end(), "vorna-mark");
  };

  ASSERT_TRUE(app().minimize("vorna-note"));
  ASSERT_TRUE(eventually([] { return app().is_minimized("vorna-note").value_or(false); }));
  // Another program's notification, and another action on ours, are not clicks on ours.
  daemon.click(7);
  daemon.click(41, "snooze");
  daemon.click(41);
  daemon.click(42);
  ASSERT_TRUE(eventually([&] { return marks() == 1; }));
  EXPECT_EQ(since(), (std::vector<std::string>{"vorna-note", "vorna-mark"}));
  EXPECT_TRUE(eventually([] {
    std::lock_guard lock(rec().mu);
    std::optional<bool> focused;
    for (auto& e : rec().window_events)
      if (e.label == "vorna-note" && e.kind == WindowEventKind::Focused) focused = e.focused;
    return focused.value_or(false);
  })) << "the window came back with the focus";
  EXPECT_FALSE(app().is_minimized("vorna-note").value_or(true));

  // Closed notifications are forgotten: a late click on one does nothing.
  daemon.close(41);
  daemon.click(41);
  daemon.click(42);
  ASSERT_TRUE(eventually([&] { return marks() == 2; }));
  EXPECT_EQ(since(), (std::vector<std::string>{"vorna-note", "vorna-mark", "vorna-mark"}));
  (void)app().destroy("vorna-mark");

  app().set_notification_handler([](const std::string& label) {
    rec().update([&] { rec().notification_clicks.push_back(label); });
  });
  (void)app().destroy("vorna-note");
}

// A page's text reaches the service as text: where the service reads markup in the body, what would
// be a link, an image or an entity is escaped; the summary is plain text to every service.
TEST(Notifications, TextsGoAsTextNotAsMarkup) {
  const std::string title = "Tom & <b>Jerry</b>";
  const std::string body = "<a href=\"file:///etc/passwd\">open</a> <img src=\"x.png\"/> R&D's";
  const std::string escaped =
      "&lt;a href=&quot;file:///etc/passwd&quot;&gt;open&lt;/a&gt; &lt;img "
      "src=&quot;x.png&quot;/&gt; R&amp;D&apos;s";
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> capabilities;  // nullopt: no GetCapabilities
    std::string body;
  } cases[] = {
      {"markup in the body", std::vector<std::string>{"actions", "body", "body-markup"}, escaped},
      {"no markup", std::vector<std::string>{"actions", "body"}, body},
      {"capabilities unknown", std::nullopt, escaped},
  };
  open_page("vorna-note", "/index.html");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNotificationDaemon daemon(c.capabilities);
    ASSERT_TRUE(daemon.owned());
    // From a page (sent from the loop) and from the app (waited for on this thread).
    json r =
        page_eval("vorna-note", "window.__VORNA__.notification.sendNotification({title: " +
                                    json(title).dump() + ", body: " + json(body).dump() + "})");
    ASSERT_EQ(r, (json{{"value", nullptr}})) << r.dump();
    auto sent = app().notify(title, body);
    ASSERT_TRUE(sent) << sent.error();
    auto shown = daemon.shown();
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& n : shown) {
      EXPECT_EQ(n.title, title);
      EXPECT_EQ(n.body, c.body);
    }
  }
  (void)app().destroy("vorna-note");
}

}  // namespace
}  // namespace vorna::test
