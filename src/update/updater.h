// The updater: asks the update server for its manifest, and downloads the offered file while
// checking it against the configured key, so that nothing unverified is ever written under a name
// that could be run. Installing is the caller's (start the file with "--silent", then end).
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

#include "update/failure.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace vorna::update {

struct UpdaterSettings {
  std::string endpoint;  // the manifest's address (http or https)
  PublicKey key;
  Version running;
  std::string platform{this_platform()};
  std::string download_folder;  // where the downloaded file goes (made when missing)
  // No file larger than this is downloaded, whatever the manifest says.
  std::uint64_t max_size = std::uint64_t{1} << 30;
  // A transfer that receives nothing for this long is given up.
  std::chrono::milliseconds stall_limit{30000};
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
//   Write:    "cannot write the update: <system error text>".
class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // The manifest's offer of a version newer than the running one with a file for this platform;
  // nullopt when there is none (an older or equal version, or no file for this platform).
  Expected<std::optional<Offer>> check(std::stop_token stop = {});

  // Downloads the offer's file into the download folder and answers its path. Before a byte is
  // fetched, the signature must be by the configured key and name the offered version and this
  // platform (no rollback, no other platform's file). The bytes go to a temporary file as they
  // arrive, through the verifier; only a file whose every byte verified is renamed to its final
  // name (mode 0700). Whatever fails, nothing is left behind.
  Expected<std::string> download(const Offer& offer, const DownloadProgress& progress,
                                 std::stop_token stop = {});

 private:
  UpdaterSettings settings_;
};

}  // namespace vorna::update
