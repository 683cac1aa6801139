/*
 * Builds the files through which a Linux desktop starts the program at login and hands it links:
 * desktop entries, an icon, and one default in the user's mimeapps.list. An Exec value is made in
 * two layers, first the quoting of single arguments, then the string escaping of the whole. The
 * mimeapps.list changes are plain functions from old text to new text, and edit_mimeapps does the
 * reading and writing around them. Paths are worked out from the environment at each call, so
 * calls meant to meet the same file need the same environment.
 */
#include "desktop/linux/xdg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/text.h"

namespace vorna::desktop {
namespace {

using text::env_or;

std::string home() { return env_or("HOME", "/"); }

// Takes an unsigned char because a plain char may be signed: the bytes of UTF-8 text from 0x80 up
// would then be negative and count as below 0x20. The tab passes, since exec_quote puts it in
// quotes.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// One argument in the Exec quoting, before the file's string escaping.
std::string exec_quote(const std::string& arg) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  // An empty argument needs the quotes too, or it would vanish between two blanks and shift the
  // ones after it.
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    // Only these four stay special inside double quotes, so a $b becomes "a \$b" here, and
    // desktop_string later doubles that backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    // Doubled with or without quotes: % starts a field code in an Exec line, so 50% is written
    // 50%% and stays unquoted.
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// The file a path finally names: symbolic links followed (a relative one from its own folder),
// the last one even when what it names does not exist yet.
Result<std::string> follow_links(std::string path) {
  // The hop limit ends a chain of links that leads back to itself; it is answered as ELOOP.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return fail(errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string to(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n < 0) return fail(errno_text(errno));
    // readlink cuts a long target without an error, so a completely filled buffer cannot be told
    // from a cut one and counts as too long.
    if (static_cast<size_t>(n) >= to.size()) return fail(errno_text(ENAMETOOLONG));
    to.resize(static_cast<size_t>(n));
    path = !to.empty() && to.front() == '/' ? to : fs::join(fs::parent_path(path), to);
  }
  return fail(errno_text(ELOOP));
}

// A CR is dropped at the end only, so that a header or key line reads the same with LF and CR LF
// line ends. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Whether the (trimmed) line sets `key`: the key, blanks, then "=".
bool sets_key(std::string_view line, std::string_view key) {
  // The prefix alone is not enough: for the key x-scheme-handler/foo, the line
  // x-scheme-handler/foobar=a leaves "bar=a", whose first character is not "=", and is refused.
  if (!line.starts_with(key)) return false;
  line.remove_prefix(key.size());
  size_t eq = line.find_first_not_of(" \t");
  return eq != std::string_view::npos && line[eq] == '=';
}

}  // namespace

std::string xdg_config_home() { return env_or("XDG_CONFIG_HOME", fs::join(home(), ".config")); }
std::string xdg_data_home() { return env_or("XDG_DATA_HOME", fs::join(home(), ".local/share")); }

Result<std::string> desktop_exec(const std::vector<std::string>& argv,
                                 std::string_view field_code) {
  if (argv.empty() || argv.front().empty()) return fail("a desktop entry needs the program's path");
  std::string exec;
  // The words that follow the script become $0 and then $@, so the loop below adds the program and
  // its arguments exactly as it does without the shell. The shell's exec then replaces the shell
  // with the program.
  if (argv.front().find('%') != std::string::npos)
    exec = "/bin/sh -c " + exec_quote("exec \"$0\" \"$@\"") + " ";
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const char* what = i == 0 ? "path holds" : "arguments hold";
    for (char c : a)
      if (is_control(static_cast<unsigned char>(c)))
        return fail(std::string("a desktop entry cannot start a program whose ") + what +
                    " a line break or another control character");
    // Checked per argument so that the message can tell the program's path from the arguments.
    if (!text::is_utf8(a))
      return fail(std::string("a desktop entry cannot start a program whose ") +
                  (i == 0 ? "path is" : "arguments are") + " not UTF-8 text");
    if (i > 0) exec += ' ';
    exec += exec_quote(a);
  }
  // Left unquoted so that the launcher sees a field code and puts the link in its place.
  if (!field_code.empty()) {
    exec += ' ';
    exec += field_code;
  }
  // The file's string escaping comes on top of the quoting.
  return desktop_string(exec);
}

std::string desktop_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  // Done after the loop, or the backslash of \s would itself be doubled.
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

// Path is a plain string value and not an Exec line, so it gets the string escaping but neither
// quotes nor a doubled %.
std::string desktop_path_line(const std::string& program) {
  if (!program.starts_with('/')) return {};
  return "Path=" + desktop_string(fs::parent_path(program)) + "\n";
}

std::string icon_path(const std::string& app_id, int size) {
  std::string dim = std::to_string(size) + "x" + std::to_string(size);
  return fs::join(xdg_data_home(), "icons/hicolor/" + dim + "/apps/" + app_id + ".png");
}

Result<int> icon_size(std::string_view png) {
  // The signature, then the IHDR chunk: length 13, "IHDR", width and height (big-endian).
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR";
  // Each byte goes through unsigned char so that one from 0x80 up does not spread its sign over
  // the higher bits. The bytes 00 00 01 00 give 256.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  // 24 bytes is the least that lets the two reads below stay inside the data: the height takes
  // bytes 20 to 23.
  if (png.size() < 24 || !png.starts_with(kSignature))
    return fail("the app's icon is not a PNG image");
  uint32_t width = be32(16), height = be32(20);
  if (width == 0 || width > 1024 || height == 0 || height > 1024)
    return fail("the app's icon is not a PNG image");
  // Icon themes file an icon under one size; a PNG that is not square goes under its width.
  return int(width);
}

Status install_icon(const std::string& app_id, std::string_view png) {
  const auto size = icon_size(png);
  if (!size) return fail(size.error());
  std::string path = icon_path(app_id, *size);
  auto present = fs::read_file_if_exists(path);
  // Three things are tested in turn: the read worked, the file exists, the bytes are the same. A
  // failed read is not reported here; it leads on to the write, which answers with its own error.
  if (present && *present && **present == png) return ok();
  if (auto r = fs::create_directories(fs::parent_path(path)); !r) return r;
  return fs::write_file_atomic(path, std::string(png));
}

XdgAutostart::XdgAutostart(std::string app_id, std::string program, std::string name,
                           std::string icon_png)
    : app_id_(std::move(app_id)),
      program_(std::move(program)),
      name_(std::move(name)),
      icon_png_(std::move(icon_png)) {}

std::string XdgAutostart::entry_path() const {
  return fs::join(fs::join(xdg_config_home(), "autostart"), app_id_ + ".desktop");
}

// The Exec line comes first, so a program path that cannot be written in an entry fails before any
// file is touched. The icon precedes the entry, so an entry naming it is written only once it is
// in place.
Status XdgAutostart::enable() {
  auto exec = desktop_exec({program_, "--autostart"});
  if (!exec) return fail(exec.error());
  std::string icon;
  if (!icon_png_.empty()) {
    if (auto r = install_icon(app_id_, icon_png_); !r) return r;
    icon = "Icon=" + app_id_ + "\n";
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + *exec + "\n" +
                     icon + "X-GNOME-Autostart-enabled=true\nTerminal=false\n";
  if (auto r = fs::create_directories(fs::parent_path(entry_path())); !r) return r;
  return fs::write_file_atomic(entry_path(), text);
}

Status XdgAutostart::disable() {
  // ENOENT counts as success, as the entry being gone is what the caller wants.
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return ok();
}

// Goes by whether the path can be reached, not by what the entry says. Every failure of access,
// not just a missing file, reads as false, so this never answers an error.
Result<bool> XdgAutostart::is_enabled() { return ::access(entry_path().c_str(), F_OK) == 0; }

// Copies the text line by line into `out` and ends in one of three ways: the key was replaced on
// the way, it is inserted at the remembered place, or the whole group is appended.
std::string set_mime_default(const std::string& text, const std::string& key,
                             const std::string& value) {
  const std::string_view group = "[Default Applications]";
  const std::string entry = key + "=" + value;
  std::string out;
  // The 4 covers the line ends that can be added: up to four LF when the group is appended, or two
  // CR LF when the key is inserted.
  out.reserve(text.size() + entry.size() + group.size() + 4);
  bool in_group = false, written = false;
  int instance = 0;                      // instances of the group seen so far
  size_t insert_at = std::string::npos;  // in `out`: after the first instance's last key
  std::string_view eol = "\n";           // the line end of that instance's header
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + start, end - start);
    // `line` keeps its line end for copying, while `bare` is used only for comparing.
    std::string_view bare = trim(line.substr(0, line.size() - (nl == std::string::npos ? 0 : 1)));
    start = end;
    if (bare.starts_with('[')) {
      in_group = bare == group;
      // Only the first instance sets the place for an insertion; the headers of later ones are
      // copied below like other lines.
      if (in_group && ++instance == 1) {
        out += line;
        if (line.ends_with("\r\n")) eol = "\r\n";
        insert_at = out.size();
        continue;
      }
    } else if (in_group && sets_key(bare, key)) {
      if (!written) {
        // In place, with the line's own line end.
        out += entry;
        // The part after the last character that is no CR or LF: "\r\n", "\n", or nothing for a
        // last line without an end.
        out += line.substr(line.find_last_not_of("\r\n") + 1);
        written = true;
      }
      continue;  // a later duplicate would override ours for some readers
    }
    out += line;
    // Blank lines and comments do not move the place, so a new key lands before the blank line
    // that separates the next group. The offset stays valid because `out` only grows at its end
    // until the insertion.
    if (in_group && instance == 1 && !bare.empty() && !bare.starts_with('#'))
      insert_at = out.size();
  }
  if (written) return out;
  if (insert_at != std::string::npos) {
    std::string add;
    // With the text "[Default Applications]" and no line end, this gives the header its LF first,
    // so the key starts on its own line.
    if (insert_at > 0 && out[insert_at - 1] != '\n') add += eol;  // the line before had no end
    add += entry;
    add += eol;
    out.insert(insert_at, add);
    return out;
  }
  if (!out.empty()) {
    if (out.back() != '\n') out += '\n';
    // "a=b\n" gets one more LF, while text that already ends in a blank line gets none. Empty text
    // skips this block, so a new file starts with the header.
    bool ends_blank = out == "\n" || out.ends_with("\n\n") || out.ends_with("\n\r\n");
    if (!ends_blank) out += '\n';  // a blank line before the new group
  }
  out += group;
  out += '\n' + entry + '\n';
  return out;
}

Status edit_mimeapps(const std::function<std::string(const std::string&)>& edit) {
  const std::string list_path = fs::join(xdg_config_home(), "mimeapps.list");
  // Writing goes to the resolved path because an atomic write to the link's own path would put a
  // plain file in the link's place. Messages still name the path the user knows.
  auto target = follow_links(list_path);
  if (!target)
    return fail("the file associations in " + list_path + " cannot be read: " + target.error());
  auto list = fs::read_file_if_exists(*target);
  if (!list)
    return fail("the file associations in " + list_path + " cannot be read: " + list.error());
  const std::string old_text = list->value_or("");
  const std::string new_text = edit(old_text);
  if (new_text == old_text && (*list || new_text.empty())) return ok();
  // follow_links gives the path back unchanged when it is no link, so equality here means a plain
  // file that may be removed.
  if (new_text.empty() && *target == list_path) {
    if (::unlink(target->c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return ok();
  }
  if (auto r = fs::create_directories(fs::parent_path(*target)); !r) return r;
  return fs::write_file_atomic(*target, new_text);
}

// Works in two passes: the text is cut into lines, then each is marked to keep or drop, since
// whether a header goes is known only after its group has been read. The lines are views into
// `text`.
std::string remove_mime_default(const std::string& text, const std::string& key,
                                const std::vector<std::string>& values) {
  const std::string_view group = "[Default Applications]";
  struct Line {
    std::string_view text, bare;
  };
  std::vector<Line> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    const std::string_view line(text.data() + start, end - start);
    lines.push_back({line, trim(line.substr(0, line.size() - (nl == std::string::npos ? 0 : 1)))});
    start = end;
  }
  std::vector<bool> keep(lines.size(), true);
  size_t header = std::string::npos;  // the group instance being read
  bool removed = false, has_key = false;
  // Only a group at the end of the file is one set_mime_default may have appended.
  auto close_group = [&](size_t next) {
    // The group goes only if a line was removed from it, no key is left in it and it reaches the
    // end of the file. For "a=b", a blank line, the header and the one removed key, only "a=b"
    // remains.
    if (header == std::string::npos || !removed || has_key || next != lines.size()) return;
    for (size_t i = header; i < next; ++i) keep[i] = false;  // the header and its blank lines
    if (header > 0 && lines[header - 1].bare.empty()) keep[header - 1] = false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view bare = lines[i].bare;
    if (bare.starts_with('[')) {
      close_group(i);
      header = bare == group ? i : std::string::npos;
      removed = has_key = false;
      continue;
    }
    if (header == std::string::npos || bare.empty() || bare.starts_with('#')) continue;
    if (sets_key(bare, key)) {
      const std::string_view value = trim(bare.substr(bare.find('=') + 1));
      // The whole value has to match: "a.desktop;b.desktop" is not "a.desktop", so such a line
      // stays and keeps its group.
      if (std::find(values.begin(), values.end(), value) != values.end()) {
        keep[i] = false;
        removed = true;
        continue;
      }
    }
    has_key = true;
  }
  // The last group has no header after it to close it, so it is closed here.
  close_group(lines.size());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (keep[i]) out += lines[i].text;
  return out;
}

// Only a reference to `app` is kept, so it must outlive this object.
XdgDeepLinks::XdgDeepLinks(App& app, std::string scheme, std::string app_id, std::string program,
                           std::vector<std::string> own_args, std::string icon_png)
    : app_(app),
      scheme_(std::move(scheme)),
      app_id_(std::move(app_id)),
      program_(std::move(program)),
      icon_png_(std::move(icon_png)),
      own_args_(std::move(own_args)) {}

Status XdgDeepLinks::register_schemes() {
  auto exec = desktop_exec({program_}, "%u");
  if (!exec) return fail(exec.error());
  const std::string file = app_id_ + "-url-handler.desktop";
  std::string icon;
  if (!icon_png_.empty()) {
    if (auto r = install_icon(app_id_, icon_png_); !r) return r;
    icon = "Icon=" + app_id_ + "\n";
  }
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=VORNA link handler\nNoDisplay=true\nExec=" + *exec +
      "\n" + desktop_path_line(program_) + icon + "MimeType=x-scheme-handler/" + scheme_ +
      ";\nTerminal=false\n";

  // The user's file is read before anything is written: one that cannot be read is not empty.
  if (auto readable = edit_mimeapps([](const std::string& text) { return text; }); !readable)
    return readable;

  const std::string apps = fs::join(xdg_data_home(), "applications");
  if (auto r = fs::create_directories(apps); !r) return r;
  if (auto r = fs::write_file_atomic(fs::join(apps, file), entry); !r) return r;
  // The handler entry is written before the default that names it, so a failed write cannot leave
  // a new default pointing to an entry that was never made.
  return edit_mimeapps([&](const std::string& text) {
    return set_mime_default(text, "x-scheme-handler/" + scheme_, file);
  });
}

Result<std::vector<std::string>> XdgDeepLinks::current_links() {
  return pick_links(own_args_, scheme_);
}

// Takes the arguments of the other start; own_args_ plays no part here.
void XdgDeepLinks::handle_second_start(const std::vector<std::string>& args) {
  announce_links(app_, args, scheme_);
}

}  // namespace vorna::desktop
