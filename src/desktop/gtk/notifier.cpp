/*
 * Shows notifications through two D-Bus calls: GetCapabilities tells whether the body has to be
 * escaped, then Notify carries the notification. The id in the reply is filed with the caller's
 * label; a later ActionInvoked signal with that id finds the label and passes it to the click
 * callback, and NotificationClosed removes it. The asynchronous send() and the blocking
 * send_sync() share notify_args() and shown(), so both escape, file and report alike. State is
 * shared with the calls in progress, which may outlast the Notifier, and its label map is locked
 * because send_sync() files labels from another thread than the one that gets the signals.
 */
#include "desktop/gtk/notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"
#include "desktop/gtk/connect.h"
#include "desktop/gtk/glib_ptr.h"
#include "desktop/gtk/pixbuf.h"

namespace vorna::desktop::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kNotShown = "the notification could not be shown: ";
// The limit for one call, not for one notification: send() and send_sync() make two calls in turn,
// so an answer can take 5000 + 5000 ms.
constexpr int kTimeoutMs = 5000;
constexpr const char* kAnswerWhat = "a notification's answer";
constexpr int kImageSize = 64;  // servers show a notification's image small

// The "image-data" hint, (iiibiiay): the icon scaled to kImageSize, RGBA rows. Null when there is
// no usable icon.
Result<GVariant*> image_data(const std::string& png) {
  // Null as a success: no icon was given. Bytes that do not decode are an error instead, which
  // create() reports.
  if (png.empty()) return nullptr;
  auto decoded = decode_png(png, "the icon");
  if (!decoded) return fail(decoded.error());
  // The result is 64 by 64 whatever the proportions of the source.
  GObjectPtr<GdkPixbuf> scaled(
      gdk_pixbuf_scale_simple(decoded->get(), kImageSize, kImageSize, GDK_INTERP_HYPER));
  // An icon without alpha gets an opaque channel, so each pixel has the 4 channels of 8 bits that
  // the tuple below announces.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
  int width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  // With a stride of 256 bytes, 64 rows of 64 pixels give 256 * 63 + 64 * 4 = 16384 bytes.
  gsize size = gsize(stride) * gsize(height - 1) + gsize(width) * 4;  // the last row is not padded
  // The variant copies the pixels, so `rgba` may go at the return. It is floating, and "@ay" below
  // takes it over.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(rgba.get()), size, 1);
  // Sinking the floating reference gives the caller one of its own. State::image is used for many
  // notifications; a floating value would be used up by the first.
  return g_variant_ref_sink(g_variant_new("(iiibii@ay)", width, height, stride, TRUE, 8, 4, bytes));
}

// Whether the service reads markup in a notification's body: its GetCapabilities answer lists
// "body-markup". A service that does not answer may read it too: unknown counts as yes.
bool reads_body_markup(GVariant* capabilities) {
  // The type is tested before unpacking, because g_variant_get() needs a value that fits its
  // format.
  if (!capabilities || !g_variant_is_of_type(capabilities, G_VARIANT_TYPE("(as)"))) return true;
  GVariantIterPtr iter;
  g_variant_get(capabilities, "(as)", iter.put());
  bool markup = false;
  // "&s" lends a string that lives inside `capabilities`, so nothing is freed here.
  for (const char* c; g_variant_iter_next(iter.get(), "&s", &c);)
    markup = markup || g_str_equal(c, "body-markup");
  return markup;
}

// The body as the service shows it: where it reads markup, "&", "<", ">" and quotes are escaped,
// so that a page's text shows as written and no link or image in it is followed.
std::string shown_body(const std::string& body, bool markup) {
  if (!markup) return body;
  GCharPtr escaped(g_markup_escape_text(body.c_str(), gssize(body.size())));
  return escaped.get();
}

}  // namespace

// What the calls in progress and the signal handlers work on. Apart from `labels`, which `mu`
// guards, the fields are filled in create() and only read afterwards, so send_sync() may read them
// on its own thread without the lock.
struct Notifier::State {
  std::string app_name, app_id;
  GObjectPtr<GDBusConnection> bus;
  // The value of the "image-data" hint, built once in create(); null when notifications go without
  // an image.
  GVariantPtr image;
  Clicked clicked;
  Diagnostics diag;
  std::vector<guint> subscriptions;  // loop thread
  Mutex mu;
  std::map<guint32, std::string> labels
      GUARDED_BY(mu);  // notifications shown and not closed: their labels

  // The arguments of Notify (floating). The summary is plain text to every service; the body is
  // escaped where the service reads markup in it.
  GVariant* notify_args(const std::string& title, const std::string& body, bool markup) const {
    const std::string text = shown_body(body, markup);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of pairs, a key and then its text. signal() compares with this key
    // to recognise a click, so the two must stay the same.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
    // The builder takes its own reference, so `image` is still there for the next notification.
    if (image) g_variant_builder_add(&hints, "{sv}", "image-data", image.get());
    // The 0 replaces no earlier notification, and -1 leaves the time on the screen to the service.
    // The two builders are used up by this call.
    return g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), text.c_str(),
                         &actions, &hints, -1);
  }

  // Turns the answer to Notify into a status. The label is filed under the service's id only after
  // a reply, so a refused notification leaves nothing in the map.
  Status shown(GVariant* reply, GError* error, const std::string& label) EXCLUDES(mu) {
    if (!reply) return fail(kNotShown + error_text(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    MutexLock lock(mu);
    // Assigned rather than inserted: if the service uses an id again, the new label replaces the
    // old one.
    labels[id] = label;
    return ok();
  }

  // Handles both subscribed signals. One whose arguments have another type than expected is
  // ignored, since it could not be unpacked.
  void signal(const char* member, GVariant* params) EXCLUDES(mu) {
    if (g_str_equal(member, "ActionInvoked") &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      if (!g_str_equal(action, "default")) return;
      // The label is copied under the lock and the callback runs after it is released, so a click
      // handler that takes long or sends another notification does not meet a held `mu`.
      std::string label;
      {
        MutexLock lock(mu);
        auto it = labels.find(id);
        if (it == labels.end()) return;  // another program's notification
        label = it->second;
      }
      // Without a callback the click is dropped. The entry stays in the map until
      // NotificationClosed removes it.
      if (clicked) clicked(label);
    } else if (g_str_equal(member, "NotificationClosed") &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      MutexLock lock(mu);
      // The signal also comes for other programs' notifications; erasing an id that is not in the
      // map does nothing.
      labels.erase(id);
    }
  }
};

Notifier::Notifier(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Notifier>> Notifier::create(std::string app_name, std::string app_id,
                                                   const std::string& icon_png, Clicked clicked,
                                                   Diagnostics diag) {
  auto s = std::make_shared<State>();
  s->app_name = std::move(app_name);
  s->app_id = std::move(app_id);
  s->clicked = std::move(clicked);
  s->diag = std::move(diag);
  GErrorPtr error;
  s->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.put()));
  if (!s->bus) return fail(kNotShown + error_text(error.get()));
  if (auto image = image_data(icon_png))
    s->image.reset(*image);
  else
    s->diag("notifications go without the app's icon: " + image.error());
  // The signals hold a weak reference: one that comes after the notifier is gone finds nothing.
  for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
    auto on_signal = callback<GDBusSignalCallback>(
        [weak = std::weak_ptr<State>(s)](GDBusConnection*, const char*, const char*, const char*,
                                         const char* member, GVariant* params) {
          if (auto st = weak.lock()) st->signal(member, params);
        },
        s->diag, "the notification handler");
    // The destroy function goes along for GDBus to call when the subscription ends. A signal
    // handler can run many times, unlike the answers made with on_ready(), which are passed
    // without one.
    s->subscriptions.push_back(g_dbus_connection_signal_subscribe(
        s->bus.get(), kService, kInterface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal.function, on_signal.data, on_signal.destroy));
  }
  return std::unique_ptr<Notifier>(new Notifier(std::move(s)));
}

// Ends the signals but not the calls: a send() still waiting for its answer keeps the state alive
// through its own pointer. The subscriptions are removed by id because the session connection is
// shared in the process and can live on.
Notifier::~Notifier() {
  for (guint id : state_->subscriptions)
    g_dbus_connection_signal_unsubscribe(state_->bus.get(), id);
}

void Notifier::send(const std::string& title, const std::string& body, const std::string& label,
                    std::function<void(Status)> done) {
  // Owned by the handler of the call in progress and moved from the first to the second, so the
  // texts and `done` last until the final answer.
  struct Pending {
    std::shared_ptr<State> state;
    std::string title, body, label;
    std::function<void(Status)> done;
  };
  // What the service does with markup first, then the notification.
  auto capabilities = on_ready(
      [p = std::make_unique<Pending>(Pending{state_, title, body, label, std::move(done)})](
          GObject* bus, GAsyncResult* result) mutable {
        GErrorPtr error;
        GVariantPtr caps(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.put()));
        // A failed GetCapabilities does not end the sending: `caps` is null then, which counts as
        // a service that reads markup. The arguments are floating and are consumed by the Notify
        // call below.
        GVariant* args = p->state->notify_args(p->title, p->body, reads_body_markup(caps.get()));
        // Copied before `p` moves into the next handler: both are arguments of one call, and their
        // order of evaluation is not fixed.
        Diagnostics diag = p->state->diag;
        auto shown = on_ready(
            [p = std::move(p)](GObject* bus, GAsyncResult* result) {
              GErrorPtr error;
              GVariantPtr reply(
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.put()));
              p->done(p->state->shown(reply.get(), error.get(), p->label));
            },
            std::move(diag), kAnswerWhat);
        g_dbus_connection_call(G_DBUS_CONNECTION(bus), kService, kPath, kInterface, "Notify", args,
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                               shown.function, shown.data);
      },
      state_->diag, kAnswerWhat);
  g_dbus_connection_call(state_->bus.get(), kService, kPath, kInterface, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                         capabilities.function, capabilities.data);
}

// The same two steps as send(), each blocking this thread for at most kTimeoutMs. An error of the
// first call only means that the body goes escaped.
Status Notifier::send_sync(const std::string& title, const std::string& body,
                           const std::string& label) {
  GErrorPtr caps_error;
  GVariantPtr caps(g_dbus_connection_call_sync(
      state_->bus.get(), kService, kPath, kInterface, "GetCapabilities", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, caps_error.put()));
  // A second holder, because a GError place must be empty when it is passed to a call and
  // `caps_error` may be set by now.
  GErrorPtr error;
  GVariantPtr reply(g_dbus_connection_call_sync(
      state_->bus.get(), kService, kPath, kInterface, "Notify",
      state_->notify_args(title, body, reads_body_markup(caps.get())), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, error.put()));
  return state_->shown(reply.get(), error.get(), label);
}

// Only the arrival of a reply counts, not what it says: a missing service, an error, a timeout or
// a reply of the wrong type all give false.
void Notifier::available(std::function<void(bool)> done) {
  struct Pending {
    std::shared_ptr<State> state;
    std::function<void(bool)> done;
  };
  auto ready = on_ready(
      [p = Pending{state_, std::move(done)}](GObject* bus, GAsyncResult* result) {
        GErrorPtr error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.put()));
        p.done(reply != nullptr);
      },
      state_->diag, kAnswerWhat);
  g_dbus_connection_call(state_->bus.get(), kService, kPath, kInterface, "GetServerInformation",
                         nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                         nullptr, ready.function, ready.data);
}

}  // namespace vorna::desktop::gtk
