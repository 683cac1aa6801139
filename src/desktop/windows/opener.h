// The desktop's handlers for addresses and files on Windows: an address that openable_url()
// accepts goes to the handler registered for its scheme through ShellExecuteExW with the verb
// "open" (the shell starts the registered program with the address as its argument; no command
// shell is involved); an item is shown in its folder, selected, by SHOpenFolderAndSelectItems,
// else by "explorer.exe /select,<path>". Windows code only.
//
// Threads: create(), the calls and the destructor on the loop thread (the one that runs the
// window's messages). The shell's work runs on a worker thread of the opener's own, one call after
// the other (each may wait for a program to start); `done` runs on the loop thread, once, after
// the call returned, unless the opener is destroyed first (the destructor waits for the calls
// asked already, then drops their answers). What `done` throws is caught and reported through
// `diag`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"

namespace vorna::desktop::windows {

class Opener {
 public:
  using Done = std::function<void(Status)>;

  // Fails with "the window for the opener could not be made: <why>".
  static Result<std::unique_ptr<Opener>> create(Diagnostics diag);
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Refuses, starting nothing, what openable_url() refuses, with its text. Else "the address
  // could not be opened: <system error>".
  void open_url(const std::string& url, Done done);
  // `path` is absolute; a '/' in it counts as a backslash (shell_path). "the folder could not be
  // shown: <system error>" when neither way works.
  void reveal_item(const std::string& path, Done done);

  struct State;

 private:
  explicit Opener(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// `path` as the shell's item functions take it: wide, each '/' a backslash. They do not take a
// '/' as a separator, so a reveal of C:\Temp\x/levels.csv would open C:\Temp.
std::wstring shell_path(const std::string& path);

}  // namespace vorna::desktop::windows
