// Exports: the page saves a text it holds, or a file its own site serves behind the user's
// sign-in, to a file the user chooses in the save dialog.
//
// Commands (the handlers below, registered in the command table). Both saves start on the loop
// and hold no thread while their dialog is open; once the user has chosen, the file is written
// on a thread of its own (context.h's Threads), so open dialogs and running downloads never keep
// other commands waiting.
// - save_text {text, name, kind, extensions}. Writes the text's bytes as they are (no
//   line-ending conversion, no byte-order mark) under a temporary name beside the file
//   (".<name>.<random>.part"), renamed over it once all of it is written: a failed save leaves
//   nothing under either name, and a file the user chose to replace stays as it was.
// - save_export {url, bearer, name, kind, extensions, id?}. `url`, resolved against the calling
//   page, must be on the page's own origin or on one of the maker's origins (the context's
//   maker_origins: config::maker_origins(), the maker's site and API host over https), checked
//   before any dialog is shown. GETs it, with "Authorization: Bearer <bearer>" only when it is on
//   a maker's origin (and not on a redirect to another host, port or scheme), and streams the
//   body beside the file under a temporary name (".<name>.<random>.part"), renamed over it only
//   once the whole body is in: a failed or cancelled export leaves nothing under either name,
//   and a file the user chose to replace stays as it was. The token is never logged, kept or put
//   in an answer. While the body arrives the calling window gets "export-progress" {id, bytes,
//   total} (id null when none was given, total null when the site announces no length), at most
//   one event per 100 ms.
// - cancel_export {id}: runs on the loop. Stops the calling window's export with that id (in its
//   dialog or its download) and answers true; false when none runs.
//
// Saving keeps what the chosen file is: a symbolic link is written through to its target (the
// temporary file is made beside the target); a file the user may not write is refused with the
// system's text, as writing to it would be; a replaced file's mode carries over without its
// setuid and setgid bits, and so does its owner where the system lets us.
//
// Both saves answer null when the user cancels the dialog, else {path, bytes} in that order (the
// chosen path, with any invalid UTF-8 replaced). Errors, besides the argument errors of the
// command layer: "not a URL", "not the site's URL"; "an export with the id <id> is already
// running"; the save dialog's own text; the HTTP client's own text; "the site answered <status>"
// for a status outside 200-299; "the export was cancelled"; "VORNA is quitting" when quit stops
// a save, in its dialog or after; and for file failures the system error text ("<message> (os
// error N)"). Both remove their temporary file on failure.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "desktop/desktop.h"
#include "shell/dispatcher.h"

namespace vorna::shell {

struct Context;

// The file name the save dialog suggests for the page's `name`: the last piece after every "/"
// and "\", trimmed of Unicode white space at both ends; "export" when nothing is left. A page can
// suggest a name, never a folder.
std::string default_export_name(std::string_view name);

// Shows the save dialog modal to window `label`: default_export_name(name), one filter named
// `kind` with `extensions` (without dots), no title and no starting folder. Returns at once;
// `done` gets the chosen path, nullopt when the user cancels, or the framework's text, on the
// loop thread (App::open_save_dialog). Any thread.
void ask_save_path(desktop::App& app, const std::string& label, std::string_view name,
                   std::string_view kind, const std::vector<std::string>& extensions,
                   desktop::SaveDialogDone done);

// The exports under way, each under its calling window and the id its page gave (an empty id
// never clashes and cannot be cancelled by the page). Any thread.
class ExportTable {
 public:
  // One export's place in the table; it leaves the table when the ticket goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    // Requested by cancel() or stop_all().
    std::stop_token stop_token() const { return stop_; }
    // Why the export was stopped: "the export was cancelled" or "VORNA is quitting".
    std::string stop_text() const;

   private:
    friend class ExportTable;
    Ticket(ExportTable* table, uint64_t serial, std::stop_token stop)
        : table_(table), serial_(serial), stop_(std::move(stop)) {}
    ExportTable* table_;
    uint64_t serial_;
    std::stop_token stop_;
  };

  // Fails with "an export with the id <id> is already running" when window `label` runs one
  // under `id`, and with "VORNA is quitting" once stop_all() has run.
  Result<Ticket> enter(const std::string& label, const std::string& id) EXCLUDES(mu_);
  // Stops window `label`'s export `id`; false when none runs (an empty id finds none).
  bool cancel(const std::string& label, const std::string& id) EXCLUDES(mu_);
  // Stops every export and refuses new ones (quit).
  void stop_all() EXCLUDES(mu_);

 private:
  struct Running {
    std::string label;
    std::string id;
    std::stop_source stop;
  };
  void leave(uint64_t serial) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<uint64_t, Running> running_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool quitting_ GUARDED_BY(mu_) = false;
};

// Later commands (dispatcher.h): started on the loop, answered once the file is written.
void save_text(Context& ctx, desktop::Invocation call, Answer answer);
void save_export(Context& ctx, desktop::Invocation call, Answer answer);
Result<nlohmann::ordered_json> cancel_export(Context& ctx, const desktop::Invocation& call);

}  // namespace vorna::shell
