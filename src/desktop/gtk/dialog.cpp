// The save dialog (GtkFileChooserNative) and the message box.
#include <utility>

#include "base/text.h"
#include "desktop/gtk/connect.h"
#include "desktop/gtk/impl.h"
#include "desktop/gtk/message_box.h"

namespace vorna::desktop {

using gtk::Window;

// Returns as soon as the dialog is shown; the choice arrives later through `answer`. A parent
// label that names no window leaves the dialog without a parent, and then it is not modal either.
void GtkApp::show_save_dialog(const SaveDialogOptions& options,
                              std::shared_ptr<DialogAnswer> answer) {
  Impl* d = impl_.get();
  {
    GtkWindow* parent = nullptr;
    if (Window* w = d->find(options.parent_label)) parent = w->window;
    // No title given: none is set, so the platform's own applies.
    const char* title = options.title.empty() ? nullptr : options.title.c_str();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    if (!options.extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      // With no filter name given, one is built from the extensions: "png" and "jpg" give "*.png,
      // *.jpg". The upper-case patterns are matched but not listed.
      std::string name = options.filter_name;
      for (const auto& ext : options.extensions) {
        // GTK's patterns are case-sensitive, so "png" also adds "*.PNG"; "7Z" equals its
        // upper-case form and adds one pattern only.
        std::string up = text::ascii_upper(ext);
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        if (up != ext) gtk_file_filter_add_pattern(filter, ("*." + up).c_str());
        if (options.filter_name.empty()) name += (name.empty() ? "*." : ", *.") + ext;
      }
      gtk_file_filter_set_name(filter, name.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    // The list holds weak references, so entries of finished dialogs are dropped here, or it would
    // grow with each dialog shown.
    std::erase_if(d->dialogs, [](const auto& weak) { return weak.expired(); });
    // Must come before the handler below moves `answer` away; from then on the handler's copy
    // keeps it alive.
    d->dialogs.push_back(answer);
    // The dialog holds the reference it was made with until it answers.
    gtk::connect<void (*)(GtkNativeDialog*, gint, gpointer)>(
        dialog, "response",
        [answer = std::move(answer)](GtkNativeDialog* answered, gint response) {
          // Takes over the reference from gtk_file_chooser_native_new, released when this handler
          // ends, after the file name has been read.
          gtk::GObjectPtr<GtkNativeDialog> owned(answered);
          std::optional<std::string> path;
          // Cancelling or closing the dialog gives an empty path, and so does a choice without a
          // local file name.
          if (response == GTK_RESPONSE_ACCEPT) {
            gtk::GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(answered)));
            if (file) path = file.get();
          }
          answer->give(std::move(path));
        },
        d->options.diagnostics, "the save dialog's answer");
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }
}

Status GtkApp::message_box(const std::string& caption, const std::string& text) {
  // The lambda borrows `caption` and `text`, which stay valid because call() returns only with its
  // Status.
  return call([&]() -> Status {
    if (!gtk::open_message_box(caption, text, gtk::MessageKind::Error))
      return fail("the message box could not be shown: there is no display");
    return ok();
  });
}

}  // namespace vorna::desktop
