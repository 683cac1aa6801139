/*
 * Builds one OK-button message dialog and shows it in two ways: message_box() runs a nested loop
 * until the user answers and then destroys the box, while open_message_box() returns at once and
 * leaves the destroying to the "response" handler.
 */
#include "desktop/gtk/message_box.h"

#include <gtk/gtk.h>

#include <iostream>

#include "desktop/gtk/connect.h"

namespace vorna::desktop::gtk {
namespace {

GtkWidget* new_box(const std::string& caption, const std::string& text, MessageKind kind) {
  // The text is passed through "%s" because this argument is a printf format: a "%" in an error
  // text would otherwise be read as a conversion.
  GtkWidget* box = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
      GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  return box;
}

}  // namespace

void message_box(const std::string& caption, const std::string& text, MessageKind kind) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << caption << ": " << text << "\n";
    return;
  }
  GtkWidget* box = new_box(caption, text, kind);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

bool open_message_box(const std::string& caption, const std::string& text, MessageKind kind) {
  // GTK is not initialised here, unlike in message_box(): the caller learns from the result that
  // nothing was shown.
  if (!gdk_display_get_default()) return false;
  // A toplevel belongs to GTK from its creation; its answer destroys it.
  GtkWidget* box = new_box(caption, text, kind);
  connect<void (*)(GtkDialog*, gint, gpointer)>(
      box, "response", [](GtkDialog* dialog, gint) { gtk_widget_destroy(GTK_WIDGET(dialog)); });
  gtk_window_present(GTK_WINDOW(box));
  return true;
}

}  // namespace vorna::desktop::gtk
