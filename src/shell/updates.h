// The updater's page commands. The page drives an update in this order: check, then (when the
// user accepts) before_update, then download_and_install with a progress channel; update_failed
// when that fails.
//
// - plugin:updater|check {}: async. null when the update server offers nothing newer for this
//   platform, else {"version", "currentVersion", "notes", "pubDate"}; the offer is kept for the
//   next commands (a later check replaces it).
// - plugin:updater|download {channel?}: async. Downloads the kept offer and checks it (updater.h);
//   while it runs, the calling window gets events named `channel` (when given): {"event":
//   "Started", "data": {"contentLength": n | null}}, then {"event": "Progress", "data":
//   {"chunkLength": n}} (the pieces that arrived since the last one, at most one per 50 ms), then
//   {"event": "Finished"}. Answers null; the verified file is kept open for install (a new
//   download lets the one kept before go). A `channel` that is not a text fails with the
//   framework's invalid-argument text before anything is fetched.
// - plugin:updater|install {}: async. Starts the downloaded file with "--silent" through the
//   descriptor kept open since it verified, never by its name (it installs itself over this copy
//   and starts the new version), and quits this app; never answers.
// - plugin:updater|download_and_install {channel?}: both.
// Errors, besides the updater's own (updater.h): "no update was found: check first", "no update
// was downloaded", "could not start the update: <system error text>", "VORNA is quitting".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/thread_annotations.h"
#include "update/updater.h"

namespace vorna::shell {

class Dispatcher;

// What the updater's commands keep between calls.
class UpdateSession {
 public:
  // The configured endpoint and key, this version, this platform, this user's download folder
  // (update::download_folder).
  static update::UpdaterSettings configured();
  explicit UpdateSession(update::UpdaterSettings settings) : settings_(std::move(settings)) {}

  update::UpdaterSettings settings() const EXCLUDES(mu_);
  void keep_offer(std::optional<update::Offer> offer) EXCLUDES(mu_);
  std::optional<update::Offer> offer() const EXCLUDES(mu_);
  // The verified download kept for install; nullptr when there is none.
  void keep_download(std::shared_ptr<const update::Download> download) EXCLUDES(mu_);
  std::shared_ptr<const update::Download> download() const EXCLUDES(mu_);
  // Transfers observe this; quit requests it.
  std::stop_token stop_token() const { return stop_.get_token(); }
  void stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  mutable Mutex mu_;
  update::UpdaterSettings settings_ GUARDED_BY(mu_);
  std::optional<update::Offer> offer_ GUARDED_BY(mu_);
  std::shared_ptr<const update::Download> download_ GUARDED_BY(mu_);
};

void add_update_commands(Dispatcher& dispatcher);

}  // namespace vorna::shell
