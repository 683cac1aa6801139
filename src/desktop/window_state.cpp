#include "desktop/window_state.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/record.h"

namespace vorna::desktop {

WindowStateStore::WindowStateStore(std::string path, LabelRule kept)
    : path_(std::move(path)), kept_(std::move(kept)) {
  MutexLock lock(mu_);
  load();
}

bool WindowStateStore::excluded(const std::string& label) const { return kept_ && !kept_(label); }

namespace {

// The file of a few dozen windows is a few KiB; a larger one is not ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

// One window's entry, or nullopt when any member is missing, of the wrong type or out of range:
// a damaged entry counts as no state for that window. Absent flags are false, absent frame
// insets 0; floats (1e308 included), texts and null are damage wherever a number belongs.
std::optional<WindowState> read_entry(const nlohmann::json& v, const std::string& label) {
  constexpr int kCoord = int(kMaxWindowCoordinate), kExtent = int(kMaxWindowExtent);
  constexpr int kInset = int(kMaxFrameInset);
  Record r(v, label);
  WindowState s{{r.required<int>("x", -kCoord, kCoord), r.required<int>("y", -kCoord, kCoord)},
                {r.required<int>("width", 1, kExtent), r.required<int>("height", 1, kExtent)},
                r.optional<bool>("maximized").value_or(false),
                r.optional<bool>("fullscreen").value_or(false),
                {r.optional<int>("frameLeft", 0, kInset).value_or(0),
                 r.optional<int>("frameTop", 0, kInset).value_or(0)}};
  if (!r.ok()) return std::nullopt;
  return s;
}

}  // namespace

std::map<std::string, WindowState> parse_window_states(std::string_view text) {
  std::map<std::string, WindowState> states;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return states;
  for (auto& [label, v] : doc.items())
    if (auto s = read_entry(v, label)) states[label] = *s;
  return states;
}

std::string serialize_window_states(const std::map<std::string, WindowState>& states) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (auto& [label, s] : states) {
    doc[label] = {{"x", s.position.x},
                  {"y", s.position.y},
                  {"width", s.size.width},
                  {"height", s.size.height},
                  {"maximized", s.maximized},
                  {"fullscreen", s.fullscreen},
                  {"frameLeft", s.frame_offset.x},
                  {"frameTop", s.frame_offset.y}};
  }
  return doc.dump(2);
}

void WindowStateStore::load() {
  fs::remove_stale_temporaries(path_);
  auto text = fs::read_file(path_, kMaxFileSize);  // a larger file counts as damaged
  if (!text) return;
  states_ = parse_window_states(*text);
}

std::optional<WindowState> WindowStateStore::get(const std::string& label) {
  MutexLock lock(mu_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

Status WindowStateStore::save(App& app) {
  // Window reads go to the loop thread; do them before taking the lock.
  std::map<std::string, WindowState> fresh;
  for (const auto& label : app.window_labels()) {
    if (excluded(label)) continue;
    auto pos = app.outer_position(label);
    auto inner = app.inner_position(label);
    auto size = app.inner_size(label);
    auto maximized = app.is_maximized(label);
    auto fullscreen = app.is_fullscreen(label);
    if (!pos || !size) continue;
    WindowState s{*pos, *size, maximized.value_or(false), fullscreen.value_or(false)};
    if (inner) {
      auto within = [](int v) { return v >= 0 && v <= kMaxFrameInset; };
      PhysicalPosition offset{inner->x - pos->x, inner->y - pos->y};
      if (within(offset.x) && within(offset.y)) s.frame_offset = offset;
    }
    fresh[label] = s;
  }
  MutexLock lock(mu_);
  for (auto& [label, s] : fresh) {
    auto it = states_.find(label);
    if ((s.maximized || s.fullscreen) && it != states_.end()) {
      it->second.maximized = s.maximized;
      it->second.fullscreen = s.fullscreen;
    } else {
      states_[label] = s;
    }
  }
  // Queued under the lock: the saves reach the file in the order their states were merged.
  writer_.write(path_, serialize_window_states(states_));
  return ok();
}

namespace {

// Whether the saved rectangle (physical pixels) touches one of `monitors`.
bool on_a_monitor(const WindowState& s, const std::vector<Monitor>& monitors) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
    return s.position.x < m.position.x + m.size.width &&
           m.position.x < s.position.x + s.size.width &&
           s.position.y < m.position.y + m.size.height &&
           m.position.y < s.position.y + s.size.height;
  });
}

}  // namespace

void WindowStateStore::restore(App& app, const std::string& label, bool framed) {
  if (excluded(label)) return;
  auto s = get(label);
  if (!s) return;
  // A place on a monitor that is gone is not taken up: the window keeps the size and place it was
  // created with. (Left to it, a window manager drags such a window to the screen's edge, mostly
  // off screen, where it no longer looks lost.)
  if (auto monitors = app.available_monitors();
      monitors && !monitors->empty() && !on_a_monitor(*s, *monitors))
    return;
  double scale = app.scale_factor(label).value_or(1.0);
  if (scale <= 0) scale = 1.0;
  (void)app.set_inner_size(label, {s->size.width / scale, s->size.height / scale});
  PhysicalPosition at = s->position;
  if (!framed) at = {at.x + s->frame_offset.x, at.y + s->frame_offset.y};
  (void)app.set_position(label, {at.x / scale, at.y / scale});
  if (s->maximized && !app.is_maximized(label).value_or(false)) (void)app.toggle_maximize(label);
  if (s->fullscreen) (void)app.set_fullscreen(label, true);
}

}  // namespace vorna::desktop
