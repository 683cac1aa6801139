/*
 * Decodes PNG bytes from memory with a loader fixed to the PNG type, so other image formats are
 * refused.
 */
#include "desktop/gtk/pixbuf.h"

#include <string>

namespace vorna::desktop::gtk {

Result<GObjectPtr<GdkPixbuf>> decode_png(std::string_view png, std::string_view what) {
  GError* raw = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &raw));
  GErrorPtr error(raw);
  if (!loader) return fail("PNG images cannot be read here: " + error_text(error.get()));
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                               png.size(), &raw) ||
      !gdk_pixbuf_loader_close(loader.get(), &raw)) {
    error.reset(raw);
    return fail(std::string(what) + " is not a PNG image: " + error_text(error.get()));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return fail(std::string(what) + " is not a PNG image");
  // The loader owns the pixbuf it returns; the extra reference keeps the image alive when the
  // loader is released at the end of this function.
  return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(decoded)));
}

}  // namespace vorna::desktop::gtk
