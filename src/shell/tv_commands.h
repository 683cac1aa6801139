// The TradingView commands in the command table, and the Shell as the link's port store.
#pragma once

#include <cstdint>

#include "tv/link.h"

namespace vorna::shell {

struct Context;
class Dispatcher;

// The saved `tv_port`, read and written under the state lock.
class ShellPorts final : public tv::PortStore {
 public:
  explicit ShellPorts(Context& ctx) : ctx_(ctx) {}
  std::uint16_t tv_port() override;
  void save_tv_port(std::uint16_t port) override;

 private:
  Context& ctx_;
};

// Adds the TradingView commands; they run on the blocking pool, the three user-media commands on
// the async runtime. Without a link they answer
// "not linked to TradingView".
void add_tv_commands(Dispatcher& dispatcher);

}  // namespace vorna::shell
