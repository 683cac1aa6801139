// The event loop, windows, web views, monitors, the file dialog and notifications. The channel
// and the local origin are in channel.cpp, the tray in tray.cpp, global shortcuts in hotkeys.cpp.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread_rule.h"
#include "base/timeline.h"
#include "base/url.h"
#include "desktop/accelerator.h"
#include "desktop/channel.h"
#include "desktop/gtk/catch_all_callback.h"
#include "desktop/gtk/hotkeys.h"
#include "desktop/gtk/impl.h"
#include "desktop/gtk/message_box.h"
#include "desktop/gtk/notifier.h"
#include "desktop/gtk/pixbuf.h"
#include "desktop/gtk/tray.h"
#include "desktop/gtk/x11.h"
#include "desktop/protocol.h"

namespace vorna::desktop {

using gtk::catch_all_callback;
using gtk::Window;

namespace {

// No exception may cross a GTK callback: handlers of the shell run inside these.
template <class F>
void guarded(GtkApp::Impl* impl, const char* what, F&& f) {
  if (auto thrown = catch_all(std::forward<F>(f)))
    impl->diag(std::string(what) + " threw: " + *thrown);
}

gboolean drain_queue(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<gtk::TaskQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mu);
    queue->scheduled = false;
    if (queue->closed) return G_SOURCE_REMOVE;
    batch.swap(queue->tasks);
  }
  // Tasks posted while this batch runs go to a new source, so they run after it.
  for (auto& task : batch)
    if (auto thrown = catch_all(task))
      std::fprintf(stderr, "posted task threw: %s\n", thrown->c_str());
  return G_SOURCE_REMOVE;
}

// A mark of the start-up timeline about one window; the text is made only when the timeline is on.
void mark_window(const std::string& label, const char* what) noexcept {
  if (!timeline::enabled()) return;
  (void)catch_all([&] { timeline::mark("window " + label + ": " + what); });
}

// The web view's first draw, and its first after a page was committed: when pixels of the page
// can first reach the screen. Each disconnects itself.
gboolean on_first_draw(GtkWidget* view, cairo_t*, gpointer data) noexcept {
  mark_window(static_cast<Window*>(data)->label, "first draw");
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_draw), data);
  return FALSE;
}

gboolean on_first_draw_of_page(GtkWidget* view, cairo_t*, gpointer data) noexcept {
  mark_window(static_cast<Window*>(data)->label, "first draw after the commit");
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_draw_of_page),
                                       data);
  return FALSE;
}

// Until its web process has sent the page's first frame, a web view's draws show its background
// colour and stop there. WebKit answers a draw that finds no frame yet by asking the web process
// for one and blocking this thread up to 500 ms for it; a web process that is starting or has
// just committed its page is often itself waiting on this thread then (for its network
// connection), so each such draw froze the loop for the whole 500 ms, once for each window, and
// the splash page came that much later. The page's first frame is known from a note its first
// animation frame posts (kFirstFrameScript): it travels behind the frame itself.
gboolean hold_paint(GtkWidget* view, cairo_t* cr, gpointer) noexcept {
  GdkRGBA colour{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &colour);
  cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
  cairo_paint(cr);  // a see-through background paints nothing over the window's own
  return TRUE;      // WebKit's own draw does not run
}

void release_paint(WebKitWebView* view) noexcept {
  assert_on_loop();
  if (g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(hold_paint), nullptr) >
      0) {
    auto* impl = static_cast<GtkApp::Impl*>(g_object_get_data(G_OBJECT(view), "vorna-impl"));
    if (Window* w = impl ? impl->find(view) : nullptr) mark_window(w->label, "first frame");
    gtk_widget_queue_draw(GTK_WIDGET(view));
  }
}

constexpr const char* kFirstFrameHandler = "vornaFirstFrame";
// After the first animation frame has been drawn and sent (the timer runs once that frame's
// drawing is over), the page posts one note.
constexpr const char* kFirstFrameScript =
    "requestAnimationFrame(() => setTimeout(() => "
    "window.webkit.messageHandlers.vornaFirstFrame.postMessage(0)));";

// With the timeline on, the first 10 s of the loop are watched by a 5 ms tick: each pause of
// more than 100 ms (the loop busy or blocked) gets a line, so a blocking call shows where it is.
void watch_loop_pauses() {
  struct Watch {
    gint64 started = g_get_monotonic_time();
    gint64 last = started;
  };
  g_timeout_add_full(
      G_PRIORITY_HIGH, 5,
      +[](gpointer data) noexcept -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        gint64 now = g_get_monotonic_time();
        if (gint64 paused = now - watch->last; paused > 100'000) {
          char text[64];
          std::snprintf(text, sizeof text, "the loop was held %.0f ms", double(paused) / 1000.0);
          timeline::mark(text);
        }
        watch->last = now;
        return now - watch->started < 10'000'000 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Watch, [](gpointer data) { delete static_cast<Watch*>(data); });
}

// How long a show waits for the staged web view's first drawn page before it maps the window
// anyway.
constexpr guint kStagedShowWaitMs = 1500;

// A staged web view drew: once that is a loaded page, a show that waited maps the window.
gboolean on_staged_draw(GtkWidget* view, cairo_t*, gpointer data) {
  assert_on_loop();
  auto* w = static_cast<Window*>(data);
  if (!w->loaded) return FALSE;
  w->drawn = true;
  g_signal_handlers_disconnect_by_func(
      view, reinterpret_cast<gpointer>(catch_all_callback<on_staged_draw>), data);
  if (w->show_pending) {
    auto* impl = reinterpret_cast<GtkApp::Impl*>(g_object_get_data(G_OBJECT(view), "vorna-impl"));
    // After this draw has reached the backing store: the window is mapped from the loop.
    if (impl)
      impl->post([impl, label = w->label]() REQUIRES(kLoop) {
        if (Window* still = impl->find(label); still && still->show_pending) impl->map_now(still);
      });
  }
  return FALSE;
}

gboolean on_first_draw_shown(GtkWidget* view, cairo_t*, gpointer data) noexcept {
  mark_window(static_cast<Window*>(data)->label, "first draw after shown");
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_draw_shown), data);
  return FALSE;
}

int to_px(double logical) { return static_cast<int>(std::lround(logical)); }

// GTK gives a window that is not resizable the size its contents ask for, so its size is asked
// for on the window itself.
void set_size(GtkWindow* window, bool resizable, int width, int height) {
  if (!resizable) gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);
}

// A window's background option ("#rrggbb", checked by validate) for the theme as GDK's colour.
std::optional<GdkRGBA> background_of(const WindowOptions& o, bool dark) {
  const std::string& text = dark && !o.background_dark.empty() ? o.background_dark : o.background;
  GdkRGBA colour;
  if (text.empty() || !gdk_rgba_parse(&colour, text.c_str())) return std::nullopt;
  return colour;
}

// The offscreen window of a hidden window takes the window's size, so the page is laid out as it
// will be shown.
void size_stage(Window* w) {
  if (!w->stage) return;
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  gtk_widget_set_size_request(w->stage, width, height);
}

// The web view goes from its offscreen window into its own, with what it has drawn.
void unstage(Window* w) {
  if (!w->stage) return;
  GtkWidget* view = GTK_WIDGET(w->view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(w->stage), view);
  gtk_container_add(GTK_CONTAINER(w->window), view);
  g_object_unref(view);
  gtk_widget_destroy(std::exchange(w->stage, nullptr));
}

Monitor to_monitor(GdkMonitor* m, int index) {
  Monitor out;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  out.name = model && *model ? model : "monitor " + std::to_string(index);
  out.position = {g.x * s, g.y * s};
  out.size = {g.width * s, g.height * s};
  out.work_position = {wa.x * s, wa.y * s};
  out.work_size = {wa.width * s, wa.height * s};
  out.scale_factor = s;
  return out;
}

int monitor_index(GdkMonitor* m) {
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
    if (gdk_display_get_monitor(d, i) == m) return i;
  return 0;
}

GdkMonitor* primary(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

// Is the desktop's theme dark? `with_preference` also counts the application's dark preference,
// which is the system's own only before this app first sets it.
bool theme_is_dark(GtkSettings* settings, bool with_preference) {
  gboolean prefer = FALSE;
  char* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name,
               nullptr);
  gtk::GCharPtr owned(name);
  if (prefer && with_preference) return true;
  if (const char* env = g_getenv("GTK_THEME"))
    return g_str_has_suffix(env, "-dark") || g_str_has_suffix(env, ":dark");
  return name && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark"));
}

// The icon in the sizes window managers and task bars ask for, none larger than the image itself.
// An empty PNG gives none; one that cannot be read gives none and an error.
Result<std::vector<gtk::GObjectPtr<GdkPixbuf>>> icon_sizes(const std::string& png) {
  std::vector<gtk::GObjectPtr<GdkPixbuf>> out;
  if (png.empty()) return out;
  auto image = gtk::decode_png(png, "the app's icon");
  if (!image) return fail(image.error());
  const int largest =
      std::min(gdk_pixbuf_get_width(image->get()), gdk_pixbuf_get_height(image->get()));
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    if (size <= largest)
      out.emplace_back(gdk_pixbuf_scale_simple(image->get(), size, size, GDK_INTERP_HYPER));
  if (out.empty()) return fail("the app's icon is not a PNG image of at least 16 pixels");
  return out;
}

// ---- signals of the app -----------------------------------------------------------------------

// Windows that follow the system follow a change of the desktop's theme.
void on_theme_changed(GObject* settings, GParamSpec*, gpointer data) {
  assert_on_loop();
  auto* impl = static_cast<GtkApp::Impl*>(data);
  bool dark = theme_is_dark(GTK_SETTINGS(settings), false);
  if (dark == impl->system_prefers_dark) return;
  impl->system_prefers_dark = dark;
  for (auto& w : impl->windows)
    if (w->theme == Theme::System) impl->apply_theme(w.get());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  static_cast<GtkApp::Impl*>(data)->start_automation(session);
}

// A show that waited for a staged page's first draw maps the window after kStagedShowWaitMs.
struct PendingShow {
  GtkApp::Impl* impl;
  std::string label;
};

gboolean on_show_wait_over(gpointer data) {
  assert_on_loop();
  auto* p = static_cast<PendingShow*>(data);
  if (Window* still = p->impl->find(p->label)) {
    still->show_timeout = 0;
    if (still->show_pending) p->impl->map_now(still);
  }
  return G_SOURCE_REMOVE;
}

void on_save_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  gtk::GObjectPtr<GtkNativeDialog> owned(dialog);  // the reference the dialog was made with
  auto& state = *static_cast<std::shared_ptr<gtk::DialogState>*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gtk::GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (file) path = file.get();
  }
  state->finish(std::move(path));
}

// ---- window signals ---------------------------------------------------------------------------

struct Ctx {
  GtkApp::Impl* impl;
  Window* w;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  c->impl->request_close(c->w);
  return TRUE;  // destroyed by request_close unless a handler kept it
}

void on_destroy(GtkWidget*, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  GtkApp::Impl* impl = c->impl;
  Window* w = c->w;
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  if (w->show_timeout) g_source_remove(std::exchange(w->show_timeout, 0));
  if (w->stage) gtk_widget_destroy(std::exchange(w->stage, nullptr));  // with the web view in it
  impl->fire(w, WindowEventKind::Destroyed);
  std::erase_if(impl->windows, [&](const auto& p) { return p.get() == w; });
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  c->impl->check_geometry(c->w, ev->x, ev->y, ev->width, ev->height);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  Window* w = c->w;
  w->state = ev->new_window_state;
  if (!(w->state & GDK_WINDOW_STATE_ICONIFIED) && w->restoring) {
    w->restoring = false;
    if (std::exchange(w->focus_when_restored, false)) (void)c->impl->focus(w);
  }
  constexpr int kShape =
      GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if ((ev->changed_mask & kShape) && gtk_widget_get_visible(GTK_WIDGET(w->window)))
    c->impl->fire(w, WindowEventKind::Resized);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  c->impl->fire(c->w, WindowEventKind::Focused, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  c->impl->fire(c->w, WindowEventKind::Focused, false);
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  c->impl->fire(c->w, WindowEventKind::ScaleFactorChanged);
}

// A window manager may still place a re-mapped window itself; once mapped it is moved back.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* c = static_cast<Ctx*>(data);
  Window* w = c->w;
  mark_window(w->label, "mapped");
  if (w->restore_position) {
    gtk_window_move(w->window, w->restore_position->first, w->restore_position->second);
    w->restore_position.reset();
  }
  return FALSE;
}

void on_realize(GtkWidget*, gpointer data) {
  assert_on_loop();
  auto* c = static_cast<Ctx*>(data);
  Window* w = c->w;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  // Named one by one: some window managers (openbox) ignore the "all but these" form.
  if (!w->options.maximizable) {
    int functions = GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE;
    if (w->options.resizable) functions |= GDK_FUNC_RESIZE;
    gdk_window_set_functions(gw, GdkWMFunction(functions));
  }
  // The X server paints this from the map on, before the app draws anything.
  if (auto colour = background_of(w->options, c->impl->system_prefers_dark);
      colour && !w->options.transparent) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gw, &*colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  c->impl->apply_theme(w);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A staged page counts as drawn at its first draw after it has loaded: the draws right after
  // the commit may still show nothing of it.
  if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    // The first frame's note did not come (a page that never drew, or a failed load): WebKit
    // draws from now on anyway.
    release_paint(view);
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A window shown before its first load gave its web view the focus before the page existed;
    // the focus is given again so that the page has it (its keys reach it).
    if (gtk_widget_has_focus(GTK_WIDGET(view))) {
      gtk_window_set_focus(w->window, nullptr);
      gtk_widget_grab_focus(GTK_WIDGET(view));
    }
  }
  if (timeline::enabled()) {
    if (event == WEBKIT_LOAD_COMMITTED) {
      mark_window(w->label, "page committed");
      g_signal_connect(view, "draw", G_CALLBACK(on_first_draw_of_page), w);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      mark_window(w->label, "page loaded");
    }
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* impl = reinterpret_cast<GtkApp::Impl*>(g_object_get_data(G_OBJECT(view), "vorna-impl"));
  if (!impl) return;
  auto handler = impl->hook(impl->page_load_handler);
  if (!handler) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string label = w->label, url = uri ? uri : "";
  guarded(impl, "the page-load handler", [&] { handler(label, url); });
}

// A page's window.close() or the WebDriver closing the window: the window really goes.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_destroy(GTK_WIDGET(w->window));
}

// Reported from the loop after the signal, as the memory backend does: the handler may load a
// page again, which WebKit does not take from inside its own termination signal.
void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                         gpointer data) {
  assert_on_loop();
  release_paint(view);  // no frame of that process comes any more
  auto* w = static_cast<Window*>(data);
  auto* impl = reinterpret_cast<GtkApp::Impl*>(g_object_get_data(G_OBJECT(view), "vorna-impl"));
  if (!impl) return;
  WebProcessEnd why = WebProcessEnd::Crashed;
  const char* text = "crashed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    why = WebProcessEnd::OutOfMemory;
    text = "out of memory";
  } else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    why = WebProcessEnd::Terminated;
    text = "ended by the app";
  }
  impl->diag("the web process of window " + w->label + " ended (" + text + ")");
  impl->post([impl, label = w->label, why]() REQUIRES(kLoop) {
    Window* still = impl->find(label);
    if (!still) return;
    WindowEvent ev{WindowEventKind::WebProcessEnded, false, false, why};
    impl->fire(still, ev);
  });
}

}  // namespace

// ---- Impl -------------------------------------------------------------------------------------

GtkApp::Impl::Impl(Options o) : options(std::move(o)), loop_thread(std::this_thread::get_id()) {
  if (options.window_state_path)
    state_store.emplace(*options.window_state_path, options.window_state_kept);
  GtkSettings* settings = gtk_settings_get_default();
  system_prefers_dark = theme_is_dark(settings, true);
  g_signal_connect(settings, "notify::gtk-theme-name",
                   G_CALLBACK(catch_all_callback<on_theme_changed>), this);

  if (auto sized = icon_sizes(options.icon_png))
    icons = std::move(*sized);
  else
    diag("windows go without the app's icon: " + sized.error());

  const char* allow[] = {"app://localhost/*", nullptr};
  page_script.reset(webkit_user_script_new(
      std::string(kPageApiScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  frame_script.reset(webkit_user_script_new(kFirstFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                            nullptr));

  // The default context exists first: WebKit allows automation in one context only.
  context_for("");
}

GtkApp::Impl::~Impl() {
  {
    // Nothing calls back into the app while it is taken apart.
    std::lock_guard lock(hooks_mu);
    command_handler = nullptr;
    page_load_handler = nullptr;
    window_event_handler = nullptr;
    notification_handler = nullptr;
  }
  gtk::close_queue(*queue);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  hotkeys.reset();
  tray.reset();
  notifier.reset();
  std::vector<GtkWidget*> doomed;  // destroying a window removes it from `windows`
  for (auto& w : windows) doomed.push_back(GTK_WIDGET(w->window));
  for (GtkWidget* widget : doomed) gtk_widget_destroy(widget);
  windows.clear();
  // The contexts, the content manager and the loop go with their wrappers, after the windows.
}

void gtk::close_queue(gtk::TaskQueue& queue) {
  std::deque<std::function<void()>> dropped;  // destroyed unlocked: a dropped call answers itself
  std::lock_guard lock(queue.mu);
  queue.closed = true;
  dropped.swap(queue.tasks);
}

bool gtk::post_to(const std::shared_ptr<gtk::TaskQueue>& queue, std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(queue->mu);
    if (queue->closed) return false;
    queue->tasks.push_back(std::move(task));
    schedule = !queue->scheduled;
    queue->scheduled = true;
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, catch_all_callback<drain_queue>,
                    new std::shared_ptr<gtk::TaskQueue>(queue),
                    [](gpointer p) { delete static_cast<std::shared_ptr<gtk::TaskQueue>*>(p); });
  }
  return true;
}

bool GtkApp::Impl::post(std::function<void()> task) { return gtk::post_to(queue, std::move(task)); }

void GtkApp::Impl::diag(const std::string& line) { options.diagnostics(line); }

Window* GtkApp::Impl::find(std::string_view label) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

Window* GtkApp::Impl::find(WebKitWebView* view) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  if (!view) return nullptr;
  for (auto& w : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

WebKitWebContext* GtkApp::Impl::context_for(const std::string& data_directory) {
  if (auto it = contexts.find(data_directory); it != contexts.end()) return it->second.get();
  gtk::GObjectPtr<WebKitWebContext> owned;
  const std::string& folder = data_directory.empty() ? options.data_directory : data_directory;
  if (folder.empty()) {
    owned = gtk::adopt(webkit_web_context_new());
  } else {
    std::string cache = fs::join(folder, "cache");
    auto m = gtk::adopt(webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    owned = gtk::adopt(webkit_web_context_new_with_website_data_manager(m.get()));
  }
  WebKitWebContext* ctx = owned.get();
  install_schemes(ctx);
  if (data_directory.empty() && options.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started",
                     G_CALLBACK(catch_all_callback<on_automation_started>), this);
  }
  contexts.emplace(data_directory, std::move(owned));
  timeline::mark("web context");
  return ctx;
}

WebKitWebView* GtkApp::Impl::new_view(const WindowOptions& o) {
  WebKitWebContext* ctx = context_for(o.data_directory);
  auto settings = gtk::adopt(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  gboolean automated = options.automation && o.data_directory.empty();
  // A content manager of its own, so that its first frame's note names this view.
  auto content = gtk::adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_add_script(content.get(), page_script.get());
  webkit_user_content_manager_add_script(content.get(), frame_script.get());
  webkit_user_content_manager_register_script_message_handler(content.get(), kFirstFrameHandler);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content.get(),
                   "settings", settings.get(), "is-controlled-by-automation", automated, nullptr));
  g_signal_connect_object(
      content.get(), (std::string("script-message-received::") + kFirstFrameHandler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) noexcept {
        release_paint(WEBKIT_WEB_VIEW(view));
      }),
      view, GConnectFlags(0));
  return view;
}

Status GtkApp::Impl::create_window(const WindowOptions& o) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  if (find(o.label)) return fail("a window labelled " + o.label + " already exists");
  if (Status valid = validate(o); !valid) return valid;

  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->label = o.label;
  w->options = o;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, o.title.c_str());
  set_size(w->window, o.resizable, to_px(o.inner_size.width), to_px(o.inner_size.height));
  gtk_window_set_decorated(w->window, o.decorations);
  gtk_window_set_resizable(w->window, o.resizable);
  gtk_window_set_keep_above(w->window, o.always_on_top);
  gtk_window_set_focus_on_map(w->window, o.focus);
  if (!icons.empty()) {
    GList* list = nullptr;
    for (auto& icon : icons) list = g_list_append(list, icon.get());
    gtk_window_set_icon_list(w->window, list);  // the window takes its own references
    g_list_free(list);
  }
  if (o.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
      gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  w->view = new_view(o);
  g_object_set_data(G_OBJECT(w->view), "vorna-impl", this);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (auto colour = background_of(o, system_prefers_dark)) {
    webkit_web_view_set_background_color(w->view, &*colour);
  }
  gtk_widget_show(GTK_WIDGET(w->view));
  if (!o.visible &&
      std::ranges::find(options.render_hidden, o.label) != options.render_hidden.end()) {
    w->stage = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(w->stage), GTK_WIDGET(w->view));
  } else {
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  }

  auto* ctx = new Ctx{this, w};  // lives as long as the window (freed on destroy)
  auto connect = [&](const char* signal, GCallback cb, bool after = false) {
    g_signal_connect_data(win, signal, cb, ctx, nullptr,
                          after ? G_CONNECT_AFTER : GConnectFlags(0));
  };
  connect("delete-event", G_CALLBACK(catch_all_callback<on_delete>));
  connect("configure-event", G_CALLBACK(catch_all_callback<on_configure>));
  connect("window-state-event", G_CALLBACK(catch_all_callback<on_window_state>));
  connect("focus-in-event", G_CALLBACK(catch_all_callback<on_focus_in>));
  connect("focus-out-event", G_CALLBACK(catch_all_callback<on_focus_out>));
  connect("notify::scale-factor", G_CALLBACK(catch_all_callback<on_scale>));
  connect("realize", G_CALLBACK(catch_all_callback<on_realize>));
  connect("map-event", G_CALLBACK(catch_all_callback<on_map>));
  g_signal_connect_data(
      win, "destroy", G_CALLBACK(catch_all_callback<on_destroy>), ctx,
      [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
  g_signal_connect(w->view, "load-changed", G_CALLBACK(catch_all_callback<on_load_changed>), w);
  g_signal_connect(w->view, "close", G_CALLBACK(catch_all_callback<on_view_close>), w);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(catch_all_callback<on_web_process_gone>), w);
  if (!o.url.empty()) g_signal_connect(w->view, "draw", G_CALLBACK(hold_paint), nullptr);
  if (timeline::enabled()) g_signal_connect(w->view, "draw", G_CALLBACK(on_first_draw), w);

  windows.push_back(std::move(owned));

  if (o.min_inner_size) (void)self->set_min_inner_size(o.label, o.min_inner_size);
  if (o.position) {
    (void)self->set_position(o.label, *o.position);
  } else {
    (void)self->center(o.label);
  }
  mark_window(o.label, "created");
  if (state_store) state_store->restore(*self, o.label, o.decorations);
  if (w->stage) {
    size_stage(w);
    g_signal_connect(w->view, "draw", G_CALLBACK(catch_all_callback<on_staged_draw>), w);
    gtk_widget_show(w->stage);  // the page draws from now on
  }
  // A visible window goes on screen before its load starts: the first load of the process starts
  // the web engine's processes, which takes a while.
  if (o.visible) (void)show(w);
  w = find(o.label);  // the restore's calls run the window's handlers, which may have closed it
  if (w && !o.url.empty()) {
    webkit_web_view_load_uri(w->view, o.url.c_str());
    mark_window(o.label, "load requested");
  }
  return ok();
}

void GtkApp::Impl::fire(Window* w, WindowEvent& ev) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  auto handler = hook(window_event_handler);  // the handler may replace itself or destroy `w`
  if (!handler) return;
  std::string label = w->label;
  guarded(this, "the window-event handler", [&] { handler(label, ev); });
}

void GtkApp::Impl::fire(Window* w, WindowEventKind kind, bool focused) {
  WindowEvent ev{kind, focused, false};
  fire(w, ev);
}

bool GtkApp::Impl::request_close(Window* w) {
  std::string label = w->label;
  WindowEvent ev{WindowEventKind::CloseRequested, false, false};
  fire(w, ev);
  Window* still = find(label);
  if (!still || still != w) return true;  // the handler already destroyed it
  if (ev.prevent_close) return false;
  gtk_widget_destroy(GTK_WIDGET(w->window));
  return true;
}

// Runs before GTK has taken in the new geometry: the event's own numbers are compared.
void GtkApp::Impl::check_geometry(Window* w, int x, int y, int width, int height) {
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) return;
  bool first = !w->geometry_known;
  bool moved = first || x != w->last_x || y != w->last_y;
  bool resized = first || width != w->last_w || height != w->last_h;
  w->last_x = x, w->last_y = y, w->last_w = width, w->last_h = height;
  w->geometry_known = true;
  std::string label = w->label;
  if (resized) fire(w, WindowEventKind::Resized);
  if (moved && find(label) == w) fire(w, WindowEventKind::Moved);
}

int GtkApp::Impl::scale_of(Window* w) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
}

std::pair<int, int> GtkApp::Impl::position_of(Window* w) {
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window)) && w->parked) return *w->parked;
  int x = 0, y = 0;
  gtk_window_get_position(w->window, &x, &y);
  return {x, y};
}

std::pair<int, int> GtkApp::Impl::insets_of(Window* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    // The frame extents are the origin less the window manager's _NET_FRAME_EXTENTS.
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    if (x >= frame.x && y >= frame.y) w->insets = std::make_pair(x - frame.x, y - frame.y);
  }
  return w->insets.value_or(std::make_pair(0, 0));
}

GdkMonitor* GtkApp::Impl::monitor_of(Window* w) {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gw && gtk_widget_get_visible(GTK_WIDGET(w->window)))
    return gdk_display_get_monitor_at_window(d, gw);
  auto [x, y] = position_of(w);
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  return gdk_display_get_monitor_at_point(d, x + width / 2, y + height / 2);
}

Status GtkApp::Impl::show(Window* w) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  if (gtk_widget_get_visible(GTK_WIDGET(w->window)) || w->show_pending) return ok();
  // A staged page that has not drawn yet: the window goes on screen once it has (or after the
  // wait), so its first frame there is the page.
  if (w->stage && !w->drawn && gtk_widget_get_visible(GTK_WIDGET(w->view))) {
    w->show_pending = true;
    w->show_timeout =
        g_timeout_add_full(G_PRIORITY_DEFAULT, kStagedShowWaitMs,
                           catch_all_callback<on_show_wait_over>, new PendingShow{this, w->label},
                           [](gpointer data) { delete static_cast<PendingShow*>(data); });
    return ok();
  }
  map_now(w);
  return ok();
}

void GtkApp::Impl::map_now(Window* w) {
  w->show_pending = false;
  if (w->show_timeout) g_source_remove(std::exchange(w->show_timeout, 0));
  // Set before mapping, the position goes out as a user-set position, which the window manager
  // keeps instead of placing the window itself.
  if (w->parked) gtk_window_move(w->window, w->parked->first, w->parked->second);
  w->restore_position = w->parked;
  unstage(w);
  if (timeline::enabled()) g_signal_connect(w->view, "draw", G_CALLBACK(on_first_draw_shown), w);
  gtk_widget_show(GTK_WIDGET(w->window));
  // Out to the X server now: the window manager maps it while this thread goes on.
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(w->window)));
  mark_window(w->label, "shown");
  if (std::exchange(w->focus_when_shown, false)) (void)focus(w);
}

Status GtkApp::Impl::hide(Window* w) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  if (w->show_pending) {
    w->show_pending = w->focus_when_shown = false;
    if (w->show_timeout) g_source_remove(std::exchange(w->show_timeout, 0));
    return ok();
  }
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) return ok();
  int x = 0, y = 0;
  gtk_window_get_position(w->window, &x, &y);
  w->parked = std::make_pair(x, y);
  (void)insets_of(w);  // the inner position while hidden
  w->pending_max = (w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->pending_full = (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  gtk_widget_hide(GTK_WIDGET(w->window));
  return ok();
}

// A hidden or minimised window does not take the focus (presenting it would show it).
Status GtkApp::Impl::focus(Window* w) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  if (w->show_pending) {
    w->focus_when_shown = true;
    return ok();
  }
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!gw || !gtk_widget_get_visible(GTK_WIDGET(w->window))) return ok();
  if (w->state & GDK_WINDOW_STATE_ICONIFIED) {
    if (w->restoring) w->focus_when_restored = true;
    return ok();
  }
  gtk_window_present_with_time(w->window, gdk_x11_get_server_time(gw));
  return ok();
}

// The window manager draws the frame in the window's own variant (_GTK_THEME_VARIANT), so frames
// follow each window's theme. WebKitGTK takes a web view's preferred colour scheme from the
// screen's GtkSettings, which all windows share: the last theme set decides for every web view.
void GtkApp::Impl::apply_theme(Window* w) {
  bool dark = w->theme == Theme::Dark || (w->theme == Theme::System && system_prefers_dark);
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window)))
    gdk_x11_window_set_theme_variant(gw, const_cast<char*>(dark ? "dark" : "light"));
  if (w->dark != dark) {
    w->dark = dark;
    fire(w, WindowEventKind::ThemeChanged);
  }
}

// ---- GtkApp -----------------------------------------------------------------------------------

Result<std::unique_ptr<GtkApp>> GtkApp::create(Options options) {
  gdk_set_allowed_backends("x11");
  g_set_prgname(options.app_id.c_str());
  g_set_application_name(options.app_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open the X11 display ") +
                (display ? display : "(DISPLAY is not set)"));
  }
  timeline::mark("GTK initialised");
  auto impl = std::make_unique<Impl>(std::move(options));
  std::unique_ptr<GtkApp> app(new GtkApp(std::move(impl)));
  return app;
}

GtkApp::GtkApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkApp::~GtkApp() = default;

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
    if (auto state = weak.lock()) state->finish(fail("the app is closing"));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The loop is over: what other threads post from now on is refused at once, so a command still
  // running on a pool fails its window calls instead of waiting for a loop that will not come.
  gtk::close_queue(*d.queue);
  return d.exit_code;
}

void GtkApp::post(std::function<void()> task) { impl_->post(std::move(task)); }

bool GtkApp::on_loop_thread() const { return impl_->on_loop(); }

void GtkApp::exit(int code) {
  Impl* d = impl_.get();
  d->calls->exiting = true;  // a call left unanswered now is no breach
  d->post([d, code] {
    d->exit_code = code;
    d->quit_requested = true;
    if (d->loop) g_main_loop_quit(d->loop.get());
  });
}

void GtkApp::set_command_handler(CommandHandler handler) {
  Impl* d = impl_.get();
  std::lock_guard lock(d->hooks_mu);
  d->command_handler = std::move(handler);
}

void GtkApp::set_command_names(CommandNames names) {
  Impl* d = impl_.get();
  std::lock_guard lock(d->hooks_mu);
  d->command_names = std::move(names);
}

void GtkApp::set_body_slice_gate(BodySliceGate gate) {
  Impl* d = impl_.get();
  std::lock_guard lock(d->hooks_mu);
  d->body_slice_gate = std::move(gate);
}

void GtkApp::set_page_load_handler(PageLoadHandler handler) {
  Impl* d = impl_.get();
  std::lock_guard lock(d->hooks_mu);
  d->page_load_handler = std::move(handler);
}

void GtkApp::set_window_event_handler(WindowEventHandler handler) {
  Impl* d = impl_.get();
  std::lock_guard lock(d->hooks_mu);
  d->window_event_handler = std::move(handler);
}

void GtkApp::set_notification_handler(NotificationHandler handler) {
  Impl* d = impl_.get();
  std::lock_guard lock(d->hooks_mu);
  d->notification_handler = std::move(handler);
}

Result<gtk::Notifier*> GtkApp::Impl::notifications() {
  VORNA_THREAD_RULE(on_loop(), "the notifier is made on the loop thread");
  if (!notifier) {
    auto made = gtk::Notifier::create(
        options.app_name, options.app_id, options.icon_png,
        [this](const std::string& label) {
          if (auto handler = hook(notification_handler)) handler(label);
        },
        [this](const std::string& line) { diag(line); });
    if (!made) return fail(made.error());
    notifier = std::move(*made);
  }
  return notifier.get();
}

// Runs `f(window)` on the loop thread for the window labelled `label`; without one, fails with
// "no window labelled <label>" and `f` does not run.
template <class F>
auto with_window(GtkApp::Impl* d, const std::string& label, F f)
    -> decltype(f(std::declval<Window*>())) {
  using R = decltype(f(std::declval<Window*>()));
  return d->call([d, label, f = std::move(f)]() REQUIRES(kLoop) -> R {
    Window* w = d->find(label);
    if (!w) return R(fail("no window labelled " + label));
    return f(w);
  });
}

Status GtkApp::create_window(const WindowOptions& options) {
  Impl* d = impl_.get();
  return d->call([d, options]() REQUIRES(kLoop) { return d->create_window(options); });
}

bool GtkApp::has_window(const std::string& label) {
  Impl* d = impl_.get();
  return d->call<bool>([d, label]() REQUIRES(kLoop) { return d->find(label) != nullptr; }, false);
}

std::vector<std::string> GtkApp::window_labels() {
  Impl* d = impl_.get();
  return d->call<std::vector<std::string>>(
      [d] {
        std::vector<std::string> out;
        for (auto& w : d->windows) out.push_back(w->label);
        return out;
      },
      {});
}

Status GtkApp::show(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) { return d->show(w); });
}

Status GtkApp::hide(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) { return d->hide(w); });
}

Status GtkApp::set_focus(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) { return d->focus(w); });
}

Status GtkApp::close(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) {
    d->request_close(w);
    return ok();
  });
}

Status GtkApp::destroy(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return ok();
  });
}

Status GtkApp::minimize(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    w->restoring = w->focus_when_restored = false;
    gtk_window_iconify(w->window);
    return ok();
  });
}

Status GtkApp::unminimize(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    if (w->state & GDK_WINDOW_STATE_ICONIFIED) w->restoring = true;
    gtk_window_deiconify(w->window);
    return ok();
  });
}

Status GtkApp::toggle_maximize(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    bool mapped = gtk_widget_get_mapped(GTK_WIDGET(w->window));
    bool now = mapped ? (w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0 : w->pending_max;
    if (now) {
      gtk_window_unmaximize(w->window);
    } else {
      gtk_window_maximize(w->window);
    }
    if (!mapped) w->pending_max = !now;
    return ok();
  });
}

Status GtkApp::set_fullscreen(const std::string& label, bool fullscreen) {
  Impl* d = impl_.get();
  return with_window(d, label, [fullscreen](Window* w) -> Status {
    if (fullscreen)
      gtk_window_fullscreen(w->window);
    else
      gtk_window_unfullscreen(w->window);
    if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) w->pending_full = fullscreen;
    return ok();
  });
}

Status GtkApp::start_dragging(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window)))
      return Status(fail("the window " + w->label + " is hidden"));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window, 1, x, y, gtk_get_current_event_time());
    return ok();
  });
}

Result<bool> GtkApp::is_visible(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    return Result<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)) != 0);
  });
}

Result<bool> GtkApp::is_minimized(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    return Result<bool>((w->state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
}

Result<bool> GtkApp::is_maximized(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) return Result<bool>(w->pending_max);
    return Result<bool>((w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  });
}

Result<bool> GtkApp::is_fullscreen(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) return Result<bool>(w->pending_full);
    return Result<bool>((w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  });
}

Status GtkApp::set_title(const std::string& label, const std::string& title) {
  Impl* d = impl_.get();
  return with_window(d, label, [title](Window* w) -> Status {
    gtk_window_set_title(w->window, title.c_str());
    return ok();
  });
}

Result<std::string> GtkApp::title(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    const char* t = gtk_window_get_title(w->window);
    return Result<std::string>(std::string(t ? t : ""));
  });
}

Result<PhysicalPosition> GtkApp::outer_position(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) {
    auto [x, y] = d->position_of(w);
    int s = d->scale_of(w);
    return Result<PhysicalPosition>(PhysicalPosition{x * s, y * s});
  });
}

Result<PhysicalPosition> GtkApp::inner_position(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) {
    auto [x, y] = d->position_of(w);
    auto [left, top] = d->insets_of(w);
    int s = d->scale_of(w);
    return Result<PhysicalPosition>(PhysicalPosition{(x + left) * s, (y + top) * s});
  });
}

Result<PhysicalSize> GtkApp::outer_size(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) {
    int s = d->scale_of(w);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gw && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return Result<PhysicalSize>(PhysicalSize{r.width * s, r.height * s});
    }
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return Result<PhysicalSize>(PhysicalSize{width * s, height * s});
  });
}

Result<PhysicalSize> GtkApp::inner_size(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) {
    int s = d->scale_of(w);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return Result<PhysicalSize>(PhysicalSize{width * s, height * s});
  });
}

Result<double> GtkApp::scale_factor(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label,
                     [d](Window* w) REQUIRES(kLoop) { return Result<double>(d->scale_of(w)); });
}

Status GtkApp::set_inner_size(const std::string& label, LogicalSize size) {
  Impl* d = impl_.get();
  return with_window(d, label, [size](Window* w) -> Status {
    if (!(size.width > 0) || !(size.height > 0))
      return fail("a window size must be positive, not " + std::to_string(size.width) + " x " +
                  std::to_string(size.height));
    set_size(w->window, w->options.resizable, to_px(size.width), to_px(size.height));
    size_stage(w);
    return ok();
  });
}

Status GtkApp::set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) {
  Impl* d = impl_.get();
  return with_window(d, label, [size](Window* w) -> Status {
    if (size && (size->width < 0 || size->height < 0))
      return fail("a minimum size cannot be negative");
    w->min_size = size;
    GdkGeometry geometry{};
    geometry.min_width = size ? to_px(size->width) : 1;
    geometry.min_height = size ? to_px(size->height) : 1;
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    if (size && (width < geometry.min_width || height < geometry.min_height))
      gtk_window_resize(w->window, std::max(width, geometry.min_width),
                        std::max(height, geometry.min_height));
    size_stage(w);
    return ok();
  });
}

Status GtkApp::set_position(const std::string& label, LogicalPosition position) {
  Impl* d = impl_.get();
  return with_window(d, label, [position](Window* w) -> Status {
    int x = to_px(position.x), y = to_px(position.y);
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) w->parked = std::make_pair(x, y);
    gtk_window_move(w->window, x, y);
    return ok();
  });
}

Status GtkApp::center(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d, label](Window* w) -> Status {
    // A window not placed yet reads as at the screen's corner: it goes on the primary monitor.
    bool placed = w->parked || gtk_widget_get_visible(GTK_WIDGET(w->window));
    GdkMonitor* m = placed ? d->monitor_of(w) : nullptr;
    if (!m) m = primary(gdk_display_get_default());
    if (!m) return fail("no monitor to centre the window " + label + " on");
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    int width = 0, height = 0;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gw && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      width = r.width, height = r.height;
    } else {
      gtk_window_get_size(w->window, &width, &height);
    }
    int x = wa.x + (wa.width - width) / 2, y = wa.y + (wa.height - height) / 2;
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) w->parked = std::make_pair(x, y);
    gtk_window_move(w->window, x, y);
    return ok();
  });
}

Status GtkApp::set_theme(const std::string& label, Theme theme) {
  Impl* d = impl_.get();
  return with_window(d, label, [d, theme](Window* w) REQUIRES(kLoop) -> Status {
    w->theme = theme;
    bool dark = theme == Theme::Dark || (theme == Theme::System && d->system_prefers_dark);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 gboolean(theme == Theme::System ? d->system_prefers_dark : dark), nullptr);
    d->apply_theme(w);
    return ok();
  });
}

Result<std::optional<Monitor>> GtkApp::current_monitor(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [d](Window* w) REQUIRES(kLoop) {
    GdkMonitor* m = d->monitor_of(w);
    if (!m) return Result<std::optional<Monitor>>(std::nullopt);
    return Result<std::optional<Monitor>>(to_monitor(m, monitor_index(m)));
  });
}

Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  Impl* d = impl_.get();
  return d->call([]() -> Result<std::optional<Monitor>> {
    GdkMonitor* m = primary(gdk_display_get_default());
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(m, monitor_index(m)));
  });
}

Result<std::vector<Monitor>> GtkApp::available_monitors() {
  Impl* d = impl_.get();
  return d->call([]() -> Result<std::vector<Monitor>> {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      out.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
    return out;
  });
}

Status GtkApp::set_webview_visible(const std::string& label, bool visible) {
  Impl* d = impl_.get();
  return with_window(d, label, [visible](Window* w) -> Status {
    if (visible)
      gtk_widget_show(GTK_WIDGET(w->view));
    else
      gtk_widget_hide(GTK_WIDGET(w->view));
    return ok();
  });
}

Status GtkApp::reload(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    webkit_web_view_reload(w->view);
    return ok();
  });
}

Status GtkApp::load_url(const std::string& label, const std::string& url) {
  if (!Url::parse(url)) return fail("not an absolute URL: " + url);
  Impl* d = impl_.get();
  return with_window(d, label, [url](Window* w) {
    webkit_web_view_load_uri(w->view, url.c_str());
    return ok();
  });
}

Result<std::string> GtkApp::url(const std::string& label) {
  Impl* d = impl_.get();
  return with_window(d, label, [](Window* w) {
    const char* uri = webkit_web_view_get_uri(w->view);
    return Result<std::string>(std::string(uri ? uri : ""));
  });
}

Status GtkApp::evaluate(const std::string& label, const std::string& script) {
  Impl* d = impl_.get();
  return with_window(d, label, [script](Window* w) -> Status {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return ok();
  });
}

Status GtkApp::emit_to(const std::string& label, const std::string& event,
                       const nlohmann::json& payload) {
  Impl* d = impl_.get();
  std::string text = json::dump(payload);
  return with_window(d, label, [d, label, event, text](Window*) -> Status {
    d->dispatch_event_to_pages(event, text, &label);
    return ok();
  });
}

Status GtkApp::emit(const std::string& event, const nlohmann::json& payload) {
  Impl* d = impl_.get();
  std::string text = json::dump(payload);
  return d->call([d, event, payload, text]() -> Status {
    d->dispatch_event_to_pages(event, text, nullptr);
    d->dispatch_event_to_natives(event, payload);
    return ok();
  });
}

uint64_t GtkApp::listen(const std::string& event, EventHandler handler) {
  std::lock_guard lock(impl_->listeners_mu);
  uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(event, std::move(handler)));
  return id;
}

void GtkApp::unlisten(uint64_t id) {
  std::lock_guard lock(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

Status GtkApp::create_tray(TrayOptions options) {
  Impl* d = impl_.get();
  return d->call([d, options = std::move(options)]() mutable -> Status {
    if (d->tray) return fail("the tray icon exists already");
    auto tray = gtk::Tray::create(std::move(options), d->options.app_name,
                                  [d](const std::string& line) { d->diag(line); });
    if (!tray) return fail(tray.error());
    d->tray = std::move(*tray);
    return ok();
  });
}

// Asked on the loop, where the tray follows the watcher; false once the loop has ended.
bool GtkApp::tray_shown() {
  Impl* d = impl_.get();
  return d->call<bool>([d] { return d->tray && d->tray->shown(); }, false);
}

std::string GtkApp::tray_bus_name() {
  Impl* d = impl_.get();
  return d->call<std::string>([d] { return d->tray ? d->tray->bus_name() : std::string(); }, {});
}

Status GtkApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  Impl* d = impl_.get();
  return d->call([d, shortcut, handler = std::move(handler)]() mutable -> Status {
    if (!d->hotkeys) {
      auto hk = gtk::Hotkeys::create([d](const std::string& line) { d->diag(line); });
      if (!hk) return fail(hk.error());
      d->hotkeys = std::move(*hk);
    }
    return d->hotkeys->add(shortcut, std::move(handler));
  });
}

Status GtkApp::unregister_all_shortcuts() {
  Impl* d = impl_.get();
  return d->call([d]() -> Status {
    if (d->hotkeys) d->hotkeys->clear();
    return ok();
  });
}

void GtkApp::open_save_dialog(const SaveDialogOptions& options, SaveDialogDone done) {
  Impl* d = impl_.get();
  auto state = std::make_shared<gtk::DialogState>();
  state->done = std::move(done);
  bool queued = d->post([d, options, state]() REQUIRES(kLoop) {
    GtkWindow* parent = nullptr;
    if (Window* w = d->find(options.parent_label)) parent = w->window;
    // No title given: none is set, so the platform's own applies.
    const char* title = options.title.empty() ? nullptr : options.title.c_str();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    if (!options.extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = options.filter_name;
      for (const auto& ext : options.extensions) {
        std::string up = text::ascii_upper(ext);
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        if (up != ext) gtk_file_filter_add_pattern(filter, ("*." + up).c_str());
        if (options.filter_name.empty()) name += (name.empty() ? "*." : ", *.") + ext;
      }
      gtk_file_filter_set_name(filter, name.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    auto* held = new std::shared_ptr<gtk::DialogState>(state);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(catch_all_callback<on_save_dialog_response>), held,
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<gtk::DialogState>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    std::erase_if(d->dialogs, [](const auto& weak) { return weak.expired(); });
    d->dialogs.push_back(state);
  });
  if (!queued) state->finish(fail("the event loop did not answer"));
}

Result<std::optional<std::string>> GtkApp::save_dialog(const SaveDialogOptions& options) {
  if (impl_->on_loop()) return fail("the save dialog cannot be run on the event-loop thread");
  auto answer = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
  auto got = answer->get_future();
  // The user takes as long as they take; the loop answers when it ends.
  open_save_dialog(
      options, [answer](Result<std::optional<std::string>> r) { answer->set_value(std::move(r)); });
  return got.get();
}

Status GtkApp::notify(const std::string& title, const std::string& body) {
  // The service is waited for on the caller's thread, so a slow one stalls no other thread.
  Impl* d = impl_.get();
  auto notifier = d->call([d]() REQUIRES(kLoop) { return d->notifications(); });
  if (!notifier) return fail(notifier.error());
  return (*notifier)->send_sync(title, body, "");
}

Status GtkApp::message_box(const std::string& caption, const std::string& text) {
  return impl_->call([&]() -> Status {
    if (!gtk::open_message_box(caption, text, gtk::MessageKind::Error))
      return fail("the message box could not be shown: there is no display");
    return ok();
  });
}

Status GtkApp::save_window_state() {
  if (!impl_->state_store) return ok();
  return impl_->state_store->save(*this);
}

}  // namespace vorna::desktop
