// The save dialog driven with the keyboard, the message box, and notifications with and without
// a daemon.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <vector>

#include "fake_bus.h"
#include "harness.h"

namespace vorna::test {
namespace {

using Answer = Result<std::optional<std::string>>;

// Waits for the dialog titled `title` on screen and presses `keys` in it; false when it did not
// show.
bool press_in_dialog(const std::string& title, const std::string& keys) {
  std::string id;
  bool shown = eventually([&] {
    auto [rc, out] = sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    id = out.substr(0, out.find('\n'));
    return rc == 0 && !id.empty();
  });
  if (!shown) return false;
  screenshot("dialog-" + std::to_string(std::hash<std::string>()(title + keys) % 1000));
  // XTEST keys go to the focused window (GTK ignores keys sent to a window directly).
  sh("timeout 10 xdotool windowactivate --sync " + id + " key " + keys);
  return true;
}

// Opens the dialog on a test thread, waits for it on screen, presses `keys` in it.
Answer run_dialog(const desktop::SaveDialogOptions& o, const std::string& keys) {
  auto answer = std::async(std::launch::async, [o] { return app().save_dialog(o); });
  EXPECT_TRUE(press_in_dialog(o.title, keys)) << "the dialog did not show";
  if (answer.wait_for(15s) == std::future_status::ready) return answer.get();
  for (int i = 0; i < 10 && answer.wait_for(1s) != std::future_status::ready; ++i)
    press_in_dialog(o.title, "Escape");
  return fail("the dialog did not take the keys " + keys);
}

TEST(Dialogs, SaveDialogAnswersThePathOrNothing) {
  desktop::SaveDialogOptions o;
  o.title = "Export test";
  o.default_name = "levels.csv";
  o.filter_name = "CSV file";
  o.extensions = {"csv"};

  auto cancelled = run_dialog(o, "Escape");
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelling is a successful Result that holds an empty optional, not an error.
  EXPECT_FALSE(*cancelled);

  auto chosen = run_dialog(o, "Return");
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(*chosen);
  // Return accepts the proposed name. The folder is the scratch one, which the harness makes both
  // HOME and the working directory.
  EXPECT_EQ(**chosen, scratch_dir() + "/levels.csv");

  // The loop thread itself may not wait for a dialog.
  std::promise<Answer> on_loop;
  app().post([&] { on_loop.set_value(app().save_dialog(o)); });
  Answer r = on_loop.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the save dialog cannot be run on the event-loop thread");
}

// Two dialogs open at once, both from the loop thread, and no thread waits for either: each
// answers its own callback on the loop, in the order the user closes them.
TEST(Dialogs, DialogsOpenAtOnceAndAnswerOnTheLoop) {
  struct Got {
    std::string title;
    Answer answer;
    bool on_loop;
  };
  std::mutex mu;
  std::vector<Got> got;
  auto open = [&](const std::string& title, const std::string& name) {
    desktop::SaveDialogOptions o;
    o.title = title;
    o.default_name = name;
    app().open_save_dialog(o, [&, title](Answer a) {
      std::lock_guard lock(mu);
      got.push_back({title, std::move(a), app().on_loop_thread()});
    });
  };
  std::promise<void> opened;
  app().post([&] {
    open("Export first", "first.csv");
    open("Export second", "second.csv");
    opened.set_value();
  });
  opened.get_future().get();
  auto answers = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  ASSERT_TRUE(press_in_dialog("Export second", "Escape"));
  ASSERT_TRUE(eventually([&] { return answers() == 1; }, 15s));
  ASSERT_TRUE(press_in_dialog("Export first", "Return"));
  ASSERT_TRUE(eventually([&] { return answers() == 2; }, 15s));

  std::lock_guard lock(mu);
  EXPECT_EQ(got[0].title, "Export second");
  ASSERT_TRUE(got[0].answer) << got[0].answer.error();
  EXPECT_FALSE(*got[0].answer);
  EXPECT_EQ(got[1].title, "Export first");
  ASSERT_TRUE(got[1].answer) << got[1].answer.error();
  EXPECT_EQ(got[1].answer->value_or(""), scratch_dir() + "/first.csv");
  EXPECT_TRUE(got[0].on_loop && got[1].on_loop);
}

// The texts of the message dialogs on screen, "<title>|<text>", read on the loop.
std::vector<std::string> message_dialogs() {
  std::promise<std::vector<std::string>> texts;
  app().post([&] {
    std::vector<std::string> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      gchar* text = nullptr;
      g_object_get(l->data, "text", &text, nullptr);
      out.push_back(std::string(gtk_window_get_title(GTK_WINDOW(l->data))) + "|" +
                    (text ? text : ""));
      g_free(text);
    }
    g_list_free(all);
    texts.set_value(std::move(out));
  });
  return texts.get_future().get();
}

TEST(Dialogs, AMessageBoxShowsWithoutWaitingAndGoesOnOk) {
  const std::string caption = "VORNA box test";
  ASSERT_TRUE(app().message_box(caption, "VORNA cannot restart and keeps running."));
  // The call has returned with the box up, and the loop serves on.
  EXPECT_EQ(message_dialogs(),
            std::vector<std::string>{caption + "|VORNA cannot restart and keeps running."});
  std::string id;
  ASSERT_TRUE(eventually([&] {
    auto [rc, out] = sh("xdotool search --onlyvisible --name '^" + caption + "$' 2>/dev/null");
    id = out.substr(0, out.find('\n'));
    return rc == 0 && !id.empty();
  })) << "the box is on screen";
  screenshot("message-box");
  sh("timeout 10 xdotool windowactivate --sync " + id + " key Return");
  EXPECT_TRUE(eventually([&] { return message_dialogs().empty(); })) << "OK closes the box";
}

TEST(Dialogs, NotificationsReachTheDaemonAndFailCleanlyWithoutOne) {
  auto none = app().notify("Export done", "levels.csv");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("the notification could not be shown: ")) << none.error();

  FakeNotificationDaemon daemon(std::vector<std::string>{}, 7);
  ASSERT_TRUE(daemon.owned());
  auto shown = app().notify("Export done", "levels.csv");
  ASSERT_TRUE(shown) << shown.error();
  auto notes = daemon.shown();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].app, "VORNA");
  EXPECT_EQ(notes[0].replaces, 0u);
  EXPECT_EQ(notes[0].icon, "");
  EXPECT_EQ(notes[0].title, "Export done");
  EXPECT_EQ(notes[0].body, "levels.csv");
}

}  // namespace
}  // namespace vorna::test
