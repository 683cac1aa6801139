#include "update/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/thread_annotations.h"
#include "net/http.h"

namespace vorna::update {

std::string download_folder() { return fs::join(fs::cache_home(), "VORNA Update"); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxManifest = std::uint64_t{1} << 20;

// The names in the download folder: finished downloads, and the files being written.
constexpr std::string_view kDownloadPrefix = "vorna-";
constexpr std::string_view kPartPrefix = ".vorna-update-";

// Removes the downloads of earlier updates from `folder` (this user's own, private), and what an
// interrupted download left. Best effort: what cannot be removed stays.
void remove_earlier_downloads(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  UniqueFd listed(::dup(dir.get()));
  if (!listed) return;
  UniqueDir entries(::fdopendir(listed.get()));
  if (!entries) return;
  listed.release();  // the DIR owns it now
  std::vector<std::string> earlier;
  while (const dirent* e = ::readdir(entries.get())) {
    const std::string_view name = e->d_name;
    if (name.starts_with(kDownloadPrefix) || name.starts_with(kPartPrefix))
      earlier.emplace_back(name);
  }
  for (const auto& name : earlier) ::unlinkat(dir.get(), name.c_str(), 0);
}

// A transfer's stop: the caller's, or the watchdog's when nothing arrives for the stall limit.
class StallGuard {
 public:
  StallGuard(std::stop_token outer, std::chrono::milliseconds limit)
      : limit_(limit),
        outer_(std::move(outer), [this] { inner_.request_stop(); }),
        watchdog_([this](std::stop_token done) {
          while (!done.stop_requested() && !inner_.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Clock::now() - Clock::time_point(Clock::duration(last_.load())) > limit_) {
              stalled_ = true;
              inner_.request_stop();
            }
          }
        }) {}
  ~StallGuard() { watchdog_.request_stop(); }

  std::stop_token token() const { return inner_.get_token(); }
  void arrived() { last_ = Clock::now().time_since_epoch().count(); }
  // The text of a transfer that ended by a stop.
  std::string stop_text() const {
    if (!stalled_) return "the update was stopped";
    const auto ms = limit_.count();
    std::string seconds = std::to_string(ms / 1000);
    if (ms % 1000 >= 100) seconds += "." + std::to_string(ms % 1000 / 100);
    return "the update stalled: nothing arrived for " + seconds + " s";
  }

 private:
  std::chrono::milliseconds limit_;
  std::stop_source inner_;
  std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> stalled_{false};
  std::stop_callback<std::function<void()>> outer_;
  std::jthread watchdog_;  // last: it reads everything above
};

Error from_get(const net::GetError& e, const StallGuard& guard,
               const std::optional<Error>& receiver) {
  switch (e.kind) {
    case net::GetFailure::Receiver:
      if (receiver) return *receiver;
      return {Failure::Transfer, e.text};
    case net::GetFailure::Stopped:
      return {Failure::Transfer, guard.stop_text()};
    case net::GetFailure::Client:
      break;
  }
  return {Failure::Transfer, e.text};
}

std::string status_text(int status) {
  return "the update server answered " + std::to_string(status);
}

// The manifest's bytes, at most kMaxManifest of them, from a success status only.
class ManifestReceiver final : public net::BodyReceiver {
 public:
  explicit ManifestReceiver(StallGuard& guard) : guard_(guard) {}
  Status begin(int status, std::optional<std::uint64_t> length) override {
    guard_.arrived();
    if (status < 200 || status > 299) return refuse(Failure::Transfer, status_text(status));
    if (length && *length > kMaxManifest) return too_large();
    return ok();
  }
  Status piece(std::string_view bytes) override {
    guard_.arrived();
    if (text.size() + bytes.size() > kMaxManifest) return too_large();
    text.append(bytes);
    return ok();
  }
  Status refuse(Failure kind, std::string why) {
    error = Error{kind, why};
    return fail(std::move(why));
  }
  Status too_large() {
    return refuse(Failure::Transfer, "the update manifest is larger than 1 MiB");
  }

  std::string text;
  std::optional<Error> error;

 private:
  StallGuard& guard_;
};

// Feeds the verifier on a thread of its own, so that hashing one piece overlaps the arrival of the
// next. At most kQueued bytes wait; a faster sender is held back. The verifier is only used by that
// thread until finish() has joined it.
class Hasher {
 public:
  explicit Hasher(Verifier& verifier) : verifier_(verifier), thread_([this] { run(); }) {}
  ~Hasher() { finish(); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void add(std::string_view bytes) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    lock.wait(space_,
              [&]() REQUIRES(mu_) { return queue_.empty() || queued_ + bytes.size() <= kQueued; });
    queue_.emplace_back(bytes);
    queued_ += bytes.size();
    work_.notify_one();
  }
  // Whether a piece could not be hashed (the file then does not verify).
  bool failed() const { return failed_; }
  // Waits until every piece is hashed.
  void finish() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kQueued = 8 << 20;

  void run() EXCLUDES(mu_) {
    for (;;) {
      std::string piece;
      {
        MutexLock lock(mu_);
        lock.wait(work_, [&]() REQUIRES(mu_) { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= piece.size();
      }
      space_.notify_one();
      // Nothing thrown here may end the process; a piece that was not hashed fails the check.
      if (catch_all([&] { verifier_.update(piece); })) failed_ = true;
    }
  }

  Verifier& verifier_;
  Mutex mu_;
  std::condition_variable work_, space_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::size_t queued_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: it uses everything above
};

// The file's bytes into the temporary file and the verifier, within the size cap.
class FileReceiver final : public net::BodyReceiver {
 public:
  FileReceiver(int fd, Verifier& verifier, std::uint64_t limit, const DownloadProgress& progress,
               StallGuard& guard)
      : fd_(fd), hasher_(verifier), limit_(limit), progress_(progress), guard_(guard) {}

  Status begin(int status, std::optional<std::uint64_t> length) override {
    guard_.arrived();
    if (status < 200 || status > 299) return refuse(Failure::Transfer, status_text(status));
    if (length && *length > limit_) return too_large();
    if (progress_.started) progress_.started(length);
    return ok();
  }
  Status piece(std::string_view bytes) override {
    guard_.arrived();
    if (received + bytes.size() > limit_) return too_large();
    received += bytes.size();
    if (auto written = fs::write_all(fd_, bytes); !written)
      return refuse(Failure::Write, "cannot write the update: " + written.error());
    hasher_.add(bytes);
    if (progress_.progress) progress_.progress(bytes.size());
    return ok();
  }

  // Every byte received has reached the verifier once this returns; false when one could not.
  bool finish() {
    hasher_.finish();
    return !hasher_.failed();
  }

  std::uint64_t received = 0;
  std::optional<Error> error;

 private:
  Status refuse(Failure kind, std::string why) {
    error = Error{kind, why};
    return fail(std::move(why));
  }
  Status too_large() {
    return refuse(Failure::TooLarge,
                  "the update is larger than " + std::to_string(limit_) + " bytes");
  }

  int fd_;
  Hasher hasher_;
  std::uint64_t limit_;
  const DownloadProgress& progress_;
  StallGuard& guard_;
};

}  // namespace

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Expected<std::optional<Offer>> Updater::check(std::stop_token stop) {
  StallGuard guard(std::move(stop), settings_.stall_limit);
  ManifestReceiver receiver(guard);
  if (auto got = net::get({settings_.endpoint, {}, guard.token()}, receiver); !got)
    return std::unexpected(from_get(got.error(), guard, receiver.error));
  auto manifest = parse_manifest(receiver.text);
  if (!manifest) return std::unexpected(manifest.error());
  auto offer = offer_for(*manifest, settings_.platform, settings_.running);
  if (offer) return std::optional<Offer>(std::move(*offer));
  if (offer.error().kind == Failure::NotNewer || offer.error().kind == Failure::NoPlatform)
    return std::optional<Offer>();
  return std::unexpected(offer.error());
}

Expected<Download> Updater::download(const Offer& offer, const DownloadProgress& progress,
                                     std::stop_token stop) {
  // The signature first: by our key, for this version and this platform, before any byte comes.
  auto verifier = Verifier::start(settings_.key, offer.file.signature);
  if (!verifier) return std::unexpected(verifier.error());
  if (auto release =
          check_trusted_comment(verifier->trusted_comment(), offer.version, settings_.platform);
      !release)
    return std::unexpected(release.error());

  const std::string& folder = settings_.download_folder;
  if (auto made = fs::private_folder(folder); !made)
    return failure(Failure::Write, "cannot write the update: " + made.error());
  remove_earlier_downloads(folder);
  std::string temp = fs::join(folder, std::string(kPartPrefix) + "XXXXXX");
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return failure(Failure::Write, "cannot write the update: " + errno_text(errno));
  struct Cleanup {
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temp};

  const std::uint64_t limit = std::min(settings_.max_size, offer.file.size);
  StallGuard guard(std::move(stop), settings_.stall_limit);
  FileReceiver receiver(fd.get(), *verifier, limit, progress, guard);
  if (auto got = net::get({offer.file.url, {}, guard.token()}, receiver); !got)
    return std::unexpected(from_get(got.error(), guard, receiver.error));
  if (!receiver.finish())
    return failure(Failure::Crypto, "the signature could not be checked (a piece was not hashed)");
  if (auto verified = verifier->finish(); !verified) return std::unexpected(verified.error());

  // Not flushed to disk: the file is started at once, from memory, and copied (flushed) into the
  // install folder by the copy it starts; after a crash the next update downloads it again.
  if (::fchmod(fd.get(), 0700) != 0)
    return failure(Failure::Write, "cannot write the update: " + errno_text(errno));
  // The same file again, for reading only: a program is not started while a descriptor may write
  // to it (ETXTBSY), and the one that wrote it goes when this returns.
  UniqueFd file(::open(descriptor_path(fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return failure(Failure::Write, "cannot write the update: " + errno_text(errno));
  std::string final_path = fs::join(folder, std::string(kDownloadPrefix) + offer.version.text());
  if (::rename(temp.c_str(), final_path.c_str()) != 0)
    return failure(Failure::Write, "cannot write the update: " + errno_text(errno));
  cleanup.keep = true;
  return Download{std::move(final_path), std::move(file)};
}

}  // namespace vorna::update
