// Running a program in a test and keeping what it printed, and minisign's own signatures made at
// test time with a throwaway key pair (never a release key). Header-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/support.h"

extern char** environ;

namespace vorna::support {

namespace fsys = std::filesystem;

struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a program found on PATH with `args`, standard input from /dev/null, and `env` added to this
// process's environment.
inline Ran run(const TempDir& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
  const fsys::path out = dir / "run.out", err = dir / "run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto same_name = [&](const std::string& added) {
      return entry.substr(0, entry.find('=') + 1) == added.substr(0, added.find('=') + 1);
    };
    if (std::none_of(env.begin(), env.end(), same_name)) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (rc != 0) {
    ran.err = "cannot start " + args[0] + ": " + errno_text(rc);
    return ran;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  ran.out = read_all(out);
  ran.err = read_all(err);
  return ran;
}

// A minisign key pair (unencrypted) in `dir`: the .pub and .sec files.
struct KeyFiles {
  fsys::path pub, sec;
};
inline KeyFiles minisign_keys(const TempDir& dir, const std::string& name) {
  KeyFiles keys{dir / (name + ".pub"), dir / (name + ".sec")};
  const Ran ran = run(dir, {"minisign", "-G", "-W", "-p", keys.pub, "-s", keys.sec});
  EXPECT_EQ(ran.status, 0) << "minisign (scripts/bootstrap installs it): " << ran.err;
  return keys;
}

// minisign's signature of `file` with `sec`; `legacy` signs the file itself, not its hash.
inline std::string minisign_sign(const TempDir& dir, const fsys::path& sec, const fsys::path& file,
                                 const std::string& comment, bool legacy = false) {
  const fsys::path sig = dir / "made.minisig";
  std::vector<std::string> args = {"minisign", "-S", "-s", sec,  "-m",
                                   file,       "-x", sig,  "-t", comment};
  if (legacy) args.push_back("-l");
  const Ran ran = run(dir, args);
  EXPECT_EQ(ran.status, 0) << ran.err;
  return read_all(sig);
}

}  // namespace vorna::support
