// Exports on the in-memory desktop against a real HTTP server on 127.0.0.1: the names the save
// dialog suggests, save_text's exact bytes, and save_export's checks before the dialog, its
// streamed body, its failures (status, dropped connection, cancel, quit, file errors) that leave
// no file under either name, its progress events and the bearer token that reaches the server and
// nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "desktop/memory/memory_app.h"
#include "shell/context.h"
#include "shell/exports.h"
#include "support/http_server.h"
#include "support/shell_rig.h"
#include "support/support.h"
#include "tv/link.h"

using namespace vorna;
using namespace vorna::shell;
using namespace std::chrono_literals;
using desktop::MemoryApp;
using nlohmann::json;
using nlohmann::ordered_json;
using support::HttpServer;
using testing::HasSubstr;

namespace {

// Distinctive enough that finding it in an answer, an output or a file means a leak and not a
// chance match.
constexpr const char* kToken = "tok-7f3a9c-SECRET-e1d2";

// Every byte value, CR and LF in all orders, NUL: any conversion on the way shows.
std::string pattern(size_t n) {
  // 131 is odd, so 256 bytes in a row hold 256 different values. The shift adds one every 2048
  // bytes: byte 0 is 0 and byte 2048 is 1, so a lost or swapped 2 KiB block shows too. The whole
  // repeats after 512 KiB.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xFF);
  return s;
}

using support::read_all;

// Sends `body` in `pieces` equal pieces, `gap` apart, after a head announcing its length.
HttpServer::Handler paced(std::string body, int pieces, std::chrono::milliseconds gap) {
  return [body = std::move(body), pieces, gap](int fd, const HttpServer::Request&) {
    if (!HttpServer::send_all(fd, HttpServer::head(200, body.size()))) return;
    // The division rounds down and the last piece takes the rest: 10 bytes in 3 pieces go as 3, 3
    // and 4. `pieces` must be above zero.
    size_t step = body.size() / pieces;
    for (int i = 0; i < pieces; ++i) {
      size_t from = i * step, n = i + 1 == pieces ? body.size() - from : step;
      if (!HttpServer::send_all(fd, std::string_view(body).substr(from, n))) return;
      std::this_thread::sleep_for(gap);
    }
  };
}

class ExportTest : public support::ShellRig {
 protected:
  ExportTest() : ShellRig(4, 1) {}

  // Only local pages may call commands: the page is on the local origin, and the server stands
  // in for the maker's hosts.
  void SetUp() override {
    page_ = "app://localhost/app/";
    ASSERT_NO_FATAL_FAILURE(open("app://localhost", page_));
    ctx_->maker_origins = {server_.origin()};

    server_.route("/files/big.bin", HttpServer::answer(200, big_));
    server_.route("/files/empty", HttpServer::answer(200, ""));
    // Never ends by itself: 64 KiB every 5 ms of an announced GiB, until the peer goes.
    server_.route("/files/endless", [this](int fd, const HttpServer::Request&) {
      if (!HttpServer::send_all(fd, HttpServer::head(200, 1ull << 30))) return;
      std::string piece = pattern(64 * 1024);
      while (!server_.stopping() && HttpServer::send_all(fd, piece))
        std::this_thread::sleep_for(5ms);
    });
  }

  // `path` on the server, the maker's host here.
  std::string site(const std::string& path) const { return server_.origin() + path; }

  json export_args(const std::string& url, const std::string& id = "") {
    json args = {{"url", url},
                 {"bearer", kToken},
                 {"name", "export.bin"},
                 {"kind", "Binary"},
                 {"extensions", {"bin"}}};
    // An empty id is left out altogether, so the command sees a call without an id and not one
    // with an empty id.
    if (!id.empty()) args["id"] = id;
    return args;
  }

  std::string saved_answer(const std::filesystem::path& path, size_t bytes) {
    // Answers are compared as text, so key order counts: ordered_json keeps path before bytes,
    // where plain json would sort bytes first.
    return ordered_json({{"path", path.string()}, {"bytes", bytes}}).dump();
  }

  // The names in the download folder, sorted.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    // The iterator gives entries in no fixed order, so comparisons with a list rely on the sort
    // below. Subfolders are listed by name but not entered.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // True once a transfer has got as far as its temporary file in the chosen folder. Tests poll
  // this to know that a cancel or quit will hit a running download and not an open dialog.
  bool part_file_present() const {
    for (const auto& name : folder())
      if (name.ends_with(".part")) return true;
    return false;
  }

  // The requests that reached `path`.
  std::vector<HttpServer::Request> requests_to(const std::string& path) const {
    std::vector<HttpServer::Request> out;
    for (auto& r : server_.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }

  // 6 MiB and 123 bytes: large enough to arrive in many reads, with an odd tail that a copy in
  // whole blocks would lose.
  const std::string big_ = pattern(6 * 1024 * 1024 + 123);
  support::TempDir dir_{"export"};
  // Members are destroyed in reverse order, so the server goes while `big_`, which a handler reads
  // through `this`, still exists.
  HttpServer server_;
  std::string page_;
};

// ---- the dialog -----------------------------------------------------------------------------

TEST_F(ExportTest, TheDialogSuggestsTheLastPieceOfTheNameTrimmed) {
  const struct {
    std::string name;
    std::string suggested;
  } cases[] = {
      {"levels.csv", "levels.csv"},
      {"reports/2024/levels.csv", "levels.csv"},
      {"C:\\Users\\me\\levels.csv", "levels.csv"},
      {"a/b\\c/d\\levels.csv", "levels.csv"},
      {"/etc/passwd", "passwd"},
      {"../../.bashrc", ".bashrc"},
      {"  q1 report.csv \t\r\n", "q1 report.csv"},  // blanks inside stay
      {"dir/ \xC2\xA0\xE3\x80\x80levels.csv\xE2\x80\x83\xE2\x80\xA8",
       "levels.csv"},                   // NBSP, ideographic space, em space, line separator
      {"x\xC2\x85", "x"},               // NEL, two bytes
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},  // a last letter of two bytes stays
      {"\xE2\x80\x8B"
       "zero.csv",
       "\xE2\x80\x8B"
       "zero.csv"},  // zero width space is no white space
      {"folder/", "export"},
      {"folder\\", "export"},
      {"   ", "export"},
      {"a/ \t ", "export"},
      {"", "export"},
  };
  // The name is cut at the last slash or backslash and then trimmed; the other way round, blanks
  // just after the slash would stay. "a/ \t " leaves " \t ", which trims to nothing and falls back
  // to "export".
  for (const auto& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    EXPECT_EQ(default_export_name(c.name), c.suggested);
    // What the dialog really gets, through the command: the user cancels, the answer is null.
    app_->answer_save_dialog(std::nullopt);
    auto answer = run("save_text",
                      {{"text", "x"}, {"name", c.name}, {"kind", "CSV"}, {"extensions", {"csv"}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    // Fatal on purpose: back() on an empty list is undefined.
    ASSERT_FALSE(app_->save_dialogs().empty());
    EXPECT_EQ(app_->save_dialogs().back().default_name, c.suggested);
  }
  EXPECT_TRUE(folder().empty()) << "a cancelled dialog writes nothing";
}

TEST_F(ExportTest, TheDialogBelongsToTheCallingWindowWithOneFilterAndNoTitle) {
  ASSERT_TRUE(app_->create_window({.label = "vorna-reports", .url = page_}));
  ASSERT_TRUE(app_->page_loaded("vorna-reports", page_));
  const struct {
    std::string label;
    std::vector<std::string> extensions;
  } cases[] = {{"main", {"csv", "txt"}}, {"vorna-reports", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app_->answer_save_dialog(std::nullopt);
    auto answer = run("save_export",
                      {{"url", site("/files/big.bin")},
                       {"bearer", kToken},
                       {"name", "r.csv"},
                       {"kind", "Spreadsheet"},
                       {"extensions", c.extensions}},
                      c.label);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    desktop::SaveDialogOptions shown = app_->save_dialogs().back();
    EXPECT_EQ(shown.parent_label, c.label);
    EXPECT_EQ(shown.title, "");
    EXPECT_EQ(shown.filter_name, "Spreadsheet");
    EXPECT_EQ(shown.extensions, c.extensions);
  }
  EXPECT_TRUE(server_.requests().empty()) << "a cancelled dialog downloads nothing";
}

// ---- save_text ------------------------------------------------------------------------------

TEST_F(ExportTest, SaveTextWritesTheExactBytes) {
  // The last text is given its length, 3 + 1 + 6 = 10; from the bare literal the string would end
  // at the NUL after three characters.
  const std::string texts[] = {
      "",
      "a,b\r\nc,d\ne\r",  // line ends as given
      "\xEF\xBB\xBF"
      "bom kept\n",                   // a mark the page sent stays, none is added
      "na\xC3\xAFve \xE2\x82\xAC\n",  // UTF-8 as is
      std::string("nul\0inside", 10),
  };
  int n = 0;
  for (const auto& text : texts) {
    // Dumping as JSON makes line ends and NUL visible in the trace. dump() throws on invalid
    // UTF-8, so texts added here must be valid.
    SCOPED_TRACE(json(text).dump());
    auto path = dir_ / ("t" + std::to_string(n++) + ".csv");
    // A longer file already there is replaced whole.
    std::ofstream(path) << std::string(100, 'z');
    app_->answer_save_dialog(path.string());
    auto answer =
        run("save_text", {{"text", text}, {"name", "t"}, {"kind", "CSV"}, {"extensions", {"csv"}}});
    ASSERT_TRUE(answer) << answer.error();
    // The count is in bytes, not characters: the text with the euro sign has 8 characters but
    // answers 11.
    EXPECT_EQ(*answer, saved_answer(path, text.size()));
    EXPECT_EQ(read_all(path), text);
  }
}

TEST_F(ExportTest, SaveFailuresCarryTheSystemErrorText) {
  std::filesystem::create_directory(dir_ / "a-folder");
  const struct {
    std::string command;
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"save_text", dir_ / "missing" / "x.csv", "No such file or directory (os error 2)"},
      {"save_text", dir_ / "a-folder", "Is a directory (os error 21)"},
      // The export's file is made in the chosen folder once the site has answered.
      {"save_export", dir_ / "missing" / "x.csv", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path.string());
    app_->answer_save_dialog(c.path.string());
    json args = c.command == "save_text"
                    ? json{{"text", "abc"}, {"name", "x"}, {"kind", "CSV"}, {"extensions", {"csv"}}}
                    : export_args(site("/files/big.bin"));
    EXPECT_EQ(support::error_of(run(c.command, args)), c.error);
  }
  EXPECT_EQ(folder(), std::vector<std::string>{"a-folder"});
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "a-folder"));
}

TEST_F(ExportTest, BadArgumentsAreRefusedBeforeTheDialog) {
  json missing_bearer = export_args(site("/files/big.bin"));
  missing_bearer.erase("bearer");
  json wrong_extensions = export_args(site("/files/big.bin"));
  wrong_extensions["extensions"] = "bin";
  json wrong_id = export_args(site("/files/big.bin"));
  wrong_id["id"] = 7;
  for (const json& args : {missing_bearer, wrong_extensions, wrong_id}) {
    SCOPED_TRACE(args.dump());
    auto answer = run("save_export", args);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), HasSubstr("invalid args"));
    EXPECT_THAT(answer.error(), testing::Not(HasSubstr(kToken)));
  }
  EXPECT_TRUE(app_->save_dialogs().empty());
}

// ---- save_export: before the dialog ---------------------------------------------------------

TEST_F(ExportTest, AnAddressOffTheSiteIsRefusedBeforeAnyDialog) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://", "not a URL"},
      {"https://a:b:80/", "not a URL"},
      {"https://evil.example/files/big.bin", "not the site's URL"},
      {"http://127.0.0.1:1/files/big.bin", "not the site's URL"},  // another port
      {"https://127.0.0.1:" + std::to_string(server_.port()) + "/files/big.bin",
       "not the site's URL"},  // another scheme
      {"//evil.example/files/big.bin", "not the site's URL"},
      // The same server under another name is another host.
      {"http://localhost:" + std::to_string(server_.port()) + "/files/big.bin",
       "not the site's URL"},
      {"app://other/app/", "not the site's URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(support::error_of(run("save_export", export_args(c.url))), c.error);
  }
  EXPECT_TRUE(app_->save_dialogs().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// The local origin is served inside the web views only: an address there passes the site check,
// and the HTTP client then refuses its scheme, after the dialog, leaving nothing behind.
TEST_F(ExportTest, AnAddressOnTheLocalOriginPassesTheCheckButNoClientReachesIt) {
  ASSERT_TRUE(app_->page_loaded("main", "app://localhost/app/"));
  app_->answer_save_dialog((dir_ / "levels.csv").string());
  EXPECT_THAT(support::error_of(run("save_export", export_args("/exports/levels.csv"))),
              HasSubstr("Protocol \"app\" not supported"));
  // The one dialog shows that the address passed the site check and failed later, in the client.
  EXPECT_EQ(app_->save_dialogs().size(), 1u);
  EXPECT_TRUE(folder().empty());
}

// The maker's hosts as shipped: its site and its API host over https, and nothing near them.
TEST_F(ExportTest, TheShippedMakersHostsAreTheOnlyOthersAccepted) {
  ctx_->maker_origins = config::maker_origins();
  const std::string site_host(config::hosts().maker_domain);
  const std::string api_host(config::hosts().api_host);
  const struct {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://" + site_host + "/exports/levels.csv", true},
      {"https://" + api_host + "/v1/exports/7?format=csv", true},
      {"https://" + site_host + ":443/x", true},
      {"http://" + site_host + "/x", false},
      {"https://" + site_host + ":8443/x", false},
      {"https://www." + site_host + "/x", false},
      {"https://" + site_host + ".evil.example/x", false},
      {"wss://" + api_host + "/x", false},
      {site("/files/big.bin"), false},  // the stand-in is no maker's host now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    size_t dialogs = app_->save_dialogs().size();
    if (c.accepted) app_->answer_save_dialog(std::nullopt);  // nothing is fetched
    auto answer = run("save_export", export_args(c.url));
    if (c.accepted) {
      EXPECT_EQ(answer.value_or(answer.error()), "null");
      EXPECT_EQ(app_->save_dialogs().size(), dialogs + 1);
    } else {
      EXPECT_EQ(support::error_of(answer), "not the site's URL");
      EXPECT_EQ(app_->save_dialogs().size(), dialogs) << "refused before the dialog";
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

// ---- save_export: the transfer --------------------------------------------------------------

TEST_F(ExportTest, TheBodyArrivesWholeWithTheBearerToken) {
  server_.route("/moved", [](int fd, const HttpServer::Request&) {
    HttpServer::send_all(fd, HttpServer::head(302, 0, "Location: /files/big.bin\r\n"));
  });
  server_.route("/files/unsized", [this](int fd, const HttpServer::Request&) {
    HttpServer::send_all(fd, HttpServer::head(200, std::nullopt) + big_);  // ends at the close
  });
  server_.route("/files/no-content", [](int fd, const HttpServer::Request&) {
    HttpServer::send_all(fd, HttpServer::head(204, std::nullopt));
  });
  const struct {
    std::string url;
    std::string body;
  } cases[] = {
      {site("/files/big.bin"), big_},
      {site("/files/big.bin?v=2"), big_},  // a query
      {site("/app/../files/big.bin"), big_},
      {site("/moved"), big_},  // a redirect on the site is followed
      {site("/files/unsized"), big_},
      {site("/files/empty"), ""},
      {site("/files/no-content"), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto path = dir_ / ("e" + std::to_string(n++) + ".bin");
    app_->answer_save_dialog(path.string());
    auto answer = run("save_export", export_args(c.url));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, saved_answer(path, c.body.size()));
    EXPECT_TRUE(read_all(path) == c.body) << "the file holds exactly the body";
  }
  EXPECT_FALSE(part_file_present());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("accept-encoding"), std::nullopt) << "the body comes as the site has it";
  }
}

TEST_F(ExportTest, TheTokenDoesNotFollowARedirectOffTheSite) {
  // The same server under another host name is another site.
  std::string away = "http://localhost:" + std::to_string(server_.port()) + "/files/big.bin";
  server_.route("/away", [&](int fd, const HttpServer::Request&) {
    HttpServer::send_all(fd, HttpServer::head(302, 0, "Location: " + away + "\r\n"));
  });
  app_->answer_save_dialog((dir_ / "away.bin").string());
  auto answer = run("save_export", export_args(site("/away")));
  ASSERT_TRUE(answer) << answer.error();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[1].target, "/files/big.bin");
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
}

// The page's own origin may be fetched, but the token stays with the maker's hosts.
TEST_F(ExportTest, TheTokenGoesToTheMakersHostsOnly) {
  HttpServer own;
  own.route("/files/own.bin", HttpServer::answer(200, "own"));
  ASSERT_TRUE(app_->page_loaded("main", own.origin() + "/app/"));
  app_->answer_save_dialog((dir_ / "own.bin").string());
  auto answer = run("save_export", export_args("/files/own.bin"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_all(dir_ / "own.bin"), "own");
  auto requests = own.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ExportTest, LongAndRelativeNamesGetTheirFile) {
  const std::string long_name = [] {
    std::string s;
    while (s.size() < 240) s += "\xC3\xA9";  // two-byte letters: the cut must not split one
    return s + ".bin";
  }();
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir_.str().c_str()), 0);
  for (std::string path : {(dir_ / long_name).string(), std::string("relative.bin")}) {
    SCOPED_TRACE(path);
    app_->answer_save_dialog(path);
    auto answer = run("save_export", export_args(site("/files/big.bin")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(read_all(dir_ / std::filesystem::path(path).filename()) == big_);
  }
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  EXPECT_EQ(folder(), (std::vector<std::string>{"relative.bin", long_name}));
}

TEST_F(ExportTest, AStatusOutsideTwoHundredsLeavesNoFile) {
  auto path = dir_ / "report.csv";
  for (int status : {401, 403, 404, 500, 302}) {
    SCOPED_TRACE(status);
    server_.route("/status", HttpServer::answer(status, "denied, see the sign-in page"));
    app_->answer_save_dialog(path.string());
    EXPECT_EQ(support::error_of(run("save_export", export_args(site("/status")))),
              "the site answered " + std::to_string(status));
    EXPECT_TRUE(folder().empty());
  }
  // A file the user chose to replace stays as it was.
  std::ofstream(path) << "the old report";
  app_->answer_save_dialog(path.string());
  EXPECT_EQ(support::error_of(run("save_export", export_args(site("/status")))),
            "the site answered 302");
  EXPECT_EQ(read_all(path), "the old report");
  EXPECT_EQ(folder(), std::vector<std::string>{"report.csv"});
}

TEST_F(ExportTest, AConnectionDroppedMidBodyLeavesNoFileUnderEitherName) {
  server_.route("/files/dropped", [this](int fd, const HttpServer::Request&) {
    std::string part = pattern(1024 * 1024);
    HttpServer::send_all(fd, HttpServer::head(200, 4 * part.size()));
    HttpServer::send_all(fd, part);
    // The connection drops once the part file is there.
    support::eventually([&] { return !folder().empty(); }, 10s, 5ms);
  });
  server_.route("/files/refused", [](int, const HttpServer::Request&) {});  // closes at once
  auto path = dir_ / "dropped.bin";
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {site("/files/dropped"), "transfer closed with 3145728 bytes remaining to read"},
      {site("/files/refused"), "Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app_->answer_save_dialog(path.string());
    EXPECT_THAT(support::error_of(run("save_export", export_args(c.url))), HasSubstr(c.error));
    EXPECT_TRUE(folder().empty());
  }
}

// A write that fails part-way (here the process's file size limit, as a full disk would) ends
// the export with the system's text and removes the part file.
TEST_F(ExportTest, AFailedWriteLeavesNoFile) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  app_->answer_save_dialog((dir_ / "big.bin").string());
  auto answer = run("save_export", export_args(site("/files/big.bin")));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(support::error_of(answer), "File too large (os error 27)");
  EXPECT_TRUE(folder().empty());
}

TEST_F(ExportTest, ACancelledExportLeavesNoFile) {
  auto path = dir_ / "big.bin";
  std::ofstream(path) << "kept";
  app_->answer_save_dialog(path.string());
  auto answer = start("save_export", export_args(site("/files/endless"), "e-1"));
  ASSERT_TRUE(support::eventually([&] { return part_file_present(); }, 10s));
  EXPECT_EQ(run("cancel_export", {{"id", "e-2"}}).value_or("?"), "false") << "no such export";
  EXPECT_EQ(run("cancel_export", {{"id", "e-1"}}).value_or("?"), "true");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(support::error_of(answer.get()), "the export was cancelled");
  EXPECT_EQ(folder(), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(read_all(path), "kept");
  EXPECT_EQ(run("cancel_export", {{"id", "e-1"}}).value_or("?"), "false") << "it is over";
}

TEST_F(ExportTest, AnIdRunsOncePerWindowAndCancelsOnlyThere) {
  ASSERT_TRUE(app_->create_window({.label = "vorna-two", .url = page_}));
  ASSERT_TRUE(app_->page_loaded("vorna-two", page_));
  app_->answer_save_dialog((dir_ / "one.bin").string());
  auto first = start("save_export", export_args(site("/files/endless"), "same"));
  ASSERT_TRUE(support::eventually([&] { return part_file_present(); }, 10s));
  EXPECT_EQ(support::error_of(run("save_export", export_args(site("/files/big.bin"), "same"))),
            "an export with the id same is already running");
  EXPECT_EQ(app_->save_dialogs().size(), 1u) << "refused before its dialog";
  // Another window's page may use the same id; its cancel does not reach this window's export.
  EXPECT_EQ(run("cancel_export", {{"id", "same"}}, "vorna-two").value_or("?"), "false");
  app_->answer_save_dialog((dir_ / "two.bin").string());
  auto second = run("save_export", export_args(site("/files/big.bin"), "same"), "vorna-two");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first runs on";
  EXPECT_EQ(run("cancel_export", {{"id", "same"}}).value_or("?"), "true");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(support::error_of(first.get()), "the export was cancelled");
  EXPECT_EQ(folder(), std::vector<std::string>{"two.bin"});
}

TEST_F(ExportTest, QuitStopsRunningExportsAndRefusesNewOnes) {
  app_->answer_save_dialog((dir_ / "big.bin").string());
  auto answer = start("save_export", export_args(site("/files/endless"), "q"));
  ASSERT_TRUE(support::eventually([&] { return part_file_present(); }, 10s));
  ctx_->exports.stop_all();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(support::error_of(answer.get()), "VORNA is quitting");
  EXPECT_TRUE(folder().empty());
  EXPECT_EQ(support::error_of(run("save_export", export_args(site("/files/big.bin")))),
            "VORNA is quitting");
}

TEST_F(ExportTest, ProgressComesToTheCallingWindowAtMostTenTimesASecond) {
  const std::string body = pattern(10 * 64 * 1024);
  server_.route("/files/paced", paced(body, 10, 40ms));
  server_.route("/files/paced-unsized", [&](int fd, const HttpServer::Request&) {
    HttpServer::send_all(fd, HttpServer::head(200, std::nullopt) + body);
  });
  for (std::string route : {"/files/paced", "/files/paced-unsized"}) {
    SCOPED_TRACE(route);
    // Pages get events only on the local origin: the page moves there while the dialog is open.
    ASSERT_TRUE(app_->page_loaded("main", page_));
    auto started = std::chrono::steady_clock::now();
    size_t dialogs = app_->save_dialogs().size();
    auto answer = start("save_export", export_args(site(route), "p"));
    ASSERT_TRUE(support::eventually([&] { return app_->save_dialogs().size() > dialogs; }));
    ASSERT_TRUE(app_->page_loaded("main", "app://localhost/app/"));
    size_t before = app_->page_events("main").size();
    app_->answer_save_dialog((dir_ / "paced.bin").string());
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(answer.get());
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(app_->settle());
    auto events = app_->page_events("main");
    events.erase(events.begin(), events.begin() + before);
    ASSERT_FALSE(events.empty());
    json total = route == "/files/paced" ? json(body.size()) : json(nullptr);
    EXPECT_EQ(events.front().payload(), json({{"id", "p"}, {"bytes", 0}, {"total", total}}))
        << "the first when the answer begins";
    uint64_t last = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.event, "export-progress");
      json p = e.payload();
      EXPECT_EQ(p["total"], total);
      EXPECT_GE(p["bytes"].get<uint64_t>(), last);
      EXPECT_LE(p["bytes"].get<uint64_t>(), body.size());
      last = p["bytes"].get<uint64_t>();
    }
    EXPECT_LE(events.size(), 1 + static_cast<size_t>(elapsed / 100ms));
    if (route == "/files/paced") {
      EXPECT_GE(events.size(), 2u) << "a 400 ms body reports on the way";
    }
  }
}

// The token reaches the server's Authorization header and nothing else: no answer, no output of
// the process, no file, whatever way the export ends.
TEST_F(ExportTest, TheTokenAppearsNowhereButInTheRequest) {
  server_.route("/files/dropped", [](int fd, const HttpServer::Request&) {
    HttpServer::send_all(fd, HttpServer::head(200, 1000) + "short");
  });
  server_.route("/denied", HttpServer::answer(401, "who are you"));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::string> answers;
  for (std::string url : {site("/files/big.bin"), site("/denied"), site("/files/dropped"),
                          std::string("https://evil.example/")}) {
    app_->answer_save_dialog((dir_ / "out.bin").string());
    auto answer = run("save_export", export_args(url));
    answers.push_back(answer ? *answer : answer.error());
  }
  app_->answer_save_dialog((dir_ / "cancelled.bin").string());
  auto cancelled = start("save_export", export_args(site("/files/endless"), "t"));
  EXPECT_TRUE(support::eventually([&] { return part_file_present(); }, 10s));
  (void)run("cancel_export", {{"id", "t"}});
  cancelled.wait_for(10s);
  answers.push_back(support::error_of(cancelled.get()));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  for (const auto& a : answers) EXPECT_THAT(a, testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(out, testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(err, testing::Not(HasSubstr(kToken)));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    SCOPED_TRACE(e.path().string());
    EXPECT_THAT(read_all(e.path()), testing::Not(HasSubstr(kToken)));
  }
  EXPECT_EQ(folder(), std::vector<std::string>{"out.bin"});
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
}

// ---- saves hold no thread -------------------------------------------------------------------

// Open dialogs and running downloads hold none of the shared workers: with four of each (as many
// as the async pool has threads), the commands of both pools still answer, and each save then
// ends as its user and its page say.
TEST_F(ExportTest, OpenDialogsAndRunningDownloadsKeepNoCommandWaiting) {
  ASSERT_TRUE(app_->create_window({.label = "vorna-reports", .url = page_}));
  std::vector<std::future<Result<std::string>>> downloads, dialogs;
  for (int i = 0; i < 4; ++i) {
    app_->answer_save_dialog((dir_ / ("d" + std::to_string(i) + ".bin")).string());
    downloads.push_back(
        start("save_export", export_args(site("/files/endless"), "d" + std::to_string(i))));
  }
  ASSERT_TRUE(support::eventually([&] { return folder().size() == 4; }, 10s)) << "four part files";
  for (int i = 0; i < 4; ++i)
    dialogs.push_back(start(
        "save_text", {{"text", "x"}, {"name", "t.csv"}, {"kind", "CSV"}, {"extensions", {"csv"}}}));
  ASSERT_TRUE(support::eventually([&] { return app_->open_dialogs() == 4; }));

  // An open window is focused again (the async pool); the link's commands run on both pools.
  EXPECT_EQ(run("open_window", {{"label", "vorna-reports"},
                                {"url", "/app/reports"},
                                {"title", "Reports"},
                                {"width", 800},
                                {"height", 600},
                                {"noFrame", false}})
                .value_or("no answer"),
            "null");
  EXPECT_EQ(support::error_of(run("tv_skin_file_id")), "not linked to TradingView");
  EXPECT_EQ(support::error_of(run("tv_status")), "not linked to TradingView");

  for (int i = 0; i < 4; ++i) app_->answer_save_dialog(std::nullopt);
  for (auto& d : dialogs) {
    ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(d.get().value_or("?"), "null");
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(run("cancel_export", {{"id", "d" + std::to_string(i)}}).value_or("?"), "true");
  for (auto& d : downloads) {
    ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(support::error_of(d.get()), "the export was cancelled");
  }
  EXPECT_TRUE(folder().empty());
}

// At quit every save answers, whether its dialog is still open or its download runs.
TEST_F(ExportTest, AtQuitEverySaveAnswers) {
  app_->answer_save_dialog((dir_ / "running.bin").string());
  auto running = start("save_export", export_args(site("/files/endless"), "r"));
  ASSERT_TRUE(support::eventually([&] { return part_file_present(); }, 10s));
  auto text_in_dialog = start(
      "save_text", {{"text", "x"}, {"name", "t.csv"}, {"kind", "CSV"}, {"extensions", {"csv"}}});
  auto export_in_dialog = start("save_export", export_args(site("/files/big.bin")));
  ASSERT_TRUE(support::eventually([&] { return app_->open_dialogs() == 2; }));

  ctx_->exports.stop_all();
  app_->exit(0);  // the loop ends with both dialogs open
  for (auto* answer : {&running, &text_in_dialog, &export_in_dialog}) {
    ASSERT_EQ(answer->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(support::error_of(answer->get()), "VORNA is quitting");
  }
  EXPECT_TRUE(folder().empty());
  EXPECT_TRUE(requests_to("/files/big.bin").empty());
}

// ---- what the chosen file is ----------------------------------------------------------------

namespace stdfs = std::filesystem;

json text_args(const std::string& text) {
  return {{"text", text}, {"name", "levels.csv"}, {"kind", "CSV"}, {"extensions", {"csv"}}};
}

// A link is written through to its target (relative, absolute, a chain, one whose target is not
// there yet), for both saves; the link stays a link, and a failed save loses nothing.
TEST_F(ExportTest, ALinkIsWrittenThroughToItsTarget) {
  stdfs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "levels.csv") << "old";
  stdfs::create_symlink("real/levels.csv", dir_ / "relative.csv");
  stdfs::create_symlink(dir_ / "relative.csv", dir_ / "chain.csv");
  stdfs::create_symlink("real/new.csv", dir_ / "dangling.csv");
  server_.route("/files/levels.csv", HttpServer::answer(200, "downloaded"));
  const struct {
    std::string command;
    std::string link;
    std::string target;
    std::string content;
  } cases[] = {
      {"save_text", "relative.csv", "real/levels.csv", "first"},
      {"save_text", "chain.csv", "real/levels.csv", "second"},
      {"save_text", "dangling.csv", "real/new.csv", "made"},
      {"save_export", "chain.csv", "real/levels.csv", "downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.link);
    app_->answer_save_dialog((dir_ / c.link).string());
    auto answer = run(c.command, c.command == "save_text" ? text_args(c.content)
                                                          : export_args(site("/files/levels.csv")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, saved_answer(dir_ / c.link, c.content.size()));
    EXPECT_TRUE(stdfs::is_symlink(dir_ / c.link));
    EXPECT_EQ(read_all(dir_ / c.target), c.content);
  }

  // A write that fails (the file size limit, as a full disk would) through the link.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  app_->answer_save_dialog((dir_ / "chain.csv").string());
  auto failed = run("save_text", text_args(std::string(4096, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(support::error_of(failed), "File too large (os error 27)");
  EXPECT_EQ(read_all(dir_ / "real" / "levels.csv"), "downloaded");

  EXPECT_EQ(folder(),
            (std::vector<std::string>{"chain.csv", "dangling.csv", "real", "relative.csv"}));
  std::vector<std::string> real;
  for (const auto& e : stdfs::directory_iterator(dir_ / "real"))
    real.push_back(e.path().filename().string());
  std::sort(real.begin(), real.end());
  EXPECT_EQ(real, (std::vector<std::string>{"levels.csv", "new.csv"})) << "no part file left";
}

TEST_F(ExportTest, AReplacedFileKeepsItsModeAndOwnerButNeverSetuidOrSetgid) {
  const struct {
    stdfs::perms mode;
    stdfs::perms kept;
  } cases[] = {
      {stdfs::perms(0640), stdfs::perms(0640)},  {stdfs::perms(0600), stdfs::perms(0600)},
      {stdfs::perms(04755), stdfs::perms(0755)}, {stdfs::perms(02770), stdfs::perms(0770)},
      {stdfs::perms(06711), stdfs::perms(0711)},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir_ / ("m" + std::to_string(n++) + ".csv");
    SCOPED_TRACE(path.string());
    std::ofstream(path) << "old";
    ASSERT_EQ(::chown(path.c_str(), 4242, 4243), 0);
    stdfs::permissions(path, c.mode);  // after chown, which clears setuid
    app_->answer_save_dialog(path.string());
    ASSERT_TRUE(run("save_text", text_args("new")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(c.kept));
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4243u);
    EXPECT_EQ(read_all(path), "new");
  }
}

// Acting as the user 4242 in a folder of theirs: a file they may not write is refused with the
// system's text and stays as it was; one they may write is saved.
TEST_F(ExportTest, AFileTheUserMayNotWriteIsRefused) {
  stdfs::permissions(dir_.path(), stdfs::perms(0755));
  auto home = dir_ / "user";
  stdfs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
  const struct {
    std::string name;
    uid_t owner;
    stdfs::perms mode;
    bool writable;
  } cases[] = {
      {"read-only.csv", 4242, stdfs::perms(0444), false},
      {"roots.csv", 0, stdfs::perms(0644), false},
      {"theirs.csv", 4242, stdfs::perms(0644), true},
  };
  for (const auto& c : cases) {
    std::ofstream(home / c.name) << "old";
    ASSERT_EQ(::chown((home / c.name).c_str(), c.owner, c.owner), 0);
    stdfs::permissions(home / c.name, c.mode);
  }
  ASSERT_EQ(::seteuid(4242), 0);
  struct Back {
    ~Back() { (void)::seteuid(0); }
  } back;
  for (const auto& c : cases) {
    for (std::string command : {"save_text", "save_export"}) {
      SCOPED_TRACE(command + " " + c.name);
      app_->answer_save_dialog((home / c.name).string());
      auto answer = run(
          command, command == "save_text" ? text_args("new") : export_args(site("/files/empty")));
      if (c.writable) {
        EXPECT_TRUE(answer) << answer.error();
      } else {
        EXPECT_EQ(support::error_of(answer), "Permission denied (os error 13)");
        EXPECT_EQ(read_all(home / c.name), "old");
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(home)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"read-only.csv", "roots.csv", "theirs.csv"}));
}

}  // namespace
