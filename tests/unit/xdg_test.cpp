// The per-user desktop entries: what a launcher reads back from the Exec lines we write, and what
// happens to the user's own mimeapps.list around our one key; which arguments of a start, and of a
// second start handed over through the single-instance guard, are links.
#include "desktop/linux/xdg.h"

#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "desktop/linux/single_instance.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "support/support.h"

namespace {

using namespace vorna::desktop;
namespace stdfs = std::filesystem;

// Runs the desktop registration code against real files in a throwaway folder and compares what it
// writes byte for byte. The fixture points HOME and the XDG variables into that folder before a
// test body runs, so paths worked out from them land there and not in the user's own
// configuration. Entry files are checked by reading them back as a launcher would, down to the
// argument list, while mimeapps.list is compared as whole text. The later tests feed argument
// lists to the link registrar, first directly and then through the single-instance socket, and
// compare the events heard on the in-memory app.
constexpr const char* kAppId = "org.example.vorna";
constexpr const char* kHandler = "org.example.vorna-url-handler.desktop";
// Carries '?', '&' and '$', which a shell would act on if the link reached it unquoted, so a test
// that gets this text back whole also covers the quoting.
constexpr const char* kLink = "vorna://open/chart?id=7&x=$y";

// Binary mode keeps "\r\n" as it is, which the CRLF cases depend on. A path that cannot be opened
// gives an empty string, so a caller who must tell a missing file from an empty one has to check
// for existence separately.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed before the
// function returns and the code under test sees the full text. The path needs a parent folder, and
// a failed write is not reported.
void put(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; the callers
  // pass string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // nullopt means the variable was not set before, which is different from set but empty: the
  // destructor then unsets it instead of putting back an empty value.
  std::optional<std::string> old_;
};

// What a launcher runs for an entry, read the way GLib's launcher reads it: the file-level string
// unescaped by GKeyFile, field codes expanded in the raw text (%u becomes the quoted link, %% a
// percent sign), then the result split by the shell quoting rules; a program started through
// `/bin/sh -c 'exec "$0" "$@"'` is what that shell runs. nullopt when it cannot be read.
std::optional<std::vector<std::string>> launched_argv(const std::string& entry_path) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::vector<std::string>> out;
  if (g_key_file_load_from_file(kf, entry_path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // GKeyFile removes the first layer of escaping here: two backslashes in the file come out as
    // one. The shell quoting is still in place and is undone later by g_shell_parse_argv.
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      std::string expanded;
      bool bad = false;
      for (const char* p = exec; *p; ++p) {
        if (*p != '%') {
          expanded += *p;
          continue;
        }
        // Steps onto the field code letter. For a lone % at the end this is the terminating NUL,
        // which falls into the last branch; its break leaves the loop before ++p could run past
        // the end of the string.
        ++p;
        if (*p == '%') {
          expanded += '%';
        } else if (*p == 'u') {
          // The link goes in already quoted, since the expanded text is split into words
          // afterwards.
          gchar* q = g_shell_quote(kLink);
          expanded += q;
          g_free(q);
        } else {
          bad = true;  // a field code we never write, or a lone % at the end
          break;
        }
      }
      gint argc = 0;
      gchar** argv = nullptr;
      // An empty or badly quoted command line fails here and leaves `out` as nullopt, the same
      // answer as for an entry that cannot be loaded.
      if (!bad && g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
        out.emplace(argv, argv + argc);
        g_strfreev(argv);
        const std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\""};
        // The size must be greater than three, not equal: it keeps std::equal within the list and
        // makes sure a program is left once the wrapper is cut off. For example {"/bin/sh", "-c",
        // the exec text, "/opt/50%/v", "--autostart"} becomes {"/opt/50%/v", "--autostart"}.
        if (out->size() > shell.size() && std::equal(shell.begin(), shell.end(), out->begin()))
          out->erase(out->begin(), out->begin() + shell.size());
      }
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}

// The value of `key` in the [Desktop Entry] group of the file at `path`; empty when none.
std::string entry_value(const std::string& path, const char* key) {
  // A missing file, a missing group, a missing key and an empty value all come back as "", so a
  // test for "" shows only that the entry gives no text for the key.
  GKeyFile* kf = g_key_file_new();
  std::string out;
  if (g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr)) {
      out = v;
      g_free(v);
    }
  }
  g_key_file_free(kf);
  return out;
}

// Each test gets its own folder and its own MemoryApp. Member order matters: root_ is built from
// tmp_, so tmp_ has to be declared first, and env_ comes after both so that the old variables are
// back before the folder object goes.
class XdgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace_back("HOME", root_ + "/home");
    env_.emplace_back("XDG_CONFIG_HOME", root_ + "/config");
    env_.emplace_back("XDG_DATA_HOME", root_ + "/data");
  }
  std::string config(const std::string& name) const { return root_ + "/config/" + name; }
  std::string mimeapps() const { return config("mimeapps.list"); }
  std::string handler_entry() const { return root_ + "/data/applications/" + kHandler; }
  // The program is passed twice: as the path to write into the entry and as the only item of this
  // start's argument list, so the registrar begins with no links of its own.
  XdgDeepLinks links(const std::string& program = "/opt/vorna/vorna") {
    return XdgDeepLinks(app_, "vorna", kAppId, program, {program});
  }

  vorna::support::TempDir tmp_{"xdg"};
  const std::string root_ = tmp_.str();
  // A list never moves its elements. In a vector, growth would copy them and destroy the
  // originals, and each destructor would put the old variable back in the middle of the test.
  std::list<ScopedEnv> env_;
  MemoryApp app_;
};

// The whole line expected under [Default Applications]:
// x-scheme-handler/vorna=org.example.vorna-url-handler.desktop. It names the link handler entry,
// not the autostart one.
const std::string kKey = "x-scheme-handler/vorna=" + std::string(kHandler);

// The expected texts fix where the key goes and how line ends are treated. A new key follows the
// group's last key, ahead of the blank line before the next group. A new group is set off by one
// blank line, which is not doubled if the file already ends with one. A CRLF file gets CRLF on our
// line too, and "# end" without a line end stays without one.
TEST_F(XdgTest, MimeappsListKeepsEverythingButOurKey) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "[Default Applications]\n" + kKey + "\n"},
      {"empty file", "", "[Default Applications]\n" + kKey + "\n"},
      {"other defaults, groups and comments; our key replaced in place",
       "# written by hand\n"
       "[Added Associations]\n"
       "x-scheme-handler/vorna=other.desktop;\n"
       "\n"
       "[Default Applications]\n"
       "text/html=browser.desktop\n"
       "  # an indented comment   \n"
       "x-scheme-handler/vorna=old.desktop\n"
       "x-scheme-handler/vornax=not-ours.desktop\n"
       "image/png=viewer.desktop;other.desktop;\n"
       "\n"
       "[Removed Associations]\n"
       "text/plain=editor.desktop\n",
       "# written by hand\n"
       "[Added Associations]\n"
       "x-scheme-handler/vorna=other.desktop;\n"
       "\n"
       "[Default Applications]\n"
       "text/html=browser.desktop\n"
       "  # an indented comment   \n" +
           kKey +
           "\n"
           "x-scheme-handler/vornax=not-ours.desktop\n"
           "image/png=viewer.desktop;other.desktop;\n"
           "\n"
           "[Removed Associations]\n"
           "text/plain=editor.desktop\n"},
      {"our key written with blanks around = and twice: the first replaced, the second dropped",
       "[Default Applications]\r\nx-scheme-handler/vorna = old.desktop\r\na/b=c\r\n"
       "x-scheme-handler/vorna=older.desktop\r\n",
       "[Default Applications]\r\n" + kKey + "\r\na/b=c\r\n"},
      {"group without our key: added after its last key",
       "[Default Applications]\ntext/html=b.desktop\n\n[Other]\nk=v\n",
       "[Default Applications]\ntext/html=b.desktop\n" + kKey + "\n\n[Other]\nk=v\n"},
      {"empty group at the end without a line end", "[Default Applications]",
       "[Default Applications]\n" + kKey + "\n"},
      {"no group, last line without a line end", "[Added Associations]\ntext/html=b.desktop",
       "[Added Associations]\ntext/html=b.desktop\n\n[Default Applications]\n" + kKey + "\n"},
      {"no group, ends with a blank line", "[Added Associations]\na/b=c.desktop\n\n",
       "[Added Associations]\na/b=c.desktop\n\n[Default Applications]\n" + kKey + "\n"},
      {"key only in another group", "[Removed Associations]\nx-scheme-handler/vorna=old.desktop\n",
       "[Removed Associations]\nx-scheme-handler/vorna=old.desktop\n\n[Default Applications]\n" +
           kKey + "\n"},
      {"already ours: nothing changes", "# mine\n[Default Applications]\n" + kKey + "\n# end",
       "# mine\n[Default Applications]\n" + kKey + "\n# end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The case before left a file behind, and the "no file" case needs none at all. Removing a
    // file that is not there is no error.
    stdfs::remove(mimeapps(), ec);
    if (c.before) put(mimeapps(), *c.before);
    auto deep = links();
    auto r = deep.register_schemes();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(mimeapps()), c.after);
    // The second call starts from the first one's output, so every case is also run with our key
    // already in place.
    ASSERT_TRUE(deep.register_schemes());
    EXPECT_EQ(slurp(mimeapps()), c.after) << "a second registration changes nothing";
  }
}

// Works on text alone and needs no fixture. If setting the default had to create the group,
// removing it must also take away the group and the blank line put before it; a group that was
// there before stays, even when it holds nothing but a comment.
TEST(MimeDefaults, RemovingOurDefaultGivesBackTheFileAsItWas) {
  const std::string key = "x-scheme-handler/vorna";
  // Only a default that names one of these entries is removed; any other value counts as the
  // user's choice.
  const std::vector<std::string> ours{"app.desktop", "app-url-handler.desktop"};
  // (A file whose last line had no line end gets one, and keeps it.)
  for (const std::string before : {
           "",
           "[Added Associations]\na/b=c.desktop\n",
           "[Default Applications]\ntext/html=b.desktop\n\n[Other]\nk=v\n",
           "[Default Applications]\r\ntext/html=b.desktop\r\n",
           "# mine\n[Default Applications]\n# nothing yet\n\n[Other]\nk=v\n",
       }) {
    SCOPED_TRACE(before);
    const std::string installed = set_mime_default(before, key, "app.desktop");
    // Without this check a set_mime_default that did nothing would pass the round trip.
    ASSERT_NE(installed, before);
    EXPECT_EQ(remove_mime_default(installed, key, ours), before);
    // The app's own handler took the default over meanwhile: it goes the same way.
    EXPECT_EQ(
        remove_mime_default(set_mime_default(installed, key, "app-url-handler.desktop"), key, ours),
        before);
  }
  // A default the user chose since stays, and so does the group holding it.
  const std::string chosen = "[Default Applications]\nx-scheme-handler/vorna=other.desktop\n";
  EXPECT_EQ(remove_mime_default(chosen, key, ours), chosen);
  // Our key in another group is not a default.
  const std::string added = "[Added Associations]\nx-scheme-handler/vorna=app.desktop;\n";
  EXPECT_EQ(remove_mime_default(added, key, ours), added);
}

TEST_F(XdgTest, ASymlinkedMimeappsListIsWrittenThrough) {
  const std::string text = "[Default Applications]\ntext/html=b.desktop\n";
  const std::string updated = "[Default Applications]\ntext/html=b.desktop\n" + kKey + "\n";
  const struct {
    const char* name;
    // A leading "@" stands for root_ and makes the link absolute; other texts are used as they are
    // and resolve from the link's own folder. So "../dotfiles/mimeapps.list" in config leads to
    // dotfiles/mimeapps.list under root_.
    std::vector<std::pair<std::string, std::string>> links;  // link path → link text, in order
    std::string target;                                      // the file finally written
    bool target_exists;
  } cases[] = {
      {"relative link into another folder",
       {{"config/mimeapps.list", "../dotfiles/mimeapps.list"}},
       "dotfiles/mimeapps.list",
       true},
      {"absolute link to a link",
       {{"config/mimeapps.list", "@/dotfiles/link2"}, {"dotfiles/link2", "real/mimeapps.list"}},
       "dotfiles/real/mimeapps.list",
       true},
      {"link to a file not there yet",
       {{"config/mimeapps.list", "../dotfiles/new.list"}},
       "dotfiles/new.list",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all deletes a symlink itself and not what it points to, so the dotfiles folder has to
    // be cleared separately.
    stdfs::remove_all(root_ + "/config", ec);
    stdfs::remove_all(root_ + "/dotfiles", ec);
    const std::string target = root_ + "/" + c.target;
    // The target's folder is made even when the target is not, so in the last case only the file
    // is missing and the registration has to create it through the dangling link.
    stdfs::create_directories(stdfs::path(target).parent_path());
    if (c.target_exists) put(target, text);
    for (const auto& [link, to] : c.links) {
      std::string dest = to.starts_with("@") ? root_ + to.substr(1) : to;
      stdfs::create_directories(stdfs::path(root_ + "/" + link).parent_path());
      ASSERT_EQ(::symlink(dest.c_str(), (root_ + "/" + link).c_str()), 0);
    }
    auto r = links().register_schemes();
    ASSERT_TRUE(r) << r.error();
    for (const auto& [link, to] : c.links) {
      std::string dest = to.starts_with("@") ? root_ + to.substr(1) : to;
      // A new file renamed over the link's path would hold the right text but turn the link into a
      // plain file. Checking each link of the chain, and its text, rules that out.
      ASSERT_TRUE(stdfs::is_symlink(root_ + "/" + link)) << link << " is still a link";
      EXPECT_EQ(stdfs::read_symlink(root_ + "/" + link).string(), dest);
    }
    EXPECT_EQ(slurp(target), c.target_exists ? updated : "[Default Applications]\n" + kKey + "\n");
    // Nothing is left behind in the folders involved but what was there.
    size_t in_target_dir = 0;
    // In the link-to-a-link case link2 lies one folder above the target, so the target is the only
    // expected entry in all three cases.
    for (const auto& e : stdfs::directory_iterator(stdfs::path(target).parent_path())) {
      (void)e;
      ++in_target_dir;
    }
    EXPECT_EQ(in_target_dir, 1u) << "no temporary file is left beside the target";
  }
}

TEST_F(XdgTest, AMimeappsListThatCannotBeReadIsLeftAlone) {
  // A folder where the file should be: opening works, reading does not.
  stdfs::create_directories(mimeapps());
  // With a file inside, the folder cannot be cleared away by a plain remove, and the file shows
  // afterwards whether the contents were touched.
  put(mimeapps() + "/keep", "x");
  auto r = links().register_schemes();
  EXPECT_FALSE(r);
  EXPECT_TRUE(stdfs::is_directory(mimeapps()));
  EXPECT_EQ(slurp(mimeapps() + "/keep"), "x");
}

TEST_F(XdgTest, AMimeappsListThisUserMayNotReadIsLeftAlone) {
  // Root reads everything, so the registration runs in a child process as an unprivileged user
  // who owns the folders (and so could replace the file) but may not read the file.
  const std::string text = "[Default Applications]\ntext/html=b.desktop\n";
  put(mimeapps(), text);
  // Made beforehand so that it changes owner along with the rest. Otherwise the child could fail
  // on the handler entry, and the error would say nothing about mimeapps.list.
  stdfs::create_directories(root_ + "/data");
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the test needs the user nobody";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    for (const auto& e : stdfs::recursive_directory_iterator(root_))
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
    // The recursive iterator visits what is below root_ but not root_ itself.
    ASSERT_EQ(::chown(root_.c_str(), uid, gid), 0);
  }
  // Mode 0 shuts out the owner as well, so the test also works without root, where the child keeps
  // the same user.
  ASSERT_EQ(::chmod(mimeapps().c_str(), 0), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order is fixed: after setuid the process no longer has the right to change its groups.
    // Exit code 3 keeps a failed switch apart from the registration's own 0 and 1, so it cannot
    // pass for the expected error. The child leaves through _exit so that it runs none of the
    // parent's cleanup, such as the fixture's destructors.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(3);
    MemoryApp app;
    XdgDeepLinks deep(app, "vorna", kAppId, "/opt/vorna/vorna", {});
    auto st = deep.register_schemes();
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the registration answers an error (0: it answered success)";
  // Reading has to be allowed again first: for a user other than root, slurp would otherwise
  // return "" and the comparison would fail for the wrong reason.
  ASSERT_EQ(::chmod(mimeapps().c_str(), 0600), 0);
  EXPECT_EQ(slurp(mimeapps()), text) << "the file the user could not read is untouched";
}

// Program paths a launcher must get back exactly, through both entries we write.
const char* const kExecPrograms[] = {
    "/opt/vorna/vorna",
    "/opt/my apps/vorna",
    "/opt/it's \"quoted\"/vorna",
    "/opt/back\\slash\\\\/vorna",
    "/opt/$HOME/vorna",
    "/opt/`id`/$(id)/vorna",
    "/opt/100%/%u/%%/vorna",
    "/opt/tab\there/vorna",
    "/opt/~a|b&c;d*e?f#g<h>i=j/vorna",
    "/opt/\xc3\xbcml\xc3\xa4ut/vorna",
    "/opt/trailing\\",
};

// The entry path depends on kAppId alone, so each pass overwrites the entry of the one before. The
// path with %u in it matters most: its percent signs must be written doubled, or the launcher
// would put a link in the middle of the program's path.
TEST_F(XdgTest, AutostartEntryStartsTheProgramAsGiven) {
  for (const char* program : kExecPrograms) {
    SCOPED_TRACE(program);
    XdgAutostart autostart(kAppId, program, "VORNA");
    ASSERT_TRUE(autostart.enable());
    auto argv = launched_argv(autostart.entry_path());
    ASSERT_TRUE(argv) << slurp(autostart.entry_path());
    EXPECT_EQ(*argv, (std::vector<std::string>{program, "--autostart"}))
        << slurp(autostart.entry_path());
  }
}

TEST_F(XdgTest, LinkHandlerEntryStartsTheProgramWithTheLink) {
  for (const char* program : kExecPrograms) {
    SCOPED_TRACE(program);
    auto r = links(program).register_schemes();
    ASSERT_TRUE(r) << r.error();
    auto argv = launched_argv(handler_entry());
    ASSERT_TRUE(argv) << slurp(handler_entry());
    EXPECT_EQ(*argv, (std::vector<std::string>{program, kLink})) << slurp(handler_entry());
    // Path is a plain key-file string without shell quoting, so undoing the file-level escapes is
    // enough. For "/opt/trailing\" it must read "/opt".
    EXPECT_EQ(entry_value(handler_entry(), "Path"), stdfs::path(program).parent_path().string())
        << "it starts in its own folder";
  }
}

// Two layers of escaping add up. The single backslash in /opt/a\b/v is doubled by the shell
// quoting and doubled again by the key file, giving four in the file; the quote in /opt/a"b/v
// needs one backslash from the shell quoting, which the key file doubles to two.
TEST_F(XdgTest, ExecLineOfAPlainAndAQuotedPath) {
  // The exact text, for the cases a reader of the file checks by eye.
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/opt/vorna/vorna", "Exec=/opt/vorna/vorna --autostart\n"},
      {"/opt/a b/v", "Exec=\"/opt/a b/v\" --autostart\n"},
      {"/opt/a\"b/v", "Exec=\"/opt/a\\\\\"b/v\" --autostart\n"},
      {"/opt/a\\b/v", "Exec=\"/opt/a\\\\\\\\b/v\" --autostart\n"},
      // GLib looks for the first word as it stands, before %% becomes %: the shell comes first.
      {"/opt/50%/v",
       "Exec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\" \\\\\"\\\\$@\\\\\"\" /opt/50%%/v --autostart\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    XdgAutostart autostart(kAppId, c.program, "VORNA");
    ASSERT_TRUE(autostart.enable());
    std::string text = slurp(autostart.entry_path());
    // The expected text ends with the line break, so nothing may follow --autostart on the line.
    EXPECT_NE(text.find(c.exec), std::string::npos) << text;
  }
}

// Both writers must refuse with the same error and before touching any file. A tab is a control
// character too but is accepted, as kExecPrograms shows. The bytes \xe9 before a slash and \xc3 at
// the end each begin a UTF-8 sequence that is never completed.
TEST_F(XdgTest, APathNoEntryCanHoldIsRefused) {
  const std::string control =
      "a desktop entry cannot start a program whose path holds a line break or another control "
      "character";
  const std::string not_utf8 =
      "a desktop entry cannot start a program whose path is not UTF-8 text";
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"/opt/new\nline/vorna", control},
      {"/opt/cr\r/vorna", control},
      {"/opt/bell\a/vorna", control},
      {"/opt/del\x7f/vorna", control},
      {"/opt/latin1-\xe9/vorna", not_utf8},
      {"/opt/cut-\xc3", not_utf8},
      {"", "a desktop entry needs the program's path"},
  };
  const std::string before = "[Default Applications]\ntext/html=b.desktop\n";
  for (const auto& c : cases) {
    // PrintToString escapes the control characters, which would garble the trace if printed raw.
    SCOPED_TRACE(testing::PrintToString(c.program));
    put(mimeapps(), before);
    XdgAutostart autostart(kAppId, c.program, "VORNA");
    auto a = autostart.enable();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error);
    EXPECT_FALSE(stdfs::exists(autostart.entry_path()));
    auto d = links(c.program).register_schemes();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.error);
    EXPECT_FALSE(stdfs::exists(handler_entry()));
    EXPECT_EQ(slurp(mimeapps()), before);
  }
}

TEST_F(XdgTest, AutostartEnableAndDisableTwice) {
  XdgAutostart autostart(kAppId, "/opt/vorna/vorna", "VORNA");
  EXPECT_EQ(autostart.entry_path(), config("autostart/") + kAppId + ".desktop");
  const struct {
    const char* step;
    bool enable;
  } steps[] = {{"enable", true},
               {"enable again", true},
               {"disable", false},
               {"disable again", false},
               {"enable after disable", true}};
  // The steps share one object and each builds on the state the last one left. Enabling twice and
  // disabling what is already gone both count as success.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    auto r = s.enable ? autostart.enable() : autostart.disable();
    ASSERT_TRUE(r) << r.error();
    // Two separate questions: first whether the state could be read at all, then what it is.
    auto on = autostart.is_enabled();
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, s.enable);
    if (s.enable) {
      EXPECT_EQ(slurp(autostart.entry_path()),
                "[Desktop Entry]\nType=Application\nName=VORNA\nExec=/opt/vorna/vorna --autostart\n"
                "X-GNOME-Autostart-enabled=true\nTerminal=false\n");
    }
  }
}

}  // namespace

namespace {

// The start of a PNG image `w` x `h`: what install_icon reads of it.
std::string png_of(uint32_t w, uint32_t h, std::string rest = "pixels") {
  // The length has to be given because the text contains NUL bytes, at which a plain C string
  // would end: 8 bytes of signature, 4 of chunk length and 4 of chunk name make 16.
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores numbers with the high byte first, so 256 becomes 00 00 01 00. The width fills bytes
  // 16 to 19 and the height bytes 20 to 23.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
  return out + rest;
}

}  // namespace

TEST_F(XdgTest, EntriesNameTheAppsIconWhichIsInTheUsersIconTheme) {
  const std::string icon = png_of(256, 256);
  // The 256x256 folder matches the size in the image header, and the file is named after the app
  // id, which is also what the Icon key holds.
  const std::string installed = root_ + "/data/icons/hicolor/256x256/apps/" + kAppId + ".png";
  EXPECT_EQ(icon_path(kAppId, 256), installed);
  XdgAutostart autostart(kAppId, "/opt/vorna/vorna", "VORNA", icon);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(entry_value(autostart.entry_path(), "Icon"), kAppId);
  EXPECT_EQ(slurp(installed), icon);
  // The added text leaves the header alone, so the size and the installed path stay the same and
  // only the content differs.
  auto linked = XdgDeepLinks(app_, "vorna", kAppId, "/opt/vorna/vorna", {}, icon + "v2");
  ASSERT_TRUE(linked.register_schemes());
  EXPECT_EQ(entry_value(handler_entry(), "Icon"), kAppId);
  EXPECT_EQ(slurp(installed), icon + "v2") << "a changed icon replaces the old one";

  // Without an icon the entries name none.
  ASSERT_TRUE(XdgAutostart(kAppId, "/opt/vorna/vorna", "VORNA").enable());
  // The new object has the same app id and so rewrites the file that `autostart` names;
  // entry_value gives "" because the key is gone.
  EXPECT_EQ(entry_value(autostart.entry_path(), "Icon"), "");
}

TEST_F(XdgTest, AnIconThatIsNotAPngWritesNoEntry) {
  // The third stops after the width and has no height. The last two have a full header and are
  // refused for their dimensions, a width of 0 and a size of 2048 x 2048, with the same message.
  const std::string bad[] = {"x", "GIF89a", png_of(256, 256).substr(0, 20), png_of(0, 16),
                             png_of(2048, 2048)};
  for (const auto& icon : bad) {
    // The contents are not printable, so the trace gives the length: 1, 6, 20, and 30 for both of
    // the last two.
    SCOPED_TRACE(icon.size());
    XdgAutostart autostart(kAppId, "/opt/vorna/vorna", "VORNA", icon);
    EXPECT_EQ(vorna::support::error_of(autostart.enable()), "the app's icon is not a PNG image");
    EXPECT_FALSE(stdfs::exists(autostart.entry_path()));
    EXPECT_EQ(
        vorna::support::error_of(
            XdgDeepLinks(app_, "vorna", kAppId, "/opt/vorna/vorna", {}, icon).register_schemes()),
        "the app's icon is not a PNG image");
    EXPECT_FALSE(stdfs::exists(handler_entry()));
  }
  EXPECT_FALSE(stdfs::exists(root_ + "/data/icons"));
}

// ---- the links of a start --------------------------------------------------------------------

struct LinkCase {
  const char* name;
  std::vector<std::string> args;  // the start's whole argument list, the program first
  std::vector<std::string> links;
};

const std::vector<LinkCase> kLinkCases = {
    {"the program alone", {"/opt/vorna/vorna"}, {}},
    {"no arguments at all", {}, {}},
    {"a program path that reads as a link is the program", {"vorna://open/chart"}, {}},
    {"a program path that reads as a link, then a link",
     {"vorna://open/program", "vorna://open/chart"},
     {"vorna://open/chart"}},
    {"texts that are not links of the scheme",
     {"/opt/vorna/vorna", "--autostart", "https://example.com/", "vorna", "xvorna://a",
      "vorna-beta://a", "/home/u/vorna:a", "mailto:u@example.com", " vorna://a"},
     {}},
    {"several links in argument order, duplicates kept",
     {"/opt/vorna/vorna", "vorna://b", "--automation", "vorna://a", "vorna://b"},
     {"vorna://b", "vorna://a", "vorna://b"}},
    {"the scheme in another letter case, each link kept as written",
     {"/opt/vorna/vorna", "VORNA://Open/Chart", "Vorna:chart?id=7"},
     {"VORNA://Open/Chart", "Vorna:chart?id=7"}},
    {"empty arguments", {"/opt/vorna/vorna", "", kLink, ""}, {kLink}},
    {"texts of the scheme that are no address",
     {"/opt/vorna/vorna", "vorna://[::1", "vorna://host:99999/", "vorna://ok"},
     {"vorna://ok"}},
};

TEST_F(XdgTest, TheLinksOfAStartAndOfASecondStartAreTheSchemesArgumentsAfterTheProgram) {
  std::vector<nlohmann::json> heard;
  app_.listen("deep-link://new-url", [&](const nlohmann::json& links) { heard.push_back(links); });
  for (const auto& c : kLinkCases) {
    SCOPED_TRACE(c.name);
    // The listener is registered once for all cases, so events of the case before have to be
    // cleared.
    heard.clear();
    // The registrar the app runs with, given the case as this start's arguments...
    XdgDeepLinks deep(app_, "vorna", kAppId, "/opt/vorna/vorna", c.args);
    EXPECT_EQ(deep.current_links().value(), c.links) << "the links of this start";
    // ...and as a second start's.
    deep.handle_second_start(c.args);
    // All links of a start travel in one event as one array: three links give a single event with
    // three items, not three events.
    const std::vector<nlohmann::json> one_event =
        c.links.empty() ? std::vector<nlohmann::json>{}
                        : std::vector<nlohmann::json>{nlohmann::json(c.links)};
    // Nothing waits here, so the event has to arrive before handle_second_start returns.
    EXPECT_EQ(heard, one_event) << "one event with the links of a second start, none without";
    // The in-memory backend the shell's tests run with picks the same ones.
    EXPECT_EQ(MemoryDeepLinks(app_, c.args).current_links().value(), c.links) << "in memory";
  }
}

TEST_F(XdgTest, ASecondStartsLinksReachTheRunningAppThroughTheGuard) {
  const std::string run = root_ + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  const std::string socket = run + "/app.sock";
  auto first = SingleInstance::acquire(socket, {"/opt/vorna/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  // The result can succeed and still hold null, which is the answer a second start gets; only the
  // first start receives a guard to serve with.
  ASSERT_TRUE(*first);

  // Guards `heard`, which the listener may fill on another thread while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> heard;
  app_.listen("deep-link://new-url", [&](const nlohmann::json& links) {
    std::lock_guard l(mu);
    heard.push_back(links);
    cv.notify_all();
  });
  XdgDeepLinks deep(app_, "vorna", kAppId, "/opt/vorna/vorna", {"/opt/vorna/vorna"});
  // As the app wires it: the hand-over goes to the loop, which gives it to the registrar.
  (*first)->serve([&](std::vector<std::string> args, std::string) {
    // The task runs after this handler has returned, so it takes the arguments with it; `deep` is
    // only referred to and has to outlive the task.
    app_.post([&deep, args = std::move(args)] { deep.handle_second_start(args); });
  });

  // Hand-overs reach the loop in order: a start without links comes first, so the only event
  // is the second start's.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/opt/vorna/vorna", "--autostart"},
        std::vector<std::string>{"vorna://program", "--automation", kLink, "", "VORNA:b"}}) {
    auto second = SingleInstance::acquire(socket, args, "/home/u");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "a second start hands over and ends";
  }
  std::unique_lock l(mu);
  // The condition is tested before waiting, so an event that came in earlier is not missed, and
  // the limit turns a lost hand-over into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !heard.empty(); }));
  // Of the second list the program, the option and the empty text fall away, which leaves the two
  // links. An event from the first hand-over would stand ahead of this one and break the
  // comparison.
  EXPECT_EQ(heard, (std::vector<nlohmann::json>{nlohmann::json::array({kLink, "VORNA:b"})}));
  // The listener locks the same mutex, so a delivery under way could not finish while the test
  // holds it.
  l.unlock();
  // Locals are destroyed in reverse order, so without this `deep`, `heard`, `cv` and `mu` would be
  // gone before the guard whose handler leads to them.
  first->reset();  // no hand-over may reach what goes with this scope
}
