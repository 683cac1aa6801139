// Installing and uninstalling in a private home: what install makes, that uninstall takes all of
// it away again (the rest of the home byte for byte as it was), and the failures the setup page
// shows.
#include "setup/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/text.h"
#include "config/config.h"
#include "setup/running.h"
#include "support/support.h"
#include "system/posix/posix_system.h"

namespace vorna::setup {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened gives an empty string instead of an exception, so a missing file
// shows up as a failed comparison. The polling in the relocation test depends on this.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overwrites a file that is already there. The stream is a temporary, closed at the end of the
// statement, so the bytes are on disk before the next step reads or runs the file.
void put(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file, folder and link under `root`, with its bytes, link target or mode.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string name = stdfs::relative(e.path(), root).string();
    // Links are tested first because `is_directory` follows them: a link to a folder would
    // otherwise be recorded as a folder and its target lost.
    if (e.is_symlink())
      out[name] = "link " + stdfs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name] = "folder";
    else
      out[name] = slurp(e.path());
  }
  return out;
}

// A home of its own, with the variables pointing into it.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables are unset so that the paths follow from HOME alone and a developer's own
    // settings cannot lead the test into their real home. The comma keeps saving and unsetting
    // together in the one loop body, with the saving first.
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      saved_.emplace_back(name, text::env(name)), ::unsetenv(name);
    // HOME and TMPDIR have to be saved before they are overwritten just below, or TearDown would
    // put the test's own paths back.
    saved_.emplace_back("HOME", text::env("HOME"));
    saved_.emplace_back("TMPDIR", text::env("TMPDIR"));
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("TMPDIR", temp().c_str(), 1);
    stdfs::create_directories(home());
    stdfs::create_directories(temp());
    // What a user's home holds before: their own defaults, a Desktop, another app's data.
    put(home() / ".config/mimeapps.list",
        "[Default Applications]\ntext/html=browser.desktop\n\n[Added Associations]\na/b=c;\n");
    put(home() / ".config/user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    put(home() / "Desktop/notes.txt", "mine");
    put(home() / ".local/share/other-app/data", "theirs");
    // A real program is used as the download because one test has to run the installed copy;
    // `sleep` stays alive as long as its argument says.
    stdfs::copy_file("/bin/sleep", download());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was not set before is removed again and not set to an empty text, which
      // code reading it could tell apart.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  stdfs::path home() const { return dir_ / "home"; }
  stdfs::path temp() const { return dir_ / "tmp"; }
  std::string download() const { return (dir_ / "vorna-setup").string(); }
  std::string id() const { return config::identifier(); }
  stdfs::path installed() const { return home() / ".local/share/Programs/VORNA/vorna"; }

  // As a member it outlives TearDown, so the folder goes only after the variables have stopped
  // pointing into it.
  support::TempDir dir_{"install"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstallTest, InstallMakesItsEntriesAndUninstallTakesThemAllAway) {
  // Taken before anything is installed; the last check compares the whole home with it, so an
  // entry left behind, removed in excess or changed makes the test fail.
  const auto before = snapshot(home());
  ASSERT_EQ(desktop_folder(), (home() / "Desktop").string());

  // The smallest PNG head the icon theme takes: 32 x 32.
  const std::string icon("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x20\0\0\0\x20\x08\x06\0\0\0", 29);
  // The icon text is built with an explicit length of 29 because it holds zero bytes; without it
  // the string would end after the 8 signature bytes.
  auto installed_ok = install(download(), icon);
  ASSERT_TRUE(installed_ok) << installed_ok.error();
  EXPECT_EQ(slurp(installed()), slurp(download()));
  // The mask leaves only the owner's execute bit, so the other permission bits may differ.
  EXPECT_EQ(stdfs::status(installed()).permissions() & stdfs::perms::owner_exec,
            stdfs::perms::owner_exec);

  const std::string menu = slurp(home() / ".local/share/applications" / (id() + ".desktop"));
  EXPECT_NE(menu.find("\nExec=" + installed().string() + " %u\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("\nMimeType=x-scheme-handler/vorna;\n"), std::string::npos);
  EXPECT_NE(menu.find("[Desktop Action uninstall]\nName=Uninstall VORNA\nExec=" +
                      installed().string() + " --uninstall\n"),
            std::string::npos);
  EXPECT_EQ(slurp(home() / "Desktop" / (id() + ".desktop")), menu);
  EXPECT_NE(menu.find("\nIcon=" + id() + "\n"), std::string::npos);
  EXPECT_EQ(slurp(home() / ".local/share/icons/hicolor/32x32/apps" / (id() + ".png")), icon);
  // The link handler is added at the end of the Default Applications section, before its blank
  // line. The user's own default and the section after it have to stay as they were.
  EXPECT_EQ(slurp(home() / ".config/mimeapps.list"),
            "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/vorna=" + id() +
                ".desktop\n\n[Added Associations]\na/b=c;\n");
  const auto record =
      nlohmann::json::parse(slurp(home() / ".local/share/Programs/VORNA/uninstall.json"));
  EXPECT_EQ(record["DisplayVersion"], config::kVersion);
  EXPECT_EQ(record["UninstallString"], installed().string() + " --uninstall");
  // Whole kibibytes rounded down by integer division: 35,000 bytes would be recorded as 34.
  EXPECT_EQ(record["EstimatedSize"], stdfs::file_size(download()) / 1024);

  // Installing again over it changes nothing but the copy.
  ASSERT_TRUE(install(download()));
  // What the app makes of its own when it runs: its data, its link handler taking the default.
  put(home() / ".config" / id() / "desktop.json", "{}");
  put(home() / ".local/share" / id() / "webview/x", "cache");
  // This entry has another name than the menu entry that install made, so uninstall has to remove
  // it separately.
  put(home() / ".local/share/applications" / (id() + "-url-handler.desktop"), "[Desktop Entry]\n");

  auto removed = uninstall();
  ASSERT_TRUE(removed) << removed.error();
  // This also covers files that install did not make, namely the app's settings, its cache and its
  // link handler entry, as well as the line added to mimeapps.list.
  EXPECT_EQ(snapshot(home()), before);
}

TEST_F(InstallTest, WithoutADesktopFolderOnlyTheMenuEntry) {
  // The values cover a Desktop that is the home itself, one that does not exist and one given by a
  // relative path; each counts as having no Desktop folder.
  for (const std::string dirs :
       {"", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "XDG_DESKTOP_DIR=\"$HOME/Gone\"\n",
        "XDG_DESKTOP_DIR=relative\n"}) {
    SCOPED_TRACE(dirs);
    put(home() / ".config/user-dirs.dirs", dirs);
    EXPECT_EQ(desktop_folder(), std::nullopt);
    // The home is not reset between rounds, so from the second one on this installs over the
    // previous copy.
    ASSERT_TRUE(install(download()));
    EXPECT_TRUE(stdfs::exists(home() / ".local/share/applications" / (id() + ".desktop")));
    // The folder `Desktop` still exists with notes.txt in it, so a shortcut placed there in spite
    // of the setting would make the count 2.
    EXPECT_EQ(snapshot(home() / "Desktop").size(), 1u) << "only the user's own file";
  }
}

TEST_F(InstallTest, InstallingOverARunningCopyEndsItFirst) {
  ASSERT_TRUE(install(download()));
  // The child becomes the installed copy of `sleep`, running for 60 seconds. If that fails it
  // leaves through `_exit`, so it does not go on to run the rest of the tests as a second process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(installed().c_str(), "vorna", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // `fork` returns before the child has reached `execl`. Without this wait install could look too
  // early, find nothing running and leave the kill untested.
  ASSERT_TRUE(support::eventually([&] { return executable_in_use(installed()); }));
  // The new download differs from the running program, so the last check can tell a replaced copy
  // from the old one.
  put(download(), "#!/bin/sh\necho new\n");
  auto r = install(download());
  ASSERT_TRUE(r) << r.error();
  int status = 0;
  // Collects the child and its status. Death by SIGKILL shows that install ended it, where a
  // `sleep` that ran out would have exited normally.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(slurp(installed()), "#!/bin/sh\necho new\n");
}

TEST_F(InstallTest, FailuresNameTheirStepAndStopThere) {
  {
    SCOPED_TRACE("the install folder");
    // A plain file stands where a parent folder is needed, which the system reports as error 20,
    // not a directory.
    put(home() / ".local/share/Programs", "a file in the way");
    auto r = install(download());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not create " + installed().parent_path().string() +
                             ": not a folder: " + (home() / ".local/share/Programs").string() +
                             " (os error 20)");
    // The obstacle has to go, or the next block would fail at this same step and never reach the
    // copy.
    stdfs::remove(home() / ".local/share/Programs");
  }
  {
    SCOPED_TRACE("the copy");
    auto r = install((dir_ / "missing").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not copy the app: No such file or directory (os error 2)");
  }
  {
    SCOPED_TRACE("the shortcuts: no registration is written after them");
    const std::string list = slurp(home() / ".config/mimeapps.list");
    // The folder and the copy succeed now, so install gets as far as the shortcuts before this
    // file stops it.
    put(home() / ".local/share/applications", "a file in the way");
    auto r = install(download());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not create the shortcuts");
    // The registration and the uninstall record come after the shortcuts, so neither may have been
    // written.
    EXPECT_EQ(slurp(home() / ".config/mimeapps.list"), list);
    EXPECT_FALSE(stdfs::exists(home() / ".local/share/Programs/VORNA/uninstall.json"));
  }
}

TEST_F(InstallTest, LaunchAfterSetupAndTheUninstallersRelocation) {
  system::PosixSystem sys;
  // Nothing has been installed in this home yet, so there is no program to start.
  auto nothing = launch_after_setup(sys);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "could not start VORNA: No such file or directory (os error 2)");

  // Not the installed copy: it goes on itself.
  EXPECT_EQ(relocate_uninstaller(sys, download()), UninstallStart::Continue);
  // Going on in place must not leave a work folder behind.
  EXPECT_FALSE(stdfs::exists(temp() / "VORNA Setup"));

  // The installed copy hands over to a copy of itself in the work folder.
  put(download(), "#!/bin/sh\necho \"$@\" > \"$TMPDIR/relocated-args\"\n");
  // The script just written is what gets installed. Whichever copy of it is started writes its
  // arguments to a file, which shows that it ran and with what.
  ASSERT_TRUE(install(download()));
  EXPECT_EQ(relocate_uninstaller(sys, installed().string()), UninstallStart::Relocated);
  EXPECT_EQ(slurp(temp() / "VORNA Setup/vorna"), slurp(download()));
  // The started copy runs on its own, so its output is polled for. The shell creates the file
  // before `echo` fills it, hence a second wait for the text itself.
  EXPECT_TRUE(support::eventually([&] { return stdfs::exists(temp() / "relocated-args"); }));
  EXPECT_TRUE(
      support::eventually([&] { return slurp(temp() / "relocated-args") == "--uninstall\n"; }));

  // A copy that cannot be made: the installed copy moves out of its folder and goes on.
  stdfs::remove(temp() / "VORNA Setup/vorna");
  // A folder with something in it now occupies the path of the copy, and a file cannot replace it.
  stdfs::create_directories(temp() / "VORNA Setup/vorna/in-the-way");
  EXPECT_EQ(relocate_uninstaller(sys, installed().string()), UninstallStart::Continue);
  EXPECT_FALSE(stdfs::exists(installed()));
  EXPECT_EQ(slurp(temp() / "VORNA Setup/vorna.old"), slurp(download()));
}

}  // namespace
}  // namespace vorna::setup
