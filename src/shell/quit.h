// The quit sequence, and the quit command. Loop thread.
#pragma once

namespace vorna::shell {

struct Context;
class Dispatcher;

// quit_app, in this order: the shell is marked quitting (secondary windows closed from here on
// are remembered), the window geometry is saved, TradingView is left (the link's exit clean-up,
// when there is a link), and the loop is asked to exit with 0.
void quit_app(Context& ctx);

// relaunch_app: the quit sequence, with the context marked to start this executable again once the
// loop is over and the application is taken down (Application::relaunch_if_asked).
void relaunch_app(Context& ctx);

// Registers `quit` (loop; answers null once the sequence has run) and `relaunch` (loop; never
// answers: the process ends first).
void add_quit_command(Dispatcher& dispatcher);

}  // namespace vorna::shell
