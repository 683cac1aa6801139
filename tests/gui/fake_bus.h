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

}  // namespace vorna::test
