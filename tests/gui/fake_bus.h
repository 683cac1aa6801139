// A D-Bus service of the test's own on a private connection with its own thread and main context:
// stands in for a StatusNotifierWatcher or a notification daemon.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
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

}  // namespace vorna::test
