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

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/connection_threads.h"
#include "base/diagnostics.h"
#include "base/error.h"
#include "base/thread_annotations.h"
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

  // Starts accepting second starts as every guard does (second_start.h: a thread per connection,
  // the callback one call at a time, the texts); <who> is the client's SID.
  void serve(SecondStart on_second_start, Diagnostics diagnostics = {});

 private:
  SingleInstance(InstanceNames names, std::string sid, system::windows::UniqueHandle lock,
                 system::windows::UniqueHandle owner, system::windows::UniqueHandle pipe);
  void accept_loop();
  void handle(HANDLE connection) EXCLUDES(callback_mu_, note_mu_);
  void note(const std::string& line) const EXCLUDES(note_mu_);

  InstanceNames names_;
  std::string sid_;
  system::windows::UniqueHandle lock_, owner_, pipe_, stop_;
  // Set by serve() before the accept thread starts, read-only after.
  SecondStart on_second_start_;
  Diagnostics diagnostics_;
  // One on_second_start at a time; a callback's failure is noted under it (note_mu_ comes after).
  Mutex callback_mu_;
  mutable Mutex note_mu_ ACQUIRED_AFTER(callback_mu_);  // one diagnostics line at a time
  ConnectionThreads connections_{kMaxSecondStartReaders};
  std::thread thread_;
};

}  // namespace vorna::desktop::windows
