// The GLib handles the backend keeps, as base/handle.h handles: each is released exactly once.
#pragma once

#include <glib-object.h>

#include <string>

#include "base/handle.h"

namespace vorna::desktop::gtk {

// An owned reference to a GObject (g_object_unref when it goes).
template <class T>
using GObjectPtr = UniquePtr<T, g_object_unref>;

// Memory from g_malloc: strings from g_strdup, g_filename_to_uri, arrays a GVariant lends out.
template <class T>
using GFreePtr = UniquePtr<T, g_free>;
using GCharPtr = GFreePtr<char>;

using GErrorPtr = UniquePtr<GError, g_error_free>;
using GVariantPtr = UniquePtr<GVariant, g_variant_unref>;
using GVariantIterPtr = UniquePtr<GVariantIter, g_variant_iter_free>;
using GMainLoopPtr = UniquePtr<GMainLoop, g_main_loop_unref>;
using GBytesPtr = UniquePtr<GBytes, g_bytes_unref>;

// Adopts a reference the caller owns (a *_new() result); nullptr stays empty.
template <class T>
GObjectPtr<T> adopt(T* p) {
  return GObjectPtr<T>(p);
}

// Takes a reference of its own to `p` (one it borrows); nullptr stays empty.
template <class T>
GObjectPtr<T> retain(T* p) {
  return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

inline std::string error_text(const GError* e) {
  return e && e->message ? e->message : "unknown error";
}

}  // namespace vorna::desktop::gtk
