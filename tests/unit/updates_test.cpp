// The updater's page commands on the in-memory desktop against a local update server: check,
// download with its progress channel, install (the verified file started with --silent, then the
// app quits), and the refusals the page sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "shell_fixture.h"
#include "support/fake_system.h"
#include "support/http_server.h"
#include "support/minisign.h"
#include "system/posix/posix_system.h"
#include "update/minisign.h"

namespace vorna::shell_test {
namespace {

using support::HttpServer;

// Signed together with the file; its version and file name match the 0.4.1 offered by the manifest
// and the file written in SetUp.
constexpr const char* kComment = "version:0.4.1 platform:linux-x86_64 file:vorna-0.4.1";

class UpdatesTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    keys_ = support::minisign_keys(*dir_, "release");
    release_ = *dir_ / "vorna-0.4.1";
    serve_release(std::string(300 * 1000, 'v'));
  }

  // The release 0.4.1 with these bytes, signed with the test key.
  void serve_release(std::string bytes) {
    bytes_ = std::move(bytes);
    std::ofstream(release_, std::ios::binary | std::ios::trunc) << bytes_;
    signature_ = support::minisign_sign(*dir_, keys_.sec, release_, kComment);
    server_.route("/file", HttpServer::answer(200, bytes_));
    serve_manifest("0.4.1");
  }

  // Puts a new answer behind the same address. A test varies the version alone; the url, signature
  // and size stay those of the good file, even when /file serves something else.
  void serve_manifest(const std::string& version) {
    const json m{{"version", version},
                 {"notes", "Faster charts."},
                 {"pub_date", "2026-12-14T12:00:00Z"},
                 {"platforms",
                  {{std::string(update::this_platform()),
                    {{"url", server_.origin() + "/file"},
                     {"signature", signature_},
                     {"size", bytes_.size()}}}}}};
    server_.route("/latest.json", HttpServer::answer(200, m.dump()));
  }

  // The app started, the updater pointed at the local server and the test key.
  void start_app() {
    // The replacements below go in after start() and before any command is called, so the commands
    // meet the recording system and this session. The fixture keeps ownership of system_.
    start();
    ctx_->system = &system_;
    auto s = UpdateSession::configured();
    s.endpoint = server_.origin() + "/latest.json";
    s.key = *update::parse_public_key(support::read_all(keys_.pub));
    s.download_folder = (*dir_ / "downloads").string();
    ctx_->updates = std::make_unique<UpdateSession>(s);
  }

  // A channel's messages reach the page as events under the name given in the command's `channel`
  // argument; they come back here in the order sent.
  std::vector<json> channel(const std::string& name) {
    std::vector<json> out;
    for (const auto& e : app_->page_events("main"))
      if (e.event == name) out.push_back(e.payload());
    return out;
  }

  support::KeyFiles keys_;
  std::filesystem::path release_;
  std::string bytes_, signature_;
  HttpServer server_;
  support::RecordingSystem system_;
};

TEST_F(UpdatesTest, CheckDownloadAndInstallAsThePageDrivesThem) {
  start_app();
  auto none = call("main", "plugin:updater|download_and_install", {{"channel", "up"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update was found: check first");

  // A channel it cannot read is refused before anything else.
  auto unreadable = call("main", "plugin:updater|download_and_install", {{"channel", 5}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "invalid args `channel` for command `plugin:updater|download_and_install`: invalid "
            "type: the integer 5, expected a string");

  auto offer = call("main", "plugin:updater|check");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(*offer, json({{"version", "0.4.1"},
                          {"currentVersion", "0.3.5"},
                          {"notes", "Faster charts."},
                          {"pubDate", "2026-12-14T12:00:00Z"}}));

  // download_and_install never answers when it works: the app quits.
  auto pending = app_->invoke("main", "plugin:updater|download_and_install", {{"channel", "up"}});
  ASSERT_TRUE(eventually(
      *app_, [&] { return app_->exit_code().has_value(); }, 10s));
  EXPECT_EQ(app_->exit_code(), 0);
  const auto started = system_.last_start();
  EXPECT_EQ(started.args, std::vector<std::string>{"--silent"});
  EXPECT_EQ(support::read_all(started.program), bytes_) << "the verified file is the one started";

  const auto events = channel("up");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", 300000}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, bytes_.size());
}

TEST_F(UpdatesTest, NothingNewerAndRefusedUpdatesStartNothing) {
  start_app();
  // The same version as the running app's 0.3.5 is not newer: the check succeeds with null instead
  // of failing.
  serve_manifest("0.3.5");
  auto none = call("main", "plugin:updater|check");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, json(nullptr));

  // A tampered file: the page hears why, nothing is started and the app runs on.
  serve_manifest("0.4.1");
  std::string tampered = bytes_;
  // One flipped bit turns a 'v' into a 'w' and leaves the length at 300000, so the size cannot
  // give it away and the signature has to.
  tampered[1234] ^= 1;
  server_.route("/file", HttpServer::answer(200, tampered));
  ASSERT_TRUE(call("main", "plugin:updater|check"));
  auto refused = call("main", "plugin:updater|download_and_install", {{"channel", "up"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update's signature does not match the file");
  EXPECT_EQ(system_.starts(), 0u);
  EXPECT_FALSE(app_->exit_code());
  // The refused file does not count as downloaded, so a separate install finds nothing to start.
  auto install = call("main", "plugin:updater|install");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "no update was downloaded");

  // A verified download whose start fails: the error, and the app runs on.
  server_.route("/file", HttpServer::answer(200, bytes_));
  system_.refuse_starts("Permission denied (os error 13)");
  // No new check is needed: the offer found before the refusal still stands.
  ASSERT_TRUE(call("main", "plugin:updater|download"));
  auto start_failed = call("main", "plugin:updater|install");
  ASSERT_FALSE(start_failed);
  EXPECT_EQ(start_failed.error(), "could not start the update: Permission denied (os error 13)");
  EXPECT_FALSE(app_->exit_code());
}

// The real start of a downloaded release (a probe that writes down what it is), with and without
// another program put under the download's name after it verified: the verified file is the one
// that runs, and it knows itself by its own file, not by the name it was started under.
class RealStart : public UpdatesTest {
 protected:
  // What the started release wrote down.
  std::string install(bool swap_after_check) {
    const std::string probe = support::read_all(VORNA_UPDATE_PROBE);
    serve_release(probe + "\nours\n");
    start_app();
    ctx_->system = &posix_;
    EXPECT_TRUE(call("main", "plugin:updater|check"));
    auto downloaded = call("main", "plugin:updater|download");
    EXPECT_TRUE(downloaded) << downloaded.error();
    if (swap_after_check) {
      const auto theirs = folder() / "theirs";
      std::ofstream(theirs, std::ios::binary) << probe << "\ntheirs\n";
      std::filesystem::permissions(theirs, std::filesystem::perms::owner_all);
      std::filesystem::rename(theirs, folder() / "vorna-0.4.1");
    }
    (void)app_->invoke("main", "plugin:updater|install");
    EXPECT_TRUE(eventually(
        *app_, [&] { return app_->exit_code().has_value(); }, 10s));
    EXPECT_TRUE(support::eventually([&] { return std::filesystem::exists(folder() / "ran"); }));
    return support::read_all(folder() / "ran");
  }
  std::filesystem::path folder() const { return ctx_->updates->settings().download_folder; }

  system::PosixSystem posix_;
};

TEST_F(RealStart, TheStartedReleaseKnowsItsOwnFile) {
  const std::string ran = install(false);
  EXPECT_EQ(ran, (folder() / "vorna-0.4.1").string() + "\n--silent\ntag ours\n");
}

TEST_F(RealStart, AFileSwappedInByNameAfterTheCheckIsNotWhatStarts) {
  // The verified file runs, no longer under any name; what took its name never runs.
  const std::string ran = install(true);
  EXPECT_EQ(ran, (folder() / "vorna-0.4.1").string() + " (deleted)\n--silent\ntag ours\n");
}

}  // namespace
}  // namespace vorna::shell_test
