// The WebView2 engine, reached through the SDK's loader (WebView2Loader.dll) at run time: no
// import library links it, so a machine without the loader or the runtime still starts and says
// why. The loader finds the installed runtime (or the one in a given browser folder) and starts
// its browser process. (The SDK's static loader, WebView2LoaderStatic.lib, is MSVC's: it wants
// MSVC's runtime, /GS cookies, control-flow guard, thread-safe statics and MSVC-mangled operators
// new and delete, and so does not link with mingw-w64.)
//
// Threads: load() and runtime_version() from any thread; create_environment() from the thread that
// will own the web views, with COM initialised apartment-threaded and a message loop running (the
// engine calls back from it). The loader stays loaded while the EngineLoader lives: it must outlive
// every object the engine made through it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/windows/webview2.h"

namespace vorna::desktop::windows {

// What the environment is made with (ICoreWebView2EnvironmentOptions).
struct EnvironmentOptions {
  std::wstring additional_browser_arguments;  // empty: none
  std::wstring language;                      // empty: the system's
};

class EngineLoader {
 public:
  // Where the product keeps the loader: beside the running executable.
  static std::filesystem::path beside_executable();

  // Loads the loader at `dll` (a full path: the DLL search path is not used) and finds its two
  // entry points. Errors: "The WebView2 loader could not be loaded from <path>: <system's
  // message> (os error N)"; "The WebView2 loader at <path> has no <function>".
  static Result<EngineLoader> load(const std::filesystem::path& dll);

  // The version of the runtime the loader finds, in `browser_folder` or (empty) the installed
  // one. Errors: "The Microsoft WebView2 runtime is not installed" when there is none; "The
  // WebView2 runtime's version could not be read: HRESULT 0x<8 hex digits>" otherwise.
  Result<std::string> runtime_version(const std::filesystem::path& browser_folder = {}) const;

  using EnvironmentDone = std::function<void(Result<ComPtr<ICoreWebView2Environment>>)>;
  // Starts making an environment whose profile lives in `user_data_folder` (empty: the engine's
  // default beside the executable). `done` runs once, later, from this thread's message loop,
  // with the environment or "The WebView2 environment could not be created: HRESULT 0x...".
  // When the start itself fails the answer is that error ("The Microsoft WebView2 runtime is not
  // installed" when there is no runtime) and `done` never runs.
  Status create_environment(const std::filesystem::path& browser_folder,
                            const std::filesystem::path& user_data_folder,
                            const EnvironmentOptions& options, EnvironmentDone done) const;

  EngineLoader(EngineLoader&&) noexcept = default;
  EngineLoader& operator=(EngineLoader&&) noexcept = default;

 private:
  using CreateFn =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

  EngineLoader(system::windows::UniqueModule module, CreateFn create, VersionFn version)
      : module_(std::move(module)), create_(create), version_(version) {}

  system::windows::UniqueModule module_;
  CreateFn create_;
  VersionFn version_;
};

// The environment options as the engine reads them (ICoreWebView2EnvironmentOptions).
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(const EnvironmentOptions& options);

}  // namespace vorna::desktop::windows
