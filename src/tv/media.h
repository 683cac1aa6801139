// The user's own backdrop picture or video: one file kept on disk (so that it survives restarts)
// and copied into a TradingView chart page, in pieces, when the page shows the "user" look.
//
// On disk, in the media folder <local app data>/<app identifier>/tv-backdrop:
//   file.bin    the media's bytes, exactly as the page sent them
//   file.json   {"id":...,"mime":...}; there is media only while this reads and file.bin exists
//   file.part   the bytes while an upload is written; renamed to file.bin when complete
//   file.json.next, file.bin.old, file.json.old
//               while an upload replaces the media: its description, and the old media kept
//               until the new one is in place
//
// Threads: everything blocks; call it off the event loop. Uploads serialise on one process-wide
// media lock; reading and clearing take no lock and tolerate files that vanish meanwhile.
// send_media runs inside tv_set_skin, under the TvLink lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "system/system.h"
#include "tv/devtools.h"

namespace vorna::tv {

// The largest upload: 200 MiB.
inline constexpr std::size_t kMaxMediaBytes = std::size_t{200} * 1024 * 1024;
inline constexpr std::string_view kMediaTooLarge = "TradingView takes files up to 200 MB";
// The bytes of user media per mediaChunk call (about 2.8 MB of Base64 text per evaluation).
inline constexpr std::size_t kMediaChunkBytes = std::size_t{2} << 20;

// A tv_skin_file call as the page made it: the raw body and the x-id and x-mime headers (a
// missing header is the empty text).
struct MediaUpload {
  bool raw = false;  // false: the page sent JSON arguments, not the file's bytes
  std::string_view body;
  std::string id;
  std::string mime;
};

// A read-only file descriptor, closed with the last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Stored media: its description and its bytes.
struct TvMedia {
  std::string id;
  std::string mime;
  std::string path;  // file.bin
  // file.bin as it was when the description was read (MediaStore::read): the bytes to send,
  // whatever replaces the file later. Shared by the copies; none: send_media opens `path`.
  std::shared_ptr<const OpenFile> file;
  // The same media: description and path (not which descriptor holds it).
  friend bool operator==(const TvMedia& a, const TvMedia& b) {
    return a.id == b.id && a.mime == b.mime && a.path == b.path;
  }
};

class MediaStore {
 public:
  explicit MediaStore(system::System& system) : system_(system) {}

  // <local app data>/<app identifier>/tv-backdrop; fails when the local data folder is unknown.
  Result<std::string> folder() const;

  // tv_skin_file. Checks, in this order: raw bytes ("expected the file's bytes"); a non-empty id
  // and an image/ or video/ type, each header counting as empty unless it is visible ASCII
  // ("that is not a picture or a video"); at most kMaxMediaBytes ("TradingView takes files up to
  // 200 MB"). Nothing is written before the checks pass. Then, under the media lock: the folder
  // is created, the body written to file.part and the description to file.json.next, both
  // flushed; file.bin is kept as file.bin.old (a second name) and file.json moved to
  // file.json.old; file.part is renamed to file.bin and file.json.next to file.json. A failure
  // carries the system's error text, removes the new files and puts the old media back: the
  // stored media is the old one or the new one, whichever step failed.
  Status store(const MediaUpload& upload);

  // read_media: the stored media, or nullopt (no folder, no or unreadable file.json, id or mime
  // not texts, or no file.bin that is a file). file.bin is opened first and kept open in the
  // answer; when an upload replaced it while file.json was read, the read starts again (a few
  // times), so the description always belongs to the bytes held.
  std::optional<TvMedia> read() const;

  // tv_skin_file_clear: deletes every file named above (errors ignored); fails only
  // when the folder cannot be resolved.
  Status clear() const;

 private:
  system::System& system_;
};

// Sends the media's file into the page: mediaBegin(id, type), one mediaChunk per
// kMediaChunkBytes of the file (Base64 string literals; the last piece may be short), mediaEnd().
// The bytes come from media.file when it is open (from its start, whoever else reads it), else
// from `path`. The file is read piece by piece, never whole. The first read or evaluation failure
// ends the transfer and is returned; the page then keeps the media it had, since only mediaEnd
// replaces it.
Status send_media(TvPage& page, const TvMedia& media, std::size_t chunk_bytes = kMediaChunkBytes);

}  // namespace vorna::tv
