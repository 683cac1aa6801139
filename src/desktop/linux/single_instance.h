// The single-instance guard: the first start of the app owns a Unix socket (in a folder only the
// user can enter); a second start hands its arguments and working directory to it and ends.
// A socket left by a crashed instance is recovered; a peer of another user is refused.
//
// Starts that run at the same moment decide one at a time: each takes an exclusive lock (flock) on
// "<socket>.lock" around the whole decision (connect, take over a stale socket, bind and listen),
// so exactly one of them becomes the first and every other one finds it listening. The lock file
// stays; only the lock on it is released.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/error.h"
#include "base/fd.h"
#include "desktop/second_start.h"  // HandOver, its message and texts

namespace vorna::desktop {

class SingleInstance {
 public:
  using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // `socket_path`: where the first instance listens. Answers the guard when this process is the
  // first, nullptr when the arguments were handed to a running instance and it acknowledged them.
  // Runs on the caller's thread; it waits while another start holds the lock (a few microseconds,
  // at most the 5 s a hand-over may take). Errors: "the folder of the instance socket is not
  // private: <why>" (made 0700 when missing; refused when it is a link, which is never followed,
  // another user's or open to others: fs::private_folder's texts), "the socket path is too long:
  // <path>", "the running instance did not take the arguments" (it
  // accepts nothing within 5 s, the connection broke, or no acknowledgement came within 5 s),
  // "no instance answers on <path> and it cannot be taken", and system error texts.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& socket_path,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd);
  // The socket of the profile whose state lives in `config_dir`: "<app id>-<hash of the folder>
  // .sock", so separate profiles run side by side, in the first of these folders that is a private
  // folder of this user (fs::private_folder: made 0700 when missing) and holds a socket path that
  // fits (107 bytes): $XDG_RUNTIME_DIR (when absolute), "/tmp/<app id>-<uid>", then
  // "<cache home>/<app id>/instance". A folder in /tmp that another user made first, or made a
  // link, is passed over, so such a user cannot leave this one without a guard. Every start with
  // the same environment answers the same path. Error: "no private folder for the instance socket
  // (<folder>: <why>; ...)". Any thread.
  static Result<std::string> socket_path_for(const std::string& app_id,
                                             const std::string& config_dir);

  // Stops serving, then (under the lock) removes the socket, if it is still ours, and closes it.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting second starts, once per guard. Each connection is read on a thread of its own
  // (at most 16 at once; later ones wait their turn), so a peer that sends slowly holds up no other
  // start. `on_second_start` runs once per well-formed hand-over, one call at a time, in the order
  // the messages were complete; then the start is acknowledged, and only then does it end as handed
  // over. A message that is not {"args": [text...], "cwd": text} (JSON, at most 1 MiB, complete
  // within 2 s of the connection, from this user) is dropped, unacknowledged, with one line
  // "single instance: a message from a second start was dropped: <why>"; whatever
  // `on_second_start` throws is caught and reported as "single instance: the second-start callback
  // failed: <what>" (the arguments were taken: the start is acknowledged). Either way the guard
  // serves on. Lines go to `diagnostics` (one at a time), or to stderr when it is empty; both
  // callbacks run on the guard's threads.
  void serve(SecondStart on_second_start, Diagnostics diagnostics = {});

 private:
  SingleInstance(UniqueFd listener, std::string path, dev_t dev, ino_t ino);
  void accept_loop();
  void handle(int connection);
  void note(const std::string& line) const;
  // Joins the connection threads that have ended (all of them with `all`).
  void reap(bool all);

  UniqueFd listener_;
  std::string path_;
  dev_t dev_;  // the socket file we bound, so that we never remove another one
  ino_t ino_;
  UniqueFd wake_read_, wake_write_;
  SecondStart on_second_start_;
  Diagnostics diagnostics_;
  std::mutex callback_mu_;      // one on_second_start at a time
  mutable std::mutex note_mu_;  // one diagnostics line at a time
  std::mutex connections_mu_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace vorna::desktop
