#include "desktop/window_state.h"

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace vorna::desktop {

WindowStateStore::WindowStateStore(std::string path) : path_(std::move(path)) {}

void WindowStateStore::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  auto text = fs::read_file(path_);
  if (!text) return;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  for (auto& [label, v] : doc.items()) {
    if (!v.is_object()) continue;
    auto num = [&](const char* k) -> std::optional<int> {
      auto it = v.find(k);
      if (it == v.end() || !it->is_number_integer()) return std::nullopt;
      return it->get<int>();
    };
    auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) continue;
    WindowState s;
    s.position = {*x, *y};
    s.size = {*w, *h};
    s.maximized = v.value("maximized", false);
    s.fullscreen = v.value("fullscreen", false);
    states_[label] = s;
  }
}

std::optional<WindowState> WindowStateStore::get(const std::string& label) {
  std::lock_guard lock(mu_);
  load_locked();
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

Status WindowStateStore::save(App& app) {
  // Window reads go to the loop thread; do them before taking the lock.
  std::map<std::string, WindowState> fresh;
  for (const auto& label : app.window_labels()) {
    if (label == "splash") continue;
    auto pos = app.outer_position(label);
    auto size = app.inner_size(label);
    auto maximized = app.is_maximized(label);
    auto fullscreen = app.is_fullscreen(label);
    if (!pos || !size) continue;
    WindowState s{*pos, *size, maximized.value_or(false), fullscreen.value_or(false)};
    fresh[label] = s;
  }
  std::lock_guard lock(mu_);
  load_locked();
  for (auto& [label, s] : fresh) {
    auto it = states_.find(label);
    if ((s.maximized || s.fullscreen) && it != states_.end()) {
      it->second.maximized = s.maximized;
      it->second.fullscreen = s.fullscreen;
    } else {
      states_[label] = s;
    }
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (auto& [label, s] : states_) {
    doc[label] = {{"x", s.position.x},       {"y", s.position.y},
                  {"width", s.size.width},   {"height", s.size.height},
                  {"maximized", s.maximized}, {"fullscreen", s.fullscreen}};
  }
  if (auto r = fs::create_directories(fs::parent_path(path_)); !r) return r;
  return fs::write_file_atomic(path_, doc.dump(2));
}

void WindowStateStore::restore(App& app, const std::string& label) {
  if (label == "splash") return;
  auto s = get(label);
  if (!s) return;
  double scale = app.scale_factor(label).value_or(1.0);
  if (scale <= 0) scale = 1.0;
  (void)app.set_inner_size(label, {s->size.width / scale, s->size.height / scale});
  (void)app.set_position(label, {s->position.x / scale, s->position.y / scale});
  if (s->maximized && !app.is_maximized(label).value_or(false)) (void)app.toggle_maximize(label);
  if (s->fullscreen) (void)app.set_fullscreen(label, true);
}

}  // namespace vorna::desktop
