// COM objects of our own, for the interfaces the WebView2 engine calls back (completion and event
// handlers, the environment options) and for the stand-in engine of the tests: IUnknown for a list
// of interfaces, a handler made from a function, and a typed QueryInterface. An interface takes
// part once VORNA_COM_IID names its IID (webview2.h does so for the SDK's). Windows code only.
//
// Threads: reference counts are atomic; everything else is as the object's own contract says.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

using system::windows::ComPtr;

// The IID of interface I; VORNA_COM_IID(I) defines it as IID_I.
template <class I>
const IID& iid_of();

#define VORNA_COM_IID(I)                                     \
  template <>                                                \
  inline const IID& ::vorna::desktop::windows::iid_of<I>() { \
    return IID_##I;                                          \
  }

// Interface U of `p` (QueryInterface); null when `p` is null or has no U.
template <class U, class T>
ComPtr<U> com_query(T* p) {
  ComPtr<U> r;
  if (p) p->QueryInterface(iid_of<U>(), r.put_void());
  return r;
}

// A copy of `text` into `*out`, allocated with CoTaskMemAlloc as COM's string out parameters
// are (the caller frees it with CoTaskMemFree). E_POINTER for a null `out`.
inline HRESULT co_task_string(std::wstring_view text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), *out);
  (*out)[text.size()] = L'\0';
  return S_OK;
}

// An out parameter's value: E_POINTER for a null `out`, else S_OK with `*out` = `value`.
template <class T, class V>
HRESULT out_value(T* out, const V& value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// An interface out parameter: a reference of the caller's own to `p` (null stays null).
template <class I, class T>
HRESULT out_ref(I** out, const ComPtr<T>& p) {
  if (!out) return E_POINTER;
  *out = p.get();
  if (*out) (*out)->AddRef();
  return S_OK;
}

// Owns a buffer of COM's task allocator (CoTaskMemFree): a string or bytes an out parameter gave.
template <class T>
struct CoTaskFree {
  void operator()(T* p) const { ::CoTaskMemFree(p); }
};
template <class T>
using CoTaskPtr = std::unique_ptr<T, CoTaskFree<T>>;

// The text of a string out parameter as UTF-8, its buffer freed; empty for null.
inline std::string co_task_text(LPWSTR s) {
  CoTaskPtr<wchar_t> owner(s);
  return s ? system::windows::narrow(s) : std::string();
}

// IUnknown for the interfaces Is... (QueryInterface answers IUnknown and each of them; a class
// answers more, such as the base of an interface it implements, through also_answers). A new
// object holds one reference, its maker's (make_com); the last Release deletes it.
template <class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == iid_of<First>()) {
      *out = static_cast<First*>(this);
    } else {
      (void)((iid == iid_of<Rest>() && (*out = static_cast<Rest*>(this), true)) || ...);
    }
    if (!*out) *out = also_answers(iid);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Another interface this object answers for `iid` (no reference taken), or null.
  virtual void* also_answers(REFIID) { return nullptr; }

 private:
  std::atomic<ULONG> refs_{1};
};

// A new T (a ComObject) as its interface I, holding the first reference.
template <class I, class T, class... A>
ComPtr<I> make_com(A&&... args) {
  return ComPtr<I>::adopt(static_cast<I*>(new T(std::forward<A>(args)...)));
}

template <class I, class F, class M = decltype(&I::Invoke)>
class FunctionHandler;

// (On 64-bit Windows the COM calling convention is the only one, so the member pointer needs none.)
template <class I, class F, class... A>
class FunctionHandler<I, F, HRESULT (I::*)(A...)> final : public ComObject<I> {
 public:
  explicit FunctionHandler(F f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    HRESULT hr = E_UNEXPECTED;
    if (catch_all([&] { hr = f_(args...); })) return E_UNEXPECTED;
    return hr;
  }

 private:
  F f_;
};

// `f` as the handler interface I (one Invoke method): Invoke calls `f` with its arguments and
// answers what `f` answers; anything `f` throws answers E_UNEXPECTED, so nothing the engine calls
// back ends the process.
template <class I, class F>
ComPtr<I> make_handler(F f) {
  return make_com<I, FunctionHandler<I, F>>(std::move(f));
}

}  // namespace vorna::desktop::windows
