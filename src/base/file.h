// Files that hold user state are replaced atomically: a crash or a full disk never leaves a
// truncated file behind.
//
// Threads: read_file, read_file_if_exists, write_file_atomic and sync_folder wait on the disk and
// are never called on a loop thread (on_a_loop_thread(), thread_rule.h): debug builds abort there
// with "thread rule broken: files are read, written and flushed off the loop thread". State files
// are written through a StateWriter (state_writer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::fs {

// The whole file. Errors carry the system error text.
Result<std::string> read_file(const std::string& path);
// The whole file when it holds at most `max_bytes`; a larger one is refused before it is read
// ("File too large (os error 27)"), and so is one that grows past the limit while it is read.
Result<std::string> read_file(const std::string& path, std::uint64_t max_bytes);

// The whole file, or nullopt when nothing is at `path` (ENOENT). Every other failure (no
// permission, a folder in its place, a read error) is an error with the system error text: a
// caller about to replace the file must not take such a file for an empty one.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path);

// Creates the folder and its missing parents (mode 0700 for new folders).
Status create_directories(const std::string& path);

// The folder `path` as a private work folder of this user: made when missing (mode 0700, with
// its missing parents), then answered only when it is this user's own and closed to others.
// A folder in a shared place (/tmp) that another user made first, or a link there, could let
// them swap what is written into it. Not followed when it is a link. Errors: the system error
// text of the step that failed; "<path> is a link"; "<path> belongs to another user";
// "<path> is open to others" (any access bit for group or others).
Status private_folder(const std::string& path);

// This user's cache folder: $XDG_CACHE_HOME when set to an absolute path, else ~/.cache.
std::string cache_home();

// Writes `bytes` to a temporary file in the same folder, flushes it to disk, renames it over
// `path` and flushes the folder. On failure the old file is untouched and the temporary file is
// removed. The new file gets mode 0600 unless `path` already existed (its mode is kept).
Status write_file_atomic(const std::string& path, std::string_view bytes);

// Writes all of `bytes` to `fd` (again after a short write or an interruption). Errors: the
// system error text.
Status write_all(int fd, std::string_view bytes);

// Flushes the folder `dir` itself to disk, so that renames and new names in it survive a crash.
// Best effort: a folder that cannot be opened or flushed is left as it is.
void sync_folder(const std::string& dir);

// Removes what an interrupted write_file_atomic(path) left beside `path`: files named
// "<name>.tmp-<pid>-<n>" whose writing process no longer runs (a write in progress in another
// process stays). Answers how many went. Failures are ignored: these are leftovers.
std::size_t remove_stale_temporaries(const std::string& path);

// Where the chain of symbolic links at `path` ends: `path` itself when it is no link or nothing is
// there, else the last link's target, read relative to the folder of the link that names it (a
// link to a file not made yet names the file to make). Errors: the system error text of a
// readlink that failed, and "Too many levels of symbolic links (os error 40)" past 40 links.
Result<std::string> link_target(std::string path);

std::string parent_path(const std::string& path);
std::string join(const std::string& a, const std::string& b);

}  // namespace vorna::fs
