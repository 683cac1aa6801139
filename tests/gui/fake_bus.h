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
  FakeBusService(std::string name, std::string path, std::string interface_xml,
                 std::function<GVariant*(const std::string&, GVariant*)> answer);
  ~FakeBusService();
  bool owned() const { return owned_; }
  std::vector<std::string> calls();

 private:
  std::string name_, path_, xml_;
  std::function<GVariant*(const std::string&, GVariant*)> answer_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool owned_ = false;
};

}  // namespace vorna::test
