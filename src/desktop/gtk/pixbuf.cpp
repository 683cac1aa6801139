/*
 * Feeds the bytes to a GdkPixbufLoader fixed to PNG, so data in another image format is refused,
 * and returns a pixbuf that outlives the loader.
 */
#include "desktop/gtk/pixbuf.h"

#include <string>

namespace vorna::desktop::gtk {

Result<GObjectPtr<GdkPixbuf>> decode_png(std::string_view png, std::string_view what) {
  GErrorPtr error;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", error.put()));
  if (!loader) return fail("PNG images cannot be read here: " + error_text(error.get()));
  // Closing is part of the decoding: data that is cut short may be noticed only there.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                               png.size(), error.put()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.put())) {
    return fail(std::string(what) + " is not a PNG image: " + error_text(error.get()));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return fail(std::string(what) + " is not a PNG image");
  // The loader merely lends its pixbuf, so the result needs a reference of its own before the
  // loader goes.
  return retain(decoded);
}

}  // namespace vorna::desktop::gtk
