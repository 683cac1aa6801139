// Where TradingView Desktop lives on Linux, after the Windows locations that tests and Wine use.
#include "tv/launch.h"

namespace vorna::tv {

InstallSettings default_install_settings() {
  return {
      .native_exe_paths = {"/opt/TradingView/tradingview", "/snap/bin/tradingview"},
      .process_names = {"TradingView.exe", "tradingview"},
  };
}

}  // namespace vorna::tv
