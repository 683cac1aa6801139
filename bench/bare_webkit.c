// The startup benchmark's baseline: a bare WebKitGTK program with no shell around it. It shows
// the splash page in a 720x440 undecorated window at once and loads the terminal page in a hidden
// 1440x900 window. Enter on the splash, once the terminal page has finished loading, shows the
// terminal and closes the splash (as Continue does in the app).
//   bare_webkit UI_DIR      (UI_DIR holds splash/index.html and app/index.html)
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static GtkWidget* splash_window;
static GtkWidget* main_window;

static gchar* page_uri(const char* dir, const char* page) {
  gchar* path = g_build_filename(dir, page, NULL);
  gchar* uri = g_filename_to_uri(path, NULL, NULL);
  g_free(path);
  return uri;
}

static GtkWidget* window_with_view(int width, int height, gboolean decorated, const char* uri) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "VORNA");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_decorated(GTK_WINDOW(window), decorated);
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

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_webkit UI_DIR\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  gchar* splash_uri = page_uri(argv[1], "splash/index.html");
  gchar* main_uri = page_uri(argv[1], "app/index.html");
  if (!splash_uri || !main_uri) {
    fprintf(stderr, "bare_webkit: %s is not a usable folder\n", argv[1]);
    return 2;
  }

  splash_window = window_with_view(720, 440, FALSE, splash_uri);
  gtk_window_set_resizable(GTK_WINDOW(splash_window), FALSE);
  gtk_window_set_position(GTK_WINDOW(splash_window), GTK_WIN_POS_CENTER);
  g_signal_connect(splash_window, "key-press-event", G_CALLBACK(on_splash_key), NULL);
  gtk_widget_show(splash_window);

  main_window = window_with_view(1440, 900, FALSE, main_uri);
  g_signal_connect(gtk_bin_get_child(GTK_BIN(main_window)), "load-changed", G_CALLBACK(on_main_load), NULL);
  g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  gtk_main();
  g_free(splash_uri);
  g_free(main_uri);
  return 0;
}
