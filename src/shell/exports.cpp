/*
 * Writes text or a downloaded body to a file the user picks, and keeps track of downloads so they
 * can be stopped. Both saves read their arguments, ask for a path and write through PartFile,
 * which deletes its temporary file unless commit() succeeds. A download also holds an ExportTable
 * ticket from before the dialog until it returns; cancel_export and stop_all() reach it through
 * the ticket's stop token. net::get feeds ExportReceiver, which posts progress to the loop as
 * pieces are written. One mutex guards the table's runs, serial counter and quitting flag.
 */
#include "shell/exports.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <random>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "net/http.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/site.h"

namespace vorna::shell {

using nlohmann::ordered_json;

namespace {

constexpr const char* kCancelledText = "the export was cancelled";
constexpr const char* kProgressEvent = "export-progress";
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// close() can be the first call to report a failed write, so its result counts. The descriptor is
// released first so UniqueFd cannot close it a second time; after EINTR Linux has already freed
// it, so that counts as closed.
Status close_checked(UniqueFd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(errno_text(errno));
  return ok();
}

// The file an export is written into: made under a temporary name in the chosen folder, renamed
// to the chosen name by commit(), removed when dropped before that.
class PartFile {
 public:
  static Result<PartFile> create(const std::string& path) {
    std::string dir = fs::parent_path(path);
    std::string base = path.substr(path.find_last_of('/') + 1);  // npos + 1: the whole path
    // Room for the decoration within the 255 bytes of a name, cut at a character's start.
    size_t keep = std::min<size_t>(base.size(), 200);
    // base[keep] is the first byte dropped; while it is a UTF-8 continuation byte the cut falls
    // inside a character. With a two-byte character at bytes 199 and 200, keep goes from 200 to
    // 199 and the whole character is dropped. The longest temporary name is then 1 + 200 + 1 + 8 +
    // 5 = 215 bytes.
    while (keep > 0 && keep < base.size() &&
           (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
      --keep;
    base.resize(keep);
    // A file the user chose to replace hands its permissions on.
    struct stat existing {};
    const bool replaces = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    std::random_device random;
    // O_EXCL makes open() refuse a name that already exists, so another file is never overwritten.
    // Such a clash draws a new suffix, up to 16 times; other errors end the attempt at once.
    for (int attempt = 0;; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
      std::string temp = fs::join(dir, "." + base + "." + suffix + ".part");
      UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd) {
        if (errno == EEXIST && attempt < 16) continue;
        return fail(errno_text(errno));
      }
      // From here the object owns the temporary file, so an early return removes it.
      PartFile file(path, std::move(temp), std::move(fd));
      // fchmod ignores the umask, unlike the mode given to open(). The mask keeps the permission
      // bits and drops the file type; a failure leaves the default permissions.
      if (replaces) (void)::fchmod(file.fd_.get(), existing.st_mode & 07777);
      return file;
    }
  }

  // Marks the source as done, so its destructor does not unlink the file the new object now owns.
  PartFile(PartFile&& other) noexcept
      : path_(std::move(other.path_)),
        temp_(std::move(other.temp_)),
        fd_(std::move(other.fd_)),
        done_(std::exchange(other.done_, true)) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (done_) return;
    fd_.reset();
    ::unlink(temp_.c_str());  // a failing removal is ignored
  }

  Status write(std::string_view bytes) { return fs::write_all(fd_.get(), bytes); }

  // Closes the file and gives it the chosen name.
  Status commit() {
    // Closing comes before the rename so that a write error reported only by close() leaves the
    // chosen name untouched. On either failure done_ stays false and the destructor removes the
    // temporary file.
    if (Status closed = close_checked(fd_); !closed) return closed;
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(errno_text(errno));
    done_ = true;
    return ok();
  }

 private:
  PartFile(std::string path, std::string temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::string path_;
  std::string temp_;
  UniqueFd fd_;
  bool done_ = false;
};

// Our copy of a secret is wiped when it goes, not merely freed.
struct WipeOnExit {
  // Held by reference: declare the guard after the string, so that it runs while the string still
  // exists. explicit_bzero is used because a plain memset before destruction may be optimised
  // away.
  std::string& secret;
  ~WipeOnExit() { explicit_bzero(secret.data(), secret.size()); }
};

// ordered_json keeps the insertion order, path before bytes. The path is repaired because the JSON
// library throws by default when it serialises invalid UTF-8.
ordered_json export_result(const std::string& path, uint64_t bytes) {
  ordered_json result = ordered_json::object();
  result["path"] = text::replace_invalid_utf8(path);
  result["bytes"] = bytes;
  return result;
}

// The body of an export: checks the status, then writes each piece into the part file and
// reports progress to the calling window at most every kProgressEvery.
class ExportReceiver final : public net::BodyReceiver {
 public:
  ExportReceiver(Context& ctx, std::string label, std::string id, std::string path)
      : ctx_(ctx), label_(std::move(label)), id_(std::move(id)), path_(std::move(path)) {}

  Status begin(int status, std::optional<uint64_t> length) override {
    // The status is checked before the part file is made, so an error answer creates nothing on
    // disk.
    if (status < 200 || status > 299) return fail("the site answered " + std::to_string(status));
    auto file = PartFile::create(path_);
    if (!file) return fail(file.error());
    file_.emplace(std::move(*file));
    total_ = length;
    // Sends a first event with 0 bytes, which gives the page the total early and starts the
    // interval that piece() measures.
    report(ctx_.clock.now());
    return ok();
  }

  Status piece(std::string_view bytes) override {
    // Needs a begin() that succeeded, since file_ is empty until then; commit() has the same
    // precondition.
    if (Status written = file_->write(bytes); !written) return written;
    bytes_ += bytes.size();
    auto now = ctx_.clock.now();
    // Pieces inside the interval are counted but not reported, so the last event can show fewer
    // bytes than the final answer.
    if (now - last_report_ >= kProgressEvery) report(now);
    return ok();
  }

  uint64_t bytes() const { return bytes_; }
  Status commit() { return file_->commit(); }

 private:
  void report(Clock::TimePoint now) {
    last_report_ = now;
    nlohmann::json payload = {
        {"id", id_.empty() ? nlohmann::json(nullptr) : nlohmann::json(id_)},
        {"bytes", bytes_},
        {"total", total_ ? nlohmann::json(*total_) : nlohmann::json(nullptr)}};
    // Posted, not waited for: the transfer never waits on the loop.
    desktop::App& app = ctx_.app;
    // The closure takes its own label and payload and does not capture the receiver, which may be
    // gone when the loop runs it. The app is held by reference and must outlive the posted work.
    app.post([&app, label = label_, payload = std::move(payload)] {
      (void)app.emit_to(label, kProgressEvent, payload);
    });
  }

  Context& ctx_;
  std::string label_;
  std::string id_;
  std::string path_;
  std::optional<PartFile> file_;
  std::optional<uint64_t> total_;
  uint64_t bytes_ = 0;
  Clock::TimePoint last_report_{};
};

// The page's optional `id`: absent or null is none.
Result<std::string> arg_opt_text(const desktop::Invocation& call, std::string_view key) {
  const auto* args = call.args.get();
  if (args && args->is_object()) {
    auto it = args->find(std::string(key));
    if (it == args->end() || it->is_null()) return std::string();
  }
  // Reached for a present, non-null value and also when the arguments are not an object, so
  // arg_text supplies the error for both.
  return arg_text(call, key);
}

struct SaveArgs {
  std::string name;
  std::string kind;
  std::vector<std::string> extensions;
};

Result<SaveArgs> save_args(const desktop::Invocation& call) {
  auto name = arg_text(call, "name");
  if (!name) return fail(name.error());
  auto kind = arg_text(call, "kind");
  if (!kind) return fail(kind.error());
  auto extensions = arg_texts(call, "extensions");
  if (!extensions) return fail(extensions.error());
  return SaveArgs{std::move(*name), std::move(*kind), std::move(*extensions)};
}

}  // namespace

std::string default_export_name(std::string_view name) {
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos)
    name.remove_prefix(cut + 1);
  name = text::trim_space(name);
  return name.empty() ? std::string("export") : std::string(name);
}

Result<std::optional<std::string>> ask_save_path(desktop::App& app, const std::string& label,
                                                 std::string_view name, std::string_view kind,
                                                 const std::vector<std::string>& extensions) {
  desktop::SaveDialogOptions options;
  options.parent_label = label;
  options.default_name = default_export_name(name);
  options.filter_name = std::string(kind);
  options.extensions = extensions;
  return app.save_dialog(options);
}

// ---- the table of running exports ------------------------------------------------------------

ExportTable::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      serial_(other.serial_),
      stop_(std::move(other.stop_)) {}

// A moved-from ticket has a null table and leaves nothing. enter() relies on this: its temporary
// ticket dies while mu_ is held, and calling leave() there would lock the same mutex twice.
ExportTable::Ticket::~Ticket() {
  if (table_) table_->leave(serial_);
}

std::string ExportTable::Ticket::stop_text() const {
  // Quitting takes precedence, even when the page had cancelled this export first.
  std::lock_guard lock(table_->mu_);
  return table_->quitting_ ? std::string(config::kQuittingText) : std::string(kCancelledText);
}

Result<ExportTable::Ticket> ExportTable::enter(const std::string& label, const std::string& id) {
  std::lock_guard lock(mu_);
  // Checked under the lock that stop_all() takes, so a new export is either in the table in time
  // to be stopped or refused here.
  if (quitting_) return fail(std::string(config::kQuittingText));
  if (!id.empty()) {
    for (const auto& [serial, run] : running_)
      if (run.label == label && run.id == id)
        return fail("an export with the id " + id + " is already running");
  }
  // The serial, not the id, is the key, so runs with an empty id can stand side by side.
  uint64_t serial = next_++;
  auto& run = running_[serial];
  run.label = label;
  run.id = id;
  return Ticket(this, serial, run.stop.get_token());
}

bool ExportTable::cancel(const std::string& label, const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  for (auto& [serial, run] : running_) {
    // request_stop() is true only for the call that makes the request; a repeat while the export
    // winds down gets false. Stop callbacks run on this thread with mu_ held, so they must not
    // call back into the table.
    if (run.label == label && run.id == id) return run.stop.request_stop();
  }
  return false;
}

void ExportTable::stop_all() {
  std::lock_guard lock(mu_);
  // Stays set for good. The entries are not erased here; each goes when its ticket is destroyed.
  quitting_ = true;
  for (auto& [serial, run] : running_) run.stop.request_stop();
}

void ExportTable::leave(uint64_t serial) {
  std::lock_guard lock(mu_);
  running_.erase(serial);
}

// ---- the commands ------------------------------------------------------------------------------

Result<ordered_json> save_text(Context& ctx, const desktop::Invocation& call) {
  auto text = arg_text(call, "text");
  if (!text) return fail(text.error());
  auto args = save_args(call);
  if (!args) return fail(args.error());
  auto path = ask_save_path(ctx.app, call.window_label, args->name, args->kind, args->extensions);
  if (!path) return fail(path.error());
  if (!*path) return ordered_json(nullptr);
  // Beside the chosen file first: a full or failing disk leaves a file the user chose to replace
  // as it was, never cut short.
  auto file = PartFile::create(**path);
  if (!file) return fail(file.error());
  if (Status written = file->write(*text); !written) return fail(written.error());
  if (Status committed = file->commit(); !committed) return fail(committed.error());
  return export_result(**path, text->size());
}

Result<ordered_json> save_export(Context& ctx, const desktop::Invocation& call) {
  auto url = arg_text(call, "url");
  if (!url) return fail(url.error());
  auto bearer = arg_text(call, "bearer");
  if (!bearer) return fail(bearer.error());
  // Placed right after the token is read, so every later return wipes it.
  WipeOnExit wipe_bearer{*bearer};
  auto args = save_args(call);
  if (!args) return fail(args.error());
  auto id = arg_opt_text(call, "id");
  if (!id) return fail(id.error());

  auto address = same_site_url(ctx.app, call.window_label, *url);
  if (!address) return fail(address.error());
  // Entered before the dialog, so a duplicate id is refused before the user is asked, and a cancel
  // or quit while the dialog is open is remembered by the token.
  auto ticket = ctx.exports.enter(call.window_label, *id);
  if (!ticket) return fail(ticket.error());
  auto path = ask_save_path(ctx.app, call.window_label, args->name, args->kind, args->extensions);
  if (!path) return fail(path.error());
  if (!*path) return ordered_json(nullptr);
  // Picks up a stop requested during the dialog, before any request is sent.
  if (ticket->stop_token().stop_requested()) return fail(ticket->stop_text());

  // Declared after the ticket and so destroyed first: an unfinished temporary file is removed
  // before the id becomes free again.
  ExportReceiver receiver(ctx, call.window_label, *id, **path);
  auto got = net::get({.url = *address, .bearer = *bearer, .stop = ticket->stop_token()}, receiver);
  if (!got) {
    if (got.error().kind == net::GetFailure::Stopped) return fail(ticket->stop_text());
    return fail(got.error().text);
  }
  // The stop token is not consulted again, so a cancel arriving after the transfer has ended does
  // not prevent the rename.
  if (Status committed = receiver.commit(); !committed) return fail(committed.error());
  return export_result(**path, receiver.bytes());
}

Result<ordered_json> cancel_export(Context& ctx, const desktop::Invocation& call) {
  // Required here, unlike in save_export; an empty id answers false.
  auto id = arg_text(call, "id");
  if (!id) return fail(id.error());
  return ordered_json(ctx.exports.cancel(call.window_label, *id));
}

}  // namespace vorna::shell
