// Faults with real processes and a real file-system layer: a save killed at random moments, a
// disk that is full or fails (a small tmpfs, the fail_io shim preloaded into this process), and a
// TradingView that dies in the middle of an evaluation, never replies or floods its sockets with
// events. What must hold: files are the old or the new one, never torn; a failure is a clear error
// and loses nothing; the app answers its other commands meanwhile and its memory stays bounded.
// The figures (runs, round trips, peak memory) are printed as "fault:" lines for
// bench/fault_figures.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/file.h"
#include "desktop/memory/memory_app.h"
#include "persist_state.h"
#include "shell/context.h"
#include "shell/prefs.h"
#include "support/fake_system.h"
#include "support/http_server.h"
#include "support/shell_rig.h"
#include "support/support.h"
#include "system/posix/posix_system.h"
#include "tv/link.h"
#include "tv/media.h"

extern char** environ;

namespace vorna {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::HttpServer;
namespace stdfs = std::filesystem;

// ---- processes ---------------------------------------------------------------------------------

// A child process with its standard input and output on pipes; killed and reaped when dropped.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    kill9();
    wait();
    ::close(to_);
    std::fclose(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string read_line() {
    char line[256];
    if (!std::fgets(line, sizeof line, from_)) return {};
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void write_line(const std::string& s) { (void)fs::write_all(to_, s + "\n"); }
  void kill9() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }
  // The wait status.
  int wait() {
    if (reaped_ || pid_ <= 0) return status_;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::FILE* from_ = nullptr;
  int status_ = 0;
  bool reaped_ = false;
};

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Peak resident memory of this process, KiB.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Resident memory of this process now, KiB (the peak cannot show memory that a flood keeps: a
// peak reached before the flood hides it).
long current_rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using support::read_all;

// ---- kill -9 during persist --------------------------------------------------------------------

// A helper persists desktop.json in a loop and is killed at a random moment, again and again.
// After every kill the file is exactly one whole step, never an older one than before, and at
// most the one temporary file of the killed save lies beside it; the next start removes it.
TEST(KillDuringPersist, TheFileIsAlwaysOneWholeStepAndNothingPilesUp) {
  const int runs = env_count("VORNA_FAULT_KILLS", 100);
  support::TempDir dir("kill");
  const std::string path = (dir.path() / "desktop.json").string();
  std::mt19937 random(std::random_device{}());
  std::uint64_t last_step = 0;
  int torn = 0, mid_write = 0, not_yet = 0, piled = 0;
  for (int run = 0; run < runs; ++run) {
    {
      Child helper({VORNA_PERSIST_LOOP, path});
      ASSERT_EQ(helper.read_line(), "ready") << "run " << run;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      helper.kill9();
      const int status = helper.wait();
      ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself: " << status;
    }
    int temporaries = 0;
    for (const auto& name : names_in(dir.path()))
      temporaries += name.starts_with("desktop.json.tmp-");
    mid_write += temporaries > 0;
    piled += temporaries > 1;
    const auto bytes = fs::read_file(path);
    if (!bytes) {
      ++not_yet;  // killed before its first save completed
      EXPECT_EQ(last_step, 0u) << "desktop.json vanished after run " << run;
      continue;
    }
    const auto saved = shell::parse_saved(*bytes);
    const auto step = saved ? fault::persist_step(*saved) : std::nullopt;
    const bool whole = step && *bytes == shell::serialize(fault::persist_state(*step));
    torn += !whole;
    EXPECT_TRUE(whole) << "run " << run << ": desktop.json is torn (" << bytes->size() << " bytes)";
    if (whole) {
      EXPECT_GE(*step, last_step) << "run " << run << ": an older state came back";
      last_step = *step;
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(piled, 0) << "temporaries of earlier kills stayed past a start";
  EXPECT_GT(last_step, 0u) << "no save ever completed";
  // What the start-up clean leaves of the last kill's temporary: nothing.
  shell::load(path);
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name, "desktop.json");
  std::printf(
      "fault: kill -9 during persist: runs=%d torn=%d killed-mid-write=%d "
      "before-first-save=%d steps-written=%llu temporaries-after-start=0\n",
      runs, torn, mid_write, not_yet, static_cast<unsigned long long>(last_step));
}

// ---- a failing or full disk --------------------------------------------------------------------

// The four ways user data reaches the disk, each over a folder the test chooses: the state file,
// an export of a text, an export of a file of the site, and the backdrop media.
class DiskFaults : public support::ShellRig {
 protected:
  DiskFaults() : ShellRig(2, 1) {}

  void SetUp() override {
    page_ = server_.origin() + "/app/";
    ASSERT_NO_FATAL_FAILURE(open(server_.origin(), page_));
    server_.route("/files/report.bin", HttpServer::answer(200, new_bytes_));
  }
  void TearDown() override {
    ShellRig::TearDown();
    ::unsetenv("LOCALAPPDATA");
  }

  struct Target {
    const char* name;
    const char* file;  // the part of the paths it writes that the failing layer matches
    bool flushes;  // flushes its file to disk (the state files do; exports leave it to the system)
    // Puts the old data in place under `dir`.
    std::function<void(DiskFaults&, const stdfs::path&)> before;
    // Writes the new data; its status.
    std::function<Status(DiskFaults&, const stdfs::path&)> write;
    // What the user has now, to compare with what they had before.
    std::function<std::string(DiskFaults&, const stdfs::path&)> holds;
  };

  static std::vector<Target> targets() {
    const auto save_as = [](DiskFaults& t, const stdfs::path& dir, const char* command,
                            json args) -> Status {
      t.app_->answer_save_dialog((dir / "report.bin").string());
      args["name"] = "report.bin";
      args["kind"] = "Binary";
      args["extensions"] = {"bin"};
      auto answer = t.run(command, std::move(args));
      return answer ? ok() : fail(answer.error());
    };
    const auto old_report = [](DiskFaults&, const stdfs::path& dir) {
      std::ofstream(dir / "report.bin", std::ios::binary) << "the old report";
    };
    const auto report = [](DiskFaults&, const stdfs::path& dir) {
      return read_all(dir / "report.bin");
    };
    return {
        {"persist", "desktop.json", true,
         [](DiskFaults&, const stdfs::path& dir) {
           ASSERT_TRUE(shell::persist((dir / "desktop.json").string(), fault::persist_state(1)));
         },
         [](DiskFaults&, const stdfs::path& dir) {
           return shell::persist((dir / "desktop.json").string(), fault::persist_state(9000));
         },
         [](DiskFaults&, const stdfs::path& dir) {
           return shell::serialize(shell::load((dir / "desktop.json").string()));
         }},
        {"save_text", "report.bin", false, old_report,
         [save_as](DiskFaults& t, const stdfs::path& dir) {
           return save_as(t, dir, "save_text", {{"text", t.new_bytes_}});
         },
         report},
        {"save_export", "report.bin", false, old_report,
         [save_as](DiskFaults& t, const stdfs::path& dir) {
           return save_as(t, dir, "save_export",
                          {{"url", t.server_.origin() + "/files/report.bin"}, {"bearer", "b"}});
         },
         report},
        {"media upload", "tv-backdrop/file", true,
         [](DiskFaults& t, const stdfs::path& dir) {
           ::setenv("LOCALAPPDATA", dir.c_str(), 1);
           ASSERT_TRUE(t.media_.store({true, "the old picture", "old", "image/png"}));
         },
         [](DiskFaults& t, const stdfs::path& dir) {
           ::setenv("LOCALAPPDATA", dir.c_str(), 1);
           return t.media_.store({true, t.new_bytes_, "new", "image/png"});
         },
         [](DiskFaults& t, const stdfs::path&) {
           const auto media = t.media_.read();
           if (!media) return std::string("no media");
           return media->id + ":" + read_all(media->path);
         }},
    };
  }

  // The names a failed write may leave: none beyond what was there before.
  static std::vector<std::string> all_names(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
      names.push_back(stdfs::relative(e.path(), dir));
    std::sort(names.begin(), names.end());
    return names;
  }

  // 48 KiB: more than the small disk has left once the old data is on it.
  const std::string new_bytes_ = std::string(48 * 1024, 'n');
  HttpServer server_;
  std::string page_;
  system::PosixSystem system_;
  tv::MediaStore media_{system_};
};

// The fail_io shim, when this process was started with it preloaded.
struct FailIo {
  void (*arm)(const char*, unsigned, int) = nullptr;
  unsigned (*hits)() = nullptr;
  FailIo() {
    arm = reinterpret_cast<void (*)(const char*, unsigned, int)>(
        ::dlsym(RTLD_DEFAULT, "vorna_fail_io"));
    hits = reinterpret_cast<unsigned (*)()>(::dlsym(RTLD_DEFAULT, "vorna_fail_io_hits"));
  }
  ~FailIo() {
    if (arm) arm(nullptr, 0, 0);
  }
};

TEST_F(DiskFaults, AFailingWriteFlushOrRenameIsAClearErrorAndKeepsTheOldData) {
  FailIo shim;
  ASSERT_TRUE(shim.arm && shim.hits) << "run with LD_PRELOAD=" VORNA_FAIL_IO;
  enum : unsigned { Write = 1, Fsync = 2, Rename = 4 };
  struct Fault {
    unsigned calls;
    int error;
    const char* file;  // nullptr: the target's own files
  };
  const Fault faults[] = {
      {Write, EIO, nullptr},
      {Write, ENOSPC, nullptr},
      {Fsync, EIO, nullptr},
      {Rename, EIO, nullptr},
      {Write | Fsync | Rename, EIO, nullptr},
      // The media upload's later steps: the new bytes are complete, their description is not.
      {Rename, EIO, "file.part"},
      {Rename, EIO, "file.json.next"},
      {Write, EIO, "file.json.next"},
  };
  for (const auto& target : targets()) {
    for (const auto& fault : faults) {
      if (fault.file && std::string_view(target.name) != "media upload") continue;
      if (fault.calls == Fsync && !target.flushes) continue;
      const std::string what = std::string(target.name) + ", calls " + std::to_string(fault.calls) +
                               " on " + (fault.file ? fault.file : target.file) + " fail with " +
                               std::to_string(fault.error);
      SCOPED_TRACE(what);
      support::TempDir dir("eio");
      target.before(*this, dir.path());
      const std::string had = target.holds(*this, dir.path());
      const auto names = all_names(dir.path());
      shim.arm(fault.file ? fault.file : target.file, fault.calls, fault.error);
      const Status written = target.write(*this, dir.path());
      shim.arm(nullptr, 0, 0);
      EXPECT_GT(shim.hits(), 0u) << "the fault never fired";
      ASSERT_FALSE(written) << "a write that failed was answered as done";
      EXPECT_EQ(written.error(), errno_text(fault.error));
      EXPECT_EQ(target.holds(*this, dir.path()), had) << "the old data was lost";
      EXPECT_EQ(all_names(dir.path()), names) << "a failed write left files behind";
      // Once the disk works again, the same write goes through.
      ASSERT_TRUE(target.write(*this, dir.path()));
      EXPECT_NE(target.holds(*this, dir.path()), had);
    }
  }
}

// A tmpfs of 64 KiB: the old data fits, the new data does not.
TEST_F(DiskFaults, AFullDiskIsAClearErrorAndKeepsTheOldData) {
  for (const auto& target : targets()) {
    SCOPED_TRACE(target.name);
    support::TempDir dir("full");
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") !=
        0)
      VORNA_NEEDS_PRIVILEGE("a small tmpfs cannot be mounted here (" + errno_text(errno) + ")");
    struct Unmount {
      const stdfs::path& p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{dir.path()};
    target.before(*this, dir.path());
    const std::string had = target.holds(*this, dir.path());
    const auto names = all_names(dir.path());
    // No room left at all.
    {
      UniqueFd filler(
          ::open((dir.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      const std::string block(4096, 'f');
      while (::write(filler.get(), block.data(), block.size()) > 0) {
      }
    }
    const Status written = target.write(*this, dir.path());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), errno_text(ENOSPC));
    EXPECT_EQ(target.holds(*this, dir.path()), had) << "the old data was lost";
    stdfs::remove(dir.path() / "filler");
    EXPECT_EQ(all_names(dir.path()), names) << "a failed write left files behind";
    ASSERT_TRUE(target.write(*this, dir.path())) << "with room again";
  }
}

// ---- a misbehaving TradingView -----------------------------------------------------------------

// The real command table on the memory backend, linked to devtools_peer.py (a process of its own)
// through the real TvLink, with a receive limit of 1.5 s instead of 5 s to keep the waits short.
class TradingViewFaults : public support::ShellRig {
 protected:
  TradingViewFaults() : ShellRig(2, 2) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open("app://localhost", kPage));
    tv::TvSettings settings;
    settings.link.limits.receive = 1500ms;
    settings.link.limits.send = 1500ms;
    settings.link.limits.http_total = 1500ms;
    ctx_->tv = std::make_unique<tv::TvLink>(system_, ports_, RealClock::instance(), settings);
    peer_ =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", VORNA_DEVTOOLS_PEER});
    ports_.preset(static_cast<std::uint16_t>(std::stoi(peer_->read_line())));
    auto status = call("tv_status");
    ASSERT_TRUE(status && status->value("state", "") == "linked") << status.value_or(json()).dump();
  }
  void TearDown() override {
    ShellRig::TearDown();
    peer_.reset();
  }

  // A page command's answer, parsed.
  static Result<json> parsed(Result<std::string> answer) {
    if (!answer) return fail(answer.error());
    return json::parse(*answer);
  }
  Result<json> call(const std::string& command, json args = json::object()) {
    return parsed(run(command, std::move(args)));
  }

  void tell_peer(const std::string& what) {
    peer_->write_line(what);
    ASSERT_EQ(peer_->read_line(), "ok");
  }

  // While `busy` runs, another command of the link (tv_skin_file_id, on the async pool) is asked
  // again and again: each must be answered. Prints the round trips and the peak memory.
  void measure_while(const std::string& what, const std::function<void()>& busy) {
    std::atomic<bool> done{false};
    std::vector<double> trips;
    int unanswered = 0;
    std::thread asker([&] {
      while (!done) {
        const auto sent = std::chrono::steady_clock::now();
        auto answer = start("tv_skin_file_id");
        if (answer.wait_for(10s) != std::future_status::ready || !answer.get()) {
          ++unanswered;
        } else {
          trips.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                  .count());
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    busy();
    done = true;
    asker.join();
    EXPECT_EQ(unanswered, 0);
    ASSERT_FALSE(trips.empty()) << "no command was answered meanwhile";
    std::sort(trips.begin(), trips.end());
    std::printf(
        "fault: tv %s: commands answered meanwhile=%zu unanswered=%d round trip median=%.2f ms "
        "p99=%.2f ms max=%.2f ms; peak RSS=%.1f MiB\n",
        what.c_str(), trips.size(), unanswered, trips[trips.size() / 2],
        trips[std::min(trips.size() - 1, trips.size() * 99 / 100)], trips.back(),
        peak_rss_kib() / 1024.0);
  }

  static constexpr const char* kPage = "app://localhost/app/index.html";
  system::PosixSystem system_;
  support::MemoryPortStore ports_;
  std::unique_ptr<Child> peer_;
};

// TradingView is killed (SIGKILL) once the evaluation's request reached it: the command ends
// with an answer, the link notices the loss, and the app answers the other commands meanwhile.
TEST_F(TradingViewFaults, KilledInTheMiddleOfAnEvaluation) {
  tell_peer("die");
  Result<json> cleared = fail("not run");
  measure_while("killed mid-evaluate", [&] { cleared = call("tv_clear"); });
  EXPECT_TRUE(cleared) << "clearing a TradingView that died answers as done: " << cleared.error();
  EXPECT_TRUE(WIFSIGNALED(peer_->wait()));
  auto status = call("tv_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->value("state", ""), "linked");
}

// The reply never comes: the command ends at the receive limit, the page that stopped answering
// is let go, and other commands are answered all the while.
TEST_F(TradingViewFaults, AReplyThatNeverComes) {
  tell_peer("hang");
  Result<json> levels = fail("not run");
  measure_while("reply never comes", [&] {
    levels = call("tv_set_levels", {{"tab", "P1"}, {"chartId", "c1"}, {"levels", json::array()}});
  });
  EXPECT_EQ(support::error_of(levels), "Connection timed out (os error 110)");
  // TradingView itself still answers its port: the link stays, without the silent page.
  auto status = call("tv_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->value("state", ""), "linked");
  auto charts = call("tv_charts");
  ASSERT_TRUE(charts) << charts.error();
}

// 10,000 events a second on the page's socket while commands run for three seconds: every
// command is answered, the events are read and dropped, and memory stays where it was.
TEST_F(TradingViewFaults, APageThatSendsTenThousandEventsASecond) {
  ASSERT_TRUE(call("tv_clear")) << "the link is up before the flood";
  const long before = current_rss_kib();
  tell_peer("flood 10000");
  int commands = 0, failed = 0;
  measure_while("10,000 events/s", [&] {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      failed += !call("tv_clear");
      ++commands;
    }
  });
  tell_peer("flood 0");
  const long after = current_rss_kib();
  EXPECT_EQ(failed, 0) << "of " << commands << " tv_clear calls during the flood";
  std::printf("fault: tv flood: tv_clear calls=%d failed=%d; RSS before=%.1f MiB after=%.1f MiB\n",
              commands, failed, before / 1024.0, after / 1024.0);
  // Three seconds of the flood are about 9 MiB of events: a link that kept them would grow by
  // that much; one that reads and drops them grows by its buffers only.
  EXPECT_LT(after - before, 4 * 1024) << "KiB more resident memory after the flood";
}

}  // namespace
}  // namespace vorna
