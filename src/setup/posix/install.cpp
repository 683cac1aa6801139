// Installing and uninstalling on a freedesktop.org desktop: XDG entries stand for the shortcuts,
// mimeapps.list for the scheme's registration, a JSON record for the installed-programs entry.
#include "setup/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "config/config.h"
#include "desktop/linux/xdg.h"
#include "setup/running.h"
#include "setup/windows_forms.h"

namespace vorna::setup {
namespace {

namespace stdfs = std::filesystem;

std::string home() { return text::env_or("HOME", "/"); }

// LOCALAPPDATA is asked first even on this platform, then XDG_DATA_HOME, then the ~/.local/share
// default; a variable set to nothing counts as unset. With HOME=/home/u and neither variable set,
// the answer is /home/u/.local/share.
std::string local_app_data() {
  std::string local = text::env_or("LOCALAPPDATA", "");
  if (local.empty()) local = text::env_or("XDG_DATA_HOME", "");
  return local.empty() ? fs::join(home(), ".local/share") : local;
}

std::string roaming_app_data() {
  std::string roaming = text::env_or("APPDATA", "");
  if (roaming.empty()) roaming = text::env_or("XDG_CONFIG_HOME", "");
  return roaming.empty() ? fs::join(home(), ".config") : roaming;
}

// Unlike roaming_app_data this ignores APPDATA: desktop_folder uses it to find user-dirs.dirs,
// which the desktop keeps by XDG rules alone.
std::string config_home() {
  const std::string set = text::env_or("XDG_CONFIG_HOME", "");
  return set.empty() ? fs::join(home(), ".config") : set;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// nullopt when stat fails; record_text then passes it on and the size is recorded as 0.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The error_code form keeps a missing file or a refused removal from throwing, so one leftover
// cannot end an uninstall halfway.
void remove_quietly(const std::string& path) {
  std::error_code ignored;
  stdfs::remove(path, ignored);
}

// What an earlier copy beside `to` that was cut short left there: its temporaries
// ("<name>.tmp-<pid>-…") whose process no longer runs, and the "<name>.new-XXXXXX" of earlier
// versions. Failures are ignored: these are leftovers.
void remove_stale_copies(const std::string& to) {
  fs::remove_stale_temporaries(to);
  const std::string prefix = stdfs::path(to).filename().string() + ".new-";
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(fs::parent_path(to), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) remove_quietly(e.path());
  }
}

// A new file beside `to` (mode `mode`, flushed) holding what `from` opens: its descriptor, open
// for writing, and its name. The name is the one write_file_atomic gives its temporaries, so that
// what a copy cut short leaves is known by its process id and goes at the next copy (which
// removes such leftovers first). Nothing is left behind on failure.
struct Copied {
  UniqueFd fd;
  std::string name;
};
Result<Copied> copy_beside(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(errno_text(errno));
  remove_stale_copies(to);
  Copied out{UniqueFd(), to + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX"};
  out.fd.reset(::mkostemp(out.name.data(), O_CLOEXEC));
  if (!out.fd) return fail(errno_text(errno));
  auto failed = [&](int code) {
    ::unlink(out.name.c_str());
    return fail(errno_text(code));
  };
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    if (auto written = fs::write_all(out.fd.get(), std::string_view(buffer.data(), n)); !written) {
      ::unlink(out.name.c_str());
      return fail(written.error());
    }
  }
  if (::fchmod(out.fd.get(), mode) != 0 || ::fsync(out.fd.get()) != 0) return failed(errno);
  return out;
}

// What `from` opens copied to a new file beside `to` (mode 0755, flushed), then renamed over it.
Status copy_over(const std::string& from, const std::string& to) {
  auto copied = copy_beside(from, to, 0755);
  if (!copied) return fail(copied.error());
  if (::rename(copied->name.c_str(), to.c_str()) != 0) {
    const int code = errno;
    ::unlink(copied->name.c_str());
    return fail(errno_text(code));
  }
  return ok();
}

// What `from` opens copied to `to` and started from the copy's descriptor with `args`: the program
// that runs is the file written here, whatever the name `to` reaches by then.
Status start_copy(system::System& system, const std::string& from, const std::string& to,
                  const std::vector<std::string>& args) {
  auto copied = copy_beside(from, to, 0700);
  if (!copied) return fail(copied.error());
  // The same file, read-only: a program cannot start while a descriptor may still write it.
  UniqueFd run(::open(descriptor_path(copied->fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
  const int code = errno;
  copied->fd.reset();
  if (!run || ::rename(copied->name.c_str(), to.c_str()) != 0) {
    const int why = run ? errno : code;
    ::unlink(copied->name.c_str());
    return fail(errno_text(why));
  }
  if (auto started = system.spawn_detached(descriptor_path(run.get()), args); !started)
    return fail(started.error());
  return ok();
}

bool mounted_noexec(const std::string& folder) {
  struct statvfs vfs {};
  return ::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0;
}

// The mode is set last, on the file now standing at `path`, so it holds whether the file is new or
// replaced an older one.
Status write_entry(const std::string& path, const std::string& text, mode_t mode) {
  if (auto made = fs::create_directories(fs::parent_path(path)); !made) return made;
  if (auto written = fs::write_file_atomic(path, text); !written) return written;
  if (::chmod(path.c_str(), mode) != 0) return fail(errno_text(errno));
  return ok();
}

std::string scheme_key() { return "x-scheme-handler/" + std::string(config::kDeepLinkScheme); }

std::string app_id() { return config::identifier(); }

// The app's icons in the user's icon theme, one per size folder, whether there or not (what
// writing one left beside it goes with it).
std::vector<std::string> installed_icons() {
  std::vector<std::string> out;
  std::error_code ec;
  const stdfs::path theme = stdfs::path(desktop::xdg_data_home()) / "icons" / "hicolor";
  for (const auto& size : stdfs::directory_iterator(theme, ec))
    out.push_back((size.path() / "apps" / (app_id() + ".png")).string());
  return out;
}

// Where install keeps the folders that it, or the app, made: they go again at uninstall when
// they are empty, while a folder that was there before stays even then.
std::string made_folders_record(const Places& where) {
  return fs::join(where.install_folder, "made-folders.json");
}

// `folder` and the folders above it up to (not including) the home folder that are not there
// yet (a link counts as there, even a dangling one), deepest first, added to `missing` when not
// in it yet.
void add_missing_up_to_home(const std::string& folder, std::vector<std::string>& missing) {
  const stdfs::path top = stdfs::path(home()).lexically_normal();
  for (stdfs::path p = stdfs::path(folder).lexically_normal();
       p.has_relative_path() && p != top && p.native().starts_with(top.native() + "/");
       p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (std::find(missing.begin(), missing.end(), p.string()) == missing.end())
      missing.push_back(p.string());
  }
}

// The folders install and the app write into, with the folders above them up to (not including)
// the home folder, that are not there yet.
std::vector<std::string> missing_folders(const Places& where, std::string_view icon_png) {
  std::vector<std::string> used{where.install_folder, fs::parent_path(where.menu_entry),
                                fs::parent_path(where.url_handler_entry),
                                desktop::xdg_config_home()};  // mimeapps.list
  if (auto size = desktop::icon_size(icon_png))
    used.push_back(fs::parent_path(desktop::icon_path(app_id(), *size)));
  used.insert(used.end(), where.data_folders.begin(), where.data_folders.end());
  std::vector<std::string> missing;
  for (const auto& folder : used) add_missing_up_to_home(folder, missing);
  return missing;
}

// Where a work folder keeps the folders above it that setup made for it (the work folder goes
// whole; those go after it when they are left empty).
std::string work_record(const std::string& folder) { return fs::join(folder, ".made-folders"); }

// The work folder `folder` as fs::private_folder makes and checks it, with the folders above it
// that were made for it kept in its record (they go with it when they are left empty).
Status make_work_folder(const std::string& folder) {
  std::vector<std::string> missing;
  add_missing_up_to_home(folder, missing);
  if (auto usable = fs::private_folder(folder); !usable) return usable;
  std::string made;
  for (const auto& m : missing)
    if (m != folder) made += m + "\n";
  if (!made.empty()) (void)fs::write_file_atomic(work_record(folder), made);
  return ok();
}

// The folders an earlier install recorded; none when there is no record. A record that cannot be
// read, is not JSON or is not a list of texts fails with "<record>: <why>" (a flawed item:
// "<record>[<i>]: <why>").
Result<std::vector<std::string>> made_folders(const Places& where) {
  const std::string path = made_folders_record(where);
  auto text = fs::read_file_if_exists(path);
  if (!text) return fail(path + ": " + text.error());
  if (!*text) return std::vector<std::string>{};
  auto list = vorna::json::parse_explained(**text);
  if (!list) return fail(path + ": " + list.error());
  Record record(*list, path);
  auto folders = record.items<std::string>();
  if (!record.ok()) return fail(record.error()->text);
  return folders;
}

// Adds `missing` to what an earlier install recorded; a record it cannot read stays as it is.
Status record_made_folders(const Places& where, const std::vector<std::string>& missing) {
  auto all = made_folders(where);
  if (!all) return fail(all.error());
  for (const auto& folder : missing)
    if (std::find(all->begin(), all->end(), folder) == all->end()) all->push_back(folder);
  return fs::write_file_atomic(
      made_folders_record(where),
      nlohmann::json(*all).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

Places places() {
  Places where;
  const std::string local = local_app_data();
  where.install_folder = fs::join(fs::join(local, "Programs"), "VORNA");
  where.installed_exe = fs::join(where.install_folder, "vorna");
  where.record = fs::join(where.install_folder, "uninstall.json");
  const std::string apps = fs::join(local, "applications");
  where.menu_entry = fs::join(apps, app_id() + ".desktop");
  where.url_handler_entry = fs::join(apps, app_id() + "-url-handler.desktop");
  if (auto desk = desktop_folder()) where.desktop_entry = fs::join(*desk, app_id() + ".desktop");
  const std::string runtime = text::env_or("XDG_RUNTIME_DIR", "");
  if (runtime.starts_with('/')) where.work_folders.push_back(fs::join(runtime, "VORNA Setup"));
  where.work_folders.push_back(fs::join(fs::cache_home(), "VORNA Setup"));
  where.work_folders.push_back(fs::join(local, "VORNA Setup"));
  where.data_folders = {fs::join(roaming_app_data(), app_id()), fs::join(local, app_id()),
                        fs::join(fs::cache_home(), app_id())};
  return where;
}

Result<std::string> work_folder() {
  std::string refusals;
  for (const auto& folder : places().work_folders) {
    auto usable = make_work_folder(folder);
    if (usable) return folder;
    refusals += (refusals.empty() ? "" : "; ") + usable.error();
  }
  return fail("no private folder for VORNA Setup: " + refusals);
}

void remove_work_folders() {
  for (const auto& folder : places().work_folders) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    const std::string made = fs::read_file(work_record(folder)).value_or("");
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
    // Deepest first; a folder that holds anything now (the app's data, say) stays.
    std::istringstream lines(made);
    for (std::string parent; std::getline(lines, parent);)
      if (!parent.empty() && ::rmdir(parent.c_str()) != 0) break;
  }
}

// The first XDG_DESKTOP_DIR line decides: a value that cannot be used answers nullopt at once
// instead of looking at later lines. A missing file reads as no lines and gives nullopt too.
std::optional<std::string> desktop_folder() {
  std::ifstream in(fs::join(config_home(), "user-dirs.dirs"));
  const std::string prefix = "XDG_DESKTOP_DIR=";
  for (std::string line; std::getline(in, line);) {
    const std::string_view bare = text::trim_space(line);
    if (!bare.starts_with(prefix)) continue;
    std::string_view value = bare.substr(prefix.size());
    // The length test matters for a lone quote, which is both first and last character and would
    // otherwise pass as a quoted value.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string path;
    // The five characters of $HOME are replaced by the home folder: "$HOME/Desktop" with home
    // /home/u becomes /home/u/Desktop. Apart from this form, only absolute paths are accepted.
    if (value.starts_with("$HOME")) {
      path = home() + std::string(value.substr(5));
    } else if (value.starts_with('/')) {
      path = std::string(value);
    } else {
      return std::nullopt;
    }
    std::error_code ec;
    // Links are resolved before comparing, so a Desktop that is the home folder under another
    // spelling is recognised. It counts as no Desktop, which keeps the entry from landing among
    // the user's own folders.
    const auto canonical = stdfs::weakly_canonical(path, ec);
    if (ec || !is_directory(path) || canonical == stdfs::weakly_canonical(home(), ec))
      return std::nullopt;
    return path;
  }
  return std::nullopt;
}

Result<std::string> menu_entry_text(const std::string& installed_exe, const std::string& app_id) {
  auto run = desktop::desktop_exec({installed_exe}, "%u");
  if (!run) return fail(run.error());
  auto remove = desktop::desktop_exec({installed_exe, "--uninstall"});
  if (!remove) return fail(remove.error());
  return "[Desktop Entry]\nType=Application\nName=VORNA\nComment=" +
         std::string(config::kPackageDescription) + "\nExec=" + *run + "\n" +
         desktop::desktop_path_line(installed_exe) + "Icon=" + app_id +
         "\nTerminal=false\nCategories=Office;Finance;\nMimeType=x-scheme-handler/" +
         std::string(config::kDeepLinkScheme) + ";\nStartupWMClass=" + app_id +
         "\nActions=uninstall;\n\n[Desktop Action uninstall]\nName=Uninstall VORNA\nExec=" +
         *remove + "\n";
}

std::string record_text(const Places& where, std::optional<std::uint64_t> exe_bytes) {
  const nlohmann::ordered_json record{
      {"DisplayName", "VORNA"},
      {"DisplayIcon", where.installed_exe},
      {"DisplayVersion", config::kVersion},
      {"Publisher", config::hosts().company_name},
      {"InstallLocation", where.install_folder},
      {"UninstallString", windows::uninstall_command(where.installed_exe)},
      {"URLInfoAbout", config::site_url()},
      {"EstimatedSize", windows::estimated_size_kib(exe_bytes)},
  };
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status install(const std::string& source, std::string_view icon_png) {
  const Places where = places();
  if (auto stopped = stop_running_copies(where.installed_exe); !stopped) return stopped;
  const std::vector<std::string> missing = missing_folders(where, icon_png);
  if (auto made = fs::create_directories(where.install_folder); !made)
    return fail("could not create " + where.install_folder + ": " + made.error());
  if (auto recorded = record_made_folders(where, missing); !recorded)
    return fail("could not create " + where.install_folder + ": " + recorded.error());
  if (auto copied = copy_over(source, where.installed_exe); !copied) {
    if (executable_in_use(where.installed_exe)) return fail(std::string(kStillOpenText));
    return fail("could not copy the app: " + copied.error());
  }

  auto entry = menu_entry_text(where.installed_exe, app_id());
  if (!entry || (!icon_png.empty() && !desktop::install_icon(app_id(), icon_png)) ||
      !write_entry(where.menu_entry, *entry, 0644) ||
      (where.desktop_entry && !write_entry(*where.desktop_entry, *entry, 0755)))
    return fail("could not create the shortcuts");

  // The scheme's default, then the record the desktop lists.
  if (auto registered = desktop::edit_mimeapps([](const std::string& text) {
        return desktop::set_mime_default(text, scheme_key(), app_id() + ".desktop");
      });
      !registered)
    return fail("registry: " + registered.error());
  if (auto written =
          fs::write_file_atomic(where.record, record_text(where, file_size(where.installed_exe)));
      !written)
    return fail(written.error());
  return ok();
}

Status launch_after_setup(system::System& system) {
  const Places where = places();
  if (auto started =
          system.spawn_detached(where.installed_exe, {"--after-setup"}, where.install_folder);
      !started)
    return fail("could not start VORNA: " + started.error());
  return ok();
}

Result<UninstallStart> relocate_uninstaller(system::System& system, const std::string& running_exe,
                                            const std::string& source) {
  const Places where = places();
  std::error_code ec;
  if (!stdfs::equivalent(running_exe, where.installed_exe, ec) || ec)
    return UninstallStart::Continue;
  std::vector<std::string> reasons;
  std::vector<std::string> usable;
  for (const auto& folder : where.work_folders) {
    if (auto mine = make_work_folder(folder); !mine) {
      reasons.push_back(mine.error());
      continue;
    }
    usable.push_back(folder);
    if (mounted_noexec(folder)) {
      reasons.push_back(folder + ": mounted noexec");
      continue;
    }
    auto started = start_copy(system, source, fs::join(folder, kRelocatedName), {"--uninstall"});
    if (started) return UninstallStart::Relocated;
    reasons.push_back(folder + ": " + started.error());
  }
  // A running program's file can be moved (within one file system): out of the folder that is
  // about to go.
  for (const auto& folder : usable)
    if (::rename(where.installed_exe.c_str(), fs::join(folder, kMovedAwayName).c_str()) == 0)
      return UninstallStart::Continue;
  std::string text(kCannotRelocateText);
  for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
  return fail(text);
}

Status uninstall() {
  const Places where = places();
  if (!stop_running_copies(where.installed_exe)) return fail(std::string(kStillOpenText));
  remove_quietly(where.record);
  (void)desktop::edit_mimeapps([](const std::string& text) {
    return desktop::remove_mime_default(text, scheme_key(),
                                        {app_id() + ".desktop", app_id() + "-url-handler.desktop"});
  });
  std::vector<std::string> made{where.url_handler_entry, where.menu_entry};
  if (where.desktop_entry) made.push_back(*where.desktop_entry);
  for (auto& icon : installed_icons()) made.push_back(std::move(icon));
  for (const auto& file : made) {
    remove_quietly(file);
    fs::remove_stale_temporaries(file);
  }
  // A damaged record of made folders costs only those folders: they stay (empty), the rest goes.
  std::vector<std::string> folders = made_folders(where).value_or(std::vector<std::string>{});
  std::error_code ec;
  struct stat st {};
  if (::lstat(where.install_folder.c_str(), &st) == 0) {
    stdfs::remove_all(where.install_folder, ec);
    if (ec)
      return fail("could not remove " + where.install_folder + ": " +
                  system_error_text(ec.message(), ec.value()));
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return fail("could not remove " + where.install_folder + ": " + errno_text(errno));
  }
  for (const auto& folder : where.data_folders) stdfs::remove_all(folder, ec);
  // The folders install or the app made, when nothing else is left in them: the deepest first.
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& folder : folders) ::rmdir(folder.c_str());
  return ok();
}

}  // namespace vorna::setup
