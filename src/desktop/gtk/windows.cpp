// Windows and their web views: creation, the window signals, showing (with a staged page),
// hiding, focus, the theme, the first frames of the start-up timeline, and the window and web-view
// primitives of LoopApp.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/thread_rule.h"
#include "base/timeline.h"
#include "desktop/gtk/connect.h"
#include "desktop/gtk/impl.h"
#include "desktop/gtk/x11.h"
#include "desktop/protocol.h"

namespace vorna::desktop {

using gtk::mark_window;
using gtk::set_size;
using gtk::size_stage;
using gtk::to_px;
using gtk::Window;

// A mark of the start-up timeline about one window; the text is made only when the timeline is on.
void gtk::mark_window(const std::string& label, const char* what) noexcept {
  if (!timeline::enabled()) return;
  (void)catch_all([&] { timeline::mark("window " + label + ": " + what); });
}

int gtk::to_px(double logical) { return static_cast<int>(std::lround(logical)); }

// GTK gives a window that is not resizable the size its contents ask for, so its size is asked
// for on the window itself.
void gtk::set_size(GtkWindow* window, bool resizable, int width, int height) {
  if (!resizable) gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);
}

// The offscreen window of a hidden window takes the window's size, so the page is laid out as it
// will be shown.
void gtk::size_stage(Window* w) {
  if (!w->stage) return;
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  gtk_widget_set_size_request(w->stage, width, height);
}

namespace {

using gtk::kFirstFrameHandler;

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

// How long a show waits for the staged web view's first drawn page before it maps the window
// anyway.
constexpr guint kStagedShowWaitMs = 1500;

// A staged web view drew: once that is a loaded page, a show that waited maps the window. The
// handler goes after that draw.
gboolean on_staged_draw(GtkApp::Impl* impl, Window* w, GtkWidget* view) {
  assert_on_loop();
  if (!w->loaded) return FALSE;
  w->drawn = true;
  g_clear_signal_handler(&w->staged_draw, view);
  if (w->show_pending) {
    // After this draw has reached the backing store: the window is mapped from the loop.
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

// A window's background option ("#rrggbb", checked by validate) for the theme as GDK's colour.
std::optional<GdkRGBA> background_of(const WindowOptions& o, bool dark) {
  const std::string& text = dark && !o.background_dark.empty() ? o.background_dark : o.background;
  GdkRGBA colour;
  if (text.empty() || !gdk_rgba_parse(&colour, text.c_str())) return std::nullopt;
  return colour;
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

// ---- window signals (connected in create_window) --------------------------------------------

// The web view goes after this (with its window or its stage): nothing of it calls back any more.
void on_destroy(GtkApp::Impl* impl, Window* w) {
  assert_on_loop();
  if (w->view) {
    for (gulong id : w->view_handlers)
      if (g_signal_handler_is_connected(w->view, id)) g_signal_handler_disconnect(w->view, id);
    g_clear_signal_handler(&w->staged_draw, w->view);
    g_signal_handlers_disconnect_by_data(w->view, w);  // the start-up timeline's marks
  }
  if (w->show_timeout) g_source_remove(std::exchange(w->show_timeout, 0));
  if (w->stage) gtk_widget_destroy(std::exchange(w->stage, nullptr));  // with the web view in it
  impl->fire(w, WindowEventKind::Destroyed);
  std::erase_if(impl->windows, [&](const auto& p) { return p.get() == w; });
}

void on_window_state(GtkApp::Impl* impl, Window* w, const GdkEventWindowState* ev) {
  assert_on_loop();
  w->state = ev->new_window_state;
  if (!(w->state & GDK_WINDOW_STATE_ICONIFIED) && w->restoring) {
    w->restoring = false;
    if (std::exchange(w->focus_when_restored, false)) (void)impl->focus(w);
  }
  constexpr int kShape =
      GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if ((ev->changed_mask & kShape) && gtk_widget_get_visible(GTK_WIDGET(w->window)))
    impl->fire(w, WindowEventKind::Resized);
}

// A window manager may still place a re-mapped window itself; once mapped it is moved back.
void on_map(Window* w) {
  mark_window(w->label, "mapped");
  if (w->restore_position) {
    gtk_window_move(w->window, w->restore_position->first, w->restore_position->second);
    w->restore_position.reset();
  }
}

void on_realize(GtkApp::Impl* impl, Window* w) {
  assert_on_loop();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  // Named one by one: some window managers (openbox) ignore the "all but these" form.
  if (!w->options.maximizable) {
    int functions = GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE;
    if (w->options.resizable) functions |= GDK_FUNC_RESIZE;
    gdk_window_set_functions(gw, GdkWMFunction(functions));
  }
  // The X server paints this from the map on, before the app draws anything.
  if (auto colour = background_of(w->options, impl->system_prefers_dark);
      colour && !w->options.transparent) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gw, &*colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  impl->apply_theme(w);
}

void on_load_changed(GtkApp::Impl* impl, Window* w, WebKitWebView* view, WebKitLoadEvent event) {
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
  const char* uri = webkit_web_view_get_uri(view);
  impl->page_loaded(w->label, uri ? uri : "");
}

// Reported from the loop after the signal, as the memory backend does: the handler may load a
// page again, which WebKit does not take from inside its own termination signal.
void on_web_process_gone(GtkApp::Impl* impl, Window* w, WebKitWebView* view,
                         WebKitWebProcessTerminationReason reason) {
  assert_on_loop();
  release_paint(view);  // no frame of that process comes any more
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

// ---- Impl: windows ----------------------------------------------------------------------------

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
    gtk::connect<void (*)(WebKitWebContext*, WebKitAutomationSession*, gpointer)>(
        ctx, "automation-started",
        [this](WebKitWebContext*, WebKitAutomationSession* session) { start_automation(session); },
        options.diagnostics);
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

  // The window's handlers go with the window; the web view's are disconnected when it goes
  // (on_destroy).
  const Diagnostics& diag = options.diagnostics;
  gtk::connect<gboolean (*)(GtkWidget*, GdkEvent*, gpointer)>(
      win, "delete-event",
      [this, w](GtkWidget*, GdkEvent*) -> gboolean {
        assert_on_loop();
        request_close(w);
        return TRUE;  // destroyed by request_close unless a handler kept it
      },
      diag);
  gtk::connect<gboolean (*)(GtkWidget*, GdkEventConfigure*, gpointer)>(
      win, "configure-event",
      [this, w](GtkWidget*, GdkEventConfigure* ev) -> gboolean {
        assert_on_loop();
        check_geometry(w, ev->x, ev->y, ev->width, ev->height);
        return FALSE;
      },
      diag);
  gtk::connect<gboolean (*)(GtkWidget*, GdkEventWindowState*, gpointer)>(
      win, "window-state-event",
      [this, w](GtkWidget*, GdkEventWindowState* ev) -> gboolean {
        on_window_state(this, w, ev);
        return FALSE;
      },
      diag);
  for (bool in : {true, false})
    gtk::connect<gboolean (*)(GtkWidget*, GdkEvent*, gpointer)>(
        win, in ? "focus-in-event" : "focus-out-event",
        [this, w, in](GtkWidget*, GdkEvent*) -> gboolean {
          assert_on_loop();
          fire(w, WindowEventKind::Focused, in);
          return FALSE;
        },
        diag);
  gtk::connect<void (*)(GObject*, GParamSpec*, gpointer)>(
      win, "notify::scale-factor",
      [this, w](GObject*, GParamSpec*) {
        assert_on_loop();
        fire(w, WindowEventKind::ScaleFactorChanged);
      },
      diag);
  gtk::connect<void (*)(GtkWidget*, gpointer)>(
      win, "realize", [this, w](GtkWidget*) { on_realize(this, w); }, diag);
  gtk::connect<gboolean (*)(GtkWidget*, GdkEvent*, gpointer)>(
      win, "map-event",
      [w](GtkWidget*, GdkEvent*) -> gboolean {
        on_map(w);
        return FALSE;
      },
      diag);
  gtk::connect<void (*)(GtkWidget*, gpointer)>(
      win, "destroy", [this, w](GtkWidget*) { on_destroy(this, w); }, diag);
  w->view_handlers = {
      gtk::connect<void (*)(WebKitWebView*, WebKitLoadEvent, gpointer)>(
          w->view, "load-changed",
          [this, w](WebKitWebView* view, WebKitLoadEvent event) {
            on_load_changed(this, w, view, event);
          },
          diag),
      // A page's window.close() or the WebDriver closing the window: the window really goes.
      gtk::connect<void (*)(WebKitWebView*, gpointer)>(
          w->view, "close", [w](WebKitWebView*) { gtk_widget_destroy(GTK_WIDGET(w->window)); },
          diag),
      gtk::connect<void (*)(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)>(
          w->view, "web-process-terminated",
          [this, w](WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
            on_web_process_gone(this, w, view, reason);
          },
          diag),
  };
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
    w->staged_draw = gtk::connect<gboolean (*)(GtkWidget*, cairo_t*, gpointer)>(
        w->view, "draw",
        [this, w](GtkWidget* view, cairo_t*) { return on_staged_draw(this, w, view); },
        options.diagnostics);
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
  std::string label = w->label;  // the handler may destroy `w`
  self->fire_window_event(label, ev);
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

Status GtkApp::Impl::show(Window* w) {
  VORNA_THREAD_RULE(on_loop(), "GTK windows are used on the loop thread only");
  if (gtk_widget_get_visible(GTK_WIDGET(w->window)) || w->show_pending) return ok();
  // A staged page that has not drawn yet: the window goes on screen once it has (or after the
  // wait), so its first frame there is the page.
  if (w->stage && !w->drawn && gtk_widget_get_visible(GTK_WIDGET(w->view))) {
    w->show_pending = true;
    // The window is mapped after kStagedShowWaitMs anyway; the source goes with the window.
    w->show_timeout = gtk::add_timeout(
        kStagedShowWaitMs,
        [this, label = w->label]() -> gboolean {
          assert_on_loop();
          if (Window* still = find(label)) {
            still->show_timeout = 0;
            if (still->show_pending) map_now(still);
          }
          return G_SOURCE_REMOVE;
        },
        options.diagnostics);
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

// ---- GtkApp: the window primitives of LoopApp -----------------------------------------------

Window* GtkApp::find_window(const std::string& label) { return impl_->find(label); }

std::vector<std::string> GtkApp::labels_in_order() {
  std::vector<std::string> out;
  for (auto& w : impl_->windows) out.push_back(w->label);
  return out;
}

Status GtkApp::open_window(const WindowOptions& options) { return impl_->create_window(options); }

Status GtkApp::show_window(Window& w) { return impl_->show(&w); }

Status GtkApp::hide_window(Window& w) { return impl_->hide(&w); }

Status GtkApp::focus_window(Window& w) { return impl_->focus(&w); }

void GtkApp::request_close(Window& w) { impl_->request_close(&w); }

void GtkApp::destroy_window(Window& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); }

void GtkApp::minimize_window(Window& w) {
  w.restoring = w.focus_when_restored = false;
  gtk_window_iconify(w.window);
}

void GtkApp::unminimize_window(Window& w) {
  if (w.state & GDK_WINDOW_STATE_ICONIFIED) w.restoring = true;
  gtk_window_deiconify(w.window);
}

void GtkApp::toggle_maximize_window(Window& w) {
  bool mapped = gtk_widget_get_mapped(GTK_WIDGET(w.window));
  bool now = mapped ? (w.state & GDK_WINDOW_STATE_MAXIMIZED) != 0 : w.pending_max;
  if (now) {
    gtk_window_unmaximize(w.window);
  } else {
    gtk_window_maximize(w.window);
  }
  if (!mapped) w.pending_max = !now;
}

void GtkApp::set_window_fullscreen(Window& w, bool fullscreen) {
  if (fullscreen)
    gtk_window_fullscreen(w.window);
  else
    gtk_window_unfullscreen(w.window);
  if (!gtk_widget_get_mapped(GTK_WIDGET(w.window))) w.pending_full = fullscreen;
}

void GtkApp::start_dragging_window(Window& w) {
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w.window, 1, x, y, gtk_get_current_event_time());
}

bool GtkApp::window_visible(Window& w) { return gtk_widget_get_visible(GTK_WIDGET(w.window)); }

bool GtkApp::window_minimized(Window& w) { return (w.state & GDK_WINDOW_STATE_ICONIFIED) != 0; }

// The window state only exists while mapped: before, what was asked.
bool GtkApp::window_maximized(Window& w) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(w.window))) return w.pending_max;
  return (w.state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

bool GtkApp::window_fullscreen(Window& w) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(w.window))) return w.pending_full;
  return (w.state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkApp::set_window_title(Window& w, const std::string& title) {
  gtk_window_set_title(w.window, title.c_str());
}

std::string GtkApp::window_title(Window& w) {
  const char* t = gtk_window_get_title(w.window);
  return t ? t : "";
}

void GtkApp::set_window_theme(Window& w, Theme theme) {
  Impl* d = impl_.get();
  w.theme = theme;
  bool dark = theme == Theme::Dark || (theme == Theme::System && d->system_prefers_dark);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               gboolean(theme == Theme::System ? d->system_prefers_dark : dark), nullptr);
  d->apply_theme(&w);
}

// ---- web views --------------------------------------------------------------------------------

void GtkApp::set_view_visible(Window& w, bool visible) {
  if (visible)
    gtk_widget_show(GTK_WIDGET(w.view));
  else
    gtk_widget_hide(GTK_WIDGET(w.view));
}

void GtkApp::reload_view(Window& w) { webkit_web_view_reload(w.view); }

void GtkApp::load_view_url(Window& w, const std::string& url) {
  webkit_web_view_load_uri(w.view, url.c_str());
}

std::string GtkApp::view_url(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri ? uri : "";
}

void GtkApp::evaluate_in_view(Window& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkApp::emit_to_pages(const std::string& event, const nlohmann::json& payload, Window* only) {
  impl_->dispatch_event_to_pages(event, json::dump(payload), only ? &only->label : nullptr);
}

}  // namespace vorna::desktop
