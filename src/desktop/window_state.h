// The window-state store: per window label the size, position, maximised and full-screen state,
// and where the content sat in the window's frame, kept in a file the application names. Backends
// call restore() when they create a window and save() when asked and at an orderly exit. Windows
// whose labels the application's rule does not keep are never kept nor restored. The file is read
// when the store is made (before the loop runs) and written by the store's own state writer, so
// that no call here waits on the disk; flush() and the destructor wait for the writes queued.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/state_writer.h"
#include "base/thread_annotations.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

// Larger than any desktop (physical pixels): a saved value outside is damage, not a place.
inline constexpr std::int64_t kMaxWindowCoordinate = 1'000'000;  // x and y, either sign
inline constexpr std::int64_t kMaxWindowExtent = 100'000;        // width and height, at least 1
inline constexpr std::int64_t kMaxFrameInset = 1'000;            // a frame's left and top, from 0

// The states in the text of a state file: one JSON object, label -> {"x", "y", "width",
// "height", "maximized", "fullscreen", "frameLeft", "frameTop"}: x and y the outer position,
// width and height the inner size, frameLeft and frameTop the inner area's offset in the frame
// (WindowState::frame_offset; absent is 0, as in files written before they were kept). The
// numbers are whole and within the bounds above, the flags booleans (absent is false). An entry
// with a member missing, of another type or out of range is left out; text that is not a JSON
// object holds no states. Pure; any thread.
std::map<std::string, WindowState> parse_window_states(std::string_view text);
// The text of a state file holding `states`, as parse_window_states reads it.
std::string serialize_window_states(const std::map<std::string, WindowState>& states);

class WindowStateStore {
 public:
  // `path`: the state file, read here (not on a loop thread); a missing or damaged file means no
  // state. `kept`: the rule of the labels kept (called on the loop thread); none: every label.
  explicit WindowStateStore(std::string path, LabelRule kept = {});

  std::optional<WindowState> get(const std::string& label) EXCLUDES(mu_);
  // Reads the geometry of every open window kept now and queues the file's replacement
  // (a failed write is answered by flush()). A maximised
  // or full-screen window keeps its last normal size and position, so that un-maximising after a
  // restart returns to it. A frame offset beyond kMaxFrameInset (a read while the window manager
  // was still framing the window) is kept as 0.
  Status save(App& app) EXCLUDES(mu_);
  // Waits until the saves queued so far are on disk; the first failure since the last flush, else
  // ok. Waits on the disk: at the exit, after the loop.
  Status flush() { return writer_.flush(); }
  // Applies the saved state of `label`, if any: size, position, then maximised/full screen.
  // `framed`: whether the window was created with decorations. A framed window's frame goes to
  // the saved outer position; a frameless one is placed by its content, at the saved outer
  // position plus the saved frame offset, so that a window saved with a frame and reopened without
  // one has its content where it was. A saved rectangle that touches none of the monitors there
  // are now is not applied at all.
  void restore(App& app, const std::string& label, bool framed) EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  void load() REQUIRES(mu_);
  bool excluded(const std::string& label) const;
  std::string path_;
  LabelRule kept_;
  Mutex mu_;
  std::map<std::string, WindowState> states_ GUARDED_BY(mu_);
  fs::StateWriter writer_;  // last: its destructor writes what is queued
};

}  // namespace vorna::desktop
