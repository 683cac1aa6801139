#include "desktop/call_pipeline.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json.h"

namespace vorna::desktop {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

CallAnswer text_answer(int status, std::string text) {
  return {status, kText, answer_headers(), std::move(text)};
}

// The one answer of a call, from any thread; shared by the body's read and every Reply.
struct Answerer : std::enable_shared_from_this<Answerer> {
  Answerer(std::shared_ptr<CallLoop> l, std::unique_ptr<CallTransport> t, std::string c)
      : loop(std::move(l)), transport(std::move(t)), command(std::move(c)) {}

  std::shared_ptr<CallLoop> loop;
  std::unique_ptr<CallTransport> transport;  // loop thread; released once the answer is out
  const std::string command;
  std::atomic<bool> answered{false};

  // False when the call had its answer already.
  bool give(CallAnswer answer) {
    if (answered.exchange(true)) return false;
    if (loop->on_loop()) {
      send(std::move(answer));
      return true;
    }
    // The answer crosses to the loop; should the loop drop it (it has ended), it goes out on the
    // thread that lets it go.
    auto delivery = std::make_shared<Delivery>(shared_from_this(), std::move(answer));
    (void)loop->post([delivery] { delivery->run(); });
    return true;
  }

 private:
  struct Delivery {
    Delivery(std::shared_ptr<Answerer> t, CallAnswer a) : to(std::move(t)), answer(std::move(a)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() { run(); }
    void run() {
      if (std::exchange(done, true)) return;
      to->send(std::move(answer));
    }
    std::shared_ptr<Answerer> to;
    CallAnswer answer;
    bool done = false;
  };

  void send(CallAnswer answer) noexcept {
    std::unique_ptr<CallTransport> once = std::move(transport);
    if (!once) return;
    if (auto thrown = catch_all([&] { once->answer(std::move(answer)); }))
      loop->note(CallNote::Unanswered,
                 "command " + command + ": the answer could not be sent: " + *thrown);
  }
};

// Held by whatever may still answer the call (its body's read, every copy of its Reply): the last
// one to go answers a call left unanswered.
struct AnswerGuard {
  explicit AnswerGuard(std::shared_ptr<Answerer> a) : answerer(std::move(a)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() {
    if (answerer->answered) return;
    const bool ending = answerer->loop->ending();
    std::string text = ending ? ended_text(answerer->command) : no_answer_text(answerer->command);
    if (answerer->give(text_answer(500, text)) && !ending)
      answerer->loop->note(CallNote::Unanswered, text);
  }
  std::shared_ptr<Answerer> answerer;
};

// A call admitted by its head whose body is being read. Loop thread only.
struct BodyRead : std::enable_shared_from_this<BodyRead> {
  BodyRead(std::shared_ptr<AnswerGuard> g, RawCall c, BodyLimit limit, CallHooks h,
           std::string seen)
      : answerer_(g->answerer),
        guard(std::move(g)),
        call(std::move(c)),
        reader(std::move(limit)),
        hooks(std::move(h)),
        seen_as(std::move(seen)) {}

  std::shared_ptr<Answerer> answerer_;
  std::shared_ptr<AnswerGuard> guard;  // released once the call is carried out
  RawCall call;
  BodyReader reader;
  CallHooks hooks;
  std::string seen_as;  // " (origin <o>, window <l>)", for the diagnostics
  // A read is under way: a completion that comes before read() returns is kept here and taken up
  // by the loop in pump(), so a body that arrives at once does not recurse.
  bool reading = false;
  std::optional<Result<std::size_t>> came;
  bool ended = false;  // the body ended, or could not be read

  Answerer& answerer() { return *answerer_; }
  CallLoop& loop() { return *answerer_->loop; }

  // Reads on, a slice per turn of the loop, until the body has ended or is over its cap; then
  // carries the call out.
  void pump();
  void take_up(Result<std::size_t> got);
  void carry();
  // Runs `step` of this call inside the firewall: what it throws answers the page.
  template <class F>
  void guarded(F&& step) {
    if (auto thrown = catch_all(std::forward<F>(step)))
      (void)answerer().give(text_answer(500, threw_text(answerer().command, *thrown)));
  }
};

void answer_early(Answerer& answerer, const EarlyAnswer& early, const std::string& seen_as) {
  if (early.kind == EarlyAnswer::Kind::Preflight) {
    CallAnswer preflight = text_answer(early.status(), "");
    preflight.headers.insert(preflight.headers.end(), early.headers.begin(), early.headers.end());
    (void)answerer.give(std::move(preflight));
    return;
  }
  if (early.kind == EarlyAnswer::Kind::Refused || early.kind == EarlyAnswer::Kind::TooLarge)
    answerer.loop->note(CallNote::Refused, "[ipc] " + early.text + seen_as);
  (void)answerer.give(text_answer(early.status(), early.text));
}

void BodyRead::pump() {
  std::size_t sliced = 0;
  while (!ended && !reader.over()) {
    if (sliced >= kBodySlice) {
      auto read_on = [self = shared_from_this()] { self->guarded([&] { self->pump(); }); };
      if (hooks.slice_gate) return hooks.slice_gate(std::move(read_on));
      (void)loop().post(std::move(read_on));  // dropped with the loop: the guard answers
      return;
    }
    std::span<char> room = reader.room(kBodySlice - sliced);
    reading = true;
    came.reset();
    answerer().transport->read(room, [self = shared_from_this()](Result<std::size_t> got) {
      if (self->reading) {
        self->came = std::move(got);
        return;
      }
      // A later turn of the loop: the read goes on from here.
      self->guarded([&] {
        self->take_up(std::move(got));
        self->pump();
      });
    });
    reading = false;
    if (!came) return;  // the transport calls back in a later turn
    Result<std::size_t> got = std::move(*came);
    came.reset();
    if (got) sliced += std::min(*got, room.size());
    take_up(std::move(got));
  }
  carry();
}

void BodyRead::take_up(Result<std::size_t> got) {
  if (!got) {
    call.body = fail("the request body could not be read: " + got.error());
    ended = true;
  } else if (*got == 0) {
    ended = true;
  } else {
    reader.filled(*got);
  }
}

// The body is whole (or too large, or unreadable): the call is made and carried out.
void BodyRead::carry() {
  if (call.body) {
    auto body = reader.take();
    if (!body) return answer_early(answerer(), body.error(), seen_as);
    call.body = std::move(*body);
  }
  auto made = complete_call(std::move(call), reader.strict_json());
  if (!made) return answer_early(answerer(), made.error(), seen_as);
  std::shared_ptr<AnswerGuard> held = guard;
  Reply reply = [held](Result<nlohmann::ordered_json> result) {
    Answerer& answerer = *held->answerer;
    CallAnswer answer = result ? CallAnswer{200, kJson, answer_headers(), json::dump(*result)}
                               : text_answer(400, result.error());
    if (!answerer.give(std::move(answer)))
      answerer.loop->note(CallNote::AnsweredTwice,
                          "command " + answerer.command + " answered twice");
  };
  std::unique_ptr<FrameworkHost> host = std::move(hooks.host);
  CommandHandler handler = std::move(hooks.handler);
  // From here on only the Reply answers: a handler that keeps none answers as it returns.
  guard.reset();
  guarded([&] { carry_out(std::move(*made), *host, handler, std::move(reply)); });
}

}  // namespace

std::string ended_text(std::string_view command) {
  return "the application ended before command " + std::string(command) + " answered";
}

void serve_page_call(RawCall head, std::unique_ptr<CallTransport> transport,
                     std::shared_ptr<CallLoop> loop, CallHooks hooks) {
  const std::string command = head.command;
  auto answerer = std::make_shared<Answerer>(std::move(loop), std::move(transport), command);
  auto guard = std::make_shared<AnswerGuard>(answerer);
  auto thrown = catch_all([&] {
    std::string seen_as = " (origin " + head.origin.value_or("none") + ", window " +
                          (head.label.empty() ? "unknown" : head.label) + ")";
    auto limit = read_head(head, hooks.names);
    if (!limit) return answer_early(*answerer, limit.error(), seen_as);
    head.body = std::string();
    auto read = std::make_shared<BodyRead>(std::move(guard), std::move(head), std::move(*limit),
                                           std::move(hooks), std::move(seen_as));
    read->guarded([&] { read->pump(); });
  });
  if (thrown) (void)answerer->give(text_answer(500, threw_text(command, *thrown)));
}

}  // namespace vorna::desktop
