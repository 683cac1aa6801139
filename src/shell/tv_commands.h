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

// Adds the TradingView commands: tv_status, tv_launch, tv_charts, tv_clear, tv_set_levels and
// tv_set_skin run on the blocking pool, the user media's tv_skin_file, tv_skin_file_id and
// tv_skin_file_clear on the async runtime. Each reads its arguments once (tv/records.h) and calls
// the link's method for it; a value answers as its record's to_json (members in their order), a
// command without one answers null. Without a link they answer "not linked to TradingView"; once
// the link is stopped, "VORNA is quitting" at once, before the arguments are read.
void add_tv_commands(Dispatcher& dispatcher);

}  // namespace vorna::shell
