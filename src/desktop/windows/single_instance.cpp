#include "desktop/windows/single_instance.h"

#include <sddl.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vorna::desktop::windows {
namespace {

using system::windows::narrow;
using system::windows::UniqueHandle;
using system::windows::widen;
using system::windows::win_error_text;
using Clock = std::chrono::steady_clock;

constexpr auto kHandOverLimit = std::chrono::seconds(5);  // connect, send, acknowledgement
constexpr auto kReadLimit = std::chrono::seconds(2);      // a whole message, from the connection
constexpr DWORD kLockWaitMs = 10000;                      // another start deciding
constexpr size_t kMaxConnections = 16;                    // read at once; more wait their turn
constexpr DWORD kPipeBuffer = 64 * 1024;

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
struct ViewUnmapper {
  void operator()(void* p) const { ::UnmapViewOfFile(p); }
};

std::string last_error() { return win_error_text(::GetLastError()); }

// The SID of the user a process runs as, as text ("S-1-5-21-...").
Result<std::string> user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return fail(last_error());
  UniqueHandle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(last_error());
  auto buf = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.get(), size, &size))
    return fail(last_error());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text))
    return fail(last_error());
  std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return narrow(owned.get());
}

Result<std::string> process_sid(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail(last_error());
  return user_sid(process.get());
}

// Security attributes that grant everything to the user `sid` and nothing to anyone else.
class OnlyUser {
 public:
  static Result<OnlyUser> make(const std::string& sid) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + widen(sid) + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
      return fail(last_error());
    return OnlyUser(sd);
  }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  explicit OnlyUser(PSECURITY_DESCRIPTOR sd) : sd_(sd) {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = sd_.get();
    attributes_.bInheritHandle = FALSE;
  }
  std::unique_ptr<void, LocalFreer> sd_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Holds the lock (the mutex) from a successful wait until it goes. An abandoned mutex (its holder
// was killed while deciding) is held as well.
class LockHeld {
 public:
  static Result<LockHeld> take(HANDLE lock) {
    const DWORD w = ::WaitForSingleObject(lock, kLockWaitMs);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return LockHeld(lock);
    if (w == WAIT_TIMEOUT) return fail(std::string(kNotTaken));
    return fail(last_error());
  }
  LockHeld(LockHeld&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockHeld& operator=(LockHeld&&) = delete;
  ~LockHeld() {
    if (lock_) ::ReleaseMutex(lock_);
  }

 private:
  explicit LockHeld(HANDLE lock) : lock_(lock) {}
  HANDLE lock_;
};

DWORD ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() >= INFINITE ? INFINITE : static_cast<DWORD>(left.count());
}

// One overlapped read, write or connect on `h`, waited for until `deadline` or until `stop` is
// set; what did not finish is cancelled.
struct Io {
  enum Kind { Done, MoreData, TimedOut, Stopped, Failed } kind = Failed;
  DWORD bytes = 0;
  DWORD error = 0;
};
enum class Op { Read, Write, Connect };

Io overlapped(HANDLE h, Op op, void* buf, DWORD len, Clock::time_point deadline,
              HANDLE stop = nullptr) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return {Io::Failed, 0, ::GetLastError()};
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  BOOL done = FALSE;
  switch (op) {
    case Op::Read:
      done = ::ReadFile(h, buf, len, nullptr, &ov);
      break;
    case Op::Write:
      done = ::WriteFile(h, buf, len, nullptr, &ov);
      break;
    case Op::Connect:
      done = ::ConnectNamedPipe(h, &ov);
      break;
  }
  DWORD error = done ? 0 : ::GetLastError();
  if (op == Op::Connect && error == ERROR_PIPE_CONNECTED) return {Io::Done, 0, 0};
  if (!done && error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return {Io::Failed, 0, error};
  if (error == ERROR_IO_PENDING) {
    HANDLE waits[2] = {event.get(), stop};
    const DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, ms_until(deadline));
    if (w != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov);
      DWORD ignored = 0;
      if (::GetOverlappedResult(h, &ov, &ignored, TRUE))
        return {Io::Done, ignored, 0};  // it finished as it was cancelled
      return {w == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::TimedOut, 0, 0};
    }
  }
  DWORD bytes = 0;
  if (!::GetOverlappedResult(h, &ov, &bytes, FALSE)) {
    error = ::GetLastError();
    return {error == ERROR_MORE_DATA ? Io::MoreData : Io::Failed, bytes, error};
  }
  return {Io::Done, bytes, 0};
}

bool write_all(HANDLE h, std::string_view bytes, Clock::time_point deadline) {
  Io io = overlapped(h, Op::Write, const_cast<char*>(bytes.data()),
                     static_cast<DWORD>(bytes.size()), deadline);
  return io.kind == Io::Done && io.bytes == bytes.size();
}

// One message of a message-mode pipe, at most `limit` bytes. The error says why it was given up.
Result<std::string> read_message(HANDLE h, size_t limit, Clock::time_point deadline, HANDLE stop) {
  std::string out;
  char buf[kPipeBuffer];
  for (;;) {
    Io io = overlapped(h, Op::Read, buf, sizeof buf, deadline, stop);
    out.append(buf, io.bytes);
    if (out.size() > limit) return fail("it is larger than 1 MiB");
    switch (io.kind) {
      case Io::Done:
        return out;
      case Io::MoreData:
        continue;
      case Io::TimedOut:
        return fail("it did not end within 2 s");
      case Io::Stopped:
        return fail("the instance is ending");
      case Io::Failed:
        return fail(win_error_text(io.error));
    }
  }
}

// A new instance of the pipe, waiting for a client; the first one only when the name is new.
UniqueHandle pipe_instance(const std::string& name, SECURITY_ATTRIBUTES* sa, bool first) {
  const DWORD open =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return UniqueHandle(::CreateNamedPipeW(
      widen(name).c_str(), open,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, sa));
}

// Whether an instance of the pipe `name` exists (listening or taken); nothing connects to it.
bool pipe_exists(const std::string& name) {
  if (::WaitNamedPipeW(widen(name).c_str(), 1)) return true;
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

// The first copy's process id from its owner record.
Result<DWORD> read_owner(HANDLE section) {
  std::unique_ptr<void, ViewUnmapper> view(
      ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(DWORD)));
  if (!view) return fail(last_error());
  DWORD pid = 0;
  std::memcpy(&pid, view.get(), sizeof pid);
  return pid;
}

std::string not_served(const InstanceNames& names) {
  return "the instance pipe " + names.pipe + " is not served by this user's running instance";
}

// What a hand-over to the copy `owner_pid` came to: taken, or the pipe gone (the copy ended).
enum class Handed { Taken, Gone };

Result<Handed> hand_over(const InstanceNames& names, const std::string& sid, DWORD owner_pid,
                         const std::vector<std::string>& args, const std::string& cwd) {
  const auto deadline = Clock::now() + kHandOverLimit;
  const std::wstring pipe_name = widen(names.pipe);
  UniqueHandle pipe;
  for (;;) {
    // Identification only: the server may learn who we are, not act as us.
    pipe.reset(::CreateFileW(
        pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Handed::Gone;
    if (error != ERROR_PIPE_BUSY) return fail(win_error_text(error));
    // Every instance is taken: wait for one, within the hand-over's time.
    const DWORD left = ms_until(deadline);
    if (left == 0 || !::WaitNamedPipeW(pipe_name.c_str(), left)) {
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return Handed::Gone;
      return fail(std::string(kNotTaken));
    }
  }
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server)) return fail(last_error());
  if (server != owner_pid) return fail(not_served(names));
  auto server_sid = process_sid(server);
  if (!server_sid || *server_sid != sid) return fail(not_served(names));
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return fail(last_error());
  if (!write_all(pipe.get(), encode_hand_over({args, cwd}), deadline))
    return fail(std::string(kNotTaken));
  auto ack = read_message(pipe.get(), kHandOverAck.size(), deadline, nullptr);
  if (!ack || *ack != kHandOverAck) return fail(std::string(kNotTaken));
  return Handed::Taken;
}

}  // namespace

Result<InstanceNames> SingleInstance::names_for(const std::string& app_id,
                                                const std::string& config_dir) {
  if (app_id.empty() || app_id.find('\\') != std::string::npos)
    return fail("the app id cannot name a Windows object: " + app_id);
  auto sid = user_sid(::GetCurrentProcess());
  if (!sid) return fail(sid.error());
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return fail(last_error());
  const std::string base = app_id + "-" + *sid;
  const std::string profile = profile_tag(config_dir);
  return InstanceNames{"Local\\" + base + "-" + profile + ".lock",
                       "Local\\" + base + "-" + profile + ".owner",
                       "\\\\.\\pipe\\" + base + "-" + std::to_string(session) + "-" + profile};
}

SingleInstance::SingleInstance(InstanceNames names, std::string sid, UniqueHandle lock,
                               UniqueHandle owner, UniqueHandle pipe)
    : names_(std::move(names)),
      sid_(std::move(sid)),
      lock_(std::move(lock)),
      owner_(std::move(owner)),
      pipe_(std::move(pipe)) {}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const InstanceNames& names, const std::vector<std::string>& args, const std::string& cwd) {
  auto sid = user_sid(::GetCurrentProcess());
  if (!sid) return fail(sid.error());
  auto only_user = OnlyUser::make(*sid);
  if (!only_user) return fail(only_user.error());
  UniqueHandle lock(::CreateMutexW(only_user->get(), FALSE, widen(names.lock).c_str()));
  if (!lock) return fail(last_error());
  const std::string cannot_take =
      "no instance answers on " + names.pipe + " and it cannot be taken";

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<LockHeld> held;
    if (auto taken = LockHeld::take(lock.get()); !taken)
      return fail(taken.error());
    else
      held.emplace(std::move(*taken));

    UniqueHandle owner(::OpenFileMappingW(FILE_MAP_READ, FALSE, widen(names.owner).c_str()));
    if (owner) {
      // A first copy lives: hand over to it, outside the lock, so others may decide meanwhile.
      auto pid = read_owner(owner.get());
      owner.reset();
      held.reset();
      if (!pid) return fail(pid.error());
      auto handed = hand_over(names, *sid, *pid, args, cwd);
      if (!handed) return fail(handed.error());
      if (*handed == Handed::Taken) return std::unique_ptr<SingleInstance>();
      continue;  // it ended meanwhile: decide again
    }
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return fail(last_error());

    // No first copy: this start becomes it.
    owner.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, only_user->get(), PAGE_READWRITE, 0,
                                     sizeof(DWORD), widen(names.owner).c_str()));
    if (!owner) return fail(last_error());
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return fail(cannot_take);
    {
      std::unique_ptr<void, ViewUnmapper> view(
          ::MapViewOfFile(owner.get(), FILE_MAP_WRITE, 0, 0, sizeof(DWORD)));
      if (!view) return fail(last_error());
      const DWORD pid = ::GetCurrentProcessId();
      std::memcpy(view.get(), &pid, sizeof pid);
    }
    // Someone made the pipe first: never serve beside it, never hand it anything. The system
    // refuses a first instance of a name that exists; where it does not (Wine), an instance of
    // someone else's is still seen before and after ours is made.
    if (pipe_exists(names.pipe)) return fail(cannot_take);
    UniqueHandle pipe = pipe_instance(names.pipe, only_user->get(), /*first=*/true);
    if (!pipe) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) return fail(cannot_take);
      return fail(win_error_text(error));
    }
    DWORD instances = 0;
    if (!::GetNamedPipeHandleStateW(pipe.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0))
      return fail(last_error());
    if (instances != 1) return fail(cannot_take);
    return std::unique_ptr<SingleInstance>(new SingleInstance(
        names, std::move(*sid), std::move(lock), std::move(owner), std::move(pipe)));
  }
  return fail(cannot_take);
}

void SingleInstance::note(const std::string& line) const {
  std::lock_guard one_line_at_a_time(note_mu_);
  diagnostics_(line);
}

void SingleInstance::serve(SecondStart on_second_start, Diagnostics diagnostics) {
  if (thread_.joinable()) return;
  on_second_start_ = std::move(on_second_start);
  diagnostics_ = std::move(diagnostics);
  stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_) {
    note("single instance: second starts cannot be served: " + last_error());
    return;
  }
  thread_ = std::thread([this] {
    if (auto thrown = catch_all([&] { accept_loop(); }))
      note("single instance: second starts are no longer served: " + *thrown);
  });
}

void SingleInstance::accept_loop() {
  auto only_user = OnlyUser::make(sid_);
  if (!only_user) {
    note("single instance: second starts are no longer served: " + only_user.error());
    return;
  }
  for (;;) {
    reap(false);
    bool full = false;
    {
      std::lock_guard lock(connections_mu_);
      full = connections_.size() >= kMaxConnections;
    }
    if (full) {
      // Later starts wait for an instance (their hand-over allows 5 s) until a reader is free.
      if (::WaitForSingleObject(stop_.get(), 20) == WAIT_OBJECT_0) return;
      continue;
    }
    Io io = overlapped(pipe_.get(), Op::Connect, nullptr, 0, Clock::time_point::max(), stop_.get());
    if (io.kind == Io::Stopped) return;
    if (io.kind != Io::Done) {
      // A client that came and went before we saw it: the instance is ready again once cleared.
      if (io.error == ERROR_NO_DATA && ::DisconnectNamedPipe(pipe_.get())) continue;
      note("single instance: second starts are no longer served: " + win_error_text(io.error));
      return;
    }
    // The next start gets an instance of its own while this one is read.
    UniqueHandle connected = std::move(pipe_);
    pipe_ = pipe_instance(names_.pipe, only_user->get(), /*first=*/false);
    std::lock_guard lock(connections_mu_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      connections_.push_back(
          {std::thread([this, c = std::make_shared<UniqueHandle>(std::move(connected)), done] {
             if (auto thrown = catch_all([&] { handle(c->get()); }))
               note(std::string(kDroppedLine) + *thrown);
             *done = true;
           }),
           done});
    } catch (const std::exception& e) {
      note(std::string(kDroppedLine) + e.what());  // no thread to be had: the connection goes
    }
    if (!pipe_) {
      note("single instance: second starts are no longer served: " + last_error());
      return;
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

void SingleInstance::handle(HANDLE connection) {
  auto drop = [this](const std::string& why) { note(std::string(kDroppedLine) + why); };
  ULONG client = 0;
  if (!::GetNamedPipeClientProcessId(connection, &client)) return drop(last_error());
  auto client_sid = process_sid(client);
  if (!client_sid) return drop(client_sid.error());
  if (*client_sid != sid_) return drop("it comes from another user (" + *client_sid + ")");
  auto text = read_message(connection, kMaxHandOver, Clock::now() + kReadLimit, stop_.get());
  if (!text) return drop(text.error());
  auto msg = decode_hand_over(*text);
  if (!msg) return drop(msg.error());
  if (on_second_start_) {
    std::lock_guard one_at_a_time(callback_mu_);
    if (auto thrown =
            catch_all([&] { on_second_start_(std::move(msg->args), std::move(msg->cwd)); }))
      note(std::string(kCallbackFailedLine) + *thrown);
  }
  // A start that has gone meanwhile needs none. Then wait for it to close its end, so the
  // acknowledgement is read before the instance goes.
  const auto deadline = Clock::now() + kHandOverLimit;
  if (!write_all(connection, kHandOverAck, deadline)) return;
  char byte = 0;
  (void)overlapped(connection, Op::Read, &byte, 1, deadline, stop_.get());
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    ::SetEvent(stop_.get());  // stays set: the accept loop and every connection being read see it
    thread_.join();
    reap(true);
  }
  // Closed under the lock: a start that finds no owner record finds no pipe either.
  auto held = LockHeld::take(lock_.get());
  pipe_.reset();
  owner_.reset();
}

}  // namespace vorna::desktop::windows
