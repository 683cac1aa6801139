/*
 * Turns launch at login and a link scheme into small text files under the user's config and data
 * folders, and finds links in command lines. Paths are worked out from the environment at each
 * call, so no state is kept beyond what the constructors were given. Registering a scheme writes a
 * handler entry whose Exec passes the link as an argument; links then arrive either in this
 * process's own arguments or in those of a second start, and both go through the same filter.
 */
#include "desktop/xdg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/url.h"

namespace vorna::desktop {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty text counts as unset.
  return v && *v ? std::string(v) : fallback;
}

std::string home() { return env_or("HOME", "/"); }

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string xdg_config_home() { return env_or("XDG_CONFIG_HOME", fs::join(home(), ".config")); }
std::string xdg_data_home() { return env_or("XDG_DATA_HOME", fs::join(home(), ".local/share")); }

std::string desktop_exec(const std::string& program, const std::vector<std::string>& args) {
  // Inside quotes ", `, $ and \ take a backslash; the string escape of the file doubles every
  // backslash again, so " becomes \\" and \ becomes four backslashes.
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    out += c;
  }
  out += '"';
  // Arguments go in unquoted, so that a field code such as %u keeps its meaning; one with a space
  // would split in two.
  for (const auto& a : args) out += " " + a;
  return out;
}

XdgAutostart::XdgAutostart(std::string app_id, std::string program, std::string name)
    : app_id_(std::move(app_id)), program_(std::move(program)), name_(std::move(name)) {}

std::string XdgAutostart::entry_path() const {
  return fs::join(fs::join(xdg_config_home(), "autostart"), app_id_ + ".desktop");
}

Status XdgAutostart::enable() {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" +
                     desktop_exec(program_, {"--autostart"}) +
                     "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  if (auto r = fs::create_directories(fs::parent_path(entry_path())); !r) return r;
  return fs::write_file_atomic(entry_path(), text);
}

Status XdgAutostart::disable() {
  // An entry that is already gone counts as disabled, so calling this twice succeeds.
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return ok();
}

// The file's presence alone decides; its content is not read.
Result<bool> XdgAutostart::is_enabled() { return ::access(entry_path().c_str(), F_OK) == 0; }

std::vector<std::string> pick_links(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    size_t colon = a.find(':');
    if (colon == std::string::npos || lower(a.substr(0, colon)) != lower(scheme)) continue;
    if (!Url::parse(a)) continue;
    links.push_back(a);
  }
  return links;
}

std::string set_mime_default(const std::string& text, const std::string& key, const std::string& value) {
  const std::string group = "[Default Applications]";
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    // Stepping past the newline means a final one adds no empty line: "a\nb\n" gives two lines.
    start = nl + 1;
  }
  std::vector<std::string> out;
  bool in_group = false, done = false, seen_group = false;
  for (const auto& line : lines) {
    bool header = !line.empty() && line.front() == '[';
    // The group ends here without the key, so the key goes in before the next header.
    if (header && in_group && !done) {
      out.push_back(key + "=" + value);
      done = true;
    }
    if (header) {
      in_group = line == group;
      seen_group = seen_group || in_group;
    }
    // The "=" in the prefix keeps a longer key that starts with this one from matching. The first
    // match is replaced in place and later duplicates are dropped.
    if (in_group && line.rfind(key + "=", 0) == 0) {
      if (!done) out.push_back(key + "=" + value);
      done = true;
      continue;
    }
    out.push_back(line);
  }
  // If the group was seen, it is still the open one here, since a following header would have set
  // done; appending at the end therefore lands inside it. Empty text gives just the header and the
  // key.
  if (!done) {
    if (!seen_group) {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back(group);
    }
    out.push_back(key + "=" + value);
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

XdgDeepLinks::XdgDeepLinks(App& app, std::string scheme, std::string app_id, std::string program,
                           std::vector<std::string> own_args)
    : app_(app), scheme_(std::move(scheme)), app_id_(std::move(app_id)), program_(std::move(program)),
      own_args_(std::move(own_args)) {}

Status XdgDeepLinks::register_schemes() {
  std::string file = app_id_ + "-url-handler.desktop";
  std::string entry = "[Desktop Entry]\nType=Application\nName=VORNA link handler\nNoDisplay=true\nExec=" +
                      desktop_exec(program_, {"%u"}) + "\nMimeType=x-scheme-handler/" + scheme_ +
                      ";\nTerminal=false\n";
  std::string apps = fs::join(xdg_data_home(), "applications");
  if (auto r = fs::create_directories(apps); !r) return r;
  // The handler entry is written before the default that names it, so a failure here leaves
  // mimeapps.list untouched.
  if (auto r = fs::write_file_atomic(fs::join(apps, file), entry); !r) return r;
  std::string list_path = fs::join(xdg_config_home(), "mimeapps.list");
  std::string list = fs::read_file(list_path).value_or("");
  if (auto r = fs::create_directories(xdg_config_home()); !r) return r;
  return fs::write_file_atomic(list_path, set_mime_default(list, "x-scheme-handler/" + scheme_, file));
}

Result<std::vector<std::string>> XdgDeepLinks::current_links() { return pick_links(own_args_, scheme_); }

void XdgDeepLinks::handle_second_start(const std::vector<std::string>& args) {
  auto links = pick_links(args, scheme_);
  // A second start without links emits no event.
  if (links.empty()) return;
  (void)app_.emit("deep-link://new-url", nlohmann::json(links));
}

}  // namespace vorna::desktop
