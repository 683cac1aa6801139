/*
 * Lets one process own a listening Unix stream socket while later starts deliver their arguments
 * over it as a single JSON object. acquire() either connects, writes that object and returns null,
 * or binds the path and returns a guard. The guard's serve() starts a thread in which
 * accept_loop() takes one connection at a time, reads it to its end and runs the callback. The
 * wake_ pipe is how the destructor ends that thread.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/file.h"

namespace vorna::desktop {
namespace {

constexpr size_t kMaxMessage = 1 << 20;  // arguments of one start; anything larger is refused

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path is stored with its terminating null, so one exactly as long as sun_path is refused
  // instead of cut short.
  if (path.size() >= sizeof a.sun_path) return fail("the socket path is too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error return; otherwise SIGPIPE would by
    // default end this process. send() may take only part of the bytes, so `done` marks where the
    // next round continues.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes, bounded in size and time (2 s without data ends it).
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The message carries no length: the sender's close marks it complete, so a timeout or error
    // yields nothing rather than a partial text.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

}  // namespace

std::string SingleInstance::socket_path_for(const std::string& app_id, const std::string& config_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime ? std::string(runtime)
                                        : "/tmp/" + app_id + "-" + std::to_string(::getuid());
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(config_dir));
  return fs::join(dir, app_id + "-" + std::string(hash, 12) + ".sock");
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& path,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd) {
  auto addr = address(path);
  if (!addr) return fail(addr.error());
  std::string dir = fs::parent_path(path);
  if (auto r = fs::create_directories(dir); !r) return fail(r.error());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  // Checked before anything is sent or bound: mode 0755 leaves 055 under the mask and is refused,
  // 0700 leaves 0.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("the folder of the instance socket is open to others: " + dir);

  for (int attempt = 0; attempt < 2; ++attempt) {
    // A running instance answers: hand over and end.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return fail(errno_text(errno));
    if (::connect(c, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
      // Arguments may hold bytes that are not UTF-8, on which dump() would throw by default;
      // `replace` writes U+FFFD for them.
      bool sent = write_all(c, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      ::close(c);
      if (!sent) return fail("the running instance did not take the arguments");
      return std::unique_ptr<SingleInstance>();
    }
    // Saved first because close() may overwrite errno.
    int why = errno;
    ::close(c);
    if (why == ECONNREFUSED) ::unlink(path.c_str());  // left by an instance that died
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(errno_text(errno));
    if (::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && ::listen(s, 8) == 0) {
      ::chmod(path.c_str(), 0600);
      return std::unique_ptr<SingleInstance>(new SingleInstance(s, path));
    }
    int bind_error = errno;
    ::close(s);
    if (bind_error != EADDRINUSE) return fail(errno_text(bind_error));
    // Another first start won the race: try to hand over to it.
  }
  return fail("no instance answers on " + path + " and it cannot be taken");
}

void SingleInstance::serve(SecondStart on_second_start) {
  // Stored before the thread starts, so the thread reads it without a lock. The socket has been
  // listening since acquire(), and starts that connect earlier wait in its queue.
  on_second_start_ = std::move(on_second_start);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so shutdown wins over a waiting connection.
    if (p[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
    std::optional<std::string> text = same_user ? read_all(c) : std::nullopt;
    ::close(c);
    if (!text) continue;
    // Parsing without exceptions gives a discarded value for bad text, which fails the is_object()
    // test below.
    auto msg = nlohmann::json::parse(*text, nullptr, false);
    if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) continue;
    std::vector<std::string> args;
    for (const auto& a : msg["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());
    std::string cwd = msg.value("cwd", std::string());
    if (on_second_start_) on_second_start_(std::move(args), std::move(cwd));
  }
}

// The join comes before the closes because the thread polls these descriptors. It also waits for a
// running callback, so the callback must not destroy the guard. Without a started thread, wake_
// may still be -1.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char x = 1;
    (void)!::write(wake_[1], &x, 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace vorna::desktop
