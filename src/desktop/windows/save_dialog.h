// The save dialog: the shell's IFileSaveDialog with the options' file type, title and default
// name, owned by a window of the app when one is given. Windows code only.
//
// Threads: the loop thread (the one that runs the window's messages) for everything. The dialog
// is modal and runs its own message loop on the loop thread: while it is up the loop thread
// dispatches every other window's messages and posted tasks from within it, so the app runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/desktop.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

// The dialog's one file type: its name (the options' filter name, else the patterns: "*.csv,
// *.txt"), its patterns ("*.csv;*.txt": the shell matches them in any letter case) and the
// extension a name typed without one gets (the first). nullopt without extensions: any file.
struct FileTypes {
  std::wstring name;
  std::wstring patterns;
  std::wstring default_extension;
  friend bool operator==(const FileTypes&, const FileTypes&) = default;
};
// Error: "the save dialog cannot filter by <ext>: not a file extension" for an extension that is
// empty or holds a dot, a separator, a wildcard or a character Windows refuses in file names.
Result<std::optional<FileTypes>> file_types(const SaveDialogOptions& options);

class SaveDialog {
 public:
  // Fails with "the window for the save dialog could not be made: <why>".
  static Result<std::unique_ptr<SaveDialog>> create(Diagnostics diag);
  // Answers the dialogs asked for and not yet shown with "the app is closing". Not from within a
  // dialog's own message loop.
  ~SaveDialog();
  SaveDialog(const SaveDialog&) = delete;
  SaveDialog& operator=(const SaveDialog&) = delete;

  // Returns at once; the dialog comes up from the loop's next turn. `done` runs exactly once on
  // the loop thread, after open() returned: the chosen path, nullopt when the user cancelled,
  // the filter's error, "the save dialog could not be shown: <system error>", or "the app is
  // closing" when the loop is asked to end (WM_QUIT) while the dialog is up. `owner` may be
  // null. What `done` throws is caught and reported through `diag`.
  void open(const SaveDialogOptions& options, HWND owner, SaveDialogDone done);

  struct State;

 private:
  explicit SaveDialog(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vorna::desktop::windows
