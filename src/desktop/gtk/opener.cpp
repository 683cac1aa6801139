/*
 * Hands addresses and files to the desktop without waiting and reports the outcome through a
 * `done` callback. The callback, the error prefix and the diagnostics travel in a Pending, owned
 * by the handler of the call in progress. open_url() goes straight to launch(); reveal_item() asks
 * the file manager over D-Bus first and turns to launch() with the folder when there is no bus or
 * the call fails.
 */
#include "desktop/gtk/opener.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>

#include "desktop/gtk/connect.h"
#include "desktop/gtk/glib_ptr.h"

namespace vorna::desktop::gtk {

namespace {

constexpr int kTimeoutMs = 5000;

constexpr const char* kAnswerWhat = "an opener's answer";

// Held by unique pointer and moved on from step to step, so one handler at a time can call `done`.
struct Pending {
  std::string prefix;  // the error text's start
  std::function<void(Status)> done;
  Diagnostics diag;
  std::string folder_uri;  // reveal: the folder to open when the file manager does not answer
};

// Launches the default application for `uri`, then finishes `p`.
void launch(const std::string& uri, std::unique_ptr<Pending> p) {
  GObjectPtr<GdkAppLaunchContext> context(
      gdk_display_get_app_launch_context(gdk_display_get_default()));
  // Copied before the lambda takes `p`, as the order in which the arguments are evaluated is not
  // fixed.
  Diagnostics diag = p->diag;
  auto ready = on_ready(
      [p = std::move(p)](GObject*, GAsyncResult* result) {
        GErrorPtr error;
        const bool launched = g_app_info_launch_default_for_uri_finish(result, error.put());
        p->done(launched ? ok() : Status(fail(p->prefix + error_text(error.get()))));
      },
      std::move(diag), kAnswerWhat);
  g_app_info_launch_default_for_uri_async(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), nullptr,
                                          ready.function, ready.data);
}

}  // namespace

void open_url(const std::string& url, std::function<void(Status)> done, Diagnostics diag) {
  launch(url, std::make_unique<Pending>(Pending{
                  "the address could not be opened: ", std::move(done), std::move(diag), {}}));
}

void reveal_item(const std::string& path, std::function<void(Status)> done, Diagnostics diag) {
  constexpr const char* kPrefix = "the folder could not be shown: ";
  GErrorPtr error;
  GCharPtr item(g_filename_to_uri(path.c_str(), nullptr, error.put()));
  GCharPtr folder_path(g_path_get_dirname(path.c_str()));
  // Skipped when the item has failed, since `error` is then already set and may not be passed
  // again. For "/home/a/x.txt" the folder is "/home/a".
  GCharPtr folder(item ? g_filename_to_uri(folder_path.get(), nullptr, error.put()) : nullptr);
  // On this path `done` runs before the function returns.
  if (!item || !folder) return done(fail(kPrefix + error_text(error.get())));
  auto p =
      std::make_unique<Pending>(Pending{kPrefix, std::move(done), std::move(diag), folder.get()});
  // The reason for a missing bus is not kept, because the folder can still be opened without it.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return launch(folder.get(), std::move(p));
  const char* items[] = {item.get(), nullptr};
  Diagnostics answer_diag = p->diag;
  auto ready = on_ready(
      [p = std::move(p)](GObject* bus, GAsyncResult* result) mutable {
        GErrorPtr error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.put()));
        if (reply) return p->done(ok());
        // No file manager on the bus: its folder, opened as any address is.
        std::string folder = p->folder_uri;
        // The copy lets `p` move in the same call: reading p->folder_uri beside std::move(p) would
        // depend on the order of the arguments.
        launch(folder, std::move(p));
      },
      std::move(answer_diag), kAnswerWhat);
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kTimeoutMs, nullptr, ready.function, ready.data);
}

}  // namespace vorna::desktop::gtk
