/*
 * Checks how the saved desktop record is turned into JSON text, read back and kept on disk. The
 * writer is held to golden files byte for byte, the reader to tables of accepted and refused
 * texts, and the two together to thousands of mutated files judged against the JSON library. A
 * round trip builds a `Saved`, serializes it, parses the text and compares the whole record. The
 * fixture tests put `persist` and `load` on top of that pair in a temporary folder, down to a
 * folder that cannot be written.
 */
#include "shell/prefs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "base/file.h"
#include "support/support.h"

using namespace vorna;
using namespace vorna::shell;

namespace {

// The name is joined to the golden folder under VORNA_TEST_DATA, so callers give the bare file
// name.
std::string golden(const std::string& name) {
  return fs::read_file(std::string(VORNA_TEST_DATA) + "/golden/" + name).value();
}

}  // namespace

// A changed default that is written out, a changed key order or changed white space shows up here
// as a difference, so the golden file has to change along with the writer.
TEST(PrefsWriter, DefaultsAreByteExact) {
  EXPECT_EQ(serialize(Saved{}), golden("desktop-defaults.json"));
}

TEST(PrefsWriter, FullRecordIsByteExactAndReadsBack) {
  Saved s;
  // The braces fill the fields by position, so reordering the boolean members would shift these
  // values without a compile error.
  s.prefs = {true, false, false, true, {"Ctrl+Shift+H", "Alt+Shift+B"}};
  // The quotes inside the first url need escaping in JSON, the dash is three UTF-8 bytes, and
  // infinity is a size for which JSON has no number.
  s.windows = {
      {"vorna-chart", "app://localhost/app/solo/?t=\"q\"", "Chart \xE2\x80\x93 ES", 1300, 880.5},
      {"vorna-odd", "app://localhost/app/", "", std::numeric_limits<double>::infinity(), 0.1}};
  s.theme = "dark";
  s.tv_port = 40123;
  EXPECT_EQ(serialize(s), golden("desktop-full.json"));
  // A non-finite size is written as null, which does not read back as a number: the file is
  // then ignored as a whole, as any malformed file is.
  EXPECT_FALSE(parse_saved(golden("desktop-full.json")));
  // With the infinite width replaced, the same record has to survive the round trip; 0.1 must come
  // back as the identical double, since whole records are compared.
  s.windows[1].min_w = 0;
  auto back = parse_saved(serialize(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(PrefsReader, AcceptsEveryForm) {
  // The expected records start from the defaults and change just the fields their texts name, so
  // these cases also prove that absent keys keep their defaults.
  Saved only_close;
  only_close.prefs.closeToTray = false;
  Saved window_defaults;
  window_defaults.windows = {{"vorna-a", "app://localhost/app/", "", 0, 0}};
  Saved arrays;
  arrays.prefs = {true, true, false, false, {"F1", ""}};
  arrays.windows = {{"vorna-b", "u", "T", 320, 0}};
  arrays.theme = "light";
  Saved numbers;
  // 1e3 is read as the double 1000, and the negative height is kept as it stands.
  numbers.windows = {{"vorna-c", "u", "", 1e3, -2.5}};
  // The highest port the reader takes; the refusal table holds its neighbour 65536.
  numbers.tv_port = 65535;

  const struct {
    const char* name;
    std::string text;
    Saved want;
  } cases[] = {
      {"only prefs.closeToTray", R"({"prefs":{"closeToTray":false}})", only_close},
      {"empty object", "{}", Saved{}},
      {"empty array", "[]", Saved{}},
      {"white space around", " \t\r\n{}\n\n ", Saved{}},
      {"unknown keys everywhere",
       R"({"x":1,"prefs":{"extra":5,"closeToTray":false,"hotkeys":{"more":"z"}},"zz":[{"a":1}]})",
       only_close},
      {"window with label and url only",
       R"({"windows":[{"url":"app://localhost/app/","label":"vorna-a"}]})", window_defaults},
      {"array forms", R"([[true,true,false,false,["F1"]],[["vorna-b","u","T",320]],"light"])",
       arrays},
      {"any JSON number for sizes, integer port",
       R"({"windows":[{"label":"vorna-c","url":"u","min_w":1e3,"min_h":-2.5}],"tv_port":65535})",
       numbers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_saved(c.text);
    // A refused text has no record to compare, so the test stops here with the reader's own
    // message.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(PrefsReader, RefusesMalformedFiles) {
  // `why` has to occur somewhere in the error, so the words around it may change. For a fault
  // inside a window, that part includes the path to it, such as `windows[0].url`.
  const struct {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"empty file", "", "empty"},
      {"blank file", " \n", "empty"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "object or an array"},
      {"form feed before", "\f{}", "object or an array"},
      {"scalar", "42", "object or an array"},
      {"trailing text", "{} x", ""},
      {"two values", "{}{}", ""},
      {"duplicate key", R"({"theme":"a","theme":"b"})", "duplicate key `theme`"},
      {"nested duplicate key", R"({"prefs":{"hotkeys":{"backdrop":"","backdrop":""}}})",
       "duplicate key `backdrop`"},
      {"window without url", R"({"prefs":{"closeToTray":false},"windows":[{"label":"vorna-a"}]})",
       "windows[0].url: missing required key `url`"},
      {"window without label", R"({"windows":[{"url":"u"}]})",
       "windows[0].label: missing required key `label`"},
      {"window array of one", R"({"windows":[["vorna-a"]]})", "at least 2"},
      {"prefs array too long", R"({"prefs":[true,true,true,true,{},1]})", "more than 5"},
      {"text where a boolean belongs", R"({"prefs":{"closeToTray":"false"}})", "boolean"},
      {"null where a text belongs", R"({"theme":null})", "string"},
      {"port too large", R"({"tv_port":65536})", "0 to 65535"},
      {"negative port", R"({"tv_port":-1})", "0 to 65535"},
      {"fractional port", R"({"tv_port":80.0})", "0 to 65535"},
      {"size as text", R"({"windows":[{"label":"vorna-a","url":"u","min_w":"5"}]})", "number"},
      {"windows not a list", R"({"windows":{}})", "array"},
      {"comment", "{/* c */}", ""},
      {"unclosed", R"({"prefs":{)", ""},
      {"invalid UTF-8", "{\"theme\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_saved(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

// Whether `text` is one JSON object or array (only JSON white space around it) without a key given
// twice in one object, judged by the JSON library's own parser: what the reader must hold to.
bool strict_json(const std::string& text) {
  // Only the four JSON white space characters are skipped, so a leading form feed or byte-order
  // mark becomes the first character and fails the next check.
  const size_t first = text.find_first_not_of(" \t\n\r");
  // The library would take a lone scalar such as 42 as a document, so scalars are ruled out before
  // parsing.
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return false;
  // A stack with one set of names for each object now open. The same name in an outer and an inner
  // object is no duplicate: {"a":{"a":1}} puts the two names in different sets.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  const nlohmann::json::parser_callback_t note_keys = [&](int, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    // insert().second is false when the name is already in the innermost open object.
    if (event == E::key && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    if (event == E::object_end) keys.pop_back();
    // Returning false would make the parser drop the value, and the result would no longer show
    // whether the text was valid.
    return true;
  };
  // The third argument turns exceptions off, so broken text gives a discarded value instead. The
  // parse has to stay on the left of &&, because the callback sets `duplicate` while it runs.
  return !nlohmann::json::parse(text, note_keys, false).is_discarded() && !duplicate;
}

// Valid files, each mutated a few times by a fixed generator: byte changes, cuts, insertions,
// copies of a span elsewhere (which makes duplicate keys), white space, digit and literal swaps.
// Every answer must agree with the JSON library on what is JSON at all; every accepted file must
// save and read back to the same record; every refusal must say why.
TEST(PrefsReader, MutatedFilesAreJudgedConsistently) {
  // Its sizes are all finite, unlike those of the full golden record, so this seed is readable
  // before it is mutated.
  Saved full;
  full.prefs = {true, false, false, true, {"Ctrl+Shift+H", "Alt+Shift+B"}};
  full.windows = {
      {"vorna-chart", "app://localhost/app/solo/?t=\"q\"", "Chart \xE2\x80\x93 ES", 1300, 880.5},
      {"vorna-b", "u", "", 0, 0.1}};
  full.theme = "dark";
  full.tv_port = 40123;
  const std::vector<std::string> seeds = {
      serialize(Saved{}),
      serialize(full),
      R"([[true,true,false,false,["F1"]],[["vorna-b","u","T",320]],"light",9222])",
      R"({"x":1,"prefs":{"closeToTray":false,"hotkeys":{"more":"z"}},"windows":[{"url":"u","label":"vorna-a","min_w":1e3}]})",
  };
  // Drawing from the characters of JSON itself keeps many mutated texts close to valid, where
  // random bytes would nearly always break them.
  const std::string alphabet = "{}[],:\"0123456789eE+-. tfnrulsa\\";
  // The C++ standard fixes the output of mt19937 for a given seed, and the plain remainder in
  // `pick` keeps it portable, so a failing text comes up again on the next run.
  std::mt19937 rng(7);
  // Gives 0 to n - 1; n must not be 0, as that would be a remainder by zero.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  int accepted = 0, refused = 0, refused_valid_json = 0, duplicates = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    // An erase can leave nothing behind; the empty check keeps pick(text.size()) from being called
    // with 0.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = pick(text.size());
      switch (pick(10)) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          text[at] = alphabet[pick(alphabet.size())];
          break;
        case 2:
          text.erase(at, 1 + pick(8));
          break;
        case 3:
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 4: {
          const std::string span = text.substr(at, 1 + pick(40));
          // The + 1 lets the copied span also land at the very end.
          text.insert(pick(text.size() + 1), span);
          break;
        }
        case 5:
          // Form feed and vertical tab are not JSON white space, so two of the six choices break
          // the text when they land between tokens.
          text.insert(at, 1, " \t\n\r\f\v"[pick(6)]);
          break;
        case 6: {  // a line of a written file again below itself: often a key given twice
          const size_t begin =
              text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
          const size_t stop = text.find('\n', at);
          const std::string line =
              text.substr(begin, stop == std::string::npos ? stop : stop - begin);
          text.insert(begin, line + "\n");
          break;
        }
        case 7: {  // a value of another type
          static const char* const values[] = {"\"x\"", "1",  "-2.5", "null",
                                               "[]",    "{}", "true", "70000"};
          // The old value stays, under a new key: "a":5 becomes "a":null,"k":5. The text thus
          // remains valid JSON when the colon follows a key, and the record rules get to judge the
          // new type.
          if (auto colon = text.find(':', at); colon != std::string::npos)
            text.insert(colon + 1, std::string(values[pick(std::size(values))]) + ",\"k\":");
          break;
        }
        case 8:
          // isdigit is undefined for negative values, which bytes from 0x80 up have where char is
          // signed.
          if (std::isdigit(static_cast<unsigned char>(text[at])))
            text[at] = static_cast<char>('0' + pick(10));
          break;
        default:
          // Looks for `true` from the chosen place on, and failing that for the first `false` in
          // the whole text.
          if (auto t = text.find("true", at); t != std::string::npos)
            text.replace(t, 4, "false");
          else if (auto f = text.find("false"); f != std::string::npos)
            text.replace(f, 5, "true");
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));
    // Declared ahead of ASSERT_NO_THROW, which puts its statement in a block of its own, and
    // started as a failure so that it has a value to overwrite.
    Result<Saved> r = fail("not read");
    ASSERT_NO_THROW(r = parse_saved(text));
    const bool json_ok = strict_json(text);
    if (!r) {
      ++refused;
      // A refusal of valid JSON is no error in itself, since the record rules are narrower than
      // JSON; it is only counted.
      refused_valid_json += json_ok;
      duplicates += r.error().starts_with("duplicate key");
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    ++accepted;
    ASSERT_TRUE(json_ok) << "accepted what is not strict JSON";
    const auto doc = nlohmann::json::parse(text);
    // The array form has no keys to look up, so the comparison with the library's reading is
    // limited to objects. The defaults given to value() stand for absent keys.
    if (doc.is_object()) {
      EXPECT_EQ(r->theme, doc.value("theme", std::string()));
      EXPECT_EQ(r->tv_port, doc.value("tv_port", 0));
      EXPECT_EQ(r->windows.size(), doc.value("windows", nlohmann::json::array()).size());
    }
    // True as well when there are no windows, so such records must make the round trip.
    const bool finite = std::ranges::all_of(r->windows, [](const Remembered& w) {
      return std::isfinite(w.min_w) && std::isfinite(w.min_h);
    });
    auto back = parse_saved(serialize(*r));
    if (finite) {
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, *r);
    } else {
      EXPECT_FALSE(back) << "a size too large for a double is written as null";
    }
  }
  // The generator reaches every outcome: accepted files, broken JSON, duplicate keys, and valid
  // JSON the record rules refuse.
  EXPECT_GT(duplicates, 20);
  EXPECT_GT(accepted, 400);
  // strict_json also says no to duplicate keys, so this difference counts them together with the
  // broken texts.
  EXPECT_GT(refused - refused_valid_json, 400);
  EXPECT_GT(refused_valid_json, 100);
}

TEST(PrefsArgument, DecodesTheWholeObjectWithDefaults) {
  auto p = decode_prefs(nlohmann::json::parse(
      R"({"launchAtLogin":true,"theme":"x","hotkeys":{"tvLevels":"F2","other":1}})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (Prefs{true, false, true, true, {"F2", ""}}));
  EXPECT_FALSE(decode_prefs(nlohmann::json::parse(R"({"hotkeys":{"tvLevels":1}})")));
  EXPECT_FALSE(decode_prefs(nlohmann::json::parse("\"prefs\"")));
  // A parsed JSON object holds one value per key, so a repeated key can be noticed only while
  // reading text; that is why this case goes through parse_prefs.
  EXPECT_FALSE(parse_prefs(R"({"closeToTray":true,"closeToTray":false})"));
}

// Gives each test a fresh folder and a file path inside a subfolder that does not exist yet. The
// members are initialized in the order they stand in, each from the one before, so that order
// matters.
class PrefsFileTest : public ::testing::Test {
 protected:
  support::TempDir tmp_{"prefs"};  // also removes the folders a test made read-only
  std::string dir_ = tmp_.str();
  std::string path_ = dir_ + "/trade.vorna.desktop/desktop.json";
};

TEST_F(PrefsFileTest, LoadFallsBackToDefaultsAndWritesNothing) {
  EXPECT_EQ(load(path_), Saved{});
  EXPECT_NE(access(fs::parent_path(path_).c_str(), F_OK), 0) << "no folder is created by load";
  ASSERT_TRUE(fs::create_directories(fs::parent_path(path_)));
  // The unnamed stream is closed at the end of this statement, so the text is on disk before load
  // opens the file.
  std::ofstream(path_) << R"({"prefs":{"closeToTray":false},"windows":[{"label":"vorna-a"}]})";
  EXPECT_EQ(load(path_), Saved{}) << "a window without url spoils the whole file";
  EXPECT_EQ(fs::read_file(path_).value().find("vorna-a") != std::string::npos, true)
      << "the damaged file stays until the next save";
}

TEST_F(PrefsFileTest, PersistCreatesFolderAndLoadReadsItBack) {
  Saved s;
  s.theme = "light";
  s.tv_port = 9222;
  ASSERT_TRUE(persist(path_, s));
  EXPECT_EQ(load(path_), s);
  s.windows.push_back({"vorna-x", "app://localhost/app/", "X", 400, 300});
  ASSERT_TRUE(persist(path_, s));
  // The second save must replace the first completely, with nothing left over from the earlier
  // text.
  EXPECT_EQ(fs::read_file(path_).value(), serialize(s));
}

// As root every folder is writable, so the read-only case runs in a child without privileges.
TEST_F(PrefsFileTest, ReadOnlyFolderFailsAndKeepsOldFile) {
  Saved old;
  old.theme = "old";
  ASSERT_TRUE(persist(path_, old));
  // Lets a user without privileges reach and read the old file; the capital X adds the search
  // right to folders without making plain files executable.
  std::system(("chmod -R a+rX " + dir_).c_str());
  // Without the write right on the folder, no entry can be created, renamed or removed in it. The
  // old file had to be saved before this.
  chmod(fs::parent_path(path_).c_str(), 0555);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit on every path, so it neither goes on with the remaining tests nor
  // runs the destructor that would remove the parent's folder. Its exit code carries the verdict.
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    Saved changed;
    changed.theme = "new";
    auto r = persist(path_, changed);
    if (r) _exit(1);
    if (r.error().find("(os error 13)") == std::string::npos) _exit(2);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Restored ahead of the assertions, since a failing ASSERT would leave the test at once.
  chmod(fs::parent_path(path_).c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded; 2: wrong error text; 3: setuid";
  EXPECT_EQ(load(path_).theme, "old");
}
