// Exports: the page saves a text it holds, or a file its own site serves behind the user's
// sign-in, to a file the user chooses in the save dialog.
//
// Commands (the handlers below, registered in the command table):
// - save_text {text, name, kind, extensions}: async. Writes the text's bytes as they are (no
//   line-ending conversion, no byte-order mark) under a temporary name in the chosen folder
//   (".<name>.<random>.part"), renamed to the chosen name once all of it is written: a failed
//   save leaves nothing under either name, and a file the user chose to replace stays as it was.
// - save_export {url, bearer, name, kind, extensions, id?}: async. `url` must pass same_site_url
//   for the calling window before any dialog is shown. GETs it with "Authorization: Bearer
//   <bearer>" and streams the body into the chosen folder under a temporary name (".<name>.
//   <random>.part"), renamed to the chosen name only once the whole body is in: a failed or
//   cancelled export leaves nothing under either name, and a file the user chose to replace stays
//   as it was. The token is never logged, kept or put in an answer. While the body arrives the
//   calling window gets "export-progress" {id, bytes, total} (id null when none was given, total
//   null when the site announces no length), at most one event per 100 ms.
// - cancel_export {id}: runs on the loop (it must not queue behind the exports it cancels).
//   Stops the calling window's export with that id and answers true; false when none runs.
//
// Both saves answer null when the user cancels the dialog, else {path, bytes} in that order (the
// path with any invalid UTF-8 replaced). Errors, besides the argument errors of the command
// layer: same_site_url's ("not a URL", "not the site's URL"); "an export with the id <id> is
// already running"; the HTTP client's own text; "the site answered <status>" for a status outside
// 200-299; "the export was cancelled"; "VORNA is quitting" when quit stops an export; and for
// file failures the system error text ("<message> (os error N)"). Both remove their temporary
// file on failure.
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
#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;

// The file name the save dialog suggests for the page's `name`: the last piece after every "/"
// and "\", trimmed of Unicode white space at both ends; "export" when nothing is left. A page can
// suggest a name, never a folder.
std::string default_export_name(std::string_view name);

// Shows the save dialog modal to window `label`: default_export_name(name), one filter named
// `kind` with `extensions` (without dots), no title and no starting folder. The chosen path;
// nullopt when the user cancels; the framework's text when the dialog cannot be shown. Blocks
// until the user answers, so never on the loop thread.
Result<std::optional<std::string>> ask_save_path(desktop::App& app, const std::string& label,
                                                 std::string_view name, std::string_view kind,
                                                 const std::vector<std::string>& extensions);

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
  Result<Ticket> enter(const std::string& label, const std::string& id);
  // Stops window `label`'s export `id`; false when none runs (an empty id finds none).
  bool cancel(const std::string& label, const std::string& id);
  // Stops every export and refuses new ones (quit).
  void stop_all();

 private:
  struct Running {
    std::string label;
    std::string id;
    std::stop_source stop;
  };
  void leave(uint64_t serial);

  mutable std::mutex mu_;
  std::map<uint64_t, Running> running_;
  uint64_t next_ = 1;
  bool quitting_ = false;
};

Result<nlohmann::ordered_json> save_text(Context& ctx, const desktop::Invocation& call);
Result<nlohmann::ordered_json> save_export(Context& ctx, const desktop::Invocation& call);
Result<nlohmann::ordered_json> cancel_export(Context& ctx, const desktop::Invocation& call);

}  // namespace vorna::shell
