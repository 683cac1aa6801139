// The event loop: the task queue its GLib sources drain, the run and its orderly end, and the
// hop of LoopApp.
#include <cstdio>
#include <utility>

#include "base/thread_rule.h"
#include "base/timeline.h"
#include "desktop/gtk/connect.h"
#include "desktop/gtk/hotkeys.h"
#include "desktop/gtk/impl.h"
#include "desktop/gtk/notifier.h"
#include "desktop/gtk/tray.h"

namespace vorna::desktop {

using gtk::Window;

namespace {

// With the timeline on, the first 10 s of the loop are watched by a 5 ms tick: each pause of
// more than 100 ms (the loop busy or blocked) gets a line, so a blocking call shows where it is.
void watch_loop_pauses() {
  struct Watch {
    gint64 started = g_get_monotonic_time();
    gint64 last = started;
  };
  gtk::add_timeout(
      5,
      [watch = Watch{}]() mutable -> gboolean {
        gint64 now = g_get_monotonic_time();
        if (gint64 paused = now - watch.last; paused > 100'000) {
          char text[64];
          std::snprintf(text, sizeof text, "the loop was held %.0f ms", double(paused) / 1000.0);
          timeline::mark(text);
        }
        watch.last = now;
        return now - watch.started < 10'000'000 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      {}, gtk::kCallbackWhat, G_PRIORITY_HIGH);
}

}  // namespace

std::shared_ptr<TaskQueue> gtk::idle_queue() {
  return TaskQueue::make([](const std::shared_ptr<TaskQueue>& queue) {
    // The source holds the queue: one that runs after the app is gone finds it closed.
    gtk::add_idle(
        [queue] {
          queue->drain();
          return G_SOURCE_REMOVE;
        },
        {}, gtk::kCallbackWhat, G_PRIORITY_DEFAULT);
  });
}

bool GtkApp::Impl::post(std::function<void()> task) { return queue->post(std::move(task)); }

void GtkApp::Impl::diag(const std::string& line) { options.diagnostics(line); }
int GtkApp::run() {
  Impl& d = *impl_;
  d.loop.reset(g_main_loop_new(nullptr, FALSE));
  timeline::mark("main loop runs");
  if (timeline::enabled()) watch_loop_pauses();
  if (!d.quit_requested) {
    LoopThreadMarker marker;  // files are not read or written on this thread while the loop runs
    g_main_loop_run(d.loop.get());
  }
  // Orderly exit: keep the geometry (written before run() returns), then close the windows
  // (handlers see Destroyed).
  if (d.state_store) {
    Status saved = d.state_store->save(*this);
    if (saved) saved = d.state_store->flush();
    if (!saved) d.diag("window state not saved: " + saved.error());
  }
  std::vector<GtkWidget*> doomed;
  for (auto& w : d.windows) doomed.push_back(GTK_WIDGET(w->window));
  for (GtkWidget* widget : doomed) gtk_widget_destroy(widget);
  d.hotkeys.reset();
  d.tray.reset();
  d.notifier.reset();
  for (auto& weak : d.dialogs)
    if (auto answer = weak.lock()) answer->give(fail(kAppClosing));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The loop is over: what other threads post from now on is refused at once, so a command still
  // running on a pool fails its window calls instead of waiting for a loop that will not come.
  d.queue->close();
  return d.exit_code;
}

void GtkApp::post(std::function<void()> task) { impl_->post(std::move(task)); }

bool GtkApp::on_loop_thread() const { return impl_->on_loop(); }

void GtkApp::exit(int code) {
  Impl* d = impl_.get();
  d->calls->exiting();
  d->post([d, code] {
    d->exit_code = code;
    d->quit_requested = true;
    if (d->loop) g_main_loop_quit(d->loop.get());
  });
}

bool GtkApp::queue_task(std::function<void()> task) { return impl_->post(std::move(task)); }

void GtkApp::callback_threw(const std::string& line) { impl_->diag(line); }

}  // namespace vorna::desktop
