// The user's backdrop media going into a TradingView chart page (the substitute's Chromium): a
// 200 MiB file sent by send_media, next to the same pieces sent by a minimal client of this
// program in the same run, rounds alternating.
//   - send_media: MiB/s of file data, and the growth of this process's peak RSS during its first
//     transfer (the kernel's high-water mark is reset before it);
//   - the minimal client: every mediaChunk request framed before the clock starts (no file, no
//     Base64, no copies while timed), one raw socket, replies found by their id. It stands for
//     what Chromium itself allows: the floor.
// Goal: send_media at 0.9x the floor or better, peak RSS growth under 16 MiB.
//
//   tv_skin_bench [MiB=200] [rounds=3]
//   tv_skin_bench --pieces [MiB=32]      cost per piece for piece sizes 256 KiB .. 4 MiB
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "measure.h"
#include "substitute.h"
#include "system/posix/posix_system.h"
#include "tv/devtools.h"
#include "tv/media.h"
#include "tv/skin.h"
#include "tv/socket.h"

namespace {

using vorna::bench::die;
using vorna::bench::median;
using vorna::bench::reset_peak;
using vorna::bench::status_kib;

using namespace vorna;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The minimal client: one page WebSocket, frames made ahead, replies matched by id.
class MinimalClient {
 public:
  MinimalClient(std::uint16_t port, const std::string& ws_url) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      die("the minimal client cannot connect");
    const std::string path = ws_url.substr(ws_url.find('/', 5));
    send_all("GET " + path +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) read_more();
    if (!buf_.starts_with("HTTP/1.1 101")) die("the minimal client's handshake failed");
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~MinimalClient() { ::close(fd_); }

  // A masked text frame (mask 0, so the payload goes as it is) of one Runtime.evaluate.
  std::string frame(std::uint64_t id, const std::string& expression) const {
    const std::string payload =
        json{{"id", id},
             {"method", "Runtime.evaluate"},
             {"params",
              {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}}
            .dump();
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8)
      f += static_cast<char>((std::uint64_t{payload.size()} >> s) & 0xFF);
    f.append(4, '\0');
    return f + payload;
  }
  // Sends a frame made by frame() and waits for the reply with its id.
  void call(const std::string& f, std::uint64_t id) {
    send_all(f);
    const std::string want = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      while (buf_.size() < 2) read_more();
      std::uint64_t len = static_cast<unsigned char>(buf_[1]) & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        while (buf_.size() < 4) read_more();
        len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
        head = 4;
      } else if (len == 127) {
        while (buf_.size() < 10) read_more();
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
        head = 10;
      }
      while (buf_.size() < head + len) read_more();
      const std::string payload = buf_.substr(head, len);
      buf_.erase(0, head + len);
      if (payload.find(want) != std::string::npos) {
        if (payload.find("exceptionDetails") != std::string::npos)
          die("the page threw: " + payload.substr(0, 300));
        return;
      }
    }
  }

 private:
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) die("the minimal client's send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void read_more() {
    char piece[65536];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) die("the page closed the minimal client's connection");
    buf_.append(piece, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string buf_;
};

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool pieces_mode = argc > 1 && std::string(argv[1]) == "--pieces";
  const int arg0 = pieces_mode ? 2 : 1;
  const std::uint64_t mib =
      argc > arg0 ? std::strtoull(argv[arg0], nullptr, 10) : (pieces_mode ? 32 : 200);
  const int rounds = !pieces_mode && argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t size = mib << 20;

  system::PosixSystem sys;

  // The file: random bytes, written in pieces (never whole in this process).
  char dir_tmpl[] = "/tmp/tv-skin-bench-XXXXXX";
  if (!::mkdtemp(dir_tmpl)) die("no temporary folder");
  const std::string dir = dir_tmpl;
  const tv::TvMedia media{"bench", "video/mp4", dir + "/file.bin"};
  {
    std::ofstream out(media.path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(block.data() + i, &r, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) die("cannot write " + media.path);
  }

  auto substitute = bench::Substitute::start(sys);
  tv::TvPage& page = substitute.page;
  const auto& script = tv::backdrop_script();
  if (!script) die(script.error());
  if (auto installed = tv::evaluate(page, script->text); !installed) die(installed.error());

  const auto ours = [&](std::size_t piece) {
    const auto t0 = Clock::now();
    if (auto sent = tv::send_media(page, media, piece); !sent) die("send_media: " + sent.error());
    return Clock::now() - t0;
  };

  if (pieces_mode) {
    std::printf("send_media of %llu MiB in pieces of each size, one page, %s\n",
                static_cast<unsigned long long>(mib), substitute.chromium.c_str());
    std::printf("  %-10s %10s %12s %10s\n", "piece", "pieces", "ms / piece", "MiB/s");
    (void)ours(tv::kMediaChunkBytes);  // warm-up
    for (std::size_t piece : {std::size_t{256} << 10, std::size_t{512} << 10, std::size_t{1} << 20,
                              std::size_t{2} << 20, std::size_t{4} << 20}) {
      const auto d = ours(piece);
      const std::uint64_t n = (size + piece - 1) / piece;
      std::printf("  %6zu KiB %10llu %12.1f %10.1f\n", piece >> 10,
                  static_cast<unsigned long long>(n),
                  std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(n),
                  mib_per_s(size, d));
    }
  } else {
    // The memory figure first, while this process has not yet made the minimal client's frames
    // (their freed temporaries would otherwise lend send_media memory that is already resident).
    reset_peak();
    const long rss_before = status_kib("VmRSS");
    const double first_mibs = mib_per_s(size, ours(tv::kMediaChunkBytes));
    const double first_growth = static_cast<double>(status_kib("VmHWM") - rss_before) / 1024;
    std::printf("first send_media: %.1f MiB/s, peak RSS %+.1f MiB (from %.1f MiB)\n", first_mibs,
                first_growth, static_cast<double>(rss_before) / 1024);

    // The minimal client's frames, made before its clock starts: the same pieces of the same file.
    MinimalClient minimal(substitute.port, substitute.ws_url);
    std::uint64_t id = 0;
    std::vector<std::string> frames;
    frames.push_back(
        minimal.frame(++id, "window.__vornaSkin.mediaBegin(\"floor\", \"video/mp4\")"));
    {
      std::ifstream in(media.path, std::ios::binary);
      std::string piece(tv::kMediaChunkBytes, '\0');
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const std::string_view got(piece.data(), static_cast<std::size_t>(in.gcount()));
        frames.push_back(
            minimal.frame(++id, "window.__vornaSkin.mediaChunk(\"" + base64::encode(got) + "\")"));
      }
    }
    frames.push_back(minimal.frame(++id, "window.__vornaSkin.mediaEnd()"));
    const auto floor = [&] {
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < frames.size(); ++i) minimal.call(frames[i], i + 1);
      return Clock::now() - t0;
    };

    std::vector<double> ours_mibs, floor_mibs;
    for (int r = 0; r < rounds; ++r) {
      floor_mibs.push_back(mib_per_s(size, floor()));
      ours_mibs.push_back(mib_per_s(size, ours(tv::kMediaChunkBytes)));
      std::printf("round %d: minimal client %.1f MiB/s, send_media %.1f MiB/s (%.2fx)\n", r + 1,
                  floor_mibs.back(), ours_mibs.back(), ours_mibs.back() / floor_mibs.back());
    }
    const auto check = tv::evaluate(page, "window.__vornaSkin.mediaId()");
    std::printf("\n%llu MiB to one page in %zu KiB pieces, %s, %d rounds (alternating)\n",
                static_cast<unsigned long long>(mib), tv::kMediaChunkBytes >> 10,
                substitute.chromium.c_str(), rounds);
    std::printf("  send_media        %8.1f MiB/s (median)   peak RSS growth %.1f MiB (first run)\n",
                median(ours_mibs), first_growth);
    std::printf("  minimal client    %8.1f MiB/s (median)\n", median(floor_mibs));
    std::printf("  ratio             %8.2fx   (goal >= 0.90x; RSS growth goal < 16 MiB)\n",
                median(ours_mibs) / median(floor_mibs));
    std::printf("  the page holds    %s\n", check ? check->dump().c_str() : check.error().c_str());
  }

  substitute.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
