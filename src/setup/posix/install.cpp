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

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "desktop/linux/xdg.h"
#include "setup/running.h"
#include "setup/windows_forms.h"

namespace vorna::setup {
namespace {

namespace stdfs = std::filesystem;

std::string home() { return text::env_or("HOME", "/"); }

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

std::string config_home() {
  const std::string set = text::env_or("XDG_CONFIG_HOME", "");
  return set.empty() ? fs::join(home(), ".config") : set;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A new file beside `to` (mode `mode`, flushed) holding what `from` opens: its descriptor, open
// for writing, and its name. Nothing is left behind on failure.
struct Copied {
  UniqueFd fd;
  std::string name;
};
Result<Copied> copy_beside(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(errno_text(errno));
  Copied out{UniqueFd(), to + ".new-XXXXXX"};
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

Status write_entry(const std::string& path, const std::string& text, mode_t mode) {
  if (auto made = fs::create_directories(fs::parent_path(path)); !made) return made;
  if (auto written = fs::write_file_atomic(path, text); !written) return written;
  if (::chmod(path.c_str(), mode) != 0) return fail(errno_text(errno));
  return ok();
}

std::string scheme_key() { return "x-scheme-handler/" + std::string(config::kDeepLinkScheme); }

std::string app_id() { return config::identifier(); }

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  stdfs::remove(path, ignored);
}

// The folders above `path` that are empty now, up to (not including) the home folder: what
// install or the app made around their files goes with them, a folder holding anything stays.
void remove_empty_parents(const std::string& path) {
  const stdfs::path top = stdfs::path(home()).lexically_normal();
  for (stdfs::path p = stdfs::path(path).lexically_normal().parent_path();
       !p.empty() && p != top && p != p.root_path() && p.native().starts_with(top.native());
       p = p.parent_path()) {
    if (::rmdir(p.c_str()) != 0) break;
  }
}

// The app's icons in the user's icon theme, one per size folder.
std::vector<std::string> installed_icons() {
  std::vector<std::string> out;
  std::error_code ec;
  const stdfs::path theme = stdfs::path(desktop::xdg_data_home()) / "icons" / "hicolor";
  for (const auto& size : stdfs::directory_iterator(theme, ec)) {
    const stdfs::path icon = size.path() / "apps" / (app_id() + ".png");
    if (stdfs::exists(icon, ec)) out.push_back(icon.string());
  }
  return out;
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
  where.data_folders = {fs::join(roaming_app_data(), app_id()), fs::join(local, app_id())};
  return where;
}

Result<std::string> work_folder() {
  std::string refusals;
  for (const auto& folder : places().work_folders) {
    auto usable = fs::private_folder(folder);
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
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
    remove_empty_parents(folder);
  }
}

std::optional<std::string> desktop_folder() {
  std::ifstream in(fs::join(config_home(), "user-dirs.dirs"));
  const std::string prefix = "XDG_DESKTOP_DIR=";
  for (std::string line; std::getline(in, line);) {
    const std::string_view bare = text::trim_space(line);
    if (!bare.starts_with(prefix)) continue;
    std::string_view value = bare.substr(prefix.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value.starts_with("$HOME")) {
      path = home() + std::string(value.substr(5));
    } else if (value.starts_with('/')) {
      path = std::string(value);
    } else {
      return std::nullopt;
    }
    std::error_code ec;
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
         std::string(config::kPackageDescription) + "\nExec=" + *run + "\nIcon=" + app_id +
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
      {"UninstallString", where.installed_exe + " --uninstall"},
      {"URLInfoAbout", config::site_url()},
      {"EstimatedSize", windows::estimated_size_kib(exe_bytes)},
  };
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status install(const std::string& source, std::string_view icon_png) {
  const Places where = places();
  if (auto stopped = stop_running_copies(where.installed_exe); !stopped) return stopped;
  if (auto made = fs::create_directories(where.install_folder); !made)
    return fail("could not create " + where.install_folder + ": " + made.error());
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
  if (auto started = system.spawn_detached(where.installed_exe, {"--after-setup"}); !started)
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
    if (auto mine = fs::private_folder(folder); !mine) {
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
  for (const auto& file : made) remove_quietly(file);
  std::error_code ec;
  if (stdfs::exists(where.install_folder, ec)) {
    stdfs::remove_all(where.install_folder, ec);
    if (ec)
      return fail("could not remove " + where.install_folder + ": " +
                  system_error_text(ec.message(), ec.value()));
  }
  for (const auto& folder : where.data_folders) stdfs::remove_all(folder, ec);
  // The folders that held what went, when nothing else is left in them (never the Desktop: it
  // belongs to the user).
  for (const auto& file : made)
    if (!where.desktop_entry || file != *where.desktop_entry) remove_empty_parents(file);
  remove_empty_parents(where.install_folder);
  for (const auto& folder : where.data_folders) remove_empty_parents(folder);
  return ok();
}

}  // namespace vorna::setup
