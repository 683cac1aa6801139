// What every file of the Windows layer shares: the one UTF-8 <-> UTF-16 conversion at the
// boundary, the system error text of a Win32 code, and owners for handles, registry keys, loaded
// modules and COM pointers. Include only from Windows code.
//
// Threads: any.
#pragma once

#include <windows.h>

// These use the types of windows.h.
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <string>
#include <string_view>
#include <utility>

namespace vorna::system::windows {

// UTF-8 to UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// "<the system's message> (os error N)" for a Win32 error code (GetLastError, LSTATUS).
std::string win_error_text(DWORD code);

// Owns a kernel handle (CloseHandle). Both null and INVALID_HANDLE_VALUE count as none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns an open registry key (RegCloseKey).
class UniqueKey {
 public:
  UniqueKey() = default;
  UniqueKey(UniqueKey&& other) noexcept : k_(std::exchange(other.k_, nullptr)) {}
  UniqueKey& operator=(UniqueKey&& other) noexcept {
    if (this != &other) {
      reset();
      k_ = std::exchange(other.k_, nullptr);
    }
    return *this;
  }
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  ~UniqueKey() { reset(); }

  HKEY get() const { return k_; }
  HKEY* put() {
    reset();
    return &k_;
  }
  explicit operator bool() const { return k_ != nullptr; }
  void reset() {
    if (k_) ::RegCloseKey(k_);
    k_ = nullptr;
  }

 private:
  HKEY k_ = nullptr;
};

// Owns one reference to a COM interface (Release); copies own one each.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  // A copy holds a reference of its own (AddRef).
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& other) {
    if (this != &other) *this = other.copy();
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller holds (a new object, an out parameter filled for us).
  static ComPtr adopt(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  // Takes a reference of its own (AddRef) to `p`, which may be null.
  static ComPtr share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  // Another reference to the same object.
  ComPtr copy() const { return share(p_); }
  // Gives the reference to the caller (into an out parameter); this holds none after.
  T* detach() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Owns a loaded module (FreeLibrary).
class UniqueModule {
 public:
  UniqueModule() = default;
  explicit UniqueModule(HMODULE m) : m_(m) {}
  UniqueModule(UniqueModule&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
  UniqueModule& operator=(UniqueModule&& other) noexcept {
    if (this != &other) {
      reset();
      m_ = std::exchange(other.m_, nullptr);
    }
    return *this;
  }
  UniqueModule(const UniqueModule&) = delete;
  UniqueModule& operator=(const UniqueModule&) = delete;
  ~UniqueModule() { reset(); }

  HMODULE get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }
  void reset() {
    if (m_) ::FreeLibrary(m_);
    m_ = nullptr;
  }

 private:
  HMODULE m_ = nullptr;
};

// COM for the current thread for the owner's lifetime (apartment-threaded, as the shell's
// objects want). `ok()` is false when the thread runs COM in another mode; calls still work
// then, and nothing is undone at the end.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  bool ok() const { return SUCCEEDED(hr_); }

 private:
  HRESULT hr_;
};

}  // namespace vorna::system::windows
