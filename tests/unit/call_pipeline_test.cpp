// The page-call pipeline over a transport the test drives: what no backend's channel shows at will
// (a read answered in a later turn, a read failing halfway, a Reply kept, dropped or called twice,
// an answer from another thread before and after the loop has ended).
#include "desktop/call_pipeline.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace vorna::desktop {
namespace {

using nlohmann::json;

// The test thread is the loop; its tasks run when the test turns it.
struct FakeLoop final : CallLoop {
  // Taken when the fixture is built, so the thread running the test body counts as the loop and a
  // std::thread started by a test does not.
  std::thread::id loop_thread = std::this_thread::get_id();
  // There is no lock: a test joins its other thread before it looks at the queue again.
  std::deque<std::function<void()>> tasks;
  // Two separate switches: `ended` makes post refuse tasks, while `exiting` is only what ending()
  // reports, and it changes the wording of an answer given for a lost call.
  bool ended = false, exiting = false;
  std::vector<std::pair<CallNote, std::string>> notes;

  bool post(std::function<void()> task) override {
    if (ended) return false;
    tasks.push_back(std::move(task));
    return true;
  }
  bool on_loop() const override { return std::this_thread::get_id() == loop_thread; }
  bool ending() const override { return exiting; }
  void note(CallNote kind, const std::string& line) override { notes.emplace_back(kind, line); }
  // One turn: the tasks queued so far.
  size_t turn() {
    // The queue is moved out first, so a task queued by a running task waits for the next turn.
    // The clear then makes the moved-from deque surely empty.
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& task : now) task();
    return now.size();
  }
  // Turns until one finds nothing queued. In LaterTurn each completed read may queue the next, so
  // a body of four pieces needs at least four turns.
  void run() {
    while (turn() != 0) {
    }
  }
};

// What the transport saw and answered.
struct Seen {
  std::vector<CallAnswer> answers;
  // Runs parallel to `answers`: index i holds the thread that gave answer i.
  std::vector<std::thread::id> answered_on;
  size_t reads = 0, bytes_given = 0;
  // Set by the transport's destructor. It lives here because Seen is shared with the test and
  // outlives the transport.
  bool gone = false;
};

enum class Pace { AtOnce, LaterTurn };

// A body given `piece` bytes a read at most, at once or in a later turn of the fake loop, failing
// with `error` once `fail_at` bytes have been given.
class FakeTransport final : public CallTransport {
 public:
  FakeTransport(std::shared_ptr<Seen> seen, std::shared_ptr<FakeLoop> loop, std::string body,
                Pace pace, size_t piece = SIZE_MAX, std::optional<size_t> fail_at = {})
      : seen_(std::move(seen)),
        loop_(std::move(loop)),
        body_(std::move(body)),
        pace_(pace),
        piece_(piece),
        fail_at_(fail_at) {}
  ~FakeTransport() override { seen_->gone = true; }

  void read(std::span<char> room, ReadDone done) override {
    EXPECT_TRUE(loop_->on_loop());
    EXPECT_FALSE(room.empty());
    ++seen_->reads;
    Result<std::size_t> got = 0;
    // Checked before the copy, so a read that crosses `fail_at` still gives its bytes and the next
    // one fails. With pieces of 1024 and a mark of 2048, reads one and two succeed and the third
    // fails.
    if (fail_at_ && at_ >= *fail_at_) {
      got = fail("connection reset");
    } else {
      // The smallest of the caller's room, the piece size and what is left. Once the body is used
      // up this is 0, which is how the end of the body is told.
      size_t n = std::min({room.size(), piece_, body_.size() - at_});
      std::copy_n(body_.data() + at_, n, room.data());
      at_ += n;
      seen_->bytes_given += n;
      got = n;
    }
    // The completion runs inside read, so the pipeline can come back here before read has
    // returned. No member is touched after it.
    if (pace_ == Pace::AtOnce) return done(got);
    // The bytes are already in `room`; only the completion waits. It goes straight into the queue,
    // not through post, and the closure owns `done`, so clearing the queue destroys the completion
    // uncalled.
    loop_->tasks.push_back([done = std::move(done), got] { done(got); });
  }
  void answer(CallAnswer answer) override {
    seen_->answers.push_back(std::move(answer));
    seen_->answered_on.push_back(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::shared_ptr<FakeLoop> loop_;
  std::string body_;
  Pace pace_;
  size_t piece_;
  std::optional<size_t> fail_at_;
  size_t at_ = 0;
};

// Fills the host slot of the hooks. Calls that report back do so with success before they return,
// so the host adds no failure or delay of its own to a test.
struct NoHost final : FrameworkHost {
  Status window_action(WindowAction, const std::string&) override { return ok(); }
  void emit(const std::string&, const nlohmann::json&) override {}
  std::string app_name() override { return "VORNA"; }
  std::string app_version() override { return "0.0.0"; }
  void open_url(const std::string&, Done done) override { done(ok()); }
  void reveal_item(const std::string&, Done done) override { done(ok()); }
  void notify(const std::string&, const std::string&, const std::string&, Done done) override {
    done(ok());
  }
  void notifications_available(std::function<void(bool)> done) override { done(true); }
};

// `length` is only what the head declares; nothing here compares it with the body given to the
// transport. The length header stays last because one test removes it with pop_back.
RawCall head_of(const std::string& command, size_t length, const char* type = "application/json") {
  RawCall call;
  call.command = command;
  call.origin = "app://localhost";
  call.label = "main";
  call.method = "POST";
  call.headers = {{"content-type", type}, {"x-body-length", std::to_string(length)}};
  call.page_url = "app://localhost/app/";
  return call;
}

class CallPipeline : public testing::Test {
 protected:
  std::shared_ptr<FakeLoop> loop_ = std::make_shared<FakeLoop>();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // Calls that reached the handler, so an empty list proves that the command never ran.
  std::vector<Invocation> handled_;

  // Starts one call and does not turn the loop. The transport and hooks are handed over, and the
  // test follows the call through `seen_` and `loop_`, which it shares with the transport.
  void serve(RawCall head, std::string body, Pace pace, CommandHandler handler,
             size_t piece = SIZE_MAX, std::optional<size_t> fail_at = {}, CommandNames names = {},
             BodySliceGate gate = {}) {
    CallHooks hooks;
    hooks.names = std::move(names);
    hooks.handler = [this, handler = std::move(handler)](Invocation call, Reply reply) {
      // Copied before the call is moved into the handler, and recorded even when the handler then
      // throws.
      handled_.push_back(call);
      handler(std::move(call), std::move(reply));
    };
    hooks.slice_gate = std::move(gate);
    hooks.host = std::make_unique<NoHost>();
    serve_page_call(
        std::move(head),
        std::make_unique<FakeTransport>(seen_, loop_, std::move(body), pace, piece, fail_at), loop_,
        std::move(hooks));
  }
  static void echo(Invocation call, Reply reply) { reply(call.body); }
};

TEST_F(CallPipeline, ABodyReadInPiecesAndInLaterTurnsArrivesWhole) {
  const std::string body = json{{"text", std::string(3000, 'v')}}.dump();
  for (Pace pace : {Pace::AtOnce, Pace::LaterTurn}) {
    SCOPED_TRACE(pace == Pace::AtOnce ? "at once" : "later turn");
    *seen_ = {};
    handled_.clear();
    serve(head_of("take_link", body.size()), body, pace, echo, 1000);
    if (pace == Pace::LaterTurn) {
      EXPECT_TRUE(seen_->answers.empty()) << "the first read has not come back yet";
      // Only one read may be outstanding: the second must wait for the first to complete.
      EXPECT_EQ(seen_->reads, 1u);
    }
    loop_->run();
    ASSERT_EQ(seen_->answers.size(), 1u);
    EXPECT_EQ(seen_->answers[0].status, 200);
    EXPECT_EQ(seen_->answers[0].content_type, "application/json");
    // The echoed body is a string, so it comes back encoded as a JSON string; parsing it undoes
    // the quoting before the comparison.
    EXPECT_EQ(json::parse(seen_->answers[0].body), json(body));
    EXPECT_GE(seen_->reads, 4u) << "four pieces of at most 1000 bytes, then the end";
    EXPECT_TRUE(seen_->gone) << "the transport goes once it has answered";
  }
}

TEST_F(CallPipeline, AReadErrorHalfwayAnswersWithoutRunningTheCommand) {
  const std::string body = json{{"text", std::string(5000, 'v')}}.dump();
  for (Pace pace : {Pace::AtOnce, Pace::LaterTurn}) {
    SCOPED_TRACE(pace == Pace::AtOnce ? "at once" : "later turn");
    *seen_ = {};
    // The body is 5011 bytes, so the failure comes after two pieces of 1024 with more than half
    // still unread.
    serve(head_of("take_link", body.size()), body, pace, echo, 1024, 2048);
    loop_->run();
    ASSERT_EQ(seen_->answers.size(), 1u);
    EXPECT_EQ(seen_->answers[0].status, 400);
    EXPECT_EQ(seen_->answers[0].body, "the request body could not be read: connection reset");
    EXPECT_EQ(seen_->reads, 3u) << "nothing is read after the error";
  }
  // Not cleared between the two paces, so this covers both.
  EXPECT_TRUE(handled_.empty());
}

TEST_F(CallPipeline, ABodyOverItsCapStopsBeingReadOneByteOver) {
  // No declared length: the cap is found while reading.
  RawCall head = head_of("tv_skin_file", 0, "application/octet-stream");
  // Drops x-body-length, the last header head_of adds.
  head.headers.pop_back();
  auto names = [](std::string_view) { return CommandInfo::taking(4096, "too big for a skin"); };
  serve(std::move(head), std::string(1 << 20, 'x'), Pace::LaterTurn, echo, 1000, {}, names);
  loop_->run();
  ASSERT_EQ(seen_->answers.size(), 1u);
  EXPECT_EQ(seen_->answers[0].status, 413);
  EXPECT_EQ(seen_->answers[0].body, "too big for a skin");
  // Four reads of 1000 and one of 97: the room offered shrinks to the cap plus one byte, enough to
  // tell a body over the cap from one exactly at it.
  EXPECT_EQ(seen_->bytes_given, 4097u);
  EXPECT_TRUE(handled_.empty());
  ASSERT_EQ(loop_->notes.size(), 1u);
  EXPECT_EQ(loop_->notes[0].first, CallNote::Refused);
  EXPECT_EQ(loop_->notes[0].second,
            "[ipc] too big for a skin (origin app://localhost, window main)");
}

TEST_F(CallPipeline, ALargeBodyWaitsAtTheSliceGateBetweenSlices) {
  // Two full slices and a remainder of 10 bytes, so the gate is met twice and the last bytes
  // follow the second release.
  const std::string body(kBodySlice * 2 + 10, 'b');
  std::vector<std::function<void()>> held;
  // The cap equals the body's length, so this also shows that a body exactly at its cap is
  // accepted.
  auto names = [&](std::string_view) { return CommandInfo::taking(body.size()); };
  serve(
      head_of("tv_skin_file", body.size(), "application/octet-stream"), body, Pace::AtOnce,
      [](Invocation call, Reply reply) { reply(call.body.size()); }, SIZE_MAX, {}, names,
      [&](std::function<void()> read_on) { held.push_back(std::move(read_on)); });
  for (size_t slice = 1; slice <= 2; ++slice) {
    SCOPED_TRACE(slice);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(seen_->bytes_given, slice * kBodySlice);
    EXPECT_TRUE(seen_->answers.empty());
    // Taken out and the list cleared before the call, because read_on may hand the gate its next
    // closure before it returns. Clearing afterwards would lose that one.
    auto read_on = std::move(held.back());
    held.clear();
    read_on();
  }
  ASSERT_EQ(seen_->answers.size(), 1u);
  EXPECT_EQ(seen_->answers[0].body, std::to_string(body.size()));
}

TEST_F(CallPipeline, EveryCallIsAnsweredOnceWhateverItsHandlerDoes) {
  // `notes` is the full list expected, so an empty one means that the case must leave no note at
  // all.
  const struct {
    const char* name;
    bool exiting;
    CommandHandler handler;
    int status;
    const char* body;
    std::vector<std::pair<CallNote, std::string>> notes;
  } cases[] = {
      {"drops the reply",
       false,
       [](Invocation, Reply) {},
       500,
       "command take_link ended without an answer",
       {{CallNote::Unanswered, "command take_link ended without an answer"}}},
      {"drops the reply while the app exits",
       true,
       [](Invocation, Reply) {},
       500,
       "the application ended before command take_link answered",
       {}},
      {"answers twice",
       false,
       [](Invocation, Reply reply) {
         reply(1);
         // The first answer stands; this one changes neither status nor body and leaves only a
         // note.
         reply(fail("late"));
       },
       200,
       "1",
       {{CallNote::AnsweredTwice, "command take_link answered twice"}}},
      {"answers, then throws",
       false,
       [](Invocation, Reply reply) {
         reply(2);
         // The call is already answered, so the exception must neither replace the 200 nor add a
         // note.
         throw std::runtime_error("boom");
       },
       200,
       "2",
       {}},
      {"throws",
       false,
       [](Invocation, Reply) { throw std::runtime_error("boom"); },
       500,
       "command take_link failed: boom",
       {}},
      {"fails", false, [](Invocation, Reply reply) { reply(fail("nope")); }, 400, "nope", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *seen_ = {};
    // All cases share one loop, so the notes and the exiting flag are set afresh for each.
    loop_->notes.clear();
    loop_->exiting = c.exiting;
    serve(head_of("take_link", 2), "{}", Pace::AtOnce, c.handler);
    loop_->run();
    ASSERT_EQ(seen_->answers.size(), 1u);
    EXPECT_EQ(seen_->answers[0].status, c.status);
    EXPECT_EQ(seen_->answers[0].body, c.body);
    EXPECT_EQ(loop_->notes, c.notes);
  }
}

TEST_F(CallPipeline, AReplyFromAnotherThreadAnswersOnTheLoopOrAfterItEnded) {
  // Keeps the Reply alive after the handler returns: returning without an answer must not count as
  // dropping the call.
  std::optional<Reply> kept;
  auto keep = [&](Invocation, Reply reply) { kept = std::move(reply); };
  serve(head_of("take_link", 2), "{}", Pace::AtOnce, keep);
  // Works without a turn of the loop because an at-once body lets the handler run inside serve.
  // The join makes sure the reply has been given before the checks.
  std::thread([&] { (*kept)("late"); }).join();
  EXPECT_TRUE(seen_->answers.empty()) << "the answer waits for the loop";
  loop_->run();
  ASSERT_EQ(seen_->answers.size(), 1u);
  EXPECT_EQ(seen_->answers[0].body, "\"late\"");
  EXPECT_EQ(seen_->answered_on[0], loop_->loop_thread);

  // Once the loop has ended, the answer goes out on the thread that gives it.
  *seen_ = {};
  serve(head_of("take_link", 2), "{}", Pace::AtOnce, keep);
  // Set after serve, so the handler ran while the loop still took tasks; from here post returns
  // false.
  loop_->ended = true;
  std::thread::id answering;
  std::thread([&] {
    answering = std::this_thread::get_id();
    (*kept)("after");
    // Drops the Reply on the answering thread as well. The call is already answered, so this must
    // leave no Unanswered note, as the last check shows.
    kept.reset();
  }).join();
  ASSERT_EQ(seen_->answers.size(), 1u);
  EXPECT_EQ(seen_->answers[0].body, "\"after\"");
  EXPECT_EQ(seen_->answered_on[0], answering);
  EXPECT_TRUE(loop_->notes.empty());
}

TEST_F(CallPipeline, ACallWhoseReadTheLoopDroppedStillAnswers) {
  // Selects the wording for an application that is ending.
  loop_->exiting = true;
  serve(head_of("take_link", 2), "{}", Pace::LaterTurn, echo);
  // Set before the clear, so anything posted while the queued closures are destroyed is refused.
  loop_->ended = true;
  loop_->tasks.clear();  // the loop ends with the read's completion still queued
  // The loop is never turned here: destroying the completion must by itself bring the answer.
  ASSERT_EQ(seen_->answers.size(), 1u);
  EXPECT_EQ(seen_->answers[0].body, "the application ended before command take_link answered");
  EXPECT_TRUE(handled_.empty());
}

}  // namespace
}  // namespace vorna::desktop
