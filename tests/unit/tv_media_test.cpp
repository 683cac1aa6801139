// The backdrop's native side without TradingView: the user media store and its limits, the
// backdrop script this build carries, the look the terminal sends, and what apply_skin and
// send_media put on the socket of a scripted page (including the failures a real page rarely
// shows).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "config/config.h"
#include "support/fake_system.h"
#include "support/support.h"
#include "system/posix/posix_system.h"
#include "tv/link.h"
#include "tv/media.h"
#include "tv/scripts.h"
#include "tv/skin.h"
#include "tv_peer.h"

namespace vorna::tv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Peer;

using support::read_all;

// Creates or truncates the file. The stream is a temporary that closes at the end of the
// statement, so a read on the next line sees every byte. Failure is not reported, and a missing
// parent folder is one, so callers create the folder first.
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A private local data folder (LOCALAPPDATA) for each test.
class MediaTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so media_ and link_ exist before LOCALAPPDATA points
  // at the temporary folder. This works because the store looks the folder up when it is called,
  // which WithoutALocalDataFolder also relies on.
  void SetUp() override {
    root_ = tmp_.path();
    const char* old = std::getenv("LOCALAPPDATA");
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    if (old) old_local_ = old;
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    // Only the path is worked out here. The folder does not exist until a store succeeds or a test
    // creates it.
    folder_ = root_ / config::identifier() / "tv-backdrop";
  }
  // An unset variable and an empty one are different states, so the old value is kept as an
  // optional and the variable is removed again if it was not set before. This also repairs the
  // environment after the test that unsets it.
  void TearDown() override {
    if (old_local_)
      ::setenv("LOCALAPPDATA", old_local_->c_str(), 1);
    else
      ::unsetenv("LOCALAPPDATA");
  }
  // Shorthand for an upload that arrives as raw bytes. With the first member false the store
  // refuses it whatever the type, as the first case of the upload test shows.
  Status store(std::string_view body, const std::string& id, const std::string& mime) {
    return media_.store(MediaUpload{true, body, id, mime});
  }
  // A missing folder gives an empty list, the same as an empty folder. Directory iteration has no
  // defined order, so the names are sorted before tests compare them with a fixed list.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (fs::exists(folder_))
      for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are built in this order and destroyed in reverse: the temporary folder outlives
  // everything that works in it, and system_ and ports_ exist before the objects constructed with
  // them.
  support::TempDir tmp_{"media"};
  fs::path root_, folder_;
  // tv_skin_file_id through the link's own store.
  std::string link_id() {
    const auto media = link_.media().read();
    return media ? media->id : std::string();
  }

  std::optional<std::string> old_local_;
  system::PosixSystem system_;
  // A different object from the store inside link_, which is built from system_ and ports_ alone.
  // The two meet only in the folder on disk, so tests can write through one and check through the
  // other.
  MediaStore media_{system_};
  support::MemoryPortStore ports_;
  TvLink link_{system_, ports_};
};

TEST_F(MediaTest, UploadsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    bool raw;
    std::string id, mime;
    std::string error;  // empty: accepted
  };
  const std::string kNotMedia = "that is not a picture or a video";
  const Case cases[] = {
      {false, "a", "image/png", "expected the file's bytes"},
      {true, "a", "image/", ""},  // six characters are enough
      {true, "a", "video/webm", ""},
      {true, "a", "image/png; x=\ty", ""},
      {true, "a", "imag", kNotMedia},
      {true, "a", "image", kNotMedia},
      {true, "a", "application/octet-stream", kNotMedia},
      {true, "a", "Image/png", kNotMedia},
      {true, "a", "", kNotMedia},
      {true, "", "image/png", kNotMedia},           // no x-id
      {true, "a\x01", "image/png", kNotMedia},      // an id that is not visible ASCII is none
      {true, "a", "image/png\xc3\xa9", kNotMedia},  // nor is such a type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.mime);
    // Each case starts without the folder; otherwise an accepted case before it would leave files
    // behind and the check that a refusal writes nothing would fail.
    fs::remove_all(folder_);
    auto done = media_.store(MediaUpload{c.raw, "bytes", c.id, c.mime});
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(media_.read(), (TvMedia{c.id, c.mime, (folder_ / "file.bin").string()}));
      // Compares the exact text, so the member order (id, then mime) and the absence of spaces are
      // fixed too, and characters such as the tab in one accepted type must be escaped as JSON.
      EXPECT_EQ(read_all(folder_ / "file.json"),
                "{\"id\":" + json(c.id).dump() + ",\"mime\":" + json(c.mime).dump() + "}");
      EXPECT_EQ(files(), (std::vector<std::string>{"file.bin", "file.json"}));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_FALSE(fs::exists(folder_)) << "a refused upload wrote something";
    }
  }
}

TEST_F(MediaTest, TheSizeLimitIsExactlyTwoHundredMebibytes) {
  // Untouched anonymous memory reads as zeros without being resident.
  const std::size_t size = kMaxMediaBytes + 1;
  // Maps 209715201 bytes, one more than the limit, read-only. The test can pass a view of that
  // size without allocating or filling a buffer.
  void* mem = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::string_view bytes(static_cast<const char*>(mem), size);
  // A small file is stored first, so that the refusal below can be shown to leave both the
  // description and the bytes as they were.
  ASSERT_TRUE(store("old", "old", "image/png"));

  auto refused = store(bytes, "big", "video/mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TradingView takes files up to 200 MB");
  EXPECT_EQ(media_.read().value_or(TvMedia{}).id, "old")
      << "a refused upload touched the stored media";
  EXPECT_EQ(files(), (std::vector<std::string>{"file.bin", "file.json"}));
  EXPECT_EQ(read_all(folder_ / "file.bin"), "old");

  // The same memory less its last byte, 209715200 bytes, is exactly the limit and must pass. This
  // one really is written, so the temporary folder needs room for 200 MiB.
  auto accepted = store(bytes.substr(0, kMaxMediaBytes), "big", "video/mp4");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(media_.read().value_or(TvMedia{}).id, "big");
  EXPECT_EQ(fs::file_size(folder_ / "file.bin"), 200u * 1024 * 1024);
  ::munmap(mem, size);
}

TEST_F(MediaTest, WhatCountsAsStoredMedia) {
  const std::string desc = R"({"id":"x","mime":"image/png"})";
  struct Case {
    const char* name;
    std::optional<std::string> json_text;  // file.json; nullopt: none
    bool bin;                              // file.bin exists as a file
    bool media;
  };
  // Media counts as stored only when file.json is a UTF-8 JSON object with text members id and
  // mime, and file.bin is there as a file. Every other state reads as no media rather than as an
  // error.
  const Case cases[] = {
      {"nothing", std::nullopt, false, false},
      {"file.bin alone (an interrupted upload)", std::nullopt, true, false},
      {"file.json alone", desc, false, false},
      {"both", desc, true, true},
      {"members in another order, more members", R"({"mime":"image/png","x":1,"id":"x"})", true,
       true},
      {"id not a text", R"({"id":1,"mime":"image/png"})", true, false},
      {"no mime", R"({"id":"x"})", true, false},
      {"not an object", R"(["x","image/png"])", true, false},
      {"not JSON", "{id:x}", true, false},
      {"not UTF-8", "{\"id\":\"\xff\",\"mime\":\"image/png\"}", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (c.json_text) write_all(folder_ / "file.json", *c.json_text);
    if (c.bin) write_all(folder_ / "file.bin", "bytes");
    EXPECT_EQ(media_.read().has_value(), c.media);
    // The link's own store must judge the same folder alike, giving an empty id where there is no
    // media.
    EXPECT_EQ(link_id(), c.media ? "x" : "");
  }
  // file.bin must be a file.
  fs::remove_all(folder_);
  // create_directories makes a directory named file.bin beside a valid description, so a check for
  // mere existence would wrongly answer that media is stored.
  fs::create_directories(folder_ / "file.bin");
  write_all(folder_ / "file.json", desc);
  EXPECT_FALSE(media_.read());
}

TEST_F(MediaTest, ReplacingAndClearing) {
  ASSERT_TRUE(store("first", "a", "image/png"));
  // The same id again still rewrites both files.
  ASSERT_TRUE(store("second", "a", "image/gif"));
  EXPECT_EQ(media_.read(), (TvMedia{"a", "image/gif", (folder_ / "file.bin").string()}));
  EXPECT_EQ(read_all(folder_ / "file.bin"), "second");
  EXPECT_EQ(files(), (std::vector<std::string>{"file.bin", "file.json"}));

  // clear has to remove a leftover file.part as well, not just the two finished files; files()
  // would still list it otherwise.
  write_all(folder_ / "file.part", "left by a crash");
  // Cleared through the link's store although media_ wrote the files, which shows that neither
  // depends on state kept in the other object.
  auto cleared = link_.media().clear();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(link_id(), "");
  // Clearing nothing is fine too.
  EXPECT_TRUE(media_.clear());
}

TEST_F(MediaTest, AFailedWriteKeepsTheStoredMedia) {
  ASSERT_TRUE(store("first", "a", "image/png"));
  // file.part cannot be opened for writing.
  fs::create_directories(folder_ / "file.part");
  // Opening a directory for writing fails with error 21 (EISDIR). The failure comes before
  // file.bin and file.json are touched, so the old media stays whole.
  auto failed = store("second", "b", "image/png");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(media_.read().value_or(TvMedia{}).id, "a");
  EXPECT_EQ(read_all(folder_ / "file.bin"), "first");
  fs::remove(folder_ / "file.part");

  // The folder cannot be made: its place is taken by a file.
  fs::remove_all(root_ / config::identifier());
  // With a plain file where a parent folder should be, creating the folder fails with error 20
  // (ENOTDIR). Only the number is compared below, not the whole message.
  write_all(root_ / config::identifier(), "a file");
  auto no_folder = store("x", "c", "image/png");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("(os error 20)"), std::string::npos) << no_folder.error();
}

TEST_F(MediaTest, WithoutALocalDataFolder) {
  const char* home = std::getenv("HOME");
  // Kept as a copy, since the pointer may be invalid once HOME is unset.
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // All three calls run and HOME is put back before the first assertion, because a failing ASSERT
  // returns at once and would leave the later tests in this process without HOME.
  auto stored = store("x", "a", "image/png");
  auto cleared = media_.clear();
  const auto read = media_.read();
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "the local data folder is unknown");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "the local data folder is unknown");
  EXPECT_FALSE(read);
}

// ---------------------------------------------------------------------------------------------
// The backdrop script of this build

std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // PNG keeps its numbers big-endian: the bytes 00 00 01 10 give 1 * 256 + 16 = 272. The cast
  // matters where char is signed, as a byte of 0x80 or more would otherwise be sign-extended and
  // overwrite the higher bits. The caller makes sure that four bytes follow `at`.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(BackdropScript, CarriesTheTemplateTheArtAndTheVersion) {
  const std::string source = read_all(fs::path(VORNA_SOURCE_DIR) / "src/tv/scripts/backdrop.js");
  ASSERT_FALSE(source.empty());
  // The build puts Kana Rain's font subset (WOFF2 in Base64) after its marker, where the file has
  // an empty text; the rest is the file byte for byte.
  const std::string marker = "/*kana-font*/'";
  const std::string_view built = scripts::backdrop_template();
  // The marker ends with the opening quote, so a match with one more quote is found only where the
  // text in the file is empty.
  const std::size_t font_at = source.find(marker + "'");
  ASSERT_NE(font_at, std::string::npos) << "the file carries no empty kana font";
  // Just past the opening quote. The file and the embedded template should agree up to here, so
  // one offset serves both.
  const std::size_t font_from = font_at + marker.size();
  // Base64 has no quote character, so the next quote in the embedded template closes the font
  // text.
  const std::size_t font_to = built.find('\'', font_from);
  ASSERT_NE(font_to, std::string_view::npos);
  // Both sides are compared inside EXPECT_TRUE, which keeps a failure from printing the whole
  // script twice. The tails start at different offsets because the embedded one lies behind the
  // font.
  EXPECT_TRUE(built.substr(0, font_from) == std::string_view(source).substr(0, font_from) &&
              built.substr(font_to) == std::string_view(source).substr(font_from))
      << "the embedded template is not the file";
  const auto font = base64::decode(built.substr(font_from, font_to - font_from));
  ASSERT_TRUE(font) << "the kana font is not Base64";
  EXPECT_EQ(font->substr(0, 4), "wOF2");
  // Holds the first two lines: the inner find stops at the first line break, the outer one at the
  // second. The comparison below cuts off the first line and keeps the version line.
  const std::string line2 = source.substr(0, source.find('\n', source.find('\n') + 1));
  const auto& script = backdrop_script();
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ("// v:" + script->version, line2.substr(line2.find('\n') + 1));
  EXPECT_EQ(script->version.size(), 12u);
  // The same address twice means that the script is built once and later calls return the same
  // object.
  EXPECT_EQ(&backdrop_script(), &script) << "built again";

  // The art map and the version as JSON, where the markers were.
  const std::string& text = script->text;
  EXPECT_EQ(text.find("%ASSETS%"), std::string::npos);
  EXPECT_EQ(text.find("%VERSION%"), std::string::npos);
  EXPECT_NE(text.find("const VERSION = \"" + script->version + "\";"), std::string::npos);
  const std::string head = "const ASSETS = ";
  const std::size_t from = text.find(head);
  ASSERT_NE(from, std::string::npos);
  // The map ends at the first semicolon that is directly followed by a line break. A wrong cut
  // would make json::parse throw and fail the test.
  const std::size_t to = text.find(";\n", from);
  const json assets = json::parse(text.substr(from + head.size(), to - from - head.size()));

  // The fifteen pictures, each a PNG of its size.
  const std::map<std::string, std::pair<int, int>> want = {
      {"/backdrops/dusk-peaks/far.png", {272, 160}},
      {"/backdrops/dusk-peaks/front.png", {544, 160}},
      {"/backdrops/dusk-peaks/mountains.png", {544, 160}},
      {"/backdrops/dusk-peaks/sky.png", {272, 160}},
      {"/backdrops/dusk-peaks/trees.png", {544, 160}},
      {"/backdrops/neon-district/far.png", {384, 224}},
      {"/backdrops/neon-district/near.png", {1009, 224}},
      {"/backdrops/neon-district/sky.png", {384, 224}},
      {"/backdrops/night-line/cars-close.png", {160, 144}},
      {"/backdrops/night-line/cars-far.png", {160, 144}},
      {"/backdrops/night-line/close.png", {160, 144}},
      {"/backdrops/night-line/far.png", {160, 144}},
      {"/backdrops/night-line/mid.png", {160, 144}},
      {"/backdrops/night-line/sky.png", {160, 144}},
      {"/backdrops/sakura-river.png", {256, 3072}},
  };
  // Equal sizes here, together with the lookup of each wanted path below, prove that the map holds
  // no picture beyond the list.
  ASSERT_EQ(assets.size(), want.size()) << assets.dump().substr(0, 300);
  for (const auto& [path, size] : want) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(assets.contains(path));
    const auto png = base64::decode(assets[path].get<std::string>());
    ASSERT_TRUE(png);
    // The last field read is the height in bytes 20 to 23, so 24 bytes are the least that be32 may
    // be given.
    ASSERT_GE(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    // A PNG starts with an 8-byte signature, then the 4-byte length and 4-byte type of its header
    // chunk, which puts the width at 16 and the height at 20.
    EXPECT_EQ(be32(*png, 16), static_cast<std::uint32_t>(size.first));
    EXPECT_EQ(be32(*png, 20), static_cast<std::uint32_t>(size.second));
    // The leading slash is cut off because joining a path with an absolute one would drop the
    // source folder and look under the file system's root.
    EXPECT_TRUE(*png == read_all(fs::path(VORNA_SOURCE_DIR) / "ui" / path.substr(1)));
  }
}

TEST(BackdropScript, VersionLine) {
  // The version is the rest of the first line that starts with the mark. A mark with nothing after
  // it gives an empty version, while a text without such a line gives "0".
  const std::pair<std::string, std::string> cases[] = {
      {"// title\n// v:3e0c6105375a\n(code)", "3e0c6105375a"},
      {"// v:abc\r\n// v:def\n", "abc"},  // the first, without the carriage return
      {"(code)\n// v:", ""},
      {"// title\n  // v:abc\n", "0"},  // not at the start of its line
      {"// title\n(code)\n", "0"},
      {"", "0"},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(template_version(text), version) << text;
}

TEST(BackdropScript, MarkersAreFilledInOnePass) {
  const std::string filled = fill_backdrop_template("a=%ASSETS%; v=%VERSION%; 100% %VERSION",
                                                    {{"/p%VERSION%.png", "\x89PNG"}}, "v\"1<");
  EXPECT_EQ(filled, "a={\"/p%VERSION%.png\":\"iVBORw==\"}; v=\"v\\\"1\\u003c\"; 100% %VERSION");
}

// ---------------------------------------------------------------------------------------------
// The look

TEST(SkinArgs, ReadLikeTheFramework) {
  const auto read = [](const json& args) { return set_skin_args(args); };
  // A missing skin and a null one both succeed with an empty optional. The outer result tells
  // whether the arguments were valid, the inner one whether there is a look.
  for (const json& none : {json::object(), json{{"skin", nullptr}}}) {
    auto r = read(none);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  auto full = read({{"skin",
                     {{"scene", "rain"},
                      {"ink", 0.25},
                      {"motion", "on"},
                      {"fps", 60},
                      {"speed", 1.5},
                      {"blur", 3},
                      {"saturate", 0.5},
                      {"fit", "contain"},
                      {"extra", true}}}});
  ASSERT_TRUE(full && *full);
  // The unknown member "extra" is ignored, and the whole number 3 is accepted for blur, which is
  // written back as 3.0 below.
  EXPECT_EQ(**full, (TvSkin{"rain", 0.25, "on", 60, 1.5, 3, 0.5, "contain"}));
  auto least = read({{"skin", {{"scene", "user"}, {"ink", 1}}}});
  ASSERT_TRUE(least && *least);
  // Only scene and ink are required; the members left out become empty texts and zeros.
  EXPECT_EQ(**least, (TvSkin{"user", 1, "", 0, 0, 0, 0, ""}));
  EXPECT_EQ(to_json(**full).dump(),
            R"({"scene":"rain","ink":0.25,"motion":"on","fps":60,"speed":1.5,"blur":3.0,)"
            R"("saturate":0.5,"fit":"contain"})");

  const std::string prefix = "invalid args `skin` for command `tv_set_skin`: ";
  // Each message names the path to the member at fault. For fps, 4294967296 is 2^32, one more than
  // an unsigned 32-bit integer can hold, and 29.5 is refused rather than rounded.
  const std::pair<json, std::string> bad[] = {
      {{{"skin", "comet"}}, "skin: invalid type: a string, expected an object"},
      {{{"skin", {{"ink", 1}}}}, "skin.scene: missing required key `scene`"},
      {{{"skin", {{"scene", "comet"}}}}, "skin.ink: missing required key `ink`"},
      {{{"skin", {{"scene", "comet"}, {"ink", "x"}}}},
       "skin.ink: invalid type: a string, expected a number"},
      {{{"skin", {{"scene", "comet"}, {"ink", 1}, {"fps", -1}}}},
       "skin.fps: invalid type: the integer -1, expected an unsigned 32-bit integer"},
      {{{"skin", {{"scene", "comet"}, {"ink", 1}, {"fps", 4294967296}}}},
       "skin.fps: invalid type: the integer 4294967296, expected an unsigned 32-bit integer"},
      {{{"skin", {{"scene", "comet"}, {"ink", 1}, {"fps", 29.5}}}},
       "skin.fps: invalid type: the number 29.5, expected an unsigned 32-bit integer"},
      {{{"skin", {{"scene", "comet"}, {"ink", 1}, {"motion", nullptr}}}},
       "skin.motion: invalid type: null, expected a string"},
  };
  for (const auto& [args, error] : bad) {
    auto r = read(args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), prefix + error);
  }
}

// ---------------------------------------------------------------------------------------------
// apply_skin and send_media against a scripted page

// A chart page that plays the backdrop's control object: it answers the version and media probes
// from its state, takes the script and the media pieces, and throws where it is told to. It keeps
// a short label of every evaluation.
class FakeSkinPage {
 public:
  // The peer's thread starts while peer_ is being built, before the members below it exist. It
  // calls serve only after accepting a connection, and that is opened in the constructor's body,
  // when all members are ready.
  FakeSkinPage() : peer_([this](int fd) { serve(fd); }) {
    auto ws = WebSocket::connect(peer_.port(), "ws://127.0.0.1/devtools/page/P", {});
    EXPECT_TRUE(ws) << ws.error();
    if (ws) page.socket = std::move(*ws);
  }
  // Returns the labels since the last call and empties the log, so each check sees just its own
  // evaluations. serve logs a label before it replies, so an evaluation that has been answered is
  // already in the list.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  // The label must match exactly and stays in force until it is replaced. An empty text turns
  // throwing off, because no evaluation has an empty label.
  void throw_on(std::string label) {
    std::lock_guard lock(mu_);
    throw_on_ = std::move(label);
  }
  std::string version() {
    std::lock_guard lock(mu_);
    return version_;
  }
  // The media of the last completed transfer; pieces of an unfinished one do not show here.
  std::string received() {
    std::lock_guard lock(mu_);
    return media_;
  }

 private:
  // Runs on the peer's thread for the single connection and ends when the client sends a close
  // frame (opcode 0x8) or the socket gives no more.
  void serve(int fd) {
    Peer::accept_websocket(fd);
    for (;;) {
      const auto frame = Peer::read_frame(fd);
      if (!frame.ok || frame.opcode == 0x8) return;
      const json request = json::parse(frame.payload);
      const std::string e = request["params"]["expression"];
      // Held from choosing the label until the reply is sent, so the test's thread never sees a
      // log entry without the state change that belongs to it.
      std::lock_guard lock(mu_);
      std::string label;
      json value = nullptr;
      if (e == kSkinVersionScript) {
        label = "version";
        value = version_;
      } else if (e == kSkinMediaIdScript) {
        label = "mediaId";
        value = media_id_;
      } else if (e == kSkinOffScript) {
        label = "off";
        // Neither the version nor the media id is reset, so after "off" the probes still answer
        // what the page holds.
        value = 0;
      } else if (e.starts_with("/*script ")) {
        label = "script";
        value = e.substr(9, e.find('*', 9) - 9);
      } else if (e.starts_with("window.__vornaSkin.set(")) {
        // The call's opening takes 23 characters and the closing parenthesis one, hence size - 24
        // for the JSON argument between them.
        label = "set " + json::parse(e.substr(23, e.size() - 24))["scene"].get<std::string>();
      } else if (e.starts_with("window.__vornaSkin.mediaBegin(")) {
        label = "begin";
        // The arguments after the 30-character opening are wrapped in brackets, so that they parse
        // as one JSON array whose first item is the id.
        incoming_id_ = json::parse("[" + e.substr(30, e.size() - 31) + "]")[0];
        incoming_.clear();
      } else if (e.starts_with("window.__vornaSkin.mediaChunk(\"")) {
        // Cuts off the 31 characters up to and including the opening quote, and the quote and
        // parenthesis at the end. Text that is not Base64 counts as the single byte "?", which
        // spoils the comparison of the bytes received.
        const auto bytes = base64::decode(e.substr(31, e.size() - 33)).value_or("?");
        label = "chunk " + std::to_string(bytes.size());
        incoming_ += bytes;
        value = incoming_.size();
      } else if (e == "window.__vornaSkin.mediaEnd()") {
        label = "end";
      } else {
        label = "other";
      }
      log_.push_back(label);
      json reply = {{"id", request["id"]}};
      if (label == throw_on_) {
        // The protocol reports a thrown exception inside a successful reply, as exceptionDetails.
        // The description given here is the error text the tests expect back from the caller.
        reply["result"] = {{"result", {{"type", "object"}}},
                           {"exceptionDetails", {{"exception", {{"description", "Error: boom"}}}}}};
      } else {
        // Finished media and a new version take effect only when the evaluation does not throw, so
        // a failed install leaves the old version in place.
        if (label == "end") {
          media_id_ = incoming_id_;
          media_ = incoming_;
        }
        if (label == "script") version_ = value;
        reply["result"] = {{"result", {{"type", "object"}, {"value", value}}}};
      }
      Peer::send(fd, Peer::text(reply.dump()));
    }
  }

  Peer peer_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::string throw_on_;
  // incoming_id_ and incoming_ collect the running transfer, starting anew at mediaBegin, and
  // replace media_id_ and media_ only at mediaEnd.
  std::string version_, media_id_, media_, incoming_id_, incoming_;

 public:
  TvPage page;  // after the peer: closed first, which ends the peer's loop
};

using Labels = std::vector<std::string>;

TEST_F(MediaTest, ApplySkinSendsWhatThePageLacks) {
  FakeSkinPage fake;
  TvPage& page = fake.page;
  // The comment in the text carries the same version as the second member, so the fake page
  // reports v2 once it has evaluated the script.
  const BackdropScript v2{"/*script v2*/", "v2"};
  const TvSkin comet{"comet", 0.3, "off", 30, 1, 0, 1, "cover"};
  TvSkin rain = comet;
  rain.scene = "rain";
  TvSkin user = comet;
  user.scene = "user";
  ASSERT_TRUE(store(std::string(5, 'm'), "m1", "image/png"));
  const auto media = media_.read();
  ASSERT_TRUE(media);

  // The steps share one page and build on each other: what each must send depends on the state
  // left by those before it, so their order cannot be changed.
  struct Step {
    const char* what;
    std::optional<TvSkin> skin;
    std::string throws;  // the evaluation the page throws on
    Labels sent;
    bool ok = true;
  };
  const Step steps[] = {
      {"a fresh page", comet, "", {"version", "script", "set comet"}},
      {"the same look", comet, "", {"version"}},
      {"a set that throws", rain, "set rain", {"version", "set rain"}, false},
      {"leaves the page's look unknown", comet, "", {"version", "set comet"}},
      {"a new look", rain, "", {"version", "set rain"}},
      {"the user's media first",
       user,
       "",
       {"version", "mediaId", "begin", "chunk 5", "end", "set user"}},
      {"media the page holds", user, "", {"version", "mediaId"}},
      {"off", std::nullopt, "", {"off"}},
      {"after off the look is set again", user, "", {"version", "mediaId", "set user"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    fake.throw_on(step.throws);
    // The media is passed at every step, but the page is asked for its media id only when the
    // scene is "user".
    const Status done = apply_skin(page, step.skin, media, v2);
    EXPECT_EQ(done.has_value(), step.ok) << (done ? "" : done.error());
    if (!step.ok) {
      EXPECT_EQ(done.error(), "Error: boom");
    }
    EXPECT_EQ(fake.take(), step.sent);
  }
  EXPECT_EQ(fake.received(), "mmmmm");

  // A newer script: installed, and the look set again although it did not change.
  const BackdropScript v3{"/*script v3*/", "v3"};
  // Installing a script does not clear the fake page's media id, so the probe still finds m1 and
  // no piece is sent again.
  ASSERT_TRUE(apply_skin(page, user, media, v3));
  EXPECT_EQ(fake.take(), (Labels{"version", "script", "mediaId", "set user"}));
  EXPECT_EQ(fake.version(), "v3");
  // An install that throws ends the call.
  const BackdropScript v4{"/*script v4*/", "v4"};
  // The throw leaves the page at v3, which is why the last call below, made with v3, gets past the
  // version probe without an install.
  fake.throw_on("script");
  EXPECT_FALSE(apply_skin(page, user, media, v4));
  EXPECT_EQ(fake.take(), (Labels{"version", "script"}));
  // Media that cannot be read: the system's text, and nothing sent after the probe.
  fake.throw_on("");
  // The id differs from the m1 the page holds, so the file is needed. Opening it fails before
  // mediaBegin, and the page keeps its media and its look.
  const TvMedia gone{"m2", "image/png", (folder_ / "no-such-file").string()};
  auto unread = apply_skin(page, user, gone, v3);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(fake.take(), (Labels{"version", "mediaId"}));
}

TEST_F(MediaTest, MediaGoesInPiecesAndStopsAtTheFirstFailure) {
  FakeSkinPage fake;
  const auto send = [&](std::size_t size, std::size_t piece) {
    std::string bytes(size, 'x');
    // A repeating alphabet instead of one letter, so that pieces in the wrong order or sent twice
    // change the result: with pieces of 4, the first two are "abcd" and "efgh".
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(store(bytes, "id-" + std::to_string(size), "video/mp4"));
    return send_media(fake.page, *media_.read(), piece);
  };
  const std::pair<std::size_t, Labels> cases[] = {
      {0, {"begin", "end"}},
      {1, {"begin", "chunk 1", "end"}},
      {8, {"begin", "chunk 4", "chunk 4", "end"}},  // no empty piece after a full one
      {10, {"begin", "chunk 4", "chunk 4", "chunk 2", "end"}},
  };
  for (const auto& [size, sent] : cases) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(send(size, 4));
    EXPECT_EQ(fake.take(), sent);
    EXPECT_EQ(fake.received(), read_all(folder_ / "file.bin"));
  }
  // A piece the page throws on ends the transfer without mediaEnd: the page keeps its media.
  fake.throw_on("chunk 4");
  // Twelve bytes would take three pieces. The first one throws, so neither the other two nor
  // mediaEnd may follow.
  auto failed = send(12, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Error: boom");
  EXPECT_EQ(fake.take(), (Labels{"begin", "chunk 4"}));
  // Still the 10 bytes of the last successful case, not any of the 12 just tried.
  EXPECT_EQ(fake.received().size(), 10u);
}

TEST_F(MediaTest, TheBytesSentAreTheOnesDescribed) {
  FakeSkinPage fake;
  ASSERT_TRUE(store("first media", "a", "image/png"));
  const auto media = media_.read();
  ASSERT_TRUE(media);
  // An upload replaces the file between reading the description and sending the bytes.
  ASSERT_TRUE(store("second, longer media", "b", "image/gif"));
  // The description's path now leads to b's file, so opening it only at this point would send b's
  // bytes under a's id. The description has to keep hold of the contents it was read with. Eleven
  // bytes in pieces of 4 also take several reads.
  ASSERT_TRUE(send_media(fake.page, *media, 4));
  EXPECT_EQ(fake.received(), "first media") << "the description is a's, the bytes b's";
  // Every copy of the description sends the whole file again, from its start.
  const TvMedia copy = *media;
  // The file was already read to its end by the send above, so a read position shared between
  // copies must not decide where this one starts.
  ASSERT_TRUE(send_media(fake.page, copy, 4));
  EXPECT_EQ(fake.received(), "first media");
  (void)fake.take();
  // Read now, the description and the bytes are the new ones.
  const auto now = media_.read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, "b");
  // A piece size of 64 is larger than the 20 bytes stored, so everything fits into one piece.
  ASSERT_TRUE(send_media(fake.page, *now, 64));
  EXPECT_EQ(fake.received(), "second, longer media");
}

}  // namespace
}  // namespace vorna::tv
