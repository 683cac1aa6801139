/*
 * Loads the WebView2 loader DLL at run time and reaches the engine through two functions it
 * exports. load() resolves both before it builds an EngineLoader, so runtime_version() and
 * create_environment() call their pointers without checking them. Creating an environment is
 * asynchronous: the options travel as a COM object, and the outcome comes back through a
 * completion handler that wraps the caller's callback. Failures are returned as text, with a
 * missing runtime told apart from other HRESULTs.
 */
#include "desktop/windows/engine_loader.h"

#include <memory>

#include "system/system.h"

namespace vorna::desktop::windows {
namespace {

using system::windows::narrow;

// What the loader answers when it finds no runtime.
bool runtime_missing(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

// HRESULT is signed and its failures are negative; the cast passes the same 32 bits on as an
// unsigned value.
std::string hresult(HRESULT hr) { return system::hresult_text(static_cast<std::uint32_t>(hr)); }

constexpr const char* kNoRuntime = "The Microsoft WebView2 runtime is not installed";

// Null for an empty path: the loader's "use the default".
PCWSTR or_null(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }

// Holds its own copy of the options, so it may outlive the caller's. Each string getter allocates
// a new buffer that the engine frees, and a null passed to a string setter is stored as an empty
// string.
class Options final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit Options(EnvironmentOptions o) : o_(std::move(o)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return co_task_string(o_.additional_browser_arguments, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    o_.additional_browser_arguments = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return co_task_string(o_.language, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    o_.language = value ? value : L"";
    return S_OK;
  }
  // No lower bound on the runtime's version: every interface used is in every runtime.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return co_task_string(target_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    return out_value(allow, sso_);
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    sso_ = allow;
    return S_OK;
  }

 private:
  EnvironmentOptions o_;
  std::wstring target_;
  BOOL sso_ = FALSE;
};

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    const EnvironmentOptions& options) {
  return make_com<ICoreWebView2EnvironmentOptions, Options>(options);
}

std::filesystem::path EngineLoader::beside_executable() {
  std::wstring path(MAX_PATH, L'\0');
  // A path that doesn't fit makes the call return the full buffer size, a fitting one its length
  // without the terminator; hence the strict comparison. With MAX_PATH at 260, a 300-character
  // path first gives 260, the buffer grows to 520, and the next call gives 300, to which the
  // string is cut.
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path() / L"WebView2Loader.dll";
}

Result<EngineLoader> EngineLoader::load(const std::filesystem::path& dll) {
  // Only the given file, and the DLLs it needs only from the system folder and its own.
  system::windows::UniqueModule module(::LoadLibraryExW(
      dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) {
    return fail("The WebView2 loader could not be loaded from " + narrow(dll.wstring()) + ": " +
                system::windows::win_error_text(::GetLastError()));
  }
  // (Through void(*)(), the type a function pointer of any signature may pass as.)
  using AnyFn = void (*)();
  // The error names the missing export. When load() returns early on it, the local module handle
  // goes out of scope and the DLL is released.
  auto entry = [&](const char* name) -> Result<AnyFn> {
    FARPROC f = ::GetProcAddress(module.get(), name);
    if (!f) return fail("The WebView2 loader at " + narrow(dll.wstring()) + " has no " + name);
    return reinterpret_cast<AnyFn>(f);
  };
  auto create = entry("CreateCoreWebView2EnvironmentWithOptions");
  if (!create) return fail(create.error());
  auto version = entry("GetAvailableCoreWebView2BrowserVersionString");
  if (!version) return fail(version.error());
  // The compiler can't check these casts: CreateFn and VersionFn must match the DLL's real
  // signatures. The module moves in with the pointers because they are valid only while it stays
  // loaded.
  return EngineLoader(std::move(module), reinterpret_cast<CreateFn>(*create),
                      reinterpret_cast<VersionFn>(*version));
}

Result<std::string> EngineLoader::runtime_version(
    const std::filesystem::path& browser_folder) const {
  LPWSTR raw = nullptr;
  const HRESULT hr = version_(or_null(browser_folder.wstring()), &raw);
  // Owned before any check, so each return below frees the buffer.
  CoTaskPtr<wchar_t> version(raw);
  // No runtime: an error code, or (as the loader documents) success with no version.
  if (runtime_missing(hr) || (SUCCEEDED(hr) && (!version || !*version))) return fail(kNoRuntime);
  if (FAILED(hr))
    return fail("The WebView2 runtime's version could not be read: HRESULT " + hresult(hr));
  return narrow(version.get());
}

Status EngineLoader::create_environment(const std::filesystem::path& browser_folder,
                                        const std::filesystem::path& user_data_folder,
                                        const EnvironmentOptions& options,
                                        EnvironmentDone done) const {
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [done = std::move(done)](HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || !environment) {
          // A success code with a null environment is reported as E_POINTER, so the message never
          // shows a success value as the cause.
          done(fail("The WebView2 environment could not be created: HRESULT " +
                    hresult(FAILED(result) ? result : E_POINTER)));
        } else {
          done(ComPtr<ICoreWebView2Environment>::share(environment));
        }
        return S_OK;
      });
  auto opts = make_environment_options(options);
  // The folder strings are temporaries that last until this call ends, and the local references to
  // the options and handler go when the function returns; the engine keeps its own.
  const HRESULT hr = create_(or_null(browser_folder.wstring()), or_null(user_data_folder.wstring()),
                             opts.get(), handler.get());
  if (runtime_missing(hr)) return fail(kNoRuntime);
  if (FAILED(hr))
    return fail("The WebView2 environment could not be created: HRESULT " + hresult(hr));
  // Means only that creation has started. The final result reaches `done`, which is called from
  // the handler alone, so a caller has to deal with both this status and the callback.
  return ok();
}

}  // namespace vorna::desktop::windows
