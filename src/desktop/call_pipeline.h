// One page call from its head to its answer, once for every backend. A backend hands over a call's
// head (RawCall, without its body) with its transport, which knows only how the body arrives and
// how the answer leaves; everything between lives here:
// 1. read_head() (protocol.h): a preflight, a refusal of the gate (admit(), channel.h) or of the
//    form, a declared length that is not a number or over the command's cap answer at once, and
//    the body is never read.
// 2. The body, read through the transport into a BodyReader held to the command's cap
//    (CommandInfo::body_cap, its too_large text), kBodySlice per turn of the loop: after each
//    slice the read goes on through the slice gate, or in the next turn of the loop without one.
//    A body over the cap stops being read at cap + 1 bytes. A read error answers 400 "the request
//    body could not be read: <the transport's text>".
// 3. complete_call() (strictly when CommandInfo::strict_json), then carry_out(): the framework's
//    own commands through the call's FrameworkHost, every other through the command handler.
// 4. The answer, exactly once: a value is 200 application/json (its JSON text), an error text is
//    400 text/plain (403, 413 for refusals, 500 for a call that threw or was never answered), each
//    with answer_headers(). A Reply may be called from any thread: the answer goes to the
//    transport on the loop thread. A second answer is dropped and noted ("command <c> answered
//    twice"); a call whose every Reply was dropped unanswered answers 500 no_answer_text(), noted,
//    or ended_text() once the application is ending (no note: the process is going).
// Every callback of the pipeline (the handler, a read's completion, the slice gate's
// continuation, the transport's answer) runs inside catch_all: what a handler throws answers 500
// threw_text(); nothing a page sends ends the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "desktop/desktop.h"
#include "desktop/protocol.h"

namespace vorna::desktop {

// An answer as the transport sends it.
struct CallAnswer {
  int status = 200;
  std::string content_type;  // "application/json" or "text/plain; charset=utf-8"
  Headers headers;           // answer_headers(), and a preflight's allowed method and headers
  std::string body;          // the value's JSON text, or the error text
};

// How one call's body arrives and how its answer leaves. Loop thread, except for an answer (and
// the transport's end) once the loop has ended: then they come on the thread that answered, or
// that dropped the loop's tasks, and a transport whose page went with the loop may drop them. The
// pipeline owns the transport until the call has been answered.
class CallTransport {
 public:
  virtual ~CallTransport() = default;
  // The bytes read (at most room.size(); 0: the body has ended), or the read error's text.
  using ReadDone = std::function<void(Result<std::size_t>)>;
  // Reads the next bytes of the body into `room` (never empty) and calls `done` exactly once, on
  // the loop thread: at once (before returning) or in a later turn of the loop. `room` stays valid
  // until then. One read at a time.
  virtual void read(std::span<char> room, ReadDone done) = 0;
  // Sends the answer; called once (see above for the thread).
  virtual void answer(CallAnswer answer) = 0;
};

// What the pipeline reports to the backend's diagnostics.
enum class CallNote {
  Refused,        // a call refused by its head or its body: "[ipc] <text> (origin <o>, window <l>)"
  AnsweredTwice,  // "command <c> answered twice"
  Unanswered,     // no_answer_text()
};

// The loop a backend's calls live on. Shared by its calls, which may outlive the backend's own
// state (a Reply kept on a pool thread), so it holds nothing of it that could go first.
class CallLoop {
 public:
  virtual ~CallLoop() = default;
  // Queues `task` for the loop thread; false (and the task dropped) once the loop has ended. Any
  // thread.
  virtual bool post(std::function<void()> task) = 0;
  virtual bool on_loop() const = 0;
  // Whether the application has been asked to exit. Any thread.
  virtual bool ending() const = 0;
  // Any thread.
  virtual void note(CallNote kind, const std::string& line) = 0;
};

// Called on the loop thread each time a request body has had its slice of a loop turn and more of
// it is to come, with the continuation that reads on; the continuation must be called once, on the
// loop thread (now or in a later turn).
using BodySliceGate = std::function<void(std::function<void()> read_on)>;

// What one call is carried out with, copied from the backend's hooks at its start.
struct CallHooks {
  CommandNames names;        // unset: every command exists, with the default cap
  CommandHandler handler;    // unset: unknown_command_text()
  BodySliceGate slice_gate;  // unset: the read goes on in the next turn of the loop
  // Acts for the framework's own commands on the calling window; required. Used on the loop
  // thread only, while the call is carried out.
  std::unique_ptr<FrameworkHost> host;
};

// "the application ended before command <c> answered"
std::string ended_text(std::string_view command);

// Carries out one call, `head` as the transport read it (its body unset), and answers it once
// through `transport`. Loop thread; returns before the call has been answered when its body
// arrives in later turns or its handler answers later.
void serve_page_call(RawCall head, std::unique_ptr<CallTransport> transport,
                     std::shared_ptr<CallLoop> loop, CallHooks hooks);

}  // namespace vorna::desktop
