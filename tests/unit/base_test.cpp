/*
 * Checks the helpers the rest of the program stands on: error texts, base64, URLs, JSON reading
 * and writing, clocks, thread pools, file access, the timeline and typed reading of JSON records.
 * Many tests walk a table of cases, and a trace or message names the row that failed. Tests that
 * touch files work in a temporary folder of their own. What a test changes for the whole process,
 * such as a size limit, a signal handler, an environment variable or the timeline's sink, it puts
 * back or clears before it ends.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/connection_threads.h"
#include "base/diagnostics.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/record.h"
#include "base/state_writer.h"
#include "base/text.h"
#include "base/thread_rule.h"
#include "base/timeline.h"
#include "base/url.h"
#include "support/support.h"

using namespace vorna;
using namespace std::chrono_literals;

TEST(SystemErrorText, AppendsCode) {
  EXPECT_EQ(system_error_text("Access is denied.", 5), "Access is denied. (os error 5)");
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
}

// A line reaches the sink it was given; with no sink, or one that throws, it goes to stderr.
TEST(Diagnostics, LineGoesToTheSinkElseToStandardError) {
  std::vector<std::string> got;
  const struct {
    const char* name;
    Diagnostics sink;
    std::vector<std::string> taken;  // what the sink saw
    std::string on_stderr;
  } cases[] = {
      {"default", {}, {}, "a line\n"},
      {"empty function", Diagnostics::Sink{}, {}, "a line\n"},
      {"string sink", [&](const std::string& l) { got.push_back(l); }, {"a line"}, ""},
      {"view sink", [&](std::string_view l) { got.emplace_back(l); }, {"a line"}, ""},
      {"throwing sink",
       [&](const std::string& l) {
         // Recording comes before the throw, so this one case has the line in both places: the
         // sink saw it, and stderr got it because the sink did not finish.
         got.push_back(l);
         throw std::runtime_error("no room");
       },
       {"a line"},
       "a line\n"},
  };
  for (const auto& c : cases) {
    got.clear();
    testing::internal::CaptureStderr();
    c.sink("a line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.on_stderr) << c.name;
    EXPECT_EQ(got, c.taken) << c.name;
  }
}

// The table is read both ways. The last raw value needs its length of 3, since it starts with a
// zero byte that would end a C string; its bits 000000 001111 111100 010000 are 0, 15, 60 and 16,
// which spell AP8Q.
TEST(Base64, RoundTripsAndRejects) {
  const struct {
    std::string raw, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64::encode(c.raw), c.text);
    EXPECT_EQ(base64::decode(c.text), c.raw);
  }
  EXPECT_EQ(base64::decode("Zm8"), "fo");  // padding optional
  // Leftover bits must be zero: Zg== gives f, and Zh== would too, but the h (33, 100001) leaves a
  // bit set that belongs to no byte. Z alone holds 6 bits, less than a byte, Zg= has half its
  // padding, and a line break is refused like the exclamation mark.
  for (auto bad : {"Z", "Zm9v!", "Zg=", "Zh==", "Z===", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64::decode(bad));
  }
}

TEST(Url, ParsesAndNormalises) {
  // Several parts need normalising here: scheme and host go to lower case, the dot segments drop
  // out of the path together with b, and port 443 is left out because it is the default for https.
  // port() then answers -1, and effective_port() fills in the default.
  auto u = Url::parse("HTTPS://Example.COM:443/a/./b/../c?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), -1);
  EXPECT_EQ(u->effective_port(), 443);
  EXPECT_EQ(u->path(), "/a/c");
  EXPECT_EQ(u->str(), "https://example.com/a/c?x=1#top");
  EXPECT_EQ(Url::parse("app://localhost")->str(), "app://localhost/");
  // What makes these fail: no scheme, a scheme that starts with a digit, no host after the slashes
  // or no slashes at all, a space in the host, and a port above 65535 or with a letter in it.
  for (auto bad : {"", "/app/", "app", "1http://x", "http://", "http:foo", "http://a b/",
                   "http://x:99999/", "http://x:12a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Url::parse(bad));
  }
}

TEST(Url, OriginsCompareWithDefaultPorts) {
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"http://h/", "http://h:80/x", true},
      {"https://h/", "https://H:443/", true},
      {"http://h/", "https://h/", false},
      {"http://h:8080/", "http://h/", false},
      {"app://localhost/app/", "app://localhost/splash/index.html", true},
      {"app://localhost/", "app://localhost:1/", false},
      {"app://localhost/", "ipc://localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Url::parse(c.a)->same_origin(*Url::parse(c.b)), c.same);
  }
}

TEST(Url, ResolvesReferences) {
  // A relative path replaces what follows the last slash, so chart becomes /app/main/chart. Each
  // .. takes off one more folder and stops at the root. The empty reference keeps the query and
  // loses the fragment, and ?p=2 replaces both.
  auto base = *Url::parse("app://localhost/app/main/index.html?q=1#f");
  const struct {
    const char *ref, *want;
  } cases[] = {
      {"/app/solo", "app://localhost/app/solo"},
      {"chart", "app://localhost/app/main/chart"},
      {"../x/y", "app://localhost/app/x/y"},
      {"../../../../z", "app://localhost/z"},
      {"?p=2", "app://localhost/app/main/index.html?p=2"},
      {"#g", "app://localhost/app/main/index.html?q=1#g"},
      {"", "app://localhost/app/main/index.html?q=1"},
      {"//other.host/p", "app://other.host/p"},
      {"https://evil.example/app/", "https://evil.example/app/"},
      {"a b", "app://localhost/app/main/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base.resolve(c.ref);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->str(), c.want);
  }
  EXPECT_FALSE(base.resolve("http://"));
}

TEST(Url, SameSiteResolvesOnThePagesOriginOnly) {
  const struct {
    const char *page, *address, *want;  // want: the resolved address, or the error text
  } cases[] = {
      {"app://localhost/app/main", "chart/2", "app://localhost/app/chart/2"},
      {"app://localhost/app/main", "/app/solo", "app://localhost/app/solo"},
      {"app://localhost/app/main", "app://localhost/app/x?y=1", "app://localhost/app/x?y=1"},
      {"app://localhost/app/main", "https://evil.example/app/", "not the site's URL"},
      {"app://localhost/app/main", "app://localhost:8080/app/", "not the site's URL"},
      {"app://localhost/app/main", "app://localhost@evil/app/", "not the site's URL"},
      {"app://localhost/app/main", "//evil/x", "not the site's URL"},
      {"app://localhost/app/main", "http://", "not a URL"},
      {"app://localhost/app/main", "https://a:b:80/", "not a URL"},
      {"https://site.example/app/", "https://site.example:443/x", "https://site.example/x"},
      {"https://site.example/app/", "http://site.example/x", "not the site's URL"},
      // Browsers read these backslashes as slashes: the host changes.
      {"https://site.example/app/", "\\\\evil.example\\x", "not the site's URL"},
      {"https://site.example/app/", "https:\\\\evil.example\\x", "not the site's URL"},
      {"https://site.example/app/", "https://evil.example\\@site.example/", "not the site's URL"},
      {"https://site.example/app/", "a\\b?q=\\", "https://site.example/app/a/b?q=\\"},
      {"not a page", "/x", "not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " + " + c.address);
    const auto r = same_site(c.page, c.address);
    EXPECT_EQ(r ? r->str() : r.error(), c.want);
  }
}

// str() has to be a form that parse() leaves alone, or an address kept as text would change when
// read again. The list picks hard ones: a bracketed IPv6 host with the default port and with
// another, a user with a password, a scheme without slashes, backslashes in a path.
TEST(Url, ReadsAgainFromItsOwnText) {
  for (auto text : {"https://a.example:8443/p/q?x=%20y#f", "app://localhost/app/",
                    "http://[::1]:80/", "http://[::1]:81/x", "mailto:someone@example.com",
                    "https://u:p@h.example/", "HTTPS://H.EXAMPLE\\a\\..\\b"}) {
    SCOPED_TRACE(text);
    const auto once = Url::parse(text);
    ASSERT_TRUE(once);
    const auto again = Url::parse(once->str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->str(), once->str());
  }
  EXPECT_FALSE(Url::parse("http://a:b:80/")) << "a colon in a plain host";
}

TEST(Url, FormDataTakesPlusAndEscapes) {
  // Six pieces stand between the & signs and the empty one is skipped, which leaves five. A name
  // given twice stays twice, in order; + is a space and %21 an exclamation mark, while %zz is not
  // a valid escape and stays as written.
  auto pairs = parse_form("discord=a+b%21&discord=second&empty=&bare&&k=%zz");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"discord", "a b!"}));
  EXPECT_EQ(pairs[1].second, "second");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"empty", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"bare", ""}));
  EXPECT_EQ(pairs[4].second, "%zz");
}

// White space is matched as whole UTF-8 characters, not as bytes. A0 is the second byte of the
// no-break space C2 A0 but no blank by itself, so it stays after the x; cutting single bytes could
// tear other characters apart.
TEST(Text, TrimSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"plain", "plain"},
      {" \t\n\v\f\rtwo words\r\n ", "two words"},
      {"\xC2\xA0\xE2\x80\x83x\xE3\x80\x80\xC2\x85", "x"},          // no-break, em, ideographic, NEL
      {"\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9Fx", "x"},              // line separator, narrow, math
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width: not white space
      {"\xC3\xA9", "\xC3\xA9"},                                    // é
      {"x\xA0", "x\xA0"},                                          // a lone byte is no blank
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(text::trim_space(c.text), c.trimmed);
  }
}

TEST(Json, ScriptLiteralNeverEndsAScript) {
  // Holds what a script element cannot take as it stands: a closing tag would end the element
  // early, and U+2028 and U+2029 counted as line ends inside a JavaScript string in older engines.
  // The quote and the backslash check that ordinary escaping still works.
  std::string text = "a\"b\\c</script>\xE2\x80\xA8\xE2\x80\xA9";
  std::string lit = json::script_literal(text);
  EXPECT_EQ(lit.find("</"), std::string::npos);
  EXPECT_EQ(lit.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(lit.find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(lit).get<std::string>(), text);  // still the same text
}

TEST(Json, ScriptValueEscapesInsideEveryString) {
  const nlohmann::json value = {{"k</x", {"a</script>", "\xE2\x80\xA8"}}, {"n", 1}};
  const std::string text = json::script_value(value);
  // A key is escaped like a value. The escape is just another JSON spelling of the less-than sign,
  // so the text still parses back to the same value.
  EXPECT_EQ(text, R"({"k\u003c/x":["a\u003c/script>","\u2028"],"n":1})");
  EXPECT_EQ(nlohmann::json::parse(text), value);
  EXPECT_EQ(json::script_literal("a<b"), json::script_value(nlohmann::json("a<b")));
}

TEST(Json, LenientAndStrictReading) {
  // Lenient: the last of two keys wins; trailing text is refused.
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})"), nlohmann::json({{"a", 2}}));
  EXPECT_EQ(json::parse("[1] x"), fail("invalid JSON"));
  EXPECT_EQ(json::parse(" {\"a\":1}\n"), nlohmann::json({{"a", 1}}));
  // The reader's message, without its bracketed id.
  auto explained = json::parse_explained("{not json");
  ASSERT_FALSE(explained);
  // Column 3 is the o: the reader takes the n after the brace for the start of null and fails on
  // the letter after it.
  EXPECT_TRUE(explained.error().starts_with("parse error at line 1, column 3"))
      << explained.error();
  EXPECT_EQ(json::parse_explained(R"({"a":1,"a":2})"), nlohmann::json({{"a", 2}}));
  // Strict: a key twice in any object, trailing text, nothing at all.
  const struct {
    const char* text;
    const char* error;  // empty: accepted; otherwise how the error starts
  } cases[] = {
      {R"({"a":1,"b":[{"c":1}]})", ""},
      {" \t\r\n[1,2] \n", ""},
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"a":{"b":1,"b":1}})", "duplicate key `b`"},
      {R"([{"x":1},{"x":1,"x":2}])", "duplicate key `x`"},
      {"{} {}", "parse error at line 1, column 4"},
      {"[1] x", "parse error at line 1, column 5"},
      {"", "the text is empty"},
      {" \n\t", "the text is empty"},
      {"{\"a\":", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse_strict(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

TEST(Json, DumpSortsMembersByBytes) {
  // Z is byte 5A and z is 7A, so the capital comes first; é starts with C3 and follows the ASCII
  // names. It is written as its own UTF-8 bytes, not as an escape.
  nlohmann::json v = {{"b", 1}, {"a", {{"z", 1}, {"Z", 2}}}, {"\xc3\xa9", 0}};
  EXPECT_EQ(json::dump(v), "{\"a\":{\"Z\":2,\"z\":1},\"b\":1,\"\xc3\xa9\":0}");
  EXPECT_FALSE(json::parse("{\"a\":1} x"));
  EXPECT_FALSE(json::parse("{'a':1}"));
}

TEST(FakeClock, WakesSleepersInDeadlineOrder) {
  FakeClock clock;
  auto start = clock.now();
  std::thread a([&] { clock.sleep_for(20s); }), b([&] { clock.sleep_for(5600ms); }),
      c([&] { clock.sleep_for(600ms); });
  // Without this wait, advance() could move the time before a thread has gone to sleep; its
  // deadline would then lie later than the counts below assume.
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  EXPECT_EQ(clock.next_deadline() - start, 600ms);
  // advance() returns once every due sleeper has left sleep_for, so the counts are exact.
  clock.advance(599ms);
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(1ms);
  EXPECT_EQ(clock.sleepers(), 2u);
  EXPECT_EQ(clock.next_deadline() - start, 5600ms);
  clock.advance(5400ms);  // 6 s: the 5.6 s sleeper is gone, the 20 s one is left
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.now() - start, 6s);
  EXPECT_EQ(clock.next_deadline() - start, 20s);
  clock.advance(14s);
  EXPECT_EQ(clock.sleepers(), 0u);
  // With nobody asleep there is no deadline, and max() says so. The clock has moved 599 + 1 + 5400
  // + 14000 ms by now, 20 s in all, so the three threads are free to be joined.
  EXPECT_EQ(clock.next_deadline(), Clock::TimePoint::max());
  a.join();
  b.join();
  c.join();
}

// A thread that goes back to sleep at once (a poll loop) is woken again at its next deadline.
TEST(FakeClock, PollingSleeperFollowsVirtualTime) {
  FakeClock clock;
  auto start = clock.now();
  std::atomic<int> polls{0};
  std::thread poller([&] {
    // Sleeps of 50 ms fill the second exactly: the poller reads the time after its twentieth
    // sleep, finds 1 s gone and leaves, which matches the twenty steps below.
    while (clock.now() - start < 1s) {
      clock.sleep_for(50ms);
      ++polls;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // The poller has to be asleep again before each step. A step made while it is between two
    // sleeps would wake nobody, and the count would fall short of 20.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(50ms);
  }
  poller.join();
  EXPECT_EQ(polls, 20);
}

TEST(TaskPool, RunsEveryTaskConcurrently) {
  // Two threads and eight tasks: a peak of 2 shows both that tasks overlap and that the pool does
  // not run more of them than it has threads.
  TaskPool pool("test", 2);
  std::atomic<int> inside{0}, peak{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      int now = ++inside;
      peak = std::max(peak.load(), now);
      std::this_thread::sleep_for(5ms);
      --inside;
      ++done;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(peak, 2);
}

// Connections that stay open until the test lets them go: what a slow peer does to a server.
TEST(ConnectionThreads, FullAtTheLimitUntilAnEndedThreadIsReaped) {
  ConnectionThreads threads(2);
  std::promise<void> release_first, release_second;
  auto first = release_first.get_future().share();
  auto second = release_second.get_future().share();
  auto held = std::make_shared<int>(0);  // what a connection owns (its socket)
  std::vector<std::string> thrown;
  auto note = [&](const std::string& what) { thrown.push_back(what); };
  ASSERT_TRUE(threads.spawn([first, held] { first.wait(); }, note));
  ASSERT_TRUE(threads.spawn([second] { second.wait(); }, note));
  EXPECT_TRUE(threads.full());
  // reap() clears away threads that have ended and answers how many are left. Both are still held
  // by their promises, so both count.
  EXPECT_EQ(threads.reap(), 2u);
  release_first.set_value();
  // The first one's thread ends (and lets go of what it held) while the second still runs.
  ASSERT_TRUE(support::eventually([&] { return threads.reap() == 1; }));
  EXPECT_FALSE(threads.full());
  EXPECT_EQ(held.use_count(), 1);
  // An exception that leaves a std::thread ends the whole process; here it has to arrive as text
  // in `note` instead.
  ASSERT_TRUE(threads.spawn([] { throw std::runtime_error("a peer broke"); }, note));
  // The second connection must be let go before join(), which would otherwise wait for it without
  // end. `thrown` is filled from a connection that broke, so it is read after join().
  release_second.set_value();
  threads.join();
  EXPECT_EQ(threads.reap(), 0u);
  EXPECT_EQ(thrown, std::vector<std::string>{"a peer broke"});
}

TEST(ConnectionThreads, JoinWaitsForEveryThread) {
  std::atomic<int> ended{0};
  {
    ConnectionThreads threads(4);
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(threads.spawn(
          [&] {
            std::this_thread::yield();
            ++ended;
          },
          [](const std::string&) {}));
  }  // the destructor joins
  EXPECT_EQ(ended, 4);
}

class FileTest : public ::testing::Test {
 protected:
  // `tmp_` has to stay before `dir_`: members are initialised in the order they are declared, and
  // `dir_` is read from it. GoogleTest builds a new fixture for each test, so files do not carry
  // over.
  support::TempDir tmp_{"file"};
  std::string dir_ = tmp_.str();
};

TEST_F(FileTest, AtomicWriteReplacesWholeFileAndCreatesFolders) {
  std::string path = dir_ + "/a/b/desktop.json";
  ASSERT_TRUE(fs::create_directories(fs::parent_path(path)));
  ASSERT_TRUE(fs::write_file_atomic(path, "first version, long"));
  ASSERT_TRUE(fs::write_file_atomic(path, "second"));
  EXPECT_EQ(fs::read_file(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + "/a/b | wc -l) = 1").c_str()), 0)
      << "no temporary file is left behind";
}

TEST_F(FileTest, FailedWriteKeepsOldFile) {
  std::string path = dir_ + "/desktop.json";
  ASSERT_TRUE(fs::write_file_atomic(path, "old"));
  // A file-size limit makes the write fail half way, as a full disk would (also for root).
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with error 27 (EFBIG) instead, which is the failure looked for below.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The soft limit alone is lowered, since an ordinary process may not raise its hard limit again.
  // 4 bytes are far below the 29 of the new content.
  small.rlim_cur = 4;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = fs::write_file_atomic(path, "new content that does not fit");
  // The limit and the handler are put back before the first check, so that a failing ASSERT cannot
  // leave them changed for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error 27)"), std::string::npos) << r.error();
  EXPECT_EQ(fs::read_file(path).value(), "old");
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) = 1").c_str()), 0)
      << "the temporary file is removed";
}

TEST_F(FileTest, ALimitedReadRefusesALargerFileBeforeReadingIt) {
  const std::string path = dir_ + "/big.json";
  ASSERT_TRUE(fs::write_file_atomic(path, std::string(1000, 'x')));
  EXPECT_EQ(fs::read_file(path, 1000).value(), std::string(1000, 'x'));
  auto refused = fs::read_file(path, 999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File too large (os error 27)");
  // A file that states no size (a pipe, /proc) is held to the limit while it is read.
  auto proc = fs::read_file("/proc/self/maps", 16);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error(), "File too large (os error 27)");
}

TEST_F(FileTest, TemporariesOfCutShortSavesGoButALiveWritersStays) {
  const std::string path = dir_ + "/desktop.json";
  ASSERT_TRUE(fs::write_file_atomic(path, "{}"));
  // A process that has ended, this live one, and names that only look alike.
  pid_t gone = ::fork();
  // _exit() ends the child without running the test program's exit handlers or flushing copied
  // output a second time. The waitpid() after it clears the process away; until then its number
  // would still count as in use.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // A temporary's name is the target's path, .tmp-, the writer's process number, a dash and
  // another number. This one's writer has ended, so nobody will finish it.
  const std::string dead = path + ".tmp-" + std::to_string(gone) + "-123";
  const std::string live = path + ".tmp-" + std::to_string(::getpid()) + "-456";
  // Kept, in order: the one of a process that lives, one whose process part is no number, one that
  // lacks the second number, and one that belongs to other.json.
  const std::vector<std::string> kept = {live, path + ".tmp-x-1", path + ".tmp-" + "12",
                                         dir_ + "/other.json.tmp-" + std::to_string(gone) + "-1"};
  for (const auto& f : kept) std::ofstream(f) << "half";
  std::ofstream(dead) << "half";
  EXPECT_EQ(fs::remove_stale_temporaries(path), 1u);
  EXPECT_FALSE(std::filesystem::exists(dead));
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(fs::read_file(path).value(), "{}");
}

TEST_F(FileTest, ReadMissingFileSaysWhy) {
  auto r = fs::read_file(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Timeline, LineFormat) {
  const struct {
    double ms;
    std::string what, line;
  } cases[] = {
      {0, "main", "timings       0.0 ms  main\n"},
      {312.44, "window splash: created", "timings     312.4 ms  window splash: created\n"},
      {1999.96, "main revealed", "timings    2000.0 ms  main revealed\n"},
      {123456.7, "", "timings  123456.7 ms  \n"},
  };
  // The number has one decimal and is set to the right in 10 columns, so the texts line up even
  // for 123456.7, which takes 8 of them. 1999.96 rounds up to 2000.0.
  for (const auto& c : cases) EXPECT_EQ(timeline::line(c.ms, c.what), c.line);
}

TEST(Timeline, PrintsOnlyWhileEnabled) {
  std::vector<std::string> lines;
  const auto ms_of = [](const std::string& line) {
    return std::stod(line.substr(std::string("timings").size()));
  };
  timeline::mark("before");
  EXPECT_FALSE(timeline::enabled());
  // Enabling writes a line of its own, `main`, which is the first of the two lines expected below.
  timeline::enable([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(timeline::enabled());
  std::this_thread::sleep_for(30ms);
  std::thread([] { timeline::mark("from another thread"); }).join();
  // The sink refers to the local `lines`, so it has to be taken away before the test ends, on a
  // failure too: the first ASSERT comes after this.
  timeline::disable();
  timeline::mark("after");
  EXPECT_FALSE(timeline::enabled());

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" ms  main\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ms  from another thread\n")) << lines[1];
  // Counted from the process start, which was before the test began; the clock then runs on.
  EXPECT_GT(ms_of(lines[0]), 0);
  // Each printed time is rounded to a tenth, so the difference can come out up to 0.1 ms below the
  // 30 ms slept.
  EXPECT_GE(ms_of(lines[1]) - ms_of(lines[0]), 29.9);
}

TEST(Timeline, WantedByTheFlagOrTheVariable) {
  // The flag must be one whole argument, wherever it stands, and it wins over a variable set to 0.
  // The variable counts only when it is exactly 1.
  const struct {
    std::vector<std::string> args;
    const char* variable;  // nullptr: unset
    bool wanted;
  } cases[] = {
      {{"vorna"}, nullptr, false},
      {{"vorna", "--timings"}, nullptr, true},
      {{"vorna", "vorna://open", "--timings"}, "0", true},
      {{"vorna", "--timings=1"}, nullptr, false},
      {{"vorna"}, "1", true},
      {{"vorna"}, "0", false},
      {{"vorna"}, "", false},
      {{"vorna"}, "yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args.back() << " " << (c.variable ? c.variable : "-"));
    if (c.variable) {
      ::setenv("VORNA_TIMINGS", c.variable, 1);
    } else {
      ::unsetenv("VORNA_TIMINGS");
    }
    EXPECT_EQ(timeline::wanted(c.args), c.wanted);
  }
  ::unsetenv("VORNA_TIMINGS");
}

// A work folder in a shared place is taken only when it is this user's own and closed to others:
// one that another user made first, or a link to one, is refused and left as it is.
TEST_F(FileTest, APrivateFolderIsMadeClosedAndAnyOtherIsRefused) {
  const std::string made = dir_ + "/new/work";
  ASSERT_TRUE(fs::private_folder(made));
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::private_folder(made)) << "its own folder again";

  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // mkdir() takes the bits of the process's umask away from its mode, so the exact 0755 has to be
  // set with chmod().
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string link = dir_ + "/link";
  // The link leads to `made`, which was accepted above, so what is refused here is the link itself
  // and not its target.
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string path, error;
  };
  std::vector<Case> cases = {
      {open, open + " is open to others"},
      {link, link + " is a link"},
      {file, "not a folder: " + file + " (os error 20)"},
  };
  // Giving a folder to another user takes root's rights, so this case joins the table only when
  // the tests run as root.
  if (::geteuid() == 0) {
    const std::string theirs = dir_ + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({theirs, theirs + " belongs to another user"});
  }
  for (const auto& c : cases) {
    auto r = fs::private_folder(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "a refused folder is left as it is";
}

// ---- the state writer and the loop's file rule ------------------------------------------------

TEST(StateWriter, WritesInOrderTheLastOfOnePathWinningAndFlushAnswersAFailure) {
  support::TempDir dir("writer");
  const std::string a = (dir.path() / "sub" / "a.json").string();
  const std::string b = (dir.path() / "b.json").string();
  const std::string blocked = (dir.path() / "b.json" / "c.json").string();  // b is a file
  fs::StateWriter writer;
  for (int i = 0; i < 200; ++i) {
    writer.write(a, "a" + std::to_string(i));
    writer.write(b, "b" + std::to_string(i));
  }
  writer.write(a, "a-last");
  writer.write(a, "a-final");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(fs::read_file(a).value(), "a-final") << "the folder is made, the last write wins";
  EXPECT_EQ(fs::read_file(b).value(), "b199");
  // A job queued among the writes sees every write before it on disk.
  std::string seen;
  writer.write(b, "before the job");
  // A job splits the queue: the later write to `b` must not replace the one before it, or the job
  // would see the wrong text. `seen` is read after flush(), when the job has run.
  writer.run([&] { seen = fs::read_file(b).value_or("none"); });
  writer.write(blocked, "x");
  writer.write(b, "after the failure");
  Status flushed = writer.flush();
  EXPECT_EQ(seen, "before the job");
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().find(blocked + " not saved: "), std::string::npos) << flushed.error();
  EXPECT_EQ(fs::read_file(b).value(), "after the failure") << "a failure stops nothing after it";
  EXPECT_TRUE(writer.flush()) << "a failure is answered once";
}

TEST(StateWriter, ItsDestructorWritesWhatIsQueued) {
  support::TempDir dir("writer");
  const std::string a = (dir.path() / "a.json").string();
  {
    fs::StateWriter writer;
    for (int i = 0; i < 50; ++i) writer.write(a, std::to_string(i));
  }
  EXPECT_EQ(fs::read_file(a).value(), "49");
}

TEST(LoopFileRuleDeathTest, AFileCallOnAThreadMarkedAsALoopAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check no thread rules";
#else
  support::TempDir dir("rule");
  const std::string path = (dir.path() / "state.json").string();
  // Off a loop the same calls are fine.
  ASSERT_TRUE(fs::write_file_atomic(path, "{}"));
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"write_file_atomic", [&] { (void)fs::write_file_atomic(path, "{}"); }},
      {"read_file", [&] { (void)fs::read_file(path); }},
      {"read_file_if_exists", [&] { (void)fs::read_file_if_exists(path); }},
      {"sync_folder", [&] { fs::sync_folder(dir.path().string()); }},
  };
  for (const auto& c : cases) {
    // EXPECT_DEATH runs the block in a child process, so the abort ends the child and the next
    // case can go on. The thread is made inside the block, because a fork carries over just the
    // thread that calls it.
    EXPECT_DEATH(
        {
          std::thread loop([&] {
            LoopThreadMarker marker;
            c.call();
          });
          loop.join();
        },
        "thread rule broken: files are read, written and flushed off the loop thread")
        << c.name;
  }
  EXPECT_FALSE(on_a_loop_thread()) << "the mark stays on its thread";
#endif
}

// Each case reads one document the way a caller would and checks the first error it keeps.
TEST(Record, FirstErrorWithItsPathAndTheFrameworkWording) {
  using J = nlohmann::json;
  using Read = std::function<Record(const J&)>;
  // The order of the reads decides which error comes first: `tab` before `levels`, and in a level
  // `key` before `width`. Reads go on after an error and leave the first one in place.
  const Read level = [](const J& doc) {
    Record r(doc, "");
    r.required<std::string>("tab");
    for (auto& l : r.records("levels")) {
      l.required<std::string>("key");
      l.required<std::uint8_t>("width", 0, 255);
      l.optional<double>("bandHalf");
    }
    return r;
  };
  const Read skin = [](const J& doc) {
    Record r(doc, "");
    if (auto s = r.optional_record("skin")) {
      s->required<std::string>("scene");
      s->optional<std::uint32_t>("fps");
    }
    return r;
  };
  const Read window = [](const J& doc) {
    Record r(doc, "");
    for (auto& w : r.records("windows")) {
      // Lets a window be an object or an array of values in this order. The first two are
      // required, so an array may have 2 or 3 items: one holding "a" and 5 is long enough but
      // fails at `url`.
      w.positions({"label", "url", "title"}, 2);
      w.required<std::string>("label");
      w.required<std::string>("url");
      w.optional<std::string>("title");
    }
    return r;
  };
  const Read hand_over = [](const J& doc) {
    Record r(doc, "hand-over");
    r.required_array<std::string>("args");
    return r;
  };
  const Read folders = [](const J& doc) {
    Record r(doc, "made-folders.json");
    r.items<std::string>();
    return r;
  };
  const Read answer = [](const J& doc) {
    Record r(doc, "answer");
    r.members<std::string>();
    return r;
  };
  const struct {
    const char* name;
    J doc;
    Read read;
    // `key` is the member of the top record in which the flaw lies, and `path` leads to the exact
    // spot. A width of 256 in the first level gives levels and levels[0].width. Where the document
    // is itself a list of the wrong kind there is no such member, and `key` is empty.
    std::string key, path, text;
  } cases[] = {
      {"items: not an array", J::object(), folders, "", "made-folders.json",
       "made-folders.json: invalid type: an object, expected an array"},
      {"items: an item of another type", J::array({"/a", 5, true}), folders, "",
       "made-folders.json[1]",
       "made-folders.json[1]: invalid type: the integer 5, expected a string"},
      {"members: not an object", J(nullptr), answer, "", "answer",
       "answer: invalid type: null, expected an object"},
      {"members: a member of another type", J{{"a", "1"}, {"k", nullptr}}, answer, "k", "answer.k",
       "answer.k: invalid type: null, expected a string"},
      {"missing at the top",
       {{"levels", J::array()}},
       level,
       "tab",
       "tab",
       "missing required key `tab`"},
      {"wrong type at the top",
       {{"tab", 7}},
       level,
       "tab",
       "tab",
       "invalid type: the integer 7, expected a string"},
      {"the top is not an object", J::array(), level, "tab", "",
       "invalid type: an array, expected an object"},
      {"not an array",
       {{"tab", "t"}, {"levels", J::object()}},
       level,
       "levels",
       "levels",
       "invalid type: an object, expected an array"},
      {"an item is not an object",
       {{"tab", "t"}, {"levels", {5}}},
       level,
       "levels",
       "levels[0]",
       "levels[0]: invalid type: the integer 5, expected an object"},
      {"missing in an item",
       {{"tab", "t"}, {"levels", {{{"width", 1}}}}},
       level,
       "levels",
       "levels[0].key",
       "levels[0].key: missing required key `key`"},
      {"above the range",
       {{"tab", "t"}, {"levels", {{{"key", "a"}, {"width", 256}}}}},
       level,
       "levels",
       "levels[0].width",
       "levels[0].width: invalid type: the integer 256, expected an integer 0..255"},
      {"below the range",
       {{"tab", "t"}, {"levels", {{{"key", "a"}, {"width", -1}}}}},
       level,
       "levels",
       "levels[0].width",
       "levels[0].width: invalid type: the integer -1, expected an integer 0..255"},
      {"a fraction for an integer",
       {{"tab", "t"}, {"levels", {{{"key", "a"}, {"width", 1.5}}}}},
       level,
       "levels",
       "levels[0].width",
       "levels[0].width: invalid type: the number 1.5, expected an integer 0..255"},
      {"null for an optional number",
       {{"tab", "t"}, {"levels", {{{"key", "a"}, {"width", 1}, {"bandHalf", nullptr}}}}},
       level,
       "levels",
       "levels[0].bandHalf",
       "levels[0].bandHalf: invalid type: null, expected a number"},
      {"first error wins",
       {{"tab", "t"}, {"levels", {{{"key", 1}, {"width", "w"}}, {{"width", 1}}}}},
       level,
       "levels",
       "levels[0].key",
       "levels[0].key: invalid type: the integer 1, expected a string"},
      {"a nested record",
       {{"skin", {{"scene", "s"}, {"fps", 4294967296}}}},
       skin,
       "skin",
       "skin.fps",
       "skin.fps: invalid type: the integer 4294967296, expected an unsigned 32-bit integer"},
      {"a nested record of the wrong type",
       {{"skin", "comet"}},
       skin,
       "skin",
       "skin",
       "skin: invalid type: a string, expected an object"},
      {"positions: too few",
       {{"windows", J::array({J::array({"a"})})}},
       window,
       "windows",
       "windows[0]",
       "windows[0]: needs at least 2 values"},
      {"positions: too many",
       {{"windows", J::array({J::array({"a", "u", "t", "x"})})}},
       window,
       "windows",
       "windows[0]",
       "windows[0]: has more than 3 values"},
      {"positions: a flaw by its name",
       {{"windows", J::array({J::array({"a", 5})})}},
       window,
       "windows",
       "windows[0].url",
       "windows[0].url: invalid type: the integer 5, expected a string"},
      {"positions: neither object nor array",
       {{"windows", J::array({"a"})}},
       window,
       "windows",
       "windows[0]",
       "windows[0]: invalid type: a string, expected an object or an array"},
      {"positions: an object misses a member",
       {{"windows", J::array({J{{"label", "a"}}})}},
       window,
       "windows",
       "windows[0].url",
       "windows[0].url: missing required key `url`"},
      {"a named record",
       {{"args", {"a", true}}},
       hand_over,
       "args",
       "hand-over.args[1]",
       "hand-over.args[1]: invalid type: a boolean, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Record r = c.read(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->key, c.key);
    EXPECT_EQ(r.error()->path, c.path);
    EXPECT_EQ(r.error()->text, c.text);
  }
}

TEST(Record, ReadsValuesAndLeavesOptionalsOut) {
  const auto doc = nlohmann::json::parse(
      R"({"s":"x","b":true,"n":1.5,"i":-3,"u":4000000000,"a":["p","q"],"o":{"k":2},"z":null})");
  Record r(doc, "");
  EXPECT_EQ(r.required<std::string>("s"), "x");
  EXPECT_TRUE(r.required<bool>("b"));
  EXPECT_EQ(r.required<double>("n"), 1.5);
  EXPECT_EQ(r.required<double>("i"), -3);  // an integer is a number
  EXPECT_EQ(r.required<int>("i", -3, 3), -3);
  EXPECT_EQ(r.required<std::uint32_t>("u"), 4000000000u);
  EXPECT_EQ(r.required_array<std::string>("a"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r.record("o").required<int>("k"), 2);
  EXPECT_EQ(r.optional<std::string>("absent"), std::nullopt);
  EXPECT_EQ(r.optional_record("absent"), std::nullopt);
  EXPECT_EQ(r.optional_record("z"), std::nullopt);  // a null record is no record
  EXPECT_TRUE(r.ok());
  // A range the caller names, and the caller's own check.
  EXPECT_EQ(r.required<std::uint64_t>("i", 1, UINT64_MAX, "a whole number above zero"), 0u);
  EXPECT_EQ(r.error()->text, "invalid type: the integer -3, expected a whole number above zero");
  r.fail("s", "later");  // the first error stays
  EXPECT_EQ(r.error()->path, "i");
  // A record given as the array of its members' values.
  const nlohmann::json listed = nlohmann::json::parse(R"(["a", 2])");
  Record by_position(listed, "w");
  // Two values for three names: with no least number given, the missing `title` counts as absent
  // and not as an error.
  by_position.positions({"label", "width", "title"});
  EXPECT_EQ(by_position.required<std::string>("label"), "a");
  EXPECT_EQ(by_position.required<int>("width"), 2);
  EXPECT_EQ(by_position.optional<std::string>("title"), std::nullopt);
  EXPECT_TRUE(by_position.ok());
  Record own(doc, "doc");
  own.fail("s", "is not a scene");
  EXPECT_EQ(own.error()->text, "doc.s: is not a scene");
  // The record itself as a list, or as a map of one type.
  Record list(doc["a"], "list");
  EXPECT_EQ(list.items<std::string>(), (std::vector<std::string>{"p", "q"}));
  Record map(doc["o"], "map");
  EXPECT_EQ(map.members<int>(), (std::map<std::string, int>{{"k", 2}}));
  EXPECT_TRUE(list.ok() && map.ok());
}

// Lenient reads answer a member only when it is of the kind asked for, and never leave an error,
// not even for a record that is no object.
TEST(Record, PeekAnswersOnlyTheRightKindAndNeverFails) {
  const auto doc = nlohmann::json::parse(R"({"s":"x","i":7,"neg":-1,"o":{"k":"v"},"z":null})");
  // The record is const, since a peek records nothing. What does not fit gives nullopt just as an
  // absent member does, so a caller cannot tell the two apart.
  const Record r(doc, "reply");
  EXPECT_EQ(r.peek<std::string>("s"), "x");
  EXPECT_EQ(r.peek<std::uint64_t>("i"), 7u);
  EXPECT_EQ(r.peek<std::uint64_t>("neg"), std::nullopt);  // out of the type's range
  EXPECT_EQ(r.peek<std::string>("i"), std::nullopt);
  EXPECT_EQ(r.peek<std::string>("z"), std::nullopt);
  EXPECT_EQ(r.peek<std::string>("absent"), std::nullopt);
  ASSERT_TRUE(r.peek_record("o"));
  EXPECT_EQ(r.peek_record("o")->peek<std::string>("k"), "v");
  EXPECT_EQ(r.peek_record("s"), std::nullopt);
  EXPECT_EQ(r.peek_record("z"), std::nullopt);
  EXPECT_TRUE(r.ok());
  for (const auto& other : {nlohmann::json("text"), nlohmann::json::array({1}), nlohmann::json()}) {
    const Record top(other, "reply");
    EXPECT_EQ(top.peek<std::string>("s"), std::nullopt);
    EXPECT_EQ(top.peek_record("o"), std::nullopt);
    EXPECT_TRUE(top.ok());
  }
}
