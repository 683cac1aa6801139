// A D-Bus service of the test's own on a private connection with its own thread and main context:
// stands in for a StatusNotifierWatcher or a notification daemon.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorna::test {

class FakeBusService {
 public:
  // Answers every call of `interface_xml`'s methods with `answer(method, params)` (a floating
  // GVariant tuple or nullptr for no value) and records the calls as "Method <params as text>".
  // Reads of the properties the XML declares are answered by `property(name)` (a floating value)
  // and recorded as "Get <name>". The service's thread calls both.
  FakeBusService(std::string name, std::string path, std::string interface_xml,
                 std::function<GVariant*(const std::string&, GVariant*)> answer,
                 std::function<GVariant*(const std::string&)> property = {});
  ~FakeBusService();
  bool owned() const { return owned_; }
  std::vector<std::string> calls();
  // Sends a signal from the service's object path (`params` a floating tuple or nullptr).
  void emit(const std::string& interface, const std::string& member, GVariant* params);

 private:
  std::string name_, path_, xml_;
  std::function<GVariant*(const std::string&, GVariant*)> answer_;
  std::function<GVariant*(const std::string&)> property_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // the service thread's; set before the constructor returns
  std::thread thread_;
  bool owned_ = false;
};

// The interfaces of the services the fakes stand in for, as the desktop's own daemons declare the
// parts the app uses.
inline constexpr const char* kNotificationsXml =
    R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
</interface></node>)";

inline constexpr const char* kWatcherXml =
    R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>)";

// One notification as the daemon was asked to show it.
struct ShownNotification {
  guint32 id = 0;  // what the daemon answered
  std::string app, icon, title, body;
  guint32 replaces = 0;
  std::vector<std::string> actions;
  std::string entry;                      // the desktop-entry hint
  int image_width = 0, image_height = 0;  // the image-data hint; 0 without one
};

// A desktop's notification daemon: owns org.freedesktop.Notifications on the session bus, records
// every notification it is asked to show and answers it with the next id (`first_id`,
// `first_id` + 1, ...). GetCapabilities answers `capabilities`; with nullopt the service has no
// GetCapabilities at all, as some daemons. `on_notify` (optional) is called on the service's
// thread for each notification, after it is recorded.
class FakeNotificationDaemon {
 public:
  explicit FakeNotificationDaemon(std::optional<std::vector<std::string>> capabilities =
                                      std::vector<std::string>{"actions", "body", "body-markup"},
                                  guint32 first_id = 1,
                                  std::function<void(const ShownNotification&)> on_notify = {});
  bool owned() const { return service_->owned(); }
  std::vector<ShownNotification> shown();
  // The user clicks the notification `id` (ActionInvoked with `action`).
  void click(guint32 id, const std::string& action = "default");
  // The notification `id` closes (NotificationClosed; reason 2: the user dismissed it).
  void close(guint32 id, guint32 reason = 2);

 private:
  GVariant* answer(const std::string& method, GVariant* params);

  const std::optional<std::vector<std::string>> capabilities_;
  const guint32 first_id_;
  const std::function<void(const ShownNotification&)> on_notify_;
  std::mutex mu_;
  std::vector<ShownNotification> shown_;
  std::unique_ptr<FakeBusService> service_;  // last: its thread calls answer()
};

}  // namespace vorna::test
