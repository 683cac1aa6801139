#include "desktop/gtk/opener.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>

#include "desktop/gtk/glib_ptr.h"

namespace vorna::desktop::gtk {

namespace {

constexpr int kTimeoutMs = 5000;

struct Pending {
  std::string prefix;  // the error text's start
  std::function<void(Status)> done;
  Diagnostics diag;
  std::string folder_uri;  // reveal: the folder to open when the file manager does not answer

  void finish(Status status) {
    if (auto thrown = catch_all([&] { done(std::move(status)); }); thrown)
      diag("an opener's answer threw: " + *thrown);
  }
};

// Launches the default application for `uri`, then finishes `p`.
void launch(const std::string& uri, std::unique_ptr<Pending> p) {
  GObjectPtr<GdkAppLaunchContext> context(
      gdk_display_get_app_launch_context(gdk_display_get_default()));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* raw = nullptr;
        gboolean launched = g_app_info_launch_default_for_uri_finish(result, &raw);
        GErrorPtr error(raw);
        p->finish(launched ? ok() : Status(fail(p->prefix + error_text(error.get()))));
      },
      p.release());
}

}  // namespace

void open_url(const std::string& url, std::function<void(Status)> done, Diagnostics diag) {
  launch(url, std::make_unique<Pending>(Pending{
                  "the address could not be opened: ", std::move(done), std::move(diag), {}}));
}

void reveal_item(const std::string& path, std::function<void(Status)> done, Diagnostics diag) {
  constexpr const char* kPrefix = "the folder could not be shown: ";
  GError* raw = nullptr;
  GCharPtr item(g_filename_to_uri(path.c_str(), nullptr, &raw));
  GCharPtr folder_path(g_path_get_dirname(path.c_str()));
  GCharPtr folder(item ? g_filename_to_uri(folder_path.get(), nullptr, &raw) : nullptr);
  GErrorPtr error(raw);
  if (!item || !folder) return done(fail(kPrefix + error_text(error.get())));
  auto p =
      std::make_unique<Pending>(Pending{kPrefix, std::move(done), std::move(diag), folder.get()});
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return launch(folder.get(), std::move(p));
  const char* items[] = {item.get(), nullptr};
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
      +[](GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* raw = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
        GErrorPtr error(raw);
        if (reply) return p->finish(ok());
        // No file manager on the bus: its folder, opened as any address is.
        std::string folder = p->folder_uri;
        launch(folder, std::move(p));
      },
      p.release());
}

}  // namespace vorna::desktop::gtk
