#include "desktop/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include "base/error.h"
#include "base/file.h"

namespace vorna::desktop {
namespace {

constexpr auto kReadLimit = std::chrono::seconds(2);  // a whole message, from the connection on
constexpr size_t kMaxConnections = 16;                // read at once; more wait their turn
constexpr time_t kHandOverTimeoutS = 5;  // connect (full backlog) and send, on the second start
const std::string kDropped(kDroppedLine);

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return fail("the socket path is too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// The exclusive lock on `path` (created 0600 when missing), held until the answer is dropped.
Result<UniqueFd> lock_file(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f) return fail(errno_text(errno));
  while (::flock(f.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(errno_text(errno));
  return f;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes, at most 1 MiB within kReadLimit of the start, or until `wake` is
// readable (the guard ends). The error says why it was given up.
Result<std::string> read_all(int fd, int wake) {
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("it did not end within 2 s");
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(errno_text(errno));
    if (p[1].revents) return fail("the instance is ending");
    if (ready == 0) return fail("it did not end within 2 s");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxHandOver) return fail("it is larger than 1 MiB");
  }
}

// The running instance's acknowledgement, within the hand-over's time.
bool acknowledged(int fd) {
  timeval limit{kHandOverTimeoutS, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[8];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got == kHandOverAck;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() > kHandOverAck.size()) return false;
  }
}

// A connection to the instance listening at `addr`; an empty one when nobody listens there (no
// socket file, or one left by an instance that died).
Result<UniqueFd> connect_to(const sockaddr_un& addr) {
  UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c) return fail(errno_text(errno));
  // Bounds both a connect that waits for room in a full backlog and the send after it.
  timeval limit{kHandOverTimeoutS, 0};
  (void)::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (;;) {
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return c;
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return UniqueFd();
    if (errno == EAGAIN) return fail(std::string(kNotTaken));
    return fail(errno_text(errno));
  }
}

}  // namespace

Result<std::string> SingleInstance::socket_path_for(const std::string& app_id,
                                                    const std::string& config_dir) {
  const std::string name = app_id + "-" + profile_tag(config_dir) + ".sock";
  std::vector<std::string> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') folders.push_back(runtime);
  folders.push_back("/tmp/" + app_id + "-" + std::to_string(::geteuid()));
  folders.push_back(fs::join(fs::join(fs::cache_home(), app_id), "instance"));
  std::string refused;
  for (const auto& dir : folders) {
    std::string path = fs::join(dir, name);
    Status usable = address(path) ? fs::private_folder(dir) : fail("the socket path is too long");
    if (usable) return path;
    refused += (refused.empty() ? "" : "; ") + dir + ": " + usable.error();
  }
  return fail("no private folder for the instance socket (" + refused + ")");
}

SingleInstance::SingleInstance(UniqueFd listener, std::string path, dev_t dev, ino_t ino)
    : listener_(std::move(listener)), path_(std::move(path)), dev_(dev), ino_(ino) {}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = address(path);
  if (!addr) return fail(addr.error());
  std::string dir = fs::parent_path(path);
  // Not followed: a link in a shared folder (/tmp) could lead to a folder of someone else's.
  if (auto own = fs::private_folder(dir); !own)
    return fail("the folder of the instance socket is not private: " + own.error());

  // Without the lock, a start that found the socket stale could remove the one another start has
  // just bound, and both would run as the first.
  auto lock = lock_file(path + ".lock");
  if (!lock) return fail(lock.error());

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto peer = connect_to(*addr);
    if (!peer) return fail(peer.error());
    if (*peer) {
      // A running instance answers: hand over and end. Others may decide meanwhile.
      lock->reset();
      if (!write_all(peer->get(), encode_hand_over({args, cwd})) ||
          ::shutdown(peer->get(), SHUT_WR) != 0 || !acknowledged(peer->get()))
        return fail(std::string(kNotTaken));
      return std::unique_ptr<SingleInstance>();
    }
    // Nobody listens: whatever file is there was left by an instance that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(errno_text(errno));
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
        ::listen(s.get(), SOMAXCONN) == 0) {
      ::chmod(path.c_str(), 0600);
      struct stat sock {};
      if (::stat(path.c_str(), &sock) != 0) return fail(errno_text(errno));
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(std::move(s), path, sock.st_dev, sock.st_ino));
    }
    // Only a start that does not take the lock can have bound it in between: hand over to it.
    if (errno != EADDRINUSE) return fail(errno_text(errno));
  }
  return fail("no instance answers on " + path + " and it cannot be taken");
}

void SingleInstance::note(const std::string& line) const {
  std::lock_guard one_line_at_a_time(note_mu_);
  diagnostics_(line);
}

void SingleInstance::serve(SecondStart on_second_start, Diagnostics diagnostics) {
  if (thread_.joinable()) return;
  on_second_start_ = std::move(on_second_start);
  diagnostics_ = std::move(diagnostics);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    note("single instance: second starts cannot be served: " + errno_text(errno));
    return;
  }
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop() {
  for (;;) {
    reap(false);
    bool full = false;
    {
      std::lock_guard lock(connections_mu_);
      full = connections_.size() >= kMaxConnections;
    }
    if (full) {
      // Later starts wait in the backlog (their hand-over allows 5 s) until a reader is free.
      pollfd wake{wake_read_.get(), POLLIN, 0};
      if (::poll(&wake, 1, 20) > 0) return;
      continue;
    }
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      note("single instance: second starts are no longer served: " + errno_text(errno));
      return;
    }
    if (p[1].revents) return;
    UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) {
      // Out of descriptors or memory: wait a little instead of spinning on the ready listener.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::lock_guard lock(connections_mu_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      connections_.push_back(
          {std::thread([this, fd = std::make_shared<UniqueFd>(std::move(c)), done] {
             if (auto thrown = catch_all([&] { handle(fd->get()); })) note(kDropped + *thrown);
             *done = true;
           }),
           done});
    } catch (const std::exception& e) {
      note(kDropped + e.what());  // no thread to be had: the connection goes
    }
  }
}

void SingleInstance::reap(bool all) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(connections_mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || *it->done) {
        ended.push_back(std::move(it->thread));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t.join();
}

void SingleInstance::handle(int connection) {
  auto drop = [this](const std::string& why) { note(kDropped + why); };
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return drop(errno_text(errno));
  if (peer.uid != ::getuid())
    return drop("it comes from another user (uid " + std::to_string(peer.uid) + ")");
  auto text = read_all(connection, wake_read_.get());
  if (!text) return drop(text.error());
  auto msg = decode_hand_over(*text);
  if (!msg) return drop(msg.error());
  if (on_second_start_) {
    std::lock_guard one_at_a_time(callback_mu_);
    if (auto thrown =
            catch_all([&] { on_second_start_(std::move(msg->args), std::move(msg->cwd)); }))
      note(std::string(kCallbackFailedLine) + *thrown);
  }
  (void)write_all(connection,
                  std::string(kHandOverAck));  // a start that has gone meanwhile needs none
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    // The byte stays in the pipe: the accept loop and every connection being read see it.
    char x = 1;
    (void)!::write(wake_write_.get(), &x, 1);
    thread_.join();
    reap(true);
  }
  // Removed before it is closed, under the lock: a start that finds no file becomes the first,
  // and the file we remove is the one we bound, never a successor's.
  auto lock = lock_file(path_ + ".lock");
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  listener_.reset();
}

}  // namespace vorna::desktop
