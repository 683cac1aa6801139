#include "tv/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/record.h"
#include "base/thread_annotations.h"
#include "config/config.h"

namespace vorna::tv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kNotMedia = "that is not a picture or a video";

// Uploads one at a time, whichever store they come through.
Mutex g_media_mu;

// A header value counts only when it is printable ASCII (tab included); anything else is as if
// the header were missing.
std::string header_text(const std::string& value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return value;
}

bool is_media_type(std::string_view mime) {
  return mime.size() >= 6 && (mime.starts_with("image/") || mime.starts_with("video/"));
}

// Writes `bytes` to `path` (created or truncated, mode 0600) and flushes it to disk.
Status write_flushed(const std::string& path, std::string_view bytes) {
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f) return fail(errno_text(errno));
  if (auto written = fs::write_all(f.get(), bytes); !written) return written;
  if (::fsync(f.get()) != 0) return fail(errno_text(errno));
  if (::close(f.release()) != 0) return fail(errno_text(errno));
  return ok();
}

// Fills `buf` from `fd` at `offset` until it is full or a read returns nothing; answers the bytes
// read. pread: the descriptor's own position is shared by every copy of the media.
Result<std::size_t> fill(int fd, off_t offset, std::string& buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + have, buf.size() - have, offset + static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

}  // namespace

Result<std::string> MediaStore::folder() const {
  const auto local = system_.local_app_data();
  if (!local || local->empty()) return fail("the local data folder is unknown");
  return fs::join(fs::join(*local, config::identifier()), "tv-backdrop");
}

Status MediaStore::store(const MediaUpload& upload) {
  if (!upload.raw) return fail("expected the file's bytes");
  const std::string id = header_text(upload.id);
  const std::string mime = header_text(upload.mime);
  if (id.empty() || !is_media_type(mime)) return fail(std::string(kNotMedia));
  if (upload.body.size() > kMaxMediaBytes) return fail(std::string(kMediaTooLarge));

  MutexLock lock(g_media_mu);
  auto dir = folder();
  if (!dir) return fail(dir.error());
  if (auto made = fs::create_directories(*dir); !made) return made;
  const std::string part = fs::join(*dir, "file.part");
  const std::string bin = fs::join(*dir, "file.bin");
  const std::string description = fs::join(*dir, "file.json");

  const std::string next = fs::join(*dir, "file.json.next");
  const std::string old_bin = fs::join(*dir, "file.bin.old");
  const std::string old_description = fs::join(*dir, "file.json.old");
  const auto drop_new = [&] {
    ::unlink(part.c_str());
    ::unlink(next.c_str());
  };

  // The new bytes and their description are complete on disk before the old media is touched: a
  // full disk or a failed write leaves the stored media as it was.
  ordered_json text = ordered_json::object();
  text["id"] = id;
  text["mime"] = mime;
  const std::string description_text = text.dump();
  for (const auto& [path, bytes] : {std::pair{part, std::string_view(upload.body)},
                                    std::pair{next, std::string_view(description_text)}}) {
    if (auto written = write_flushed(path, bytes); !written) {
      drop_new();
      return written;
    }
  }
  // The old media stays under other names until the new one is in place, and goes back when a
  // step fails. From the description's move until the new one is in place there is no media: a
  // crash in between never leaves a description next to the wrong bytes.
  ::unlink(old_bin.c_str());  // what a crash at this point left the last time
  ::unlink(old_description.c_str());
  const bool kept_bin = ::link(bin.c_str(), old_bin.c_str()) == 0;
  if (::rename(description.c_str(), old_description.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    if (kept_bin) ::unlink(old_bin.c_str());
    drop_new();
    return fail(errno_text(error));
  }
  if (::rename(part.c_str(), bin.c_str()) != 0 ||
      ::rename(next.c_str(), description.c_str()) != 0) {
    const int error = errno;
    // When file.bin was not replaced, both names hold the same file and the rename does nothing:
    // the second name goes by itself.
    if (kept_bin) {
      ::rename(old_bin.c_str(), bin.c_str());
      ::unlink(old_bin.c_str());
    }
    ::rename(old_description.c_str(), description.c_str());
    drop_new();
    return fail(errno_text(error));
  }
  ::unlink(old_bin.c_str());
  ::unlink(old_description.c_str());
  fs::sync_folder(*dir);  // the renames are durable once the folder is flushed
  return ok();
}

std::optional<TvMedia> MediaStore::read() const {
  auto dir = folder();
  if (!dir) return std::nullopt;
  const std::string bin = fs::join(*dir, "file.bin");
  // An upload writes file.json after it renamed the new file.bin into place: a file.bin that is
  // still the one opened after file.json was read belongs to that description.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto file = std::make_shared<const OpenFile>(::open(bin.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat held {};
    if (file->fd() < 0 || ::fstat(file->fd(), &held) != 0 || !S_ISREG(held.st_mode))
      return std::nullopt;
    auto text = fs::read_file(fs::join(*dir, "file.json"));
    if (!text) return std::nullopt;
    const auto parsed = vorna::json::parse(*text);
    if (!parsed) return std::nullopt;
    Record description(*parsed, "file.json");
    auto id = description.required<std::string>("id");
    auto mime = description.required<std::string>("mime");
    if (!description.ok()) return std::nullopt;
    struct stat now {};
    if (::stat(bin.c_str(), &now) != 0) return std::nullopt;
    if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;  // replaced meanwhile
    return TvMedia{std::move(id), std::move(mime), bin, std::move(file)};
  }
  return std::nullopt;
}

Status MediaStore::clear() const {
  auto dir = folder();
  if (!dir) return fail(dir.error());
  for (const char* name :
       {"file.json", "file.bin", "file.part", "file.json.next", "file.bin.old", "file.json.old"})
    ::unlink(fs::join(*dir, name).c_str());
  return ok();
}

Status send_media(TvPage& page, const TvMedia& media, std::size_t chunk_bytes) {
  UniqueFd opened;
  if (!media.file) {
    opened.reset(::open(media.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return fail(errno_text(errno));
  }
  const int fd = media.file ? media.file->fd() : opened.get();

  const std::string begin = "window.__vornaSkin.mediaBegin(" +
                            vorna::json::script_literal(media.id) + ", " +
                            vorna::json::script_literal(media.mime) + ")";
  if (auto started = evaluate(page, begin); !started) return fail(started.error());

  constexpr std::string_view kChunkHead = "window.__vornaSkin.mediaChunk(\"";
  constexpr std::string_view kChunkTail = "\")";
  std::string buf(chunk_bytes, '\0');
  std::string expression;
  expression.reserve(kChunkHead.size() + (chunk_bytes + 2) / 3 * 4 + kChunkTail.size());
  off_t offset = 0;
  for (;;) {
    auto got = fill(fd, offset, buf);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    offset += static_cast<off_t>(*got);
    expression.assign(kChunkHead);
    expression += base64::encode(std::string_view(buf).substr(0, *got));
    expression += kChunkTail;
    if (auto sent = evaluate(page, expression); !sent) return fail(sent.error());
    if (*got < buf.size()) break;  // the file ended inside this piece
  }
  if (auto ended = evaluate(page, "window.__vornaSkin.mediaEnd()"); !ended)
    return fail(ended.error());
  return ok();
}

}  // namespace vorna::tv
