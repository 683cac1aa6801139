// The updater: asks the update server for its manifest, and downloads the offered file while
// checking it against the configured key, so that nothing unverified is ever written under a name
// that could be run. Installing is the caller's: start the file held open by the download (its
// descriptor_path, never its name) with "--silent", then end.
//
// Threads: any; one call at a time per Updater. Every call blocks its thread until done, stalled
// or stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/fd.h"
#include "update/failure.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace vorna::update {

struct UpdaterSettings {
  std::string endpoint;  // the manifest's address (http or https)
  PublicKey key;
  Version running;
  std::string platform{this_platform()};
  // Where the downloaded file goes: a private folder of this user (made 0700 when missing, refused
  // when it is a link, another user's or open to others; fs::private_folder).
  std::string download_folder;
  // No file larger than this is downloaded, whatever the manifest says.
  std::uint64_t max_size = std::uint64_t{1} << 30;
  // A transfer that receives nothing for this long is given up.
  std::chrono::milliseconds stall_limit{30000};
};

// This user's download folder: "<cache home>/VORNA Update" (fs::cache_home). Not a shared
// temporary folder, where another user could make the folder first and swap what is in it.
std::string download_folder();

// A verified download: its name in the download folder (mode 0700) and the file itself, open for
// reading. Start and install the file through `file` (descriptor_path): the bytes that verified
// are the ones that run, whatever is later put under `path`.
struct Download {
  std::string path;
  UniqueFd file;
};

// How a download goes, for the page's progress channel: started (with the length the server
// announces, when it does), then one progress per piece with its length.
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
};

// Errors of the transfers, besides those of the manifest and the signature (failure.h):
//   Transfer: the client's text ("Failed to connect to ..."), "the update server answered
//             <status>", "the update stalled: nothing arrived for <seconds> s", "the update was
//             stopped", "the update manifest is larger than 1 MiB";
//   TooLarge: "the update is larger than <n> bytes" (the cap, or the manifest's size);
//   Write:    "cannot write the update: <system error text>", "cannot write the update: <folder>
//             is a link", "... belongs to another user", "... is open to others" (the download
//             folder, refused before anything is fetched).
//   Transfer also: "refused a redirect from https to <scheme>" (net/http.h).
class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // The manifest's offer of a version newer than the running one with a file for this platform;
  // nullopt when there is none (an older or equal version, or no file for this platform).
  Expected<std::optional<Offer>> check(std::stop_token stop = {});

  // Downloads the offer's file into the download folder and answers it (Download). Before a byte
  // is fetched, the signature must be by the configured key and name the offered version and this
  // platform (no rollback, no other platform's file), and the folder must be private. Earlier
  // downloads ("vorna-<version>") and leftovers of interrupted ones in the folder are removed
  // first: it holds at most the download in progress or the last one. The bytes go to a
  // temporary file as they arrive, through the verifier; only a file whose every byte verified is
  // renamed to its final name "vorna-<version>" (mode 0700). Whatever fails, nothing is left
  // behind.
  Expected<Download> download(const Offer& offer, const DownloadProgress& progress,
                              std::stop_token stop = {});

 private:
  UpdaterSettings settings_;
};

}  // namespace vorna::update
