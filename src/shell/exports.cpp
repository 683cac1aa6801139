#include "shell/exports.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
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
  // Saving keeps what the chosen file is: a link is written through to its target, beside which
  // the part file is made; a file the user may not write is refused as writing to it would be;
  // a replaced file's owner (where the system lets us) and mode carry over, setuid and setgid
  // never.
  static Result<PartFile> create(const std::string& chosen) {
    auto target = fs::link_target(chosen);
    if (!target) return fail(target.error());
    const std::string& path = *target;
    std::string dir = fs::parent_path(path);
    std::string base = path.substr(path.find_last_of('/') + 1);  // npos + 1: the whole path
    // Room for the decoration within the 255 bytes of a name, cut at a character's start.
    size_t keep = std::min<size_t>(base.size(), 200);
    while (keep > 0 && keep < base.size() &&
           (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
      --keep;
    base.resize(keep);
    struct stat existing {};
    const bool replaces = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replaces) {
      UniqueFd writable(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!writable) return fail(errno_text(errno));
    }
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
      std::string temp = fs::join(dir, "." + base + "." + suffix + ".part");
      // Private until it has the replaced file's mode.
      UniqueFd fd(
          ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaces ? 0600 : 0666));
      if (!fd) {
        if (errno == EEXIST && attempt < 16) continue;
        return fail(errno_text(errno));
      }
      PartFile file(path, std::move(temp), std::move(fd));
      if (replaces) {
        const int out = file.fd_.get();
        if (::fchown(out, existing.st_uid, existing.st_gid) != 0)
          (void)::fchown(out, static_cast<uid_t>(-1), existing.st_gid);  // a group of ours
        if (::fchmod(out, existing.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0)
          return fail(errno_text(errno));
      }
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

// Our copy of a secret, wiped when it goes, not merely freed.
struct Secret {
  explicit Secret(std::string t) : text(std::move(t)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { explicit_bzero(text.data(), text.size()); }
  std::string text;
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

void ask_save_path(desktop::App& app, const std::string& label, std::string_view name,
                   std::string_view kind, const std::vector<std::string>& extensions,
                   desktop::SaveDialogDone done) {
  desktop::SaveDialogOptions options;
  options.parent_label = label;
  options.default_name = default_export_name(name);
  options.filter_name = std::string(kind);
  options.extensions = extensions;
  app.open_save_dialog(options, std::move(done));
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
  MutexLock lock(table_->mu_);
  return table_->quitting_ ? std::string(config::kQuittingText) : std::string(kCancelledText);
}

Result<ExportTable::Ticket> ExportTable::enter(const std::string& label, const std::string& id) {
  MutexLock lock(mu_);
  if (quitting_) return fail(std::string(config::kQuittingText));
  if (!id.empty()) {
    for (const auto& [serial, run] : running_)
      if (run.label == label && run.id == id)
        return fail("an export with the id " + id + " is already running");
  }
  uint64_t serial = next_++;
  auto& run = running_[serial];
  run.label = label;
  run.id = id;
  return Ticket(this, serial, run.stop.get_token());
}

bool ExportTable::cancel(const std::string& label, const std::string& id) {
  if (id.empty()) return false;
  MutexLock lock(mu_);
  for (auto& [serial, run] : running_) {
    if (run.label == label && run.id == id) return run.stop.request_stop();
  }
  return false;
}

void ExportTable::stop_all() {
  MutexLock lock(mu_);
  quitting_ = true;
  for (auto& [serial, run] : running_) run.stop.request_stop();
}

void ExportTable::leave(uint64_t serial) {
  MutexLock lock(mu_);
  running_.erase(serial);
}

// ---- the commands ------------------------------------------------------------------------------

namespace {

// Asks where to save, holding no thread while the dialog is open; once the user has chosen,
// `work` writes the chosen file on a thread of its own and answers. A cancelled dialog answers
// null; a save stopped meanwhile (cancel, quit) answers why.
void save_after_dialog(Context& ctx, const std::string& command, const std::string& label,
                       const SaveArgs& args, std::shared_ptr<ExportTable::Ticket> ticket,
                       Answer answer,
                       std::function<Result<ordered_json>(const std::string& path)> work) {
  auto chosen = [&ctx, command, ticket, answer,
                 work = std::move(work)](Result<std::optional<std::string>> path) {
    if (ticket->stop_token().stop_requested()) return answer(fail(ticket->stop_text()));
    if (!path) return answer(fail(path.error()));
    if (!*path) return answer(ordered_json(nullptr));
    // Dropped unrun once the threads have stopped at quit: the answer then says so as it goes.
    ctx.threads.spawn([command, ticket, answer, work, file = std::move(**path)] {
      Result<ordered_json> result = fail(std::string(config::kQuittingText));
      if (auto thrown = catch_all([&] { result = work(file); }))
        result = fail("command " + command + " failed: " + *thrown);
      answer(std::move(result));
    });
  };
  ask_save_path(ctx.app, label, args.name, args.kind, args.extensions, std::move(chosen));
}

}  // namespace

void save_text(Context& ctx, desktop::Invocation call, Answer answer) {
  auto text = arg_text(call, "text");
  if (!text) return answer(fail(text.error()));
  auto args = save_args(call);
  if (!args) return answer(fail(args.error()));
  auto ticket = ctx.exports.enter(call.window_label, "");
  if (!ticket) return answer(fail(ticket.error()));
  auto held = std::make_shared<ExportTable::Ticket>(std::move(*ticket));
  auto content = std::make_shared<std::string>(std::move(*text));
  save_after_dialog(ctx, call.command, call.window_label, *args, held, answer,
                    [content](const std::string& path) -> Result<ordered_json> {
                      // Beside the chosen file first: a full or failing disk leaves a file the
                      // user chose to replace as it was, never cut short.
                      auto file = PartFile::create(path);
                      if (!file) return fail(file.error());
                      if (Status written = file->write(*content); !written)
                        return fail(written.error());
                      if (Status committed = file->commit(); !committed)
                        return fail(committed.error());
                      return export_result(path, content->size());
                    });
}

void save_export(Context& ctx, desktop::Invocation call, Answer answer) {
  auto url = arg_text(call, "url");
  if (!url) return answer(fail(url.error()));
  auto bearer = arg_text(call, "bearer");
  if (!bearer) return answer(fail(bearer.error()));
  // Held by the download; wiped when the last holder goes.
  auto token = std::make_shared<Secret>(std::move(*bearer));
  explicit_bzero(bearer->data(), bearer->capacity());  // what a short one left behind
  auto args = save_args(call);
  if (!args) return answer(fail(args.error()));
  auto id = arg_opt_text(call, "id");  // absent or null: none
  if (!id) return answer(fail(id.error()));

  auto address = export_url(ctx.app, call.window_label, *url, ctx.maker_origins);
  if (!address) return answer(fail(address.error()));
  auto ticket = ctx.exports.enter(call.window_label, *id);
  if (!ticket) return answer(fail(ticket.error()));
  auto held = std::make_shared<ExportTable::Ticket>(std::move(*ticket));
  save_after_dialog(
      ctx, call.command, call.window_label, *args, held, answer,
      [&ctx, label = call.window_label, id = *id, address = std::move(*address), token,
       held](const std::string& path) -> Result<ordered_json> {
        ExportReceiver receiver(ctx, label, id, path);
        // The user's token goes to the maker's hosts only.
        std::string_view bearer = address.maker ? std::string_view(token->text) : "";
        auto got =
            net::get({.url = address.url, .bearer = bearer, .stop = held->stop_token()}, receiver);
        if (!got) {
          if (got.error().kind == net::GetFailure::Stopped) return fail(held->stop_text());
          return fail(got.error().text);
        }
        if (Status committed = receiver.commit(); !committed) return fail(committed.error());
        return export_result(path, receiver.bytes());
      });
}

Result<ordered_json> cancel_export(Context& ctx, const desktop::Invocation& call) {
  // Required here, unlike in save_export; an empty id answers false.
  auto id = arg_text(call, "id");
  if (!id) return fail(id.error());
  return ordered_json(ctx.exports.cancel(call.window_label, *id));
}

}  // namespace vorna::shell
