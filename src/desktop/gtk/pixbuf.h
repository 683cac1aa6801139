// PNG bytes as a GdkPixbuf, for the app's icon wherever the backend shows it (windows, the tray,
// notifications).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

#include "base/error.h"
#include "desktop/gtk/glib_ptr.h"

namespace vorna::desktop::gtk {

// The decoded image. Errors: "PNG images cannot be read here: <why>" (no PNG loader), "<what> is
// not a PNG image[: <why>]" (`what` names the image: "the tray icon"). Any thread.
Result<GObjectPtr<GdkPixbuf>> decode_png(std::string_view png, std::string_view what);

}  // namespace vorna::desktop::gtk
