/*
 * Checks the desktop core without opening a window: accelerator parsing, the admission of page
 * calls, the page protocol, window options, the single-instance socket, stored window states and
 * the choice of rendering. A page call passes through two stages tested separately: read_call
 * turns a RawCall into an Invocation or an early answer, and carry_out hands an Invocation to the
 * framework host or the application's handler. Many tests are tables whose rows change one thing
 * in a good input and compare the error text word for word, so rewording a message means changing
 * it here too. The rendering tests change the process environment and leave their variables unset
 * when they end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json.h"
#include "config/config.h"
#include "desktop/accelerator.h"
#include "desktop/channel.h"
#include "desktop/protocol.h"
#include "desktop/window_state.h"
#include "support/origin_cases.h"
#include "support/support.h"

using namespace vorna::desktop;

// The modifiers come back as one bit mask and the key in upper case, whatever the text's case or
// the blanks around its plus signs: `cmdorctrl+alt+shift+f12` gives C | A | S with F12, and `Ctrl
// + x` gives C with X. F1 stands alone with a mask of 0, so a function key needs no modifier.
TEST(Accelerator, ParsesThePagesForms) {
  const uint8_t C = static_cast<uint8_t>(Modifier::Control),
                S = static_cast<uint8_t>(Modifier::Shift), A = static_cast<uint8_t>(Modifier::Alt);
  // An OR of two uint8_t values is an int, so the rows cast the mask back to the field's type.
  const struct {
    const char* text;
    uint8_t mods;
    const char* key;
  } cases[] = {
      {"CmdOrCtrl+Shift+H", static_cast<uint8_t>(C | S), "H"},
      {"Alt+Shift+B", static_cast<uint8_t>(A | S), "B"},
      {"cmdorctrl+alt+shift+f12", static_cast<uint8_t>(C | A | S), "F12"},
      {"Control+0", C, "0"},
      {"F1", 0, "F1"},
      {"Ctrl + x", C, "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_accelerator(c.text);
    // The next lines reach into the value, which is there only after a successful parse, so a
    // failure ends the test here with the parser's message.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->modifiers, c.mods);
    EXPECT_EQ(s->key, c.key);
  }
}

// The rows cover an empty text, an empty part before, between or after the plus signs, modifiers
// without a key, a key ahead of its modifier, an unknown modifier and function keys out of form:
// F0 and F25 lie outside the range, and F01 has a leading zero.
TEST(Accelerator, RejectsBrokenText) {
  for (auto bad : {"", "Ctrl+", "+H", "Ctrl+Shift", "Ctrl+HH", "H+Ctrl", "Ctrl++H", "F0", "F25",
                   "F01", "CmdOrCmdOrCtrl+H", "Hyper+H"}) {
    SCOPED_TRACE(bad);
    auto s = parse_accelerator(bad);
    EXPECT_FALSE(s);
    // Guarded by an if instead of an ASSERT, so that one text wrongly accepted does not stop the
    // remaining ones from being tried; error() may be read only when there is no value.
    if (!s) {
      EXPECT_FALSE(s.error().empty());
    }
  }
}

// admit looks at three things: the origin of the page, the label of the calling window and whether
// that window may make the call. The same command can pass for one label and fail for another:
// take_link is admitted from main and refused from setup, and setup_state the other way round.
TEST(Channel, AdmitsOnlyLocalCallsThatTheWindowMayMake) {
  // A missing origin and the text "null", which browsers send for an opaque origin, are different
  // inputs with different refusals: the first counts as no origin, the second as a foreign one.
  const std::optional<std::string> local = "app://localhost", remote = "http://127.0.0.1:8000",
                                   none = std::nullopt, null_origin = "null";
  EXPECT_TRUE(admit(local, "main", "take_link"));
  EXPECT_TRUE(admit(local, "setup", "setup_state"));
  // The last field is only a part of the expected message, found by a search, so these rows fix
  // the reason for a refusal and not its whole wording.
  const struct {
    std::optional<std::string> origin;
    const char *label, *cmd, *why;
  } refused[] = {
      {none, "main", "take_link", "no origin"},
      {remote, "main", "take_link", "not on the app's origin"},
      {null_origin, "main", "take_link", "not on the app's origin"},
      {local, "", "take_link", "unknown"},
      {local, "main", "setup_state", "not allowed for the window main"},
      {local, "setup", "take_link", "not allowed for the window setup"},
      {local, "vorna", "quit", "not allowed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto r = admit(c.origin, c.label, c.cmd);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

TEST(Channel, ANameThatExistsNowhereIsUnknownBeforeTheCapabilityCheck) {
  const std::optional<std::string> local = "app://localhost";
  // The application's table: what the handler answers besides the framework's own commands.
  CommandNames names = [](std::string_view n) { return n == "take_link" || n == "quit"; };
  // An empty answer means the call is admitted. The table knows take_link and quit, so setup_state
  // from main is "not found" here, although without a table the same call is "not allowed".
  // Framework commands need no entry in the table: minimize is admitted, while explode, which the
  // framework lacks, is unknown. For a known name the window decides, as quit from the window
  // other shows.
  const struct {
    const char *label, *cmd, *answer;
  } cases[] = {
      {"main", "take_link", ""},
      {"main", "plugin:window|minimize", ""},
      {"main", "plugin:event|emit", ""},
      {"main", "setup_state", "command setup_state not found"},
      {"main", "no_such_thing", "command no_such_thing not found"},
      {"main", "plugin:window|explode", "command plugin:window|explode not found"},
      {"main", "plugin:opener|open_url", ""},
      {"vorna-chart", "plugin:notification|notify", ""},
      {"main", "plugin:opener|open_path", "command plugin:opener|open_path not found"},
      {"setup", "plugin:opener|open_url",
       "command plugin:opener|open_url not allowed for the window setup"},
      {"setup", "plugin:notification|notify",
       "command plugin:notification|notify not allowed for the window setup"},
      {"other", "quit", "command quit not allowed for the window other"},
      {"other", "no_such_thing", "command no_such_thing not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto r = admit(local, c.label, c.cmd, names);
    // Tests for the empty string by its first character, the terminating zero.
    if (*c.answer == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
    }
  }
  // The origin is checked first: a remote page learns nothing about which names exist.
  auto remote = admit(std::string("https://evil.example"), "main", "no_such_thing", names);
  // The name is in no table, yet the refusal speaks of the origin. Were the name looked up first,
  // this page would get "not found" and could tell existing names from others.
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "command no_such_thing refused: the page is not on the app's origin");
}

// The origin table every platform checks (its Windows half is in tests/win-desktop).
TEST(Channel, OnlyTheLocalOriginIsAdmitted) {
  // Each row brings an origin and the full refusal text expected for it, with an empty text for an
  // origin that is admitted. Window and command stay the same throughout, so the origin alone
  // decides the result.
  for (const auto& c : vorna::support::origin_cases(vorna::config::kLocalOrigin,
                                                    "http://vorna.localhost", "take_link")) {
    SCOPED_TRACE(c.what);
    auto r = admit(c.origin, "main", "take_link");
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

// The host is compared without regard to case and as a whole: LOCALHOST passes, while
// localhost.evil, which merely begins with the right name, does not. The scheme counts as well, so
// http with the same host is not local.
TEST(Channel, LocalUrl) {
  EXPECT_TRUE(is_local_url("app://localhost/app/"));
  EXPECT_TRUE(is_local_url("app://LOCALHOST/splash/index.html"));
  EXPECT_FALSE(is_local_url("app://localhost.evil/app/"));
  EXPECT_FALSE(is_local_url("http://localhost/app/"));
  EXPECT_FALSE(is_local_url("about:blank"));
}

// ---- the page protocol ----------------------------------------------------------------------

namespace {

// A call as the page object sends it from the main window's local page.
RawCall page_call(std::string command, std::string body = "{}",
                  std::string type = "application/json") {
  // With the default arguments this call passes every check for a command main may use, so a test
  // can spoil one field and know that the answer comes from that field.
  RawCall c;
  c.command = std::move(command);
  c.origin = "app://localhost";
  c.label = "main";
  c.method = "POST";
  // x-chunk plays no part in admission; it is there so that a test can see a page's own header
  // reach the Invocation.
  c.headers = {{"content-type", std::move(type)}, {"x-chunk", "3"}};
  c.body = std::move(body);
  c.page_url = "app://localhost/app/";
  return c;
}

}  // namespace

// Fixes the order of the checks as well as their answers: origin, window, name and permission come
// before the form of the request, and the form before the body. A row with two faults must report
// the earlier one, so moving a check changes which message a page sees.
TEST(Protocol, ReadsACallOrAnswersAtOnceWithItsStatus) {
  CommandNames names = [](std::string_view n) { return n == "take_link" || n == "tv_skin_file"; };
  using Kind = EarlyAnswer::Kind;
  // A null text marks the rows in which the JSON parser's own wording follows the fixed prefix;
  // for these only the prefix is compared. Refused goes with status 403, Invalid with 400 and
  // Preflight with 204.
  const struct {
    const char* what;
    std::function<void(RawCall&)> change;
    Kind kind;
    int status;
    const char* text;
  } answers[] = {
      {"no origin", [](RawCall& c) { c.origin.reset(); }, Kind::Refused, 403,
       "command take_link refused: the request has no origin"},
      {"a foreign origin before the form",
       [](RawCall& c) {
         // Two faults at once: the GET alone would be answered with "not a call through the page
         // API", so the origin text proves that the origin is looked at first.
         c.origin = "https://evil.example";
         c.method = "GET";
       },
       Kind::Refused, 403, "command take_link refused: the page is not on the app's origin"},
      {"not a window of ours", [](RawCall& c) { c.label.clear(); }, Kind::Refused, 403,
       "command take_link refused: the calling window is unknown"},
      {"a name that exists nowhere", [](RawCall& c) { c.command = "nope"; }, Kind::Refused, 403,
       "command nope not found"},
      {"not granted",
       [](RawCall& c) {
         // Both fields have to change, since main may close its window; the setup window may not,
         // though the command exists.
         c.command = "plugin:window|close";
         c.label = "setup";
       },
       Kind::Refused, 403, "command plugin:window|close not allowed for the window setup"},
      {"a GET", [](RawCall& c) { c.method = "GET"; }, Kind::Refused, 403,
       "command take_link refused: not a call through the page API"},
      {"a form post",
       [](RawCall& c) {
         c.headers = {{"content-type", "application/x-www-form-urlencoded"}};
       },
       Kind::Refused, 403, "command take_link refused: not a call through the page API"},
      {"text/plain (what no-cors sends)",
       [](RawCall& c) {
         c.headers = {{"content-type", "text/plain;charset=UTF-8"}};
       },
       Kind::Refused, 403, "command take_link refused: not a call through the page API"},
      {"no content type", [](RawCall& c) { c.headers.clear(); }, Kind::Refused, 403,
       "command take_link refused: not a call through the page API"},
      {"a refused call's unreadable body is not looked at",
       [](RawCall& c) {
         // The body of a RawCall is a result and can hold an error in place of bytes. With the
         // origin missing too, that error must stay unmentioned.
         c.origin.reset();
         c.body = vorna::fail("the request body could not be read: gone");
       },
       Kind::Refused, 403, "command take_link refused: the request has no origin"},
      {"an unreadable body",
       [](RawCall& c) { c.body = vorna::fail("the request body could not be read: gone"); },
       Kind::Invalid, 400, "the request body could not be read: gone"},
      {"broken JSON", [](RawCall& c) { c.body = "{\"k\":"; }, Kind::Invalid, 400, nullptr},
      {"a JSON array", [](RawCall& c) { c.body = "[1]"; }, Kind::Invalid, 400,
       "invalid args `body` for command `take_link`: expected an object"},
      {"a JSON string", [](RawCall& c) { c.body = "\"x\""; }, Kind::Invalid, 400,
       "invalid args `body` for command `take_link`: expected an object"},
      {"an empty JSON body", [](RawCall& c) { c.body = ""; }, Kind::Invalid, 400, nullptr},
      {"a preflight from elsewhere",
       [](RawCall& c) {
         // An OPTIONS request from a foreign origin gets a text of its own, which does not name
         // the command, unlike the refusals of a real call.
         c.method = "OPTIONS";
         c.origin = "https://evil.example";
       },
       Kind::Refused, 403, "preflight refused"},
      {"a preflight without origin",
       [](RawCall& c) {
         c.method = "OPTIONS";
         c.origin.reset();
       },
       Kind::Refused, 403, "preflight refused"},
      {"a local preflight", [](RawCall& c) { c.method = "OPTIONS"; }, Kind::Preflight, 204, ""},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.what);
    // Built afresh for each row, because the row changes it and read_call then takes it over by
    // move.
    RawCall call = page_call("take_link");
    c.change(call);
    auto r = read_call(std::move(call), names);
    // The message reads the command out of the result, which works because gtest evaluates it only
    // when the assertion fails, that is, when r does hold a call.
    ASSERT_FALSE(r) << "read as a call of " << r->command;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().status(), c.status);
    if (c.text) {
      EXPECT_EQ(r.error().text, c.text);
    } else {
      EXPECT_TRUE(r.error().text.starts_with("invalid args `body` for command `take_link`: "))
          << r.error().text;
    }
  }
}

// A preflight is answered from its headers alone. The header names the page asks for are allowed
// as they were sent, and content-type is the answer when it asks for none.
TEST(Protocol, APreflightAllowsPostAndTheAskedHeaders) {
  const struct {
    std::optional<std::string> asked;
    const char* allowed;
  } cases[] = {{std::nullopt, "content-type"}, {"content-type,x-chunk", "content-type,x-chunk"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    RawCall call = page_call("take_link");
    call.method = "OPTIONS";
    // Drops the content type and x-chunk of the model call, so that the request carries at most
    // the one header this test is about.
    call.headers.clear();
    if (c.asked) call.headers.emplace_back("access-control-request-headers", *c.asked);
    auto r = read_call(std::move(call), {});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, EarlyAnswer::Kind::Preflight);
    EXPECT_EQ(r.error().headers, (Headers{{"Access-Control-Allow-Methods", "POST"},
                                          {"Access-Control-Allow-Headers", c.allowed}}));
  }
}

// Two forms of body reach a handler. JSON is parsed into args and leaves raw false; an octet
// stream sets raw and leaves args an empty object, even when its bytes would parse, as `[1]` does.
// In both cases the body keeps the bytes as sent: of `{"a":1, "a":2}` args holds only a = 2, while
// the body still shows both keys.
TEST(Protocol, ACallReadsAsTheInvocationTheHandlerGets) {
  const struct {
    const char* what;
    std::string body;
    std::string type;
    nlohmann::json args;
    bool raw;
  } cases[] = {
      {"JSON", R"({"k":1,"s":"x"})", "application/json", {{"k", 1}, {"s", "x"}}, false},
      {"JSON with a charset", R"({"k":1})", "Application/JSON; charset=utf-8", {{"k", 1}}, false},
      {"duplicate keys, kept as sent in the body",
       R"({"a":1, "a":2})",
       "application/json",
       {{"a", 2}},
       false},
      {"bytes", std::string("\0\1\xff", 3), "application/octet-stream", nlohmann::json::object(),
       true},
      {"bytes that look like JSON", "[1]", "application/octet-stream", nlohmann::json::object(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty names leave the table of commands unset, so no name is refused as unknown here.
    auto r = read_call(page_call("take_link", c.body, c.type), {});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->command, "take_link");
    EXPECT_EQ(r->window_label, "main");
    EXPECT_EQ(r->origin, "app://localhost");
    EXPECT_EQ(r->page_url, "app://localhost/app/");
    EXPECT_EQ(r->body, c.body) << "the body exactly as sent";
    EXPECT_EQ(r->raw, c.raw);
    // args is a pointer, and the next line dereferences it; a raw call must carry an empty object
    // too, not a null pointer.
    ASSERT_TRUE(r->args);
    EXPECT_EQ(*r->args, c.args);
    // header() answers with a pointer, null when the header is absent, so it is checked before the
    // value is read.
    ASSERT_NE(r->header("x-chunk"), nullptr);
    EXPECT_EQ(*r->header("x-chunk"), "3");
  }
}

// A command that reads its body strictly has it parsed so, once, by the channel: a key given
// twice is refused before the handler; the others keep the last one.
TEST(Protocol, ACommandThatReadsStrictlyRefusesAKeyGivenTwice) {
  // The return type is written out because the two branches return different types. A plain true
  // becomes the entry of a known command with the default settings.
  CommandNames names = [](std::string_view n) -> CommandInfo {
    if (n == "set_prefs") return CommandInfo::taking(kDefaultBodyCap, {}, /*strict_json=*/true);
    return true;
  };
  // The repeated key sits one level down, inside prefs, so the strict reading has to watch nested
  // objects and not just the outermost one.
  const std::string twice = R"({"prefs":{"a":1,"a":2}})";
  auto strict = read_call(page_call("set_prefs", twice, "application/json"), names);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, EarlyAnswer::Kind::Invalid);
  EXPECT_EQ(strict.error().text, "invalid args `body` for command `set_prefs`: duplicate key `a`");
  auto strict_good =
      read_call(page_call("set_prefs", R"({"prefs":{"a":1}})", "application/json"), names);
  ASSERT_TRUE(strict_good) << strict_good.error().text;
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // the macro's arguments.
  EXPECT_EQ(*strict_good->args, (nlohmann::json{{"prefs", {{"a", 1}}}}));
  auto lenient = read_call(page_call("take_link", twice, "application/json"), names);
  ASSERT_TRUE(lenient) << lenient.error().text;
  EXPECT_EQ(*lenient->args, (nlohmann::json{{"prefs", {{"a", 2}}}}));
}

// The cap belongs to the command and is checked twice, against the declared length and against the
// bytes that came. Either one above the cap gives TooLarge; a declaration that is unreadable, or
// that does not match a body within the cap, gives Invalid.
TEST(Protocol, ABodyIsRefusedByItsDeclaredOrItsActualLengthAboveItsCommandsCap) {
  // take_link takes 16 bytes with the channel's text, tv_skin_file 32 with its own.
  CommandNames names = [](std::string_view n) -> CommandInfo {
    // The second argument of taking, where there is one, replaces the channel's text for a body
    // that is too large.
    if (n == "take_link") return CommandInfo::taking(16);
    if (n == "tv_skin_file") return CommandInfo::taking(32, "files up to 32 bytes");
    return false;
  };
  using Kind = EarlyAnswer::Kind;
  const std::string over16 = "command take_link refused: the body is larger than 16 bytes";
  // For take_link, with its cap of 16: 17 declared is too large even when 3 bytes come, 3 declared
  // with 17 sent is too large as well and not a mismatch, and 5 declared with 3 sent is a
  // mismatch. The twenty nines exceed the largest 64-bit number, 18446744073709551615, and count
  // as unreadable, not as too large.
  const struct {
    const char* what;
    const char* command;
    size_t size;
    std::vector<std::pair<std::string, std::string>> declared;  // extra headers
    std::optional<Kind> refused;                                // nullopt: read as a call
    std::string text;
  } cases[] = {
      {"at the cap", "take_link", 16, {}, std::nullopt, ""},
      {"at the cap, declared", "take_link", 16, {{"x-body-length", "16"}}, std::nullopt, ""},
      {"one byte over", "take_link", 17, {}, Kind::TooLarge, over16},
      {"far over", "take_link", 5000, {}, Kind::TooLarge, over16},
      {"declared over, whatever comes",
       "take_link",
       3,
       {{"x-body-length", "17"}},
       Kind::TooLarge,
       over16},
      {"Content-Length counts as well",
       "take_link",
       3,
       {{"content-length", "99"}},
       Kind::TooLarge,
       over16},
      {"declared under the cap, more sent",
       "take_link",
       17,
       {{"x-body-length", "3"}},
       Kind::TooLarge,
       over16},
      {"declared, less sent",
       "take_link",
       3,
       {{"x-body-length", "5"}},
       Kind::Invalid,
       "command take_link refused: the body is 3 bytes long, not the 5 declared"},
      {"a declared length that is no number",
       "take_link",
       3,
       {{"x-body-length", "-3"}},
       Kind::Invalid,
       "command take_link refused: the declared body length -3 is not a number"},
      {"a declared length past any size",
       "take_link",
       3,
       {{"x-body-length", "99999999999999999999"}},
       Kind::Invalid,
       "command take_link refused: the declared body length 99999999999999999999 is not a number"},
      {"the command's own text", "tv_skin_file", 33, {}, Kind::TooLarge, "files up to 32 bytes"},
      {"the command's own cap", "tv_skin_file", 32, {}, std::nullopt, ""},
      {"a framework command takes the default cap",
       "plugin:app|name",
       kDefaultBodyCap + 1,
       {},
       Kind::TooLarge,
       "command plugin:app|name refused: the body is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent as an octet stream, so that the filler is not parsed as JSON and length is the one
    // thing that can go wrong.
    RawCall call = page_call(c.command, std::string(c.size, 'b'), "application/octet-stream");
    for (const auto& h : c.declared) call.headers.push_back(h);
    auto r = read_call(std::move(call), names);
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body.size(), c.size);
      // A row without an expected refusal ends here; the lines below read the error, which a
      // successful result does not have.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.refused);
    // 413 is the HTTP status for a body that is too large; a wrong or unreadable declaration is a
    // plain bad request, 400.
    EXPECT_EQ(r.error().status(), *c.refused == Kind::TooLarge ? 413 : 400);
    EXPECT_EQ(r.error().text, c.text);
  }
  // Unset names: every command takes the default cap.
  auto unset = read_call(
      page_call("take_link", std::string(kDefaultBodyCap + 1, 'b'), "application/octet-stream"),
      {});
  // One byte above the default cap, so a missing table does not mean a missing limit.
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().kind, Kind::TooLarge);
}

// Plays the part of a platform's reading loop: ask for room, copy into it, report how much was
// filled, and stop once the reader is over its limit. take() then gives the whole body or the
// refusal. The one byte past the cap is what tells a body of exactly 1000 bytes from a longer one.
TEST(Protocol, ABodyReadInAnyPiecesIsWholeAndNeverHeldPastItsCapAndOneByte) {
  constexpr size_t kCap = 1000;
  // The sizes sit on both sides of the cap, where an error of one byte would show, together with
  // the empty body, for which the loop below does not run at all.
  const size_t sizes[] = {0, 1, kCap - 1, kCap, kCap + 1, 3 * kCap};
  // 7 does not divide the cap, so the last piece is a partial one (142 pieces make 994 bytes, 6
  // remain); 999 stops one byte short of the cap; 4096 is larger than any of the bodies.
  const size_t pieces[] = {1, 7, 999, 4096};
  for (size_t size : sizes)
    for (bool declare : {false, true})
      for (size_t piece : pieces) {
        SCOPED_TRACE(std::to_string(size) + (declare ? " declared" : "") + " in pieces of " +
                     std::to_string(piece));
        std::string sent(size, '\0');
        // Neighbouring bytes differ: 0, 131, 11 and so on, repeating after 251 bytes. A piece that
        // is lost, doubled or put in the wrong place therefore changes the content, which a body
        // of equal bytes would hide.
        for (size_t i = 0; i < size; ++i) sent[i] = char(i * 131 % 251);
        BodyLimit limit{"tv_skin_file", kCap, std::nullopt, "too large"};
        // Only a length within the cap is declared. For the longer bodies the limit must therefore
        // be noticed from the bytes themselves.
        if (declare && size <= kCap) limit.declared = size;
        BodyReader reader(limit);
        size_t at = 0, handed = 0;
        while (at < size && !reader.over()) {
          std::span<char> room = reader.room(piece);
          // A reader that is not over must offer room while bytes remain; an empty span here would
          // make the loop turn forever without progress.
          ASSERT_FALSE(room.empty());
          ASSERT_LE(room.size(), piece);
          // The room may be larger than what is left, as at the end of a body, so the copy is held
          // to the remaining bytes.
          size_t n = std::min(room.size(), size - at);
          std::copy_n(sent.data() + at, n, room.data());
          reader.filled(n);
          at += n;
          handed += n;
        }
        // For 3000 bytes in pieces of 999 the first piece fits whole, and after it the reader may
        // accept no more than 2 further bytes, 1001 in all.
        EXPECT_LE(handed, kCap + 1) << "read past the cap";
        // Once the reader is over, it offers no more room, so a loop that asks again cannot make
        // it grow.
        EXPECT_TRUE(reader.room(piece).empty() || !reader.over());
        auto body = reader.take();
        if (size > kCap) {
          ASSERT_FALSE(body);
          EXPECT_EQ(body.error().kind, EarlyAnswer::Kind::TooLarge);
          EXPECT_EQ(body.error().text, "too large");
        } else {
          ASSERT_TRUE(body) << body.error().text;
          EXPECT_EQ(*body, sent);
        }
      }
}

// A unit is used only when the cap is a whole number of it: 1536 * 1024 bytes would be 1.5 MiB and
// are shown as 1536 KiB, and 1025 bytes stay bytes because they are no whole KiB.
TEST(Protocol, TheChannelsTooLargeTextNamesTheCapInItsLargestWholeUnit) {
  const std::pair<size_t, const char*> cases[] = {
      {size_t{1} << 20, "1 MiB"}, {size_t{200} << 20, "200 MiB"}, {16 * 1024, "16 KiB"},
      {1536 * 1024, "1536 KiB"},  {1000, "1000 bytes"},           {1024 + 1, "1025 bytes"},
  };
  for (const auto& [cap, shown] : cases)
    EXPECT_EQ(too_large_text("c", cap),
              std::string("command c refused: the body is larger than ") + shown);
}

// page_api.js ends with its function called on Linux's addresses; another platform's form of it
// replaces that call, and only that.
TEST(Protocol, ThePageObjectTakesAPlatformsAddressesInItsLastCallOnly) {
  const std::string script(kPageApiScript);
  const std::string linux_call = "})('app://localhost', 'ipc://localhost/');\n";
  // The cut below counts characters back from the end, so it gives the function's body only if the
  // script really ends with this call, its final newline included.
  ASSERT_TRUE(script.ends_with(linux_call)) << script.substr(script.size() - 80);
  const std::string body = script.substr(0, script.size() - linux_call.size());
  // The first address is the pages' origin, the second the one calls are sent to. Everything ahead
  // of the closing call must come back unchanged, so editing the end of the script means keeping
  // this form of the call.
  EXPECT_EQ(page_api_script("http://vorna.localhost", "http://vorna.localhost/ipc/"),
            body + "})(\"http://vorna.localhost\", \"http://vorna.localhost/ipc/\");\n");
  // An address is a string literal, whatever it holds.
  EXPECT_EQ(page_api_script("a'b", "c\"d</script>"),
            body + "})(" + vorna::json::script_literal("a'b") + ", " +
                vorna::json::script_literal("c\"d</script>") + ");\n");
}

TEST(Protocol, CommandsAndMediaTypesAsTheTransportSendsThem) {
  // The path loses its leading slash and its percent escapes: %3A becomes the colon and %7C the
  // bar of a framework command's name. A path that already holds a plain colon and bar gives the
  // same name, and an empty path an empty one.
  const std::pair<const char*, const char*> paths[] = {
      {"/take_link", "take_link"},
      {"/plugin%3Awindow%7Cshow", "plugin:window|show"},
      {"/plugin:app|version", "plugin:app|version"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [path, command] : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(command_of_path(path), command);
  }
  // What counts is the type alone, in lower case, without its parameters and the blanks around it.
  // That is why a page may add a charset to application/json and still have its body read as JSON.
  const std::pair<const char*, const char*> types[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {" application/octet-stream ", "application/octet-stream"},
      {"text/plain;charset=UTF-8", "text/plain"},
      {"", ""},
  };
  for (const auto& [value, type] : types) {
    SCOPED_TRACE(value);
    EXPECT_EQ(media_type(value), type);
  }
}

namespace {

// Records what the framework's commands asked of the backend.
struct RecordingHost final : FrameworkHost {
  // Holds the calls in the order they came. A test may push entries of its own between them, which
  // is how the order of the answer and the action is checked.
  std::vector<std::string> done;
  // Compared with the first word of an entry, such as start_dragging or open_url. While it is
  // unset it equals no name, so everything succeeds.
  std::optional<std::string> failing;  // the action that fails
  vorna::Status window_action(WindowAction action, const std::string& label) override {
    std::string name(action_name(action));
    // Recorded before the failure is decided, so an action that fails still shows that it was
    // asked for.
    done.push_back(name + " " + label);
    if (failing == name) return vorna::fail("the window " + label + " is hidden");
    return vorna::ok();
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    done.push_back("emit " + event + " " + payload.dump());
  }
  std::string app_name() override { return "VORNA"; }
  std::string app_version() override { return "1.2.3"; }
  // The services answer at once here; that they answer later is the backends' part.
  void open_url(const std::string& url, Done done) override {
    done_with("open_url " + url, std::move(done));
  }
  void reveal_item(const std::string& path, Done done) override {
    done_with("reveal_item " + path, std::move(done));
  }
  void notify(const std::string& title, const std::string& body, const std::string& label,
              Done done) override {
    // The three parts are joined with bars, so an absent body stays visible as an empty part:
    // `notify Alert||main`.
    done_with("notify " + title + "|" + body + "|" + label, std::move(done));
  }
  void notifications_available(std::function<void(bool)> answer) override {
    done.push_back("available");
    // True unless the test names "available" as failing; an unset optional differs from any text.
    answer(failing != "available");
  }
  void done_with(std::string what, Done answer) {
    std::string name = what.substr(0, what.find(' '));
    done.push_back(std::move(what));
    answer(failing == name ? vorna::Status(vorna::fail(name + " refused")) : vorna::ok());
  }
};

}  // namespace

// Runs each command through carry_out with the recording host and checks three things: the one
// answer, what the host was asked, and that the application's handler was left out. Bad arguments
// and unknown framework names must leave the host untouched.
TEST(Protocol, TheFrameworksOwnCommandsActThroughTheHost) {
  // The word "answer" appears in a row's list only where its place matters: close and emit must
  // reply before they act. For other rows the loop adds it at the end, which means that the action
  // comes first and its result, good or bad, becomes the answer.
  const struct {
    const char* command;
    nlohmann::json args;
    const char* failing;
    std::string answer;  // the JSON text of the value, or "error: <text>"
    std::vector<std::string> done;
  } cases[] = {
      {"plugin:window|show", {}, nullptr, "null", {"show main"}},
      {"plugin:window|minimize", {}, nullptr, "null", {"minimize main"}},
      {"plugin:window|set_focus", {}, nullptr, "null", {"set_focus main"}},
      {"plugin:window|toggle_maximize", {}, nullptr, "null", {"toggle_maximize main"}},
      {"plugin:window|start_dragging", {}, nullptr, "null", {"start_dragging main"}},
      {"plugin:window|start_dragging",
       {},
       "start_dragging",
       "error: the window main is hidden",
       {"start_dragging main"}},
      {"plugin:window|close", {}, nullptr, "null", {"answer", "close main"}},
      {"plugin:window|explode", {}, nullptr, "error: command plugin:window|explode not found", {}},
      {"plugin:app|name", {}, nullptr, "\"VORNA\"", {}},
      {"plugin:app|version", {}, nullptr, "\"1.2.3\"", {}},
      {"plugin:app|quit", {}, nullptr, "error: command plugin:app|quit not found", {}},
      {"plugin:event|emit",
       {{"event", "ready"}, {"payload", {{"at", 1}}}},
       nullptr,
       "null",
       {"answer", "emit ready {\"at\":1}"}},
      {"plugin:event|emit", {{"event", "ready"}}, nullptr, "null", {"answer", "emit ready null"}},
      {"plugin:event|emit",
       {{"payload", 1}},
       nullptr,
       "error: invalid args `event` for command `plugin:event|emit`: expected a non-empty string",
       {}},
      {"plugin:event|emit",
       {{"event", ""}},
       nullptr,
       "error: invalid args `event` for command `plugin:event|emit`: expected a non-empty string",
       {}},
      {"plugin:event|emit",
       {{"event", 7}},
       nullptr,
       "error: invalid args `event` for command `plugin:event|emit`: expected a non-empty string",
       {}},
      {"plugin:event|listen", {}, nullptr, "error: command plugin:event|listen not found", {}},
  };
  bool handler_ran = false;
  CommandHandler handler = [&](const Invocation&, Reply) { handler_ran = true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RecordingHost host;
    if (c.failing) host.failing = c.failing;
    Invocation call;
    call.command = c.command;
    call.window_label = "main";
    // An empty pair of braces in the table makes a JSON null, while a real call carries at least
    // an empty object, so null is replaced here.
    call.args = std::make_shared<const nlohmann::json>(c.args.is_null() ? nlohmann::json::object()
                                                                        : c.args);
    std::vector<std::string> answers;
    carry_out(call, host, handler, [&](vorna::Result<nlohmann::ordered_json> r) {
      answers.push_back(r ? r->dump() : "error: " + r.error());
      host.done.push_back("answer");
    });
    // Comparing the whole list also catches a second answer to the same call, or none.
    EXPECT_EQ(answers, std::vector<std::string>{c.answer});
    // The answer comes first where the action might take the page with it.
    std::vector<std::string> expected = c.done;
    // For `show` the expected list becomes `show main`, `answer`; for `close` it already reads
    // `answer`, `close main` and stays as it is.
    if (std::find(expected.begin(), expected.end(), "answer") == expected.end())
      expected.push_back("answer");
    EXPECT_EQ(host.done, expected);
  }
  EXPECT_FALSE(handler_ran);
}

TEST(Protocol, TheOpenerOpensOnlyWebAndMailAddresses) {
  const struct {
    const char* text;
    const char* opened;  // as handed on; nullptr: refused
    const char* why;     // the refusal's reason
  } cases[] = {
      {"https://example.com", "https://example.com/", nullptr},
      {"http://example.com/a b?q=1#top", "http://example.com/a%20b?q=1#top", nullptr},
      {"mailto:desk@example.com?subject=Hi", "mailto:desk@example.com?subject=Hi", nullptr},
      {"HTTPS://X", "https://x/", nullptr},
      {"hTTp://Example.COM:80/", "http://example.com/", nullptr},
      {"javascript:alert(1)", nullptr, "only https, http and mailto addresses are opened"},
      {"file:///etc/passwd", nullptr, "only https, http and mailto addresses are opened"},
      {"data:text/html,<b>hi</b>", nullptr, "only https, http and mailto addresses are opened"},
      {"app://localhost/app/", nullptr, "only https, http and mailto addresses are opened"},
      {"ftp://example.com/file", nullptr, "only https, http and mailto addresses are opened"},
      {"vorna://open", nullptr, "only https, http and mailto addresses are opened"},
      {"/app/solo", nullptr, "not an absolute URL"},
      {"example.com/page", nullptr, "not an absolute URL"},
      {"", nullptr, "not an absolute URL"},
      {"::::", nullptr, "not an absolute URL"},
      {"https://", nullptr, "not an absolute URL"},
      {"https:example.com", nullptr, "not an absolute URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = openable_url(c.text);
    if (c.opened) {
      // The argument of value_or is built on success as well, so the inner choice keeps error()
      // from being read when there is none.
      EXPECT_EQ(r.value_or("error: " + (r ? "" : r.error())), c.opened);
    } else {
      EXPECT_EQ(vorna::support::error_of(r), "cannot open " + std::string(c.text) + ": " + c.why);
    }
  }
}

// The style is a parameter and not the platform the test runs on, so the Windows rules are checked
// on Linux as well. A Windows path needs a drive letter with a slash after its colon, or a server
// and a share; `//server/share` is absolute in both styles. A zero byte inside the text rules a
// path out, and those rows give the length explicitly, since a plain literal would end at that
// byte.
TEST(Protocol, AnAbsolutePathIsWrittenAsItsPlatformWritesIt) {
  const struct {
    std::string path;
    bool posix, windows;
  } cases[] = {
      {"/home/trader/levels.csv", true, false},
      {"/", true, false},
      {"C:\\Users\\trader\\levels.csv", false, true},
      {"c:/Users/trader", false, true},
      {"C:\\", false, true},
      {"\\\\server\\share\\levels.csv", false, true},
      {"//server/share", true, true},
      {"C:levels.csv", false, false},  // relative to the drive's current folder
      {"C:", false, false},
      {"\\Users\\trader", false, false},  // relative to the current drive
      {"\\\\server", false, false},
      {"\\\\server\\", false, false},
      {"\\\\\\share", false, false},
      {"1:\\x", false, false},
      {"levels.csv", false, false},
      {"", false, false},
      {std::string("/tmp/a\0b", 8), false, false},
      {std::string("C:\\a\0b", 6), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_absolute_path(c.path, PathStyle::Posix), c.posix);
    EXPECT_EQ(is_absolute_path(c.path, PathStyle::Windows), c.windows);
  }
}

// The path must be absolute and lead to something that is there, links followed: the dangling link
// exists as an entry in the folder, but its target does not, so it is refused like a missing file.
// The accepted path comes back unchanged.
TEST(Protocol, OnlyAnItemThatExistsIsRevealed) {
  vorna::support::TempDir dir("reveal");
  std::string file = dir.str() + "/levels.csv";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before it is looked up.
  std::ofstream(file) << "1,2\n";
  std::filesystem::create_symlink(dir.str() + "/gone", dir.str() + "/dangling");
  EXPECT_EQ(revealable_path(file).value_or(""), file);
  EXPECT_EQ(revealable_path(dir.str()).value_or(""), dir.str()) << "a folder is an item too";
  // `inside` below a regular file fails in the file system in another way than a missing name
  // does, yet the page gets the same reason.
  const struct {
    std::string path;
    std::string why;
  } refused[] = {
      {dir.str() + "/missing.csv", "no such file or folder"},
      {file + "/inside", "no such file or folder"},
      {dir.str() + "/dangling", "no such file or folder"},
      {"levels.csv", "not an absolute path"},
      {"", "not an absolute path"},
      {std::string("/tmp/a\0b", 8), "not an absolute path"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vorna::support::error_of(revealable_path(c.path)),
              "cannot reveal " + c.path + ": " + c.why);
  }
}

// An empty list of calls in a row means that the check stopped the command before the host heard
// of it. When the host itself refuses, its call is recorded and its error becomes the answer, as
// with "open_url refused".
TEST(Protocol, TheOpenerAndNotificationsCheckTheirArgumentsBeforeTheHost) {
  vorna::support::TempDir dir("reveal");
  const std::string missing = dir.str() + "/nothing";
  const std::string notify = "plugin:notification|notify";
  // Errors in a notification's options share this beginning and then name the place inside them,
  // such as options.title, so that a page can see which field was wrong.
  const std::string bad_options = "error: invalid args `options` for command `" + notify + "`: ";
  // A body of null counts the same as no body, whereas a title must be a non-empty string. The two
  // permission commands ask the host the same question and differ in the form of the reply: true
  // or false for one, "granted" or "denied" for the other.
  const struct {
    std::string command;
    nlohmann::json args;
    const char* failing;  // what the host refuses
    std::string answer;   // the JSON text of the value, or "error: <text>"
    std::vector<std::string> done;
  } cases[] = {
      {"plugin:opener|open_url",
       {{"url", "https://example.com"}},
       nullptr,
       "null",
       {"open_url https://example.com/"}},
      {"plugin:opener|open_url",
       {{"url", "https://example.com"}},
       "open_url",
       "error: open_url refused",
       {"open_url https://example.com/"}},
      {"plugin:opener|open_url",
       {{"url", "javascript:alert(1)"}},
       nullptr,
       "error: cannot open javascript:alert(1): only https, http and mailto addresses are opened",
       {}},
      {"plugin:opener|open_url",
       {},
       nullptr,
       "error: invalid args `url` for command `plugin:opener|open_url`: missing required key `url`",
       {}},
      {"plugin:opener|open_url",
       {{"url", 7}},
       nullptr,
       "error: invalid args `url` for command `plugin:opener|open_url`: invalid type: the "
       "integer 7, expected a string",
       {}},
      {"plugin:opener|reveal_item_in_dir",
       {{"path", dir.str()}},
       nullptr,
       "null",
       {"reveal_item " + dir.str()}},
      {"plugin:opener|reveal_item_in_dir",
       {{"path", missing}},
       nullptr,
       "error: cannot reveal " + missing + ": no such file or folder",
       {}},
      {"plugin:opener|reveal_item_in_dir",
       {{"path", nullptr}},
       nullptr,
       "error: invalid args `path` for command `plugin:opener|reveal_item_in_dir`: invalid type: "
       "null, expected a string",
       {}},
      {notify,
       {{"options", {{"title", "Alert"}, {"body", "BTC crossed 100k"}}}},
       nullptr,
       "null",
       {"notify Alert|BTC crossed 100k|main"}},
      {notify,
       {{"options", {{"title", "Alert"}, {"body", nullptr}}}},
       nullptr,
       "null",
       {"notify Alert||main"}},
      {notify,
       {{"options", {{"title", "Alert"}}}},
       "notify",
       "error: notify refused",
       {"notify Alert||main"}},
      {notify, {}, nullptr, bad_options + "missing required key `options`", {}},
      {notify,
       {{"options", "Alert"}},
       nullptr,
       bad_options + "options: invalid type: a string, expected an object",
       {}},
      {notify,
       {{"options", {{"body", "x"}}}},
       nullptr,
       bad_options + "options.title: missing required key `title`",
       {}},
      {notify,
       {{"options", {{"title", ""}}}},
       nullptr,
       bad_options + "options.title: the title is empty",
       {}},
      {notify,
       {{"options", {{"title", true}}}},
       nullptr,
       bad_options + "options.title: invalid type: a boolean, expected a string",
       {}},
      {notify,
       {{"options", {{"title", "A"}, {"body", {1}}}}},
       nullptr,
       bad_options + "options.body: invalid type: an array, expected a string",
       {}},
      {"plugin:notification|is_permission_granted", {}, nullptr, "true", {"available"}},
      {"plugin:notification|is_permission_granted", {}, "available", "false", {"available"}},
      {"plugin:notification|request_permission", {}, nullptr, "\"granted\"", {"available"}},
      {"plugin:notification|request_permission", {}, "available", "\"denied\"", {"available"}},
      {"plugin:notification|dismiss",
       {},
       nullptr,
       "error: command plugin:notification|dismiss not found",
       {}},
      {"plugin:opener|open_path",
       {},
       nullptr,
       "error: command plugin:opener|open_path not found",
       {}},
  };
  bool handler_ran = false;
  CommandHandler handler = [&](const Invocation&, Reply) { handler_ran = true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    RecordingHost host;
    // The field is a null pointer in the rows where nothing fails, and a string must not be made
    // from a null pointer.
    if (c.failing) host.failing = c.failing;
    Invocation call;
    call.command = c.command;
    call.window_label = "main";
    call.args = std::make_shared<const nlohmann::json>(c.args.is_null() ? nlohmann::json::object()
                                                                        : c.args);
    std::vector<std::string> answers;
    carry_out(call, host, handler, [&](vorna::Result<nlohmann::ordered_json> r) {
      answers.push_back(r ? r->dump() : "error: " + r.error());
    });
    EXPECT_EQ(answers, std::vector<std::string>{c.answer});
    // The reply does not add itself to the list in this test, so the list holds the host's calls
    // alone.
    EXPECT_EQ(host.done, c.done);
  }
  EXPECT_FALSE(handler_ran);
}

// A name that is not the framework's goes to the application's handler, which gets the Invocation
// and the Reply to call. The host is not involved, as the empty list at the end shows.
TEST(Protocol, OtherCommandsGoToTheHandlerWithTheReply) {
  RecordingHost host;
  Invocation call;
  call.command = "take_link";
  call.args = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  std::vector<std::string> answers;
  Reply reply = [&](vorna::Result<nlohmann::ordered_json> r) {
    answers.push_back(r ? r->dump() : "error: " + r.error());
  };
  // An empty handler is allowed and makes the command unknown; the page still gets an answer.
  carry_out(call, host, {}, reply);
  EXPECT_EQ(answers, std::vector<std::string>{"error: command take_link not found"})
      << "no handler";
  answers.clear();
  carry_out(
      call, host, [](const Invocation& inv, Reply r) { r(inv.command); }, reply);
  EXPECT_EQ(answers, std::vector<std::string>{"\"take_link\""});
  // carry_out lets the exception through and sends no answer for it, so whoever calls it must
  // catch and reply. threw_text below gives the wording for that case, and no_answer_text the one
  // for a handler that ends without replying.
  EXPECT_THROW(
      carry_out(
          call, host, [](const Invocation&, Reply) { throw std::runtime_error("boom"); }, reply),
      std::runtime_error)
      << "the caller's boundary answers what the handler throws";
  EXPECT_TRUE(host.done.empty());
  EXPECT_EQ(threw_text("take_link", "boom"), "command take_link failed: boom");
  EXPECT_EQ(no_answer_text("take_link"), "command take_link ended without an answer");
}

// Returns the first fault found: label, then address, sizes, position and colours are checked on
// options that are otherwise good. The messages name the window by its label, which is why a
// missing label has to be found before anything else.
TEST(Protocol, ValidatesWindowOptions) {
  // NaN makes every ordered comparison false, so a test such as width <= 0 lets it pass; it needs
  // rows of its own for sizes, minimum and position.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // The limits differ by field: a minimum of 0x0 is valid while an inner size of 0 is not, and a
  // position may be negative. `0c0d10a` and `#blacks` are both seven characters long, like a
  // proper colour, so a check of the length alone would accept them.
  const struct {
    const char* what;
    std::function<void(WindowOptions&)> change;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"the usual", [](WindowOptions&) {}, nullptr},
      {"no page yet", [](WindowOptions& o) { o.url.clear(); }, nullptr},
      {"a remote page", [](WindowOptions& o) { o.url = "https://example.com/x"; }, nullptr},
      {"a minimum of zero",
       [](WindowOptions& o) {
         o.min_inner_size = LogicalSize{0, 0};
       },
       nullptr},
      {"a negative position",
       [](WindowOptions& o) {
         o.position = LogicalPosition{-50, -20};
       },
       nullptr},
      {"no label", [](WindowOptions& o) { o.label.clear(); }, "a window needs a label"},
      {"no label and no size",
       [](WindowOptions& o) {
         // Both faults are set, and the expected text is the one about the label, which fixes the
         // order of the checks.
         o.label.clear();
         o.inner_size = {0, 0};
       },
       "a window needs a label"},
      {"a relative address", [](WindowOptions& o) { o.url = "/app/"; },
       "the address of the window w is not an absolute URL: /app/"},
      {"zero width",
       [](WindowOptions& o) {
         o.inner_size = {0, 600};
       },
       "invalid size 0x600 for the window w"},
      {"negative height",
       [](WindowOptions& o) {
         o.inner_size = {800, -1};
       },
       "invalid size 800x-1 for the window w"},
      {"a fractional size",
       [](WindowOptions& o) {
         o.inner_size = {0.5, -2.5};
       },
       "invalid size 0.5x-2.5 for the window w"},
      {"infinite width",
       [&](WindowOptions& o) {
         o.inner_size = {inf, 600};
       },
       "invalid size infx600 for the window w"},
      {"NaN height",
       [&](WindowOptions& o) {
         o.inner_size = {800, nan};
       },
       "invalid size 800xnan for the window w"},
      {"a size beyond any screen",
       [](WindowOptions& o) {
         o.inner_size = {1e8, 600};
       },
       "invalid size 100000000x600 for the window w"},
      {"a negative minimum",
       [](WindowOptions& o) {
         o.min_inner_size = LogicalSize{-1, 10};
       },
       "invalid minimum size for the window w"},
      {"a NaN minimum",
       [&](WindowOptions& o) {
         o.min_inner_size = LogicalSize{10, nan};
       },
       "invalid minimum size for the window w"},
      {"an infinite position",
       [&](WindowOptions& o) {
         o.position = LogicalPosition{inf, 0};
       },
       "invalid position for the window w"},
      {"a NaN position",
       [&](WindowOptions& o) {
         o.position = LogicalPosition{0, nan};
       },
       "invalid position for the window w"},
      {"a background colour", [](WindowOptions& o) { o.background = "#0c0D10"; }, nullptr},
      {"a background without its #", [](WindowOptions& o) { o.background = "0c0d10a"; },
       "the background of the window w is not a colour #rrggbb: 0c0d10a"},
      {"a short background", [](WindowOptions& o) { o.background = "#fff"; },
       "the background of the window w is not a colour #rrggbb: #fff"},
      {"a background by name", [](WindowOptions& o) { o.background = "#blacks"; },
       "the background of the window w is not a colour #rrggbb: #blacks"},
      {"a dark background alone", [](WindowOptions& o) { o.background_dark = "#000000"; }, nullptr},
      {"a dark background by name", [](WindowOptions& o) { o.background_dark = "black"; },
       "the background of the window w is not a colour #rrggbb: black"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only label and address are set; the other fields keep their defaults, which must be valid by
    // themselves, as the row "the usual" confirms.
    WindowOptions o;
    o.label = "w";
    o.url = "app://localhost/app/";
    c.change(o);
    auto r = validate(o);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// ---- single instance ------------------------------------------------------------------------

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "desktop/linux/single_instance.h"

namespace {

// Gives each test a folder and a socket path of its own, so that no test meets a socket left by
// another or by a running app.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // acquire refuses a folder that others can enter, so the folder is closed to everyone but its
  // owner before each test.
  void SetUp() override { chmod(dir_.c_str(), 0700); }
  vorna::support::TempDir tmp_{"si"};
  // Members are initialised in the order they are declared: the folder must exist before its path
  // is copied, and that path before the socket's is built from it.
  const std::string dir_ = tmp_.str(), path_ = dir_ + "/app.sock";
};

// acquire has three outcomes: an error, an instance for the first start, and a null pointer for a
// later start whose arguments were handed over. Both the result and the pointer inside it
// therefore have to be checked.
TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first) << "nobody runs yet: this start is the first";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> seen;
  std::string seen_cwd;
  (*first)->serve([&](std::vector<std::string> args, std::string cwd) {
    // The lock guards both lists of received data, because the callback need not run on the test's
    // thread.
    std::lock_guard l(mu);
    seen.push_back(std::move(args));
    seen_cwd = cwd;
    cv.notify_all();
  });
  for (auto link : {"vorna://open/a", "vorna://open/b"}) {
    // The folder "/home/u" differs from the first start's "/", so the check at the end shows whose
    // working directory arrives.
    auto second = SingleInstance::acquire(path_, {"/p/vorna", link}, "/home/u");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "a second start hands over and ends";
  }
  std::unique_lock l(mu);
  // The handover may be delivered after the second start has returned, so the test waits for both
  // deliveries, for five seconds at most. The condition is tested under the lock first, so a
  // notification sent earlier is not missed.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0], (std::vector<std::string>{"/p/vorna", "vorna://open/a"}));
  EXPECT_EQ(seen[1][1], "vorna://open/b");
  EXPECT_EQ(seen_cwd, "/home/u");
}

// bind creates the socket file and close leaves it behind, as after a crash. The mere presence of
// the file must not count as a running instance, or the app could not start again until someone
// deleted it.
TEST_F(SingleInstanceTest, ASocketLeftByADeadInstanceIsTakenOver) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);  // the file stays, nobody listens
  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  // Destroys the instance, which must also remove the socket file; access then fails because the
  // name is gone.
  first->reset();
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket goes with the instance";
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanEnter) {
  // Undoes what SetUp did: with 0755 other users can enter and read the folder, though not write
  // to it, and that is already enough for a refusal.
  chmod(dir_.c_str(), 0755);
  auto r = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("open to others"), std::string::npos) << r.error();
}

// The path depends on the configuration folder as well as on the identifier, so two profiles run
// side by side without handing their starts to each other.
TEST_F(SingleInstanceTest, ProfilesGetTheirOwnSocket) {
  vorna::support::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_);
  auto a = SingleInstance::socket_path_for("id", "/a/config");
  ASSERT_TRUE(a) << a.error();
  EXPECT_NE(*a, SingleInstance::socket_path_for("id", "/b/config").value_or(""));
  // The same input has to give the same path each time, or a second start would look for the first
  // one at another address and not find it.
  EXPECT_EQ(*a, SingleInstance::socket_path_for("id", "/a/config").value_or(""));
}

}  // namespace

// Each entry is judged by itself: one wrong field drops the whole entry of that window, with no
// attempt to keep its good fields, and the entry beside it stays readable. A text that is no valid
// state file gives no state to anyone and no failure either.
TEST(WindowStateStore, ADamagedEntryCountsAsNoStateForThatWindowOnly) {
  // The process id in the name keeps two test programs running at the same time out of each
  // other's files.
  auto dir =
      std::filesystem::temp_directory_path() / ("vorna-window-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / ".window-state.json").string();
  // An entry without the outer braces, ready to be set beside the damaged one. It has no
  // fullscreen field, which therefore has to read as false further down.
  const std::string good = R"("other":{"x":5,"y":6,"width":700,"height":500,"maximized":true})";
  // Some numbers would look harmless after a careless conversion: 4294967296 is 2 to the power of
  // 32 and becomes 0 in a 32-bit int, and 18446744073709551615 becomes -1, which could pass for a
  // position. They must be refused by range before they are converted.
  const struct {
    const char* name;
    std::string main;  // the "main" entry, beside a sound "other" entry
  } damaged[] = {
      {"maximised as text", R"({"x":10,"y":20,"width":800,"height":600,"maximized":"yes"})"},
      {"full screen as number", R"({"x":10,"y":20,"width":800,"height":600,"fullscreen":1})"},
      {"maximised null", R"({"x":10,"y":20,"width":800,"height":600,"maximized":null})"},
      {"position as text", R"({"x":"10","y":20,"width":800,"height":600})"},
      {"an array", R"([10,20,800,600])"},
      {"a number", R"(7)"},
      {"huge float", R"({"x":1e308,"y":20,"width":800,"height":600})"},
      {"fraction", R"({"x":10.5,"y":20,"width":800,"height":600})"},
      {"negative size", R"({"x":10,"y":20,"width":-800,"height":600})"},
      {"zero size", R"({"x":10,"y":20,"width":800,"height":0})"},
      {"beyond int", R"({"x":10,"y":20,"width":4294967296,"height":600})"},
      {"beyond int64", R"({"x":18446744073709551615,"y":20,"width":800,"height":600})"},
      {"missing height", R"({"x":10,"y":20,"width":800})"},
      {"frame offset as text", R"({"x":10,"y":20,"width":800,"height":600,"frameTop":"20"})"},
      {"negative frame offset", R"({"x":10,"y":20,"width":800,"height":600,"frameLeft":-1})"},
      {"frame beyond bound", R"({"x":10,"y":20,"width":800,"height":600,"frameTop":1001})"},
      {"frame offset null", R"({"x":10,"y":20,"width":800,"height":600,"frameLeft":null})"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes here, so the text is on disk before the store below is created
    // from that path.
    std::ofstream(path, std::ios::trunc) << "{\"main\":" << c.main << "," << good << "}";
    WindowStateStore store(path);
    EXPECT_FALSE(store.get("main").has_value());
    auto other = store.get("other");
    ASSERT_TRUE(other.has_value()) << "the sound entry beside it is kept";
    // Position, size, maximised and full screen, in this order.
    EXPECT_EQ(*other, (WindowState{{5, 6}, {700, 500}, true, false}));
  }
  // Files that are not a state file at all: no state for anyone.
  const std::string whole_files[] = {
      R"({"main":{"x":10,"y":20,"wid)",
      R"([{"x":10,"y":20,"width":800,"height":600}])",
      "",
      "{\"main\":{\"x\":1,\"y\":2,\"width\":3,\"height\":4}," + std::string(10 << 20, ' ') + "}",
  };
  for (const auto& text : whole_files) {
    // One of the texts is over ten million characters long, so the trace shows only its beginning.
    SCOPED_TRACE(text.substr(0, 40));
    std::ofstream(path, std::ios::trunc) << text;
    WindowStateStore store(path);
    EXPECT_FALSE(store.get("main").has_value());
  }
  std::filesystem::remove_all(dir);
}

// ---- rendering ----------------------------------------------------------------------------------

#include "desktop/linux/rendering.h"

// The user's own setting is decisive: with either user flag set nothing is added, even without a
// GPU. Otherwise a missing render node or software GL is enough by itself to switch compositing
// off through the one variable.
TEST(Rendering, SoftwareCompositingOnlyWithoutAGpuAndWithoutTheUsersSay) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const Settings none, software{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  const struct {
    RenderingFacts facts;
    Settings expected;
  } cases[] = {
      {{.render_node = false}, software},
      {{.render_node = true}, none},
      {{.render_node = true, .software_gl = true}, software},
      {{.render_node = false, .user_compositing = true}, none},
      {{.render_node = false, .user_dmabuf = true}, none},
      {{.render_node = true, .software_gl = true, .user_dmabuf = true}, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rendering_settings(c.facts), c.expected)
        << c.facts.render_node << c.facts.software_gl << c.facts.user_compositing
        << c.facts.user_dmabuf;
}

// The folder is a parameter, so a temporary one with ordinary files can take the place of the real
// devices. The variables are unset first, so that settings from the shell running the tests do not
// show up among the facts.
TEST(Rendering, ReadsRenderNodesAndTheEnvironment) {
  vorna::support::TempDir dir("dri");
  const std::filesystem::path& dri = dir.path();
  std::ofstream(dri / "card0").put('x');
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  EXPECT_FALSE(rendering_facts(dri.string()).render_node) << "a card node is no render node";
  EXPECT_FALSE(rendering_facts((dri / "missing").string()).render_node);
  // An ordinary file is enough, since the name is what marks a render node here and not the type
  // of the file.
  std::ofstream(dri / "renderD128").put('x');
  EXPECT_TRUE(rendering_facts(dri.string()).render_node);

  // "0", "false" and the empty text count as switched off, so being set is not enough for this
  // variable, unlike the user's renderer setting checked further down.
  const struct {
    const char* value;
    bool software;
  } gl[] = {{"1", true}, {"true", true}, {"0", false}, {"false", false}, {"", false}};
  for (const auto& c : gl) {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", c.value, 1);
    EXPECT_EQ(rendering_facts(dri.string()).software_gl, c.software) << c.value;
  }
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");

  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  EXPECT_TRUE(rendering_facts(dri.string()).user_dmabuf) << "any value is the user's say";
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

// Unset and "0" leave compositing on, and the other values tried, "1" and "yes", turn it off.
TEST(Rendering, CompositingFollowsTheVariable) {
  const struct {
    const char* value;  // nullptr: unset
    bool accelerated;
  } cases[] = {{nullptr, true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const auto& c : cases) {
    // A null value cannot be passed to setenv, so it stands for removing the variable.
    if (c.value)
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", c.value, 1);
    else
      ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    EXPECT_EQ(compositing_accelerated(), c.accelerated) << (c.value ? c.value : "unset");
  }
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  // Works on the process environment itself. With the renderer variable set by the user and the
  // compositing variable just removed, the latter has to be absent afterwards as well, whatever
  // GPU the machine has.
  choose_rendering();
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr)
      << "the user's renderer setting leaves compositing alone";
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}
