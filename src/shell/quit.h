// The quit sequence, and the quit command. Loop thread.
#pragma once

namespace vorna::shell {

struct Context;
class Dispatcher;

// quit_app, in this order: the shell is marked quitting (secondary windows closed from here on
// are remembered), the window geometry is saved, TradingView is left (the link's exit clean-up,
// when there is a link), and the loop is asked to exit with 0.
void quit_app(Context& ctx);

// Registers `quit` (loop; answers null once the sequence has run).
void add_quit_command(Dispatcher& dispatcher);

}  // namespace vorna::shell
