// Installing and uninstalling in a private home: what install makes, that uninstall takes all of
// it away again (the rest of the home byte for byte as it was), and the failures the setup page
// shows.
#include "setup/install.h"

#include <gio/gdesktopappinfo.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

using support::read_all;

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
    const std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink())
      out[name] = "link " + stdfs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name] = "folder";
    else
      out[name] = read_all(e.path());
  }
  return out;
}

// The smallest PNG head the icon theme takes: 32 x 32.
const std::string kIcon("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x20\0\0\0\x20\x08\x06\0\0\0", 29);

// What the app makes of its own when it runs: its settings, its web data and cache, its link
// handler.
void run_the_app(const stdfs::path& home, const std::string& id) {
  put(home / ".config" / id / "desktop.json", "{}");
  put(home / ".local/share" / id / "webview/x", "data");
  put(home / ".cache" / id / "WebKitCache/salt", "cache");
  put(home / ".local/share/applications" / (id + "-url-handler.desktop"), "[Desktop Entry]\n");
}

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A home of its own, with the variables pointing into it.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "VORNA_PROBE_OUT"})
      saved_.emplace_back(name, text::env(name)), ::unsetenv(name);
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
    stdfs::copy_file("/bin/sleep", download());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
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
  const auto before = snapshot(home());
  ASSERT_EQ(desktop_folder(), (home() / "Desktop").string());

  const std::string& icon = kIcon;
  auto installed_ok = install(download(), icon);
  ASSERT_TRUE(installed_ok) << installed_ok.error();
  EXPECT_EQ(read_all(installed()), read_all(download()));
  EXPECT_EQ(stdfs::status(installed()).permissions() & stdfs::perms::owner_exec,
            stdfs::perms::owner_exec);

  const std::string menu = read_all(home() / ".local/share/applications" / (id() + ".desktop"));
  EXPECT_NE(menu.find("\nExec=" + installed().string() + " %u\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("\nMimeType=x-scheme-handler/vorna;\n"), std::string::npos);
  EXPECT_NE(menu.find("[Desktop Action uninstall]\nName=Uninstall VORNA\nExec=" +
                      installed().string() + " --uninstall\n"),
            std::string::npos);
  EXPECT_EQ(read_all(home() / "Desktop" / (id() + ".desktop")), menu);
  EXPECT_NE(menu.find("\nIcon=" + id() + "\n"), std::string::npos);
  EXPECT_EQ(read_all(home() / ".local/share/icons/hicolor/32x32/apps" / (id() + ".png")), icon);
  EXPECT_EQ(read_all(home() / ".config/mimeapps.list"),
            "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/vorna=" + id() +
                ".desktop\n\n[Added Associations]\na/b=c;\n");
  const auto record =
      nlohmann::json::parse(read_all(home() / ".local/share/Programs/VORNA/uninstall.json"));
  EXPECT_EQ(record["DisplayVersion"], config::kVersion);
  EXPECT_EQ(record["UninstallString"], "\"" + installed().string() + "\" --uninstall");
  EXPECT_EQ(record["EstimatedSize"], stdfs::file_size(download()) / 1024);

  // Installing again over it changes nothing but the copy.
  ASSERT_TRUE(install(download()));
  // What the app makes of its own when it runs: its data, its link handler taking the default.
  put(home() / ".config" / id() / "desktop.json", "{}");
  put(home() / ".local/share" / id() / "webview/x", "cache");
  put(home() / ".local/share/applications" / (id() + "-url-handler.desktop"), "[Desktop Entry]\n");
  put(home() / ".cache" / id() / "WebKitCache/salt", "cache");

  auto removed = uninstall();
  ASSERT_TRUE(removed) << removed.error();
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
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(installed().c_str(), "vorna", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(support::eventually([&] { return executable_in_use(installed()); }));
  put(download(), "#!/bin/sh\necho new\n");
  auto r = install(download());
  ASSERT_TRUE(r) << r.error();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read_all(installed()), "#!/bin/sh\necho new\n");
}

TEST_F(InstallTest, FailuresNameTheirStepAndStopThere) {
  {
    SCOPED_TRACE("the install folder");
    put(home() / ".local/share/Programs", "a file in the way");
    auto r = install(download());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not create " + installed().parent_path().string() +
                             ": not a folder: " + (home() / ".local/share/Programs").string() +
                             " (os error 20)");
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
    const std::string list = read_all(home() / ".config/mimeapps.list");
    put(home() / ".local/share/applications", "a file in the way");
    auto r = install(download());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not create the shortcuts");
    EXPECT_EQ(read_all(home() / ".config/mimeapps.list"), list);
    EXPECT_FALSE(stdfs::exists(home() / ".local/share/Programs/VORNA/uninstall.json"));
  }
}

// What the relocated copy (the probe) wrote: one "<uid> <program file> <args>" line per start.
std::string probe_lines(const stdfs::path& out) {
  support::eventually([&] { return !read_all(out).empty(); });
  return read_all(out);
}

TEST_F(InstallTest, LaunchAfterSetupAndTheUninstallersRelocation) {
  system::PosixSystem sys;
  auto nothing = launch_after_setup(sys);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "could not start VORNA: No such file or directory (os error 2)");

  // Not the installed copy: it goes on itself.
  EXPECT_EQ(relocate_uninstaller(sys, download()), UninstallStart::Continue);
  EXPECT_FALSE(stdfs::exists(home() / ".cache/VORNA Setup"));

  // The installed copy hands over to a copy of itself in the user's own cache folder, never in
  // the shared temporary folder.
  const stdfs::path out = dir_ / "probe-out";
  ::setenv("VORNA_PROBE_OUT", out.c_str(), 1);
  stdfs::copy_file(VORNA_RELOCATION_PROBE, download(), stdfs::copy_options::overwrite_existing);
  ASSERT_TRUE(install(download()));
  const stdfs::path work = home() / ".cache/VORNA Setup";
  EXPECT_EQ(relocate_uninstaller(sys, installed().string(), download()), UninstallStart::Relocated);
  EXPECT_EQ(probe_lines(out), "0 " + (work / "vorna").string() + " --uninstall\n");
  EXPECT_EQ(read_all(work / "vorna"), read_all(download()));
  EXPECT_EQ(stdfs::status(work).permissions(), stdfs::perms::owner_all);
  EXPECT_TRUE(stdfs::is_empty(temp()));

  // A copy that cannot be made anywhere: the installed copy moves out of its folder and goes on.
  EXPECT_EQ(relocate_uninstaller(sys, installed().string(), (dir_ / "missing").string()),
            UninstallStart::Continue);
  EXPECT_FALSE(stdfs::exists(installed()));
  EXPECT_EQ(read_all(work / "vorna.old"), read_all(download()));

  // The work folders go when setup ends, and so do the folders made for them.
  remove_work_folders();
  EXPECT_FALSE(stdfs::exists(home() / ".cache"));
}

// The first choice, the runtime folder's work folder, in states that must be passed over for the
// next: the copy then runs from the cache folder, and nothing planted in the first one runs.
TEST_F(InstallTest, TheRelocationPassesOverFoldersItMustNotUse) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root: folders of another user are made with chown";
  system::PosixSystem sys;
  stdfs::copy_file(VORNA_RELOCATION_PROBE, download(), stdfs::copy_options::overwrite_existing);
  const stdfs::path runtime = dir_ / "run", first = runtime / "VORNA Setup";
  const stdfs::path planted_ran = dir_ / "planted-ran", out = dir_ / "probe-out";
  const stdfs::path elsewhere = dir_ / "elsewhere";
  const std::string planted = "#!/bin/sh\ntouch " + planted_ran.string() + "\n";
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string reason;
  } cases[] = {
      {"a link to a folder elsewhere",
       [&] {
         put(elsewhere / "vorna", planted);
         stdfs::create_directories(runtime);
         stdfs::create_directory_symlink(elsewhere, first);
       },
       first.string() + " is a link"},
      {"another user's folder with their program in it",
       [&] {
         put(first / "vorna", planted);
         stdfs::permissions(first / "vorna", stdfs::perms::all);
         stdfs::permissions(first, stdfs::perms::all);
         ASSERT_EQ(::chown(first.c_str(), 4242, 4242), 0);
         ASSERT_EQ(::chown((first / "vorna").c_str(), 4242, 4242), 0);
       },
       first.string() + " belongs to another user"},
      {"a folder of ours open to others",
       [&] {
         stdfs::create_directories(first);
         stdfs::permissions(first, stdfs::perms::all);
       },
       first.string() + " is open to others"},
      {"a file in the way", [&] { put(runtime, "not a folder"); },
       "not a folder: " + runtime.string() + " (os error 20)"},
  };
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("VORNA_PROBE_OUT", out.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(install(download()));
    c.prepare();
    EXPECT_EQ(relocate_uninstaller(sys, installed().string(), download()),
              UninstallStart::Relocated);
    EXPECT_EQ(probe_lines(out),
              "0 " + (home() / ".cache/VORNA Setup/vorna").string() + " --uninstall\n");
    EXPECT_FALSE(stdfs::exists(planted_ran)) << "their program ran";
    EXPECT_EQ(support::error_of(work_folder()), "");
    EXPECT_EQ(*work_folder(), (home() / ".cache/VORNA Setup").string());
    // Nothing of theirs is touched when setup cleans up.
    remove_work_folders();
    if (stdfs::is_symlink(first)) {
      EXPECT_EQ(read_all(elsewhere / "vorna"), planted);
    } else if (stdfs::is_directory(first) &&
               stdfs::status(first).permissions() == stdfs::perms::all) {
      EXPECT_TRUE(stdfs::exists(first / "vorna") || stdfs::is_empty(first))
          << "a folder that is not private is left as it was";
    }
    stdfs::remove(out);
    std::error_code ec;
    stdfs::remove_all(runtime, ec);
    stdfs::remove_all(elsewhere, ec);
  }

  // No folder can be used and the copy cannot be moved away: every reason, and nothing moved.
  put(runtime, "not a folder");
  put(home() / ".cache", "not a folder");
  put(home() / ".local/share/VORNA Setup", "not a folder");
  ASSERT_TRUE(install(download()));
  auto stuck = relocate_uninstaller(sys, installed().string(), download());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), std::string(kCannotRelocateText) + "not a folder: " + runtime.string() +
                               " (os error 20); not a folder: " + (home() / ".cache").string() +
                               " (os error 20); not a folder: " +
                               (home() / ".local/share/VORNA Setup").string() + " (os error 20)");
  EXPECT_TRUE(stdfs::exists(installed()));
}

// Two users of one machine with one shared temporary folder: each uninstalls through a relocated
// copy of their own, in a folder of their own, and each home is given back as it was.
TEST_F(InstallTest, TwoUsersEachUninstall) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root: the two users are made with setresuid";
  const stdfs::path shared = dir_ / "shared-tmp";
  stdfs::create_directories(shared);
  stdfs::permissions(
      dir_.path(), stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  stdfs::permissions(shared, stdfs::perms::all | stdfs::perms::sticky_bit);
  const stdfs::path probe = dir_ / "probe";
  stdfs::copy_file(VORNA_RELOCATION_PROBE, probe);
  stdfs::permissions(probe, stdfs::perms::owner_all | stdfs::perms::others_read |
                                stdfs::perms::others_exec | stdfs::perms::group_read |
                                stdfs::perms::group_exec);
  for (const uid_t uid : {4242u, 65534u}) {
    SCOPED_TRACE(uid);
    const stdfs::path their_home = dir_ / ("home-" + std::to_string(uid));
    stdfs::create_directories(their_home);
    ASSERT_EQ(::chown(their_home.c_str(), uid, uid), 0);
    const std::string report = support::in_child(
        [&]() -> std::string {
          ::setenv("HOME", their_home.c_str(), 1);
          ::setenv("TMPDIR", shared.c_str(), 1);
          const stdfs::path out = their_home / "probe-out";
          ::setenv("VORNA_PROBE_OUT", out.c_str(), 1);
          const auto before = snapshot(their_home);
          const stdfs::path installed = their_home / ".local/share/Programs/VORNA/vorna";
          if (auto r = install(probe.string()); !r) return "install: " + r.error();
          system::PosixSystem sys;
          auto start = relocate_uninstaller(sys, installed.string(), probe.string());
          if (!start) return "relocation: " + start.error();
          if (*start != UninstallStart::Relocated) return "not relocated";
          const std::string want = std::to_string(uid) + " " +
                                   (their_home / ".cache/VORNA Setup/vorna").string() +
                                   " --uninstall\n";
          if (probe_lines(out) != want) return "the copy that ran: " + read_all(out);
          stdfs::remove(out);
          if (auto r = uninstall(); !r) return "uninstall: " + r.error();
          remove_work_folders();
          if (snapshot(their_home) != before) return "the home is not as it was";
          return "";
        },
        uid);
    EXPECT_EQ(report, "");
  }
  EXPECT_TRUE(stdfs::is_empty(shared)) << "nothing in the shared temporary folder";
}

TEST_F(InstallTest, FoldersAndLinksThatWereThereStayEvenWhenEmpty) {
  // Folders other programs left empty, and a menu folder that links into the user's dotfiles.
  stdfs::create_directories(home() / ".local/share/icons/hicolor");
  stdfs::create_directories(home() / ".cache");
  stdfs::create_directories(home() / "dotfiles/applications");
  stdfs::create_symlink("../../dotfiles/applications", home() / ".local/share/applications");
  stdfs::remove_all(home() / ".local/share/other-app");
  const auto before = snapshot(home());

  auto installed_ok = install(download(), kIcon);
  ASSERT_TRUE(installed_ok) << installed_ok.error();
  EXPECT_TRUE(stdfs::is_symlink(home() / ".local/share/applications"));
  EXPECT_TRUE(stdfs::exists(home() / "dotfiles/applications" / (id() + ".desktop")));
  run_the_app(home(), id());
  auto removed = uninstall();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(snapshot(home()), before);
}

// A record of made folders that is not a list of texts stops the next install with its flaw and
// stays as it was; an uninstall still removes everything else, and leaves those folders.
TEST_F(InstallTest, ADamagedRecordOfMadeFoldersIsNamedAndKept) {
  ASSERT_TRUE(install(download(), kIcon));
  const stdfs::path record = installed().parent_path() / "made-folders.json";
  const std::string r = record.string();
  const struct {
    const char* name;
    std::string text, error;
  } cases[] = {
      {"an item of another type", R"(["/a", 5])",
       r + "[1]: invalid type: the integer 5, expected a string"},
      {"not a list", R"({"folders": []})", r + ": invalid type: an object, expected an array"},
      {"not JSON", "[\"/a\"", r + ": parse error at line 1, column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(record, c.text);
    auto again = install(download(), kIcon);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("could not create " + installed().parent_path().string() +
                                          ": " + c.error))
        << again.error();
    EXPECT_EQ(read_all(record), c.text);
  }
  ASSERT_TRUE(uninstall());
  EXPECT_FALSE(stdfs::exists(installed().parent_path()));
  EXPECT_FALSE(stdfs::exists(home() / ".local/share/applications" / (id() + ".desktop")));
}

TEST_F(InstallTest, WhatAnInterruptedInstallLeftGoesAtTheNextOne) {
  const auto before = snapshot(home());
  ASSERT_TRUE(install(download(), kIcon));
  const stdfs::path folder = installed().parent_path();
  const std::string ended = std::to_string(ended_process());
  const struct {
    stdfs::path file;
    bool stays;
  } leftovers[] = {
      {folder / ("vorna.tmp-" + ended + "-a1B2c3"), false},
      {folder / "vorna.new-Q9xY7z", false},  // what earlier versions named their copy
      {folder / ("vorna.tmp-" + std::to_string(::getpid()) + "-d4E5f6"), true},  // being written
      {folder / "vorna.new-notours", true},
  };
  for (const auto& l : leftovers) put(l.file, "part of a copy");
  const stdfs::path icon =
      home() / ".local/share/icons/hicolor/32x32/apps" / (id() + ".png.tmp-" + ended + "-7");
  put(icon, "part of an icon");

  auto again = install(download(), kIcon);
  ASSERT_TRUE(again) << again.error();
  for (const auto& l : leftovers) EXPECT_EQ(stdfs::exists(l.file), l.stays) << l.file;
  EXPECT_EQ(read_all(installed()), read_all(download()));
  ASSERT_TRUE(uninstall());
  EXPECT_EQ(snapshot(home()), before) << "the icon's temporary goes with the icon";
}

TEST_F(InstallTest, AnInstallFolderThatCannotBeLookedAtFailsTheUninstall) {
  stdfs::create_symlink("Programs", home() / ".local/share/Programs");  // a loop
  put(home() / ".config" / id() / "desktop.json", "{}");
  auto r = uninstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not remove " + installed().parent_path().string() +
                           ": Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(stdfs::exists(home() / ".config" / id() / "desktop.json")) << "the data stay";
}

// GLib's own launcher, in a process of its own (GLib reads the user's folders once per process):
// the entries install writes in a home whose path holds a percent sign load, the link scheme's
// default is the menu entry, and the link and the uninstall action start the installed copy in
// its folder. Answers what it found, one line per step.
std::string what_glib_does(const std::string& menu_entry, const stdfs::path& started) {
  std::string out;
  auto wait_start = [&](const std::string& step) {
    if (!support::eventually([&] { return stdfs::exists(started); }, std::chrono::seconds(10)))
      return out += step + ": nothing started\n", void();
    out += step + ": " + read_all(started);
    stdfs::remove(started);
  };
  system::PosixSystem sys;
  if (auto launched = launch_after_setup(sys); !launched) out += launched.error() + "\n";
  wait_start("after setup");

  g_autoptr(GDesktopAppInfo) menu = g_desktop_app_info_new_from_filename(menu_entry.c_str());
  out += menu ? "the menu entry loads\n" : "the menu entry does not load\n";
  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("vorna");
  out += std::string("the link handler: ") + (handler ? g_app_info_get_id(handler) : "none") + "\n";
  if (handler) {
    GList uris{const_cast<char*>("vorna://open/chart?id=7"), nullptr, nullptr};
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_uris(handler, &uris, nullptr, &error))
      out += std::string("the link does not start: ") + error->message + "\n";
    wait_start("a link");
  }
  if (menu) {
    const gchar* const* actions = g_desktop_app_info_list_actions(menu);
    if (actions && actions[0] && std::string_view(actions[0]) == "uninstall") {
      g_desktop_app_info_launch_action(menu, "uninstall", nullptr);
      wait_start("the uninstall action");
    } else {
      out += "no uninstall action\n";
    }
  }
  return out;
}

TEST_F(InstallTest, GLibStartsTheAppInItsFolderFromAHomeWithAPercentSign) {
  const stdfs::path odd = dir_ / "home 100% x";
  for (const auto& entry : stdfs::directory_iterator(home())) {
    stdfs::create_directories(odd);
    stdfs::rename(entry.path(), odd / entry.path().filename());
  }
  ::setenv("HOME", odd.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);  // no session to announce to
  const stdfs::path started = temp() / "started";
  put(download(),
      "#!/bin/sh\n{ pwd -P; printf '%s\\n' \"$@\"; } > \"$TMPDIR/part\" && mv \"$TMPDIR/part\" \"" +
          started.string() + "\"\n");
  auto installed_ok = install(download());
  ASSERT_TRUE(installed_ok) << installed_ok.error();
  const std::string folder = stdfs::canonical(odd / ".local/share/Programs/VORNA").string();
  const std::string menu = (odd / ".local/share/applications" / (id() + ".desktop")).string();

  const std::string out = support::in_child([&] { return what_glib_does(menu, started); });
  EXPECT_EQ(out, "after setup: " + folder + "\n--after-setup\n" +
                     "the menu entry loads\n"
                     "the link handler: " +
                     id() +
                     ".desktop\n"
                     "a link: " +
                     folder + "\nvorna://open/chart?id=7\n" + "the uninstall action: " + folder +
                     "\n--uninstall\n");
}

}  // namespace
}  // namespace vorna::setup
