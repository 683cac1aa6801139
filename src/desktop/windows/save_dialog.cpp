/*
 * Turns each request into one modal dialog and one answer. open() parks the request in `waiting`
 * and posts a task that takes it out, builds the filter, runs the dialog and answers. Because a
 * dialog dispatches posted tasks while it is up, a second request can start inside the first one's
 * loop. Whatever is still in the list at the end is answered by the destructor.
 */
#include "desktop/windows/save_dialog.h"

#include <shobjidl.h>

#include <list>

#include "desktop/windows/com.h"
#include "desktop/windows/message_window.h"

VORNA_COM_IID(IFileSaveDialog)

namespace vorna::desktop::windows {

using system::windows::narrow;
using system::windows::widen;

namespace {

constexpr char kClosing[] = "the app is closing";
constexpr char kPrefix[] = "the save dialog could not be shown: ";

// Works on bytes: as unsigned char, the parts of a UTF-8 letter are 0x80 or more and pass, where a
// signed char could be negative and fail the 0x20 test. "csv" passes; "tar.gz" fails on its dot.
bool is_extension(const std::string& ext) {
  if (ext.empty()) return false;
  for (unsigned char c : ext)
    if (c < 0x20 || std::string_view(".;*?\\/:<>|\" ").find(char(c)) != std::string_view::npos)
      return false;
  return true;
}

std::string hresult_text(HRESULT hr) {
  return system::windows::win_error_text(static_cast<DWORD>(hr));
}

// The dialog, shown modally on this thread: the path, nullopt for a cancel, or an error.
Result<std::optional<std::string>> run_dialog(const SaveDialogOptions& options,
                                              const std::optional<FileTypes>& filter, HWND owner) {
  ComPtr<IFileSaveDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  iid_of<IFileSaveDialog>(), dialog.put_void());
  if (FAILED(hr)) return fail(kPrefix + hresult_text(hr));
  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  // Added to the dialog's default options. FOS_FORCEFILESYSTEM limits the choice to items with a
  // file system path, which SIGDN_FILESYSPATH needs below; FOS_NOCHANGEDIR keeps the process's
  // working directory.
  dialog->SetOptions(flags | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR);
  if (!options.title.empty()) dialog->SetTitle(widen(options.title).c_str());
  if (filter) {
    COMDLG_FILTERSPEC types{filter->name.c_str(), filter->patterns.c_str()};
    dialog->SetFileTypes(1, &types);
    // File type indexes start at 1.
    dialog->SetFileTypeIndex(1);
    dialog->SetDefaultExtension(filter->default_extension.c_str());
  }
  if (!options.default_name.empty()) dialog->SetFileName(widen(options.default_name).c_str());
  hr = dialog->Show(owner);
  // The dialog's own loop ends on WM_QUIT and puts it back for ours.
  MSG quit;
  // Tested before `hr`, so that a dialog ended by the app's closing is not taken for the user's
  // cancel. PM_NOREMOVE leaves WM_QUIT for the outer loop.
  if (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) return fail(kClosing);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
  if (FAILED(hr)) return fail(kPrefix + hresult_text(hr));
  ComPtr<IShellItem> item;
  hr = dialog->GetResult(item.put());
  if (FAILED(hr)) return fail(kPrefix + hresult_text(hr));
  LPWSTR path = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  // Owns the string from here, so every return below frees it.
  CoTaskPtr<wchar_t> owned(path);
  if (FAILED(hr) || !path) return fail(kPrefix + hresult_text(hr));
  return std::optional<std::string>(narrow(path));
}

}  // namespace

Result<std::optional<FileTypes>> file_types(const SaveDialogOptions& options) {
  if (options.extensions.empty()) return std::nullopt;
  FileTypes types;
  std::string listed;
  for (const auto& ext : options.extensions) {
    // One bad extension refuses the whole request: {"csv", "tar.gz"} fails naming tar.gz, and no
    // dialog comes up.
    if (!is_extension(ext))
      return fail("the save dialog cannot filter by " + ext + ": not a file extension");
    if (!types.patterns.empty()) types.patterns += L';';
    types.patterns += L"*." + widen(ext);
    listed += (listed.empty() ? "*." : ", *.") + ext;
  }
  types.name = widen(options.filter_name.empty() ? listed : options.filter_name);
  types.default_extension = widen(options.extensions.front());
  return types;
}

struct SaveDialog::State {
  struct Pending {
    SaveDialogOptions options;
    HWND owner = nullptr;
    SaveDialogDone done;
  };
  Diagnostics diag;
  std::unique_ptr<MessageWindow> window;
  // A list, because posted tasks hold iterators that must survive other requests coming and going.
  std::list<Pending> waiting;  // asked for, not yet shown

  void answer(SaveDialogDone& done, Result<std::optional<std::string>> r) {
    auto call = std::move(done);
    if (!call) return;
    // Caught here because the destructor answers too, and an exception leaving it would end the
    // process.
    if (auto thrown = catch_all([&] { call(std::move(r)); }))
      diag("the save dialog's answer threw: " + *thrown);
  }
};

Result<std::unique_ptr<SaveDialog>> SaveDialog::create(Diagnostics diag) {
  auto s = std::make_unique<State>();
  s->diag = diag;
  auto window = MessageWindow::create("the save dialog", nullptr, std::move(diag));
  if (!window) return fail(window.error());
  s->window = std::move(*window);
  return std::unique_ptr<SaveDialog>(new SaveDialog(std::move(s)));
}

SaveDialog::SaveDialog(std::unique_ptr<State> state) : s_(std::move(state)) {}

SaveDialog::~SaveDialog() {
  // The queued tasks for these requests never run, as the window drops them, so none is answered
  // twice.
  for (auto& p : s_->waiting) s_->answer(p.done, fail(kClosing));
}

void SaveDialog::open(const SaveDialogOptions& options, HWND owner, SaveDialogDone done) {
  State* s = s_.get();
  auto it = s->waiting.insert(s->waiting.end(), State::Pending{options, owner, std::move(done)});
  bool posted = s->window->post([s, it] {
    // Taken out before the dialog runs, so the list holds only requests that nobody has begun to
    // answer.
    State::Pending p = std::move(*it);
    s->waiting.erase(it);
    auto filter = file_types(p.options);
    if (!filter) return s->answer(p.done, fail(filter.error()));
    s->answer(p.done, run_dialog(p.options, *filter, p.owner));
  });
  // No task will come for this request, so it is taken back and answered here.
  if (!posted) {
    State::Pending p = std::move(*it);
    s->waiting.erase(it);
    s->answer(p.done, fail(kPrefix + system::windows::win_error_text(::GetLastError())));
  }
}

}  // namespace vorna::desktop::windows
