// The shell's side of the Windows layer: known folders, the activation manager, shortcuts, the
// message box, the build number and the compositor calls.

#include <cstdio>

#include "base/text.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"

// After windows.h (through win.h).
#include <dwmapi.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace vorna::system::windows {
namespace {

// Wraps shell, COM, window and version calls so that callers see plain strings, integers and
// result types instead of Windows ones. The COM functions each open a ComScope before they create
// an object; declared first, it is destroyed last, after the interface pointers are released.
// Shortcut errors name the failing call and its HRESULT. Functions that are not part of every
// system's exports are looked up at run time, and their absence becomes a plain 0 or false.
std::string hresult_failure(std::string_view call, HRESULT hr) {
  return std::string(call) + " failed: HRESULT " + hresult_text(static_cast<std::uint32_t>(hr));
}

// Owns a buffer the shell allocated with CoTaskMemAlloc.
struct TaskMemFree {
  void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

// Stops at three characters so that a drive root survives: `C:\Temp\` becomes `C:\Temp`, but `C:\`
// stays, since `C:` alone means the current folder of that drive.
std::string without_trailing_separator(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> known_folder(KnownFolder folder) {
  if (folder == KnownFolder::Temp) {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
    // When the buffer is too small, n is the size needed and buf holds no usable path, so that
    // counts as a failure too.
    if (n == 0 || n >= std::size(buf)) return std::nullopt;
    return without_trailing_separator(narrow(std::wstring_view(buf, n)));
  }
  // Each folder except Temp, which has returned above, sets id in the switch. A new KnownFolder
  // value needs a case of its own, or the null pointer is dereferenced below.
  const KNOWNFOLDERID* id = nullptr;
  switch (folder) {
    case KnownFolder::LocalAppData:
      id = &FOLDERID_LocalAppData;
      break;
    case KnownFolder::RoamingAppData:
      id = &FOLDERID_RoamingAppData;
      break;
    case KnownFolder::Desktop:
      id = &FOLDERID_Desktop;
      break;
    case KnownFolder::ProgramFiles:
      id = &FOLDERID_ProgramFiles;
      break;
    case KnownFolder::Temp:
      break;
  }
  wchar_t* raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, TaskMemFree> path(raw);  // freed also on failure
  if (FAILED(hr) || !path) return std::nullopt;
  return without_trailing_separator(narrow(path.get()));
}

std::optional<std::string> WindowsSystem::local_app_data() {
  return known_folder(KnownFolder::LocalAppData);
}

std::optional<std::string> WindowsSystem::program_files() {
  return known_folder(KnownFolder::ProgramFiles);
}

// The stage tells a system whose activation manager cannot be created from a manager that turned
// this application down; hresult belongs to that stage.
Activation WindowsSystem::activate_application(std::string_view app_user_model_id,
                                               std::string_view arguments) {
  ComScope com;
  ComPtr<IApplicationActivationManager> manager;
  HRESULT hr = ::CoCreateInstance(CLSID_ApplicationActivationManager, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IApplicationActivationManager, manager.put_void());
  if (FAILED(hr)) return {Activation::Stage::CreateManager, static_cast<std::uint32_t>(hr)};
  DWORD id = 0;
  hr = manager->ActivateApplication(widen(app_user_model_id).c_str(), widen(arguments).c_str(),
                                    AO_NONE, &id);
  if (FAILED(hr)) return {Activation::Stage::Activate, static_cast<std::uint32_t>(hr)};
  return {Activation::Stage::Started, 0};
}

// Tests by opening for writing with share mode 0, which collides with a handle another program
// holds for reading or writing. A missing file or denied access answers false, as does a
// successful open, whose handle closes on return. OPEN_EXISTING keeps the test from creating the
// file.
bool sharing_violation(const std::string& path) {
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Asks ntdll because GetVersionEx can report an older version to a program whose manifest does not
// name the running one. 0 means unknown.
std::uint32_t build_number() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");  // always loaded: no reference to drop
  if (!ntdll) return 0;
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (!get) return 0;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get(&info) != 0) return 0;
  return info.dwBuildNumber;
}

// True only for OK. In a Question box, Cancel or closing it gives false; a box that could not be
// shown also gives false.
bool message_box(const std::string& text, BoxKind kind) {
  UINT style = MB_OK | MB_ICONERROR;
  if (kind == BoxKind::Information) style = MB_OK | MB_ICONINFORMATION;
  if (kind == BoxKind::Question) style = MB_OKCANCEL | MB_ICONINFORMATION;
  // No owner: MB_TASKMODAL keeps the box in front of the process's other windows, if any.
  return ::MessageBoxW(nullptr, widen(text).c_str(), L"VORNA Setup",
                       style | MB_TASKMODAL | MB_SETFOREGROUND) == IDOK;
}

// The setters only fill the link object in memory. Save at the end writes the .lnk file, so a
// failure in an earlier step leaves the disk untouched.
Status write_shortcut(const Shortcut& shortcut) {
  ComScope com;
  ComPtr<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  link.put_void());
  if (FAILED(hr)) return fail(hresult_failure("CoCreateInstance(ShellLink)", hr));
  if (FAILED(hr = link->SetPath(widen(shortcut.target).c_str())))
    return fail(hresult_failure("IShellLinkW::SetPath", hr));
  if (FAILED(hr = link->SetWorkingDirectory(widen(shortcut.working_folder).c_str())))
    return fail(hresult_failure("IShellLinkW::SetWorkingDirectory", hr));
  if (FAILED(hr = link->SetIconLocation(widen(shortcut.icon).c_str(), 0)))
    return fail(hresult_failure("IShellLinkW::SetIconLocation", hr));
  if (FAILED(hr = link->SetDescription(widen(shortcut.description).c_str())))
    return fail(hresult_failure("IShellLinkW::SetDescription", hr));
  ComPtr<IPersistFile> file;
  if (FAILED(hr = link->QueryInterface(IID_IPersistFile, file.put_void())))
    return fail(hresult_failure("QueryInterface(IPersistFile)", hr));
  if (FAILED(hr = file->Save(widen(shortcut.path).c_str(), TRUE)))
    return fail(hresult_failure("IPersistFile::Save", hr));
  return ok();
}

Result<std::string> shortcut_target(const std::string& lnk) {
  ComScope com;
  ComPtr<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  link.put_void());
  if (FAILED(hr)) return fail(hresult_failure("CoCreateInstance(ShellLink)", hr));
  ComPtr<IPersistFile> file;
  if (FAILED(hr = link->QueryInterface(IID_IPersistFile, file.put_void())))
    return fail(hresult_failure("QueryInterface(IPersistFile)", hr));
  // Load fills the same object that link points to, so it must come before GetPath.
  if (FAILED(hr = file->Load(widen(lnk).c_str(), STGM_READ)))
    return fail(hresult_failure("IPersistFile::Load", hr));
  // GetPath can succeed without having a path to give; the zeroed buffer then reads as an empty
  // string.
  wchar_t target[MAX_PATH * 2] = {};
  // SLGP_RAWPATH answers the path as stored, with environment variables unexpanded.
  if (FAILED(hr =
                 link->GetPath(target, static_cast<int>(std::size(target)), nullptr, SLGP_RAWPATH)))
    return fail(hresult_failure("IShellLinkW::GetPath", hr));
  return narrow(target);
}

// Answers the raw HRESULT, negative on failure. The value is passed as four bytes, so this suits
// only attributes of that size.
std::int32_t dwm_set_window_attribute(std::uint64_t hwnd, std::uint32_t attribute,
                                      std::int32_t value) {
  const BOOL v = value;
  return ::DwmSetWindowAttribute(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd)),
                                 attribute, &v, sizeof v);
}

bool set_acrylic_accent(std::uint64_t hwnd) {
  // Undocumented, stable since Windows 10 1809: the accent policy of the window's backdrop.
  struct AccentPolicy {
    // Both structs are read by the system through pointers, so the order and size of their fields
    // must stay as they are.
    int state;  // 4: acrylic blur behind
    int flags;
    DWORD gradient_color;  // AABBGGRR tint
    int animation_id;
  };
  struct CompositionData {
    int attribute;  // 19: WCA_ACCENT_POLICY
    void* data;
    SIZE_T size;
  };
  using SetFn = BOOL(WINAPI*)(HWND, CompositionData*);
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");  // linked in: loaded for our lifetime
  if (!user32) return false;
  auto set = reinterpret_cast<SetFn>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "SetWindowCompositionAttribute")));
  if (!set) return false;
  // As AABBGGRR the tint is alpha 01 with blue, green and red 00: black, almost fully transparent.
  AccentPolicy accent{4, 2, 0x01000000, 0};
  CompositionData data{19, &accent, sizeof accent};
  return set(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd)), &data) != FALSE;
}

}  // namespace vorna::system::windows
