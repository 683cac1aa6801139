// The quit sequence, and the quit and relaunch commands. Loop thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "system/system.h"

namespace vorna::shell {

struct Context;
class Dispatcher;

// quit_app, in this order: the shell is marked quitting (secondary windows closed from here on
// are remembered), the window geometry is saved, every desktop.json save queued so far is waited
// for (on disk when quit_app returns; the loop waits here), TradingView is left (the link's exit
// clean-up, when there is a link), and the loop is asked to exit with 0.
void quit_app(Context& ctx) REQUIRES(kLoop);

// What a relaunch starts: the running executable by its name (program_by_name: after an update
// replaced its file, the new copy there) with this process's arguments.
system::CommandLine relaunch_target(const Context& ctx);

// The caption of the relaunch's message boxes.
inline constexpr const char* kRelaunchCaption = "VORNA";
// The box shown when the new copy could not be started after this one had closed (after the
// loop, by the process entry).
std::string relaunch_failed_after_quit(const std::string& why);

// relaunch_app: first whether the new copy can start at all (System::check_program). When it
// cannot, nothing changes, this copy keeps running, a message box says so ("VORNA cannot restart
// and keeps running. Starting its program failed: <system error text>") and the answer is
// "cannot start VORNA again: <system error text>". Otherwise the quit sequence, with the context
// marked to start this executable again once the loop is over and the application is taken down
// (Application::relaunch_if_asked). Without a system nothing is checked.
Status relaunch_app(Context& ctx) REQUIRES(kLoop);

// Registers `quit` (loop; answers null once the sequence has run) and `relaunch` (loop; never
// answers when it works: the process ends first; answers the error above when the new copy
// cannot start).
void add_quit_command(Dispatcher& dispatcher);

}  // namespace vorna::shell
