// The startup benchmark's baseline: a bare WebKitGTK program doing only what the app must do on
// its way to the terminal. It shows the splash page in a 720x440 undecorated window at once and
// loads the terminal page in a hidden 1440x900 window at the same moment. Enter on the splash,
// once the terminal page has finished loading, shows the terminal and closes the splash (as
// Continue does in the app). The pages use root-relative addresses (/app/app.js), so UI_DIR is
// served under a scheme of its own, bare://localhost/.
//   bare_webkit UI_DIR      (UI_DIR holds splash/index.html and app/index.html)
// Rendering as the app chooses it: without a DRM render node (no GPU) the web views draw without
// accelerated compositing, unless WEBKIT_DISABLE_COMPOSITING_MODE or
// WEBKIT_DISABLE_DMABUF_RENDERER is set already.
#include <glob.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static GtkWidget* splash_window;
static GtkWidget* main_window;

static const char* ui_dir;

// bare://localhost/<path> answers the file UI_DIR/<path>, with the type guessed from its name.
static void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file_path = g_build_filename(ui_dir, path, NULL);
  gchar* body = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (strstr(path, "..") || !g_file_get_contents(file_path, &body, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file_path);
    return;
  }
  gchar* type = g_content_type_guess(file_path, NULL, 0, NULL);
  gchar* mime = g_content_type_get_mime_type(type);
  GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
  g_free(file_path);
}

static GtkWidget* window_with_view(int width, int height, const char* uri) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "VORNA");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  return window;
}

static gboolean main_loaded;

static void on_main_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) main_loaded = TRUE;
}

static gboolean on_splash_key(GtkWidget* widget, GdkEventKey* key, gpointer data) {
  (void)widget;
  (void)data;
  if (key->keyval != GDK_KEY_Return || !main_loaded || !splash_window) return FALSE;
  gtk_widget_show(main_window);
  gtk_widget_destroy(splash_window);
  splash_window = NULL;
  return TRUE;
}

static int have_render_node(void) {
  glob_t found;
  int any = 0;
  if (glob("/dev/dri/renderD*", 0, NULL, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc && !any; ++i)
      any = access(found.gl_pathv[i], R_OK | W_OK) == 0;
    globfree(&found);
  }
  return any;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_webkit UI_DIR\n");
    return 2;
  }
  if (!getenv("WEBKIT_DISABLE_COMPOSITING_MODE") && !getenv("WEBKIT_DISABLE_DMABUF_RENDERER") &&
      !have_render_node())
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gtk_init(&argc, &argv);
  ui_dir = argv[1];
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", serve_file, NULL, NULL);

  splash_window = window_with_view(720, 440, "bare://localhost/splash/index.html");
  gtk_window_set_resizable(GTK_WINDOW(splash_window), FALSE);
  gtk_window_set_position(GTK_WINDOW(splash_window), GTK_WIN_POS_CENTER);
  g_signal_connect(splash_window, "key-press-event", G_CALLBACK(on_splash_key), NULL);
  gtk_widget_show(splash_window);

  main_window = window_with_view(1440, 900, "bare://localhost/app/index.html");
  gtk_window_set_position(GTK_WINDOW(main_window), GTK_WIN_POS_CENTER);
  g_signal_connect(gtk_bin_get_child(GTK_BIN(main_window)), "load-changed", G_CALLBACK(on_main_load), NULL);
  g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  gtk_main();
  return 0;
}
