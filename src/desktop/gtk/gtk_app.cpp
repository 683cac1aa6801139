// The app: GTK's start, what the windows share (the app's icons, the desktop's theme, the web
// contexts' automation), notifications, the tray, global shortcuts and the window-state store. The
// loop is in loop.cpp, windows and web views in windows.cpp, monitors and geometry in
// geometry.cpp, the save dialog in dialog.cpp, the channel and the local origin in channel.cpp.
#include <utility>

#include "base/thread_rule.h"
#include "base/timeline.h"
#include "desktop/gtk/connect.h"
#include "desktop/gtk/hotkeys.h"
#include "desktop/gtk/impl.h"
#include "desktop/gtk/notifier.h"
#include "desktop/gtk/pixbuf.h"
#include "desktop/gtk/tray.h"

namespace vorna::desktop {

template class LoopApp<gtk::Window>;

using gtk::Window;

namespace {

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

}  // namespace

GtkApp::Impl::Impl(Options o) : options(std::move(o)), loop_thread(std::this_thread::get_id()) {
  if (options.window_state_path)
    state_store.emplace(*options.window_state_path, options.window_state_kept);
  GtkSettings* settings = gtk_settings_get_default();
  system_prefers_dark = theme_is_dark(settings, true);
  // Windows that follow the system follow a change of the desktop's theme.
  theme_handler = gtk::connect<void (*)(GObject*, GParamSpec*, gpointer)>(
      settings, "notify::gtk-theme-name",
      [this](GObject* changed, GParamSpec*) {
        assert_on_loop();
        bool dark = theme_is_dark(GTK_SETTINGS(changed), false);
        if (dark == system_prefers_dark) return;
        system_prefers_dark = dark;
        for (auto& w : windows)
          if (w->theme == Theme::System) apply_theme(w.get());
      },
      options.diagnostics);

  if (auto sized = icon_sizes(options.icon_png))
    icons = std::move(*sized);
  else
    diag("windows go without the app's icon: " + sized.error());

  const char* allow[] = {"app://localhost/*", nullptr};
  page_script.reset(webkit_user_script_new(
      std::string(kPageApiScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  frame_script.reset(
      webkit_user_script_new(gtk::kFirstFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));

  // The default context exists first: WebKit allows automation in one context only.
  context_for("");
}

GtkApp::Impl::~Impl() {
  // Nothing calls back into the app while it is taken apart.
  self->set_command_handler(nullptr);
  self->set_page_load_handler(nullptr);
  self->set_window_event_handler(nullptr);
  self->set_notification_handler(nullptr);
  queue->close();
  if (theme_handler) g_signal_handler_disconnect(gtk_settings_get_default(), theme_handler);
  hotkeys.reset();
  tray.reset();
  notifier.reset();
  std::vector<GtkWidget*> doomed;  // destroying a window removes it from `windows`
  for (auto& w : windows) doomed.push_back(GTK_WIDGET(w->window));
  for (GtkWidget* widget : doomed) gtk_widget_destroy(widget);
  windows.clear();
  // The contexts, the content manager and the loop go with their wrappers, after the windows.
}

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

GtkApp::GtkApp(std::unique_ptr<Impl> impl)
    : LoopApp(std::chrono::seconds(10)), impl_(std::move(impl)) {
  impl_->self = this;
}

GtkApp::~GtkApp() = default;

void GtkApp::set_body_slice_gate(BodySliceGate gate) {
  Impl* d = impl_.get();
  MutexLock lock(d->hooks_mu);
  d->body_slice_gate = std::move(gate);
}

Result<gtk::Notifier*> GtkApp::Impl::notifications() {
  VORNA_THREAD_RULE(on_loop(), "the notifier is made on the loop thread");
  if (!notifier) {
    auto made = gtk::Notifier::create(
        options.app_name, options.app_id, options.icon_png,
        [this](const std::string& label) { self->fire_notification_clicked(label); },
        [this](const std::string& line) { diag(line); });
    if (!made) return fail(made.error());
    notifier = std::move(*made);
  }
  return notifier.get();
}

Status GtkApp::create_tray(TrayOptions options) {
  Impl* d = impl_.get();
  return call([d, options = std::move(options)]() mutable -> Status {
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
  return call<bool>([d] { return d->tray && d->tray->shown(); }, false);
}

std::string GtkApp::tray_bus_name() {
  Impl* d = impl_.get();
  return call<std::string>([d] { return d->tray ? d->tray->bus_name() : std::string(); }, {});
}

Status GtkApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  Impl* d = impl_.get();
  return call([d, shortcut, handler = std::move(handler)]() mutable -> Status {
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
  return call([d]() -> Status {
    if (d->hotkeys) d->hotkeys->clear();
    return ok();
  });
}

Status GtkApp::notify(const std::string& title, const std::string& body) {
  // The service is waited for on the caller's thread, so a slow one stalls no other thread.
  Impl* d = impl_.get();
  auto notifier = call([d]() REQUIRES(kLoop) { return d->notifications(); });
  if (!notifier) return fail(notifier.error());
  return (*notifier)->send_sync(title, body, "");
}

Status GtkApp::save_window_state() {
  if (!impl_->state_store) return ok();
  return impl_->state_store->save(*this);
}

}  // namespace vorna::desktop
