// Where TradingView Desktop lives on Windows: only the Windows locations; its image name.
#include "tv/launch.h"

namespace vorna::tv {

InstallSettings default_install_settings() {
  return {
      .native_exe_paths = {},
      .process_names = {"TradingView.exe"},
  };
}

}  // namespace vorna::tv
