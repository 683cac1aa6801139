/*
 * Plays a D-Bus service inside the test process. The constructor starts a thread that opens its
 * own session bus connection, registers one object and requests the name, and it returns only once
 * that has succeeded or failed. The thread then runs a GLib loop that dispatches incoming calls
 * until the destructor quits it. Calls are logged under a mutex and then passed to a callback for
 * the answer. The notification daemon builds on this: its callback decodes Notify into a record
 * and hands out ids, and its signals leave through the same connection.
 */
#include "fake_bus.h"

#include <condition_variable>

namespace vorna::test {

FakeBusService::FakeBusService(std::string name, std::string path, std::string interface_xml,
                               std::function<GVariant*(const std::string&, GVariant*)> answer,
                               std::function<GVariant*(const std::string&)> property)
    : name_(std::move(name)),
      path_(std::move(path)),
      xml_(std::move(interface_xml)),
      answer_(std::move(answer)),
      property_(std::move(property)) {
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([&] {
    // Pushing the context also acquires it for this thread. GDBus delivers calls to the context
    // that is the thread default at registration, so without this they would go to the process's
    // main loop.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // g_bus_get_sync would return the connection shared by the whole process; this one gives the
    // fake a bus identity of its own.
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    GDBusNodeInfo* node = nullptr;
    guint reg = 0;
    if (bus) {
      node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
      // One table serves all instances: the callbacks capture nothing and find their service
      // through the user data pointer.
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer d) {
            auto* self = static_cast<FakeBusService*>(d);
            gchar* text = g_variant_print(params, FALSE);
            {
              // Logged before the reply goes out, so a client that has its answer finds the call
              // in calls(), for example as "RegisterStatusNotifierItem ('x',)". The lock ends
              // before answer_ runs, so the callback may use calls() itself.
              std::lock_guard lock(self->mu_);
              self->calls_.push_back(std::string(method) + " " + text);
            }
            g_free(text);
            g_dbus_method_invocation_return_value(inv, self->answer_(method, params));
          },
          +[](GDBusConnection*, const char*, const char*, const char*, const char* property,
              GError** error, gpointer d) -> GVariant* {
            auto* self = static_cast<FakeBusService*>(d);
            {
              std::lock_guard lock(self->mu_);
              self->calls_.push_back(std::string("Get ") + property);
            }
            GVariant* value = self->property_ ? self->property_(property) : nullptr;
            // GDBus requires a getter that returns nullptr to set the error.
            if (!value)
              g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                          property);
            return value;
          },
          nullptr,
          {}};
      // Registered before the name is requested, so a client that sees the name appear finds the
      // object in place.
      reg = g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
      // Flag 4 is DO_NOT_QUEUE: if the name is taken, the bus refuses at once instead of putting
      // this connection in line. Reply 1 means primary owner; any other reply, or none, leaves
      // owned_ false.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    if (error) g_error_free(error);
    // Set before ready, so the mutex hand-over makes bus_ and owned_ visible to the constructing
    // thread. Without a bus, ready is still signalled and the constructor does not hang.
    bus_ = bus;
    {
      std::lock_guard lock(ready_mu);
      ready = true;
    }
    ready_cv.notify_all();
    if (bus) g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_unregister_object(bus, reg);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(ready_mu);
  ready_cv.wait(lock, [&] { return ready; });
}

FakeBusService::~FakeBusService() {
  // The quit runs as a task on the service's context. Called directly, it could come before
  // g_main_loop_run and be lost, and the join would never end.
  g_main_context_invoke(
      context_,
      +[](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeBusService::emit(const std::string& interface, const std::string& member,
                          GVariant* params) {
  // Nothing will consume a floating tuple here, so it is sunk and released.
  if (!bus_) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), interface.c_str(), member.c_str(),
                                params, nullptr);
  // Returns once the signal is written out, not when a receiver has handled it.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

std::vector<std::string> FakeBusService::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

FakeNotificationDaemon::FakeNotificationDaemon(
    std::optional<std::vector<std::string>> capabilities, guint32 first_id,
    std::function<void(const ShownNotification&)> on_notify)
    : capabilities_(std::move(capabilities)),
      first_id_(first_id),
      on_notify_(std::move(on_notify)) {
  std::string xml = kNotificationsXml;
  // Cuts the element from its opening tag to the first closing tag after it. GDBus then rejects
  // GetCapabilities as an unknown method itself, so answer() never reads the empty optional.
  if (!capabilities_) {
    const std::string method = "<method name=\"GetCapabilities\">", end = "</method>";
    const size_t at = xml.find(method);
    xml.erase(at, xml.find(end, at) + end.size() - at);
  }
  // Created last, because calls can reach answer() before this constructor returns.
  service_ = std::make_unique<FakeBusService>(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", xml,
      [this](const std::string& method, GVariant* params) { return answer(method, params); });
}

GVariant* FakeNotificationDaemon::answer(const std::string& method, GVariant* params) {
  if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "vorna", "1", "1.2");
  if (method == "GetCapabilities") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& c : *capabilities_) g_variant_builder_add(&list, "s", c.c_str());
    return g_variant_new("(as)", &list);
  }
  // Notify is the one declared method left at this point.
  ShownNotification n;
  const char *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  // The & strings point into params and are copied below; the iterator and the hints are owned
  // here and must be released. The final int32 is not recorded.
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &n.replaces, &icon, &title, &body, &actions,
                &hints, nullptr);
  n.app = app, n.icon = icon, n.title = title, n.body = body;
  for (const char* a; g_variant_iter_next(actions, "&s", &a);) n.actions.push_back(a);
  g_variant_iter_free(actions);
  const char* entry = nullptr;
  if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.entry = entry;
  if (GVariant* image = g_variant_lookup_value(hints, "image-data", nullptr)) {
    g_variant_get_child(image, 0, "i", &n.image_width);
    g_variant_get_child(image, 1, "i", &n.image_height);
    g_variant_unref(image);
  }
  g_variant_unref(hints);
  {
    std::lock_guard lock(mu_);
    // The id follows from the record's position: with first_id 10, the third notification gets 12.
    // One that replaces another gets a new id too.
    n.id = first_id_ + guint32(shown_.size());
    shown_.push_back(n);
  }
  // Called without the lock, so the hook may use shown(). The reply is sent after it returns, so a
  // click() made in the hook reaches the bus before the id does.
  if (on_notify_) on_notify_(n);
  return g_variant_new("(u)", n.id);
}

std::vector<ShownNotification> FakeNotificationDaemon::shown() {
  std::lock_guard lock(mu_);
  return shown_;
}

// The id is sent as given, without checking that it was ever handed out.
void FakeNotificationDaemon::click(guint32 id, const std::string& action) {
  service_->emit("org.freedesktop.Notifications", "ActionInvoked",
                 g_variant_new("(us)", id, action.c_str()));
}

void FakeNotificationDaemon::close(guint32 id, guint32 reason) {
  service_->emit("org.freedesktop.Notifications", "NotificationClosed",
                 g_variant_new("(uu)", id, reason));
}

}  // namespace vorna::test
