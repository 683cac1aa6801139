#include "desktop/windows/opener.h"

#include <shlobj.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "desktop/openable.h"
#include "desktop/windows/message_window.h"

namespace vorna::desktop::windows {

using system::windows::ComScope;
using system::windows::widen;
using system::windows::win_error_text;

namespace {

// ShellExecuteExW waits until the program has started (SEE_MASK_NOASYNC: the thread may end right
// after) and shows no dialog of its own on failure.
Status shell_execute(const std::wstring& file, const std::wstring& parameters) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return fail(win_error_text(::GetLastError()));
  return ok();
}

struct FreeIdList {
  void operator()(PIDLIST_ABSOLUTE p) const { ::ILFree(p); }
};

Status reveal(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(win_error_text(::GetLastError()));
  std::unique_ptr<ITEMIDLIST, FreeIdList> item(::ILCreateFromPathW(path.c_str()));
  if (item && SUCCEEDED(::SHOpenFolderAndSelectItems(item.get(), 0, nullptr, 0))) return ok();
  // Quoted, so that a comma or a blank in the path stays part of it.
  return shell_execute(L"explorer.exe", L"/select,\"" + path + L"\"");
}

}  // namespace

struct Opener::State {
  Diagnostics diag;
  std::unique_ptr<MessageWindow> window;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread worker;

  // The worker: the shell's calls in order, with COM (which they want) for the thread's life.
  void serve() {
    ComScope com;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  // Runs `work` on the worker, and its answer through `done` on the loop thread.
  void run(std::function<Status()> work, std::string prefix, Done done) {
    auto job = [this, work = std::move(work), prefix = std::move(prefix),
                done = std::move(done)]() mutable {
      Status status = ok();
      if (auto thrown = catch_all([&] { status = work(); })) status = fail(*thrown);
      if (!status) status = fail(prefix + status.error());
      window->post([done = std::move(done), status = std::move(status)] { done(status); });
    };
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
    }
    wake.notify_one();
  }
};

Result<std::unique_ptr<Opener>> Opener::create(Diagnostics diag) {
  auto s = std::make_unique<State>();
  s->diag = diag;
  auto window = MessageWindow::create("the opener", nullptr, std::move(diag));
  if (!window) return fail(window.error());
  s->window = std::move(*window);
  s->worker = std::thread([state = s.get()] { state->serve(); });
  return std::unique_ptr<Opener>(new Opener(std::move(s)));
}

Opener::Opener(std::unique_ptr<State> state) : s_(std::move(state)) {}

Opener::~Opener() {
  {
    std::lock_guard lock(s_->mutex);
    s_->stopping = true;
  }
  s_->wake.notify_one();
  s_->worker.join();  // after what was asked already
}

void Opener::open_url(const std::string& url, Done done) {
  auto checked = openable_url(url);
  if (!checked) {
    // Answered after the call returns, as every answer is.
    s_->window->post([done = std::move(done), error = checked.error()] { done(fail(error)); });
    return;
  }
  std::wstring address = widen(*checked);
  s_->run([address] { return shell_execute(address, L""); },
          "the address could not be opened: ", std::move(done));
}

std::wstring shell_path(const std::string& path) {
  std::wstring wide = widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

void Opener::reveal_item(const std::string& path, Done done) {
  std::wstring wide = shell_path(path);
  s_->run([wide] { return reveal(wide); }, "the folder could not be shown: ", std::move(done));
}

}  // namespace vorna::desktop::windows
