// Finding the inline scripts and style sheets of an HTML page the way a browser's tokenizer does:
// comments, quoted attribute values that contain ">", tag names in any case, end tags with blanks
// or attributes before their ">", raw-text elements whose content is not markup, and the escape
// states of script text ("<!--" ... "<script>" ... "-->") that decide where a script really ends.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bundle/pack.h"

namespace vorna::bundle {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// `word` (lower case) at `s[i]`, ignoring ASCII case.
bool at_ci(std::string_view s, size_t i, std::string_view word) {
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != word[k]) return false;
  return true;
}

bool at(std::string_view s, size_t i, std::string_view word) {
  return i <= s.size() && s.substr(i).starts_with(word);
}

// "<" + `name` (or "</" + `name` with `end`) at `s[i]`, followed by a blank, "/" or ">": the only
// forms in which the tokenizer takes it for that tag.
bool tag_at(std::string_view s, size_t i, std::string_view name, bool end) {
  size_t k = i + (end ? 2 : 1);
  if (!at(s, i, end ? "</" : "<") || !at_ci(s, k, name)) return false;
  k += name.size();
  return k < s.size() && (is_space(s[k]) || s[k] == '/' || s[k] == '>');
}

// The input stream as the parser sees it: CR LF and lone CR become LF.
std::string normalise_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string replace_nul(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

struct Tag {
  std::string name;                                             // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower case; first wins
  size_t end = 0;                                               // just past the ">"

  const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
};

// The tag whose name starts at `s[i]`; nullopt when the document ends inside it (the tokenizer
// then drops the tag).
std::optional<Tag> parse_tag(std::string_view s, size_t i) {
  Tag tag;
  size_t n = s.size();
  size_t start = i;
  while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  tag.name = lowered(s.substr(start, i - start));
  for (;;) {
    while (i < n && (is_space(s[i]) || s[i] == '/')) ++i;
    if (i >= n) return std::nullopt;
    if (s[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    // The first character belongs to the name even when it is "=".
    start = i++;
    while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    std::string name = lowered(s.substr(start, i - start));
    std::string value;
    while (i < n && is_space(s[i])) ++i;
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && is_space(s[i])) ++i;
      if (i >= n) return std::nullopt;
      if (s[i] == '"' || s[i] == '\'') {
        size_t close = s.find(s[i], i + 1);
        if (close == npos) return std::nullopt;
        value = std::string(s.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        start = i;
        while (i < n && !is_space(s[i]) && s[i] != '>') ++i;
        value = std::string(s.substr(start, i - start));
      }
    }
    if (!tag.attribute(name)) tag.attributes.emplace_back(std::move(name), std::move(value));
  }
}

// Where the text of a script that starts at `i` ends: the "<" of its end tag, or npos when the
// document ends first (such a script never runs).
size_t script_text_end(std::string_view s, size_t i) {
  enum { kData, kEscaped, kDoubleEscaped } state = kData;
  while (i < s.size()) {
    if (state == kData) {
      if (at(s, i, "<!--")) {
        state = kEscaped;
        i += 2;  // the dashes may close it again at once: "<!-->"
        continue;
      }
      if (tag_at(s, i, "script", true)) return i;
    } else if (state == kEscaped) {
      if (at(s, i, "-->")) {
        state = kData;
        i += 3;
        continue;
      }
      if (tag_at(s, i, "script", true)) return i;
      if (tag_at(s, i, "script", false)) {
        state = kDoubleEscaped;
        i += 7;
        continue;
      }
    } else {
      if (at(s, i, "-->")) {
        state = kData;
        i += 3;
        continue;
      }
      if (tag_at(s, i, "script", true)) {
        state = kEscaped;
        i += 8;
        continue;
      }
    }
    ++i;
  }
  return npos;
}

// Where the text of a raw-text or RCDATA element ends: the "<" of "</name", or npos.
size_t raw_text_end(std::string_view s, size_t i, std::string_view name) {
  for (i = s.find("</", i); i != npos; i = s.find("</", i + 1))
    if (tag_at(s, i, name, true)) return i;
  return npos;
}

bool is_raw_text(std::string_view name) {
  static constexpr std::string_view kNames[] = {"script", "style",   "textarea", "title",   "xmp",
                                                "iframe", "noembed", "noframes", "noscript"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Does the browser run this script element (and so check it against the policy)?
bool runs(const Tag& tag) {
  if (tag.attribute("src")) return false;
  std::string type;
  if (const std::string* t = tag.attribute("type")) {
    if (t->empty()) return true;
    type = *t;
  } else if (const std::string* language = tag.attribute("language")) {
    if (language->empty()) return true;
    type = "text/" + *language;
  } else {
    return true;
  }
  type = lowered(trim(type));
  static constexpr std::string_view kRunnable[] = {"application/ecmascript",
                                                   "application/javascript",
                                                   "application/x-ecmascript",
                                                   "application/x-javascript",
                                                   "text/ecmascript",
                                                   "text/javascript",
                                                   "text/javascript1.0",
                                                   "text/javascript1.1",
                                                   "text/javascript1.2",
                                                   "text/javascript1.3",
                                                   "text/javascript1.4",
                                                   "text/javascript1.5",
                                                   "text/jscript",
                                                   "text/livescript",
                                                   "text/x-ecmascript",
                                                   "text/x-javascript",
                                                   "module",
                                                   "importmap",
                                                   "speculationrules"};
  return std::find(std::begin(kRunnable), std::end(kRunnable), type) != std::end(kRunnable);
}

bool applies(const Tag& style) {
  const std::string* type = style.attribute("type");
  return !type || type->empty() || lowered(*type) == "text/css";
}

void add_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

InlineCode find_inline_code(std::string_view html) {
  InlineCode found;
  const std::string doc = normalise_newlines(html);
  const std::string_view s = doc;
  size_t i = 0;
  while ((i = s.find('<', i)) != npos) {
    if (at(s, i, "<!--")) {
      size_t j = i + 4;
      if (at(s, j, ">")) {
        i = j + 1;
      } else if (at(s, j, "->")) {
        i = j + 2;
      } else {
        size_t a = s.find("-->", j), b = s.find("--!>", j);
        if (a == npos && b == npos) break;
        i = (a <= b) ? a + 3 : b + 4;
      }
      continue;
    }
    bool end_tag_name = at(s, i, "</") && i + 2 < s.size() && is_alpha(s[i + 2]);
    if (at(s, i, "<!") || at(s, i, "<?") || (at(s, i, "</") && !end_tag_name)) {
      // Doctype, bogus comment or "</>": up to the next ">".
      size_t gt = s.find('>', i + 2);
      if (gt == npos) break;
      i = gt + 1;
      continue;
    }
    if (at(s, i, "</")) {
      auto tag = parse_tag(s, i + 2);
      if (!tag) break;
      i = tag->end;
      continue;
    }
    if (i + 1 >= s.size() || !is_alpha(s[i + 1])) {
      ++i;
      continue;
    }
    auto tag = parse_tag(s, i + 1);
    if (!tag) break;
    i = tag->end;
    if (tag->name == "plaintext") break;  // the rest of the document is text
    if (!is_raw_text(tag->name)) continue;
    bool script = tag->name == "script";
    size_t text_end = script ? script_text_end(s, i) : raw_text_end(s, i, tag->name);
    std::string_view text = s.substr(i, text_end == npos ? npos : text_end - i);
    // A script whose end tag never completes is not run; a style sheet cut off by the end of the
    // document still applies.
    std::optional<Tag> end_tag;
    if (text_end != npos) end_tag = parse_tag(s, text_end + 2);
    if (script && end_tag && !text.empty() && runs(*tag))
      add_unique(found.scripts, replace_nul(text));
    if (tag->name == "style" && applies(*tag)) add_unique(found.styles, replace_nul(text));
    if (!end_tag) break;
    i = end_tag->end;
  }
  return found;
}

}  // namespace vorna::bundle
