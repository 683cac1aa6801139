// The single-instance guard on Windows: the first start of the app (per user, logon session and
// profile) owns a named pipe; a second start hands its arguments and working directory to it over
// the pipe and ends. A guard left by a copy that was killed goes with its process; a pipe that
// someone else made first under the name is neither served nor handed anything.
//
// Three named objects, all under a security descriptor that grants only this user (its SID):
// - the lock, a mutex in the session's namespace, which every start holds while it decides (find
//   the first copy, or become it), so exactly one of two racing starts becomes the first;
// - the owner record, a section in the session's namespace holding the first copy's process id,
//   which lives exactly as long as the first copy keeps it open;
// - the pipe, created by the first copy with FILE_FLAG_FIRST_PIPE_INSTANCE, so it never serves a
//   pipe someone else made first. A second start connects only at identification level (the
//   server cannot act as its user) and hands over only when the pipe's server process is the
//   recorded first copy and runs as this user.
// The names hold the user's SID (the pipe's also the session id), so another user's copy neither
// blocks this one nor receives its arguments.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/second_start.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

struct InstanceNames {
  std::string lock;   // "Local\<app id>-<SID>-<profile>.lock"
  std::string owner;  // "Local\<app id>-<SID>-<profile>.owner"
  std::string pipe;   // "\\.\pipe\<app id>-<SID>-<session id>-<profile>"
};

class SingleInstance {
 public:
  using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The names of the profile whose state lives in `config_dir` (<profile>: profile_tag), so that
  // separate profiles run side by side; every start of this user in this session answers the same.
  // Errors: "the app id cannot name a Windows object: <id>" (empty, or holding a backslash), and
  // system error texts (the user's SID or session cannot be read). Any thread.
  static Result<InstanceNames> names_for(const std::string& app_id, const std::string& config_dir);

  // Answers the guard when this process is the first, nullptr when the arguments were handed to
  // the running copy and it acknowledged them ("ok"): the caller then ends. Runs on the caller's
  // thread; it waits while another start holds the lock (at most 10 s), then up to 5 s for the
  // hand-over. Errors, worded as the Linux guard's: "the running instance did not take the
  // arguments" (no connection, the message not taken or no acknowledgement within 5 s, or the
  // copy ended meanwhile), "no instance answers on <pipe> and it cannot be taken" (the pipe or the
  // owner record exists without a first copy we can reach: someone else made it first); and "the
  // instance pipe <pipe> is not served by this user's running instance" (its server process is
  // not the recorded first copy, or runs as another user: nothing was sent), and system error
  // texts.
  static Result<std::unique_ptr<SingleInstance>> acquire(const InstanceNames& names,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd);

  // Stops serving, then (under the lock) closes the pipe and the owner record: a start after it
  // becomes the first.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting second starts, once per guard, on a thread of the guard's. Each connection is
  // read on a thread of its own (at most 16 at once; later ones wait their turn). A client that
  // runs as another user is dropped ("it comes from another user (<SID>)"). `on_second_start`
  // runs once per well-formed hand-over, one call at a time; then the start is acknowledged. A
  // message that is not {"args": [text...], "cwd": text} (JSON, at most 1 MiB, complete within
  // 2 s of the connection) is dropped, unacknowledged, with one line "single instance: a message
  // from a second start was dropped: <why>"; whatever `on_second_start` throws is caught and
  // reported as "single instance: the second-start callback failed: <what>" (the start is
  // acknowledged). Either way the guard serves on. Lines go to `diagnostics` (one at a time), or
  // to stderr when it is empty; both callbacks run on the guard's threads.
  void serve(SecondStart on_second_start, Diagnostics diagnostics = {});

 private:
  SingleInstance(InstanceNames names, std::string sid, system::windows::UniqueHandle lock,
                 system::windows::UniqueHandle owner, system::windows::UniqueHandle pipe);
  void accept_loop();
  void handle(HANDLE connection);
  void note(const std::string& line) const;
  void reap(bool all);

  InstanceNames names_;
  std::string sid_;
  system::windows::UniqueHandle lock_, owner_, pipe_, stop_;
  SecondStart on_second_start_;
  Diagnostics diagnostics_;
  std::mutex callback_mu_;
  mutable std::mutex note_mu_;
  std::mutex connections_mu_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace vorna::desktop::windows
