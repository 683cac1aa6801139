// The backdrop against the substitute: real Chromium with fixture chart pages. The link talks to
// it through a recording relay, so the tests see every evaluation that crossed the socket; a
// probe of the test's own (straight to Chromium) looks at the pages and changes them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "harness.h"
#include "relay.h"
#include "tv/scripts.h"
#include "tv/skin.h"

namespace vorna::tv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Labels = std::vector<std::string>;

constexpr std::string_view kChunkHead = "window.__vornaSkin.mediaChunk(\"";
constexpr std::string_view kSetHead = "window.__vornaSkin.set(";
constexpr std::string_view kBeginHead = "window.__vornaSkin.";

TvSkin look(const std::string& scene, std::string motion = "off") {
  return TvSkin{scene, 0.3, std::move(motion), 30, 1, 0, 1, "cover"};
}

// What an evaluation was, in a few words: the long texts (the script, media pieces) by kind.
std::string label(const std::string& e) {
  if (e == kSkinVersionScript) return "version";
  if (e == kSkinMediaIdScript) return "mediaId";
  if (e == kSkinOffScript) return "off";
  if (backdrop_script() && e == backdrop_script()->text) return "script";
  if (e.starts_with(kSetHead))
    return "set " + e.substr(kSetHead.size(), e.size() - kSetHead.size() - 1);
  if (e.starts_with(kChunkHead)) return "chunk " + std::to_string(e.size() - kChunkHead.size() - 2);
  if (e.starts_with(kBeginHead) && e.size() < 200) return e.substr(kBeginHead.size());
  return "other " + e.substr(0, 80);
}

Labels labels(const std::vector<Relay::Sent>& sent, const std::string& page) {
  Labels out;
  for (const auto& e : Relay::to_page(sent, page)) out.push_back(label(e));
  return out;
}

std::string set_label(const TvSkin& skin) { return "set " + to_json(skin).dump(); }

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The layer's box and the union of the chart containers' boxes, relative to the viewport, and the
// tint colour; "no layer" when there is none.
constexpr const char* kGeometry = R"((function () {
  var area = document.querySelector('.layout__area--center');
  var layer = document.getElementById('vorna-backdrop');
  if (!area || !layer || layer.parentNode !== area) return 'no layer';
  var l = Infinity, t = Infinity, r = -Infinity, b = -Infinity;
  area.querySelectorAll('.chart-container').forEach(function (c) {
    var q = c.getBoundingClientRect();
    if (q.width < 2 || q.height < 2) return;
    l = Math.min(l, q.left); t = Math.min(t, q.top); r = Math.max(r, q.right); b = Math.max(b, q.bottom);
  });
  var k = layer.getBoundingClientRect();
  return { layer: [k.left, k.top, k.right, k.bottom], charts: [l, t, r, b],
           tint: getComputedStyle(layer.lastChild).backgroundColor };
})())";

// The backdrop canvas's pixels, hashed in the page.
constexpr const char* kCanvasHash = R"((function () {
  var l = document.getElementById('vorna-backdrop'); if (!l) return 'no layer';
  var c = l.querySelector('canvas'); if (!c || c.style.display === 'none') return 'no canvas';
  var d = c.getContext('2d', {alpha: false}).getImageData(0, 0, c.width, c.height).data, h = 0, lit = 0;
  for (var i = 0; i < d.length; i += 4) { h = (Math.imul(h, 31) + d[i] + (d[i+1] << 8) + (d[i+2] << 16)) | 0; lit |= d[i] | d[i+1] | d[i+2]; }
  return c.width + 'x' + c.height + ':' + (lit ? h : 'blank');
})())";

constexpr const char* kNoBackdrop =
    "!document.getElementById('vorna-backdrop') && !document.getElementById('vorna-backdrop-css')";

// The see-through state as the charts show it: alpha of each chart's background after a repaint.
json background_alphas(PageProbe& page) {
  page.eval("__fixture.repaint()");
  const json state = page.eval("__fixture.state()");
  json out = json::array();
  for (const auto& c : state["charts"]) out.push_back(c["backgroundAlpha"]);
  return out;
}

std::string read_source(const std::string& path) {
  return support::read_all(fs::path(VORNA_SOURCE_DIR) / path);
}

bool covers(const json& g) {
  if (!g.is_object()) return false;
  for (int i = 0; i < 4; ++i)
    if (std::abs(g["layer"][i].get<double>() - g["charts"][i].get<double>()) > 1) return false;
  return true;
}

class SkinTest : public TvTest {
 protected:
  // Links the shell to the substitute with `tabs` and opens the probes; then the link goes
  // through the relay (the probes do not) and has connected `count` pages.
  std::vector<PageProbe> link_through_relay(const std::string& tabs, std::size_t count) {
    install(tabs);
    auto status = link_->launch(false);
    EXPECT_TRUE(status) << status.error();
    if (!status) return {};
    auto pages = probes(count);
    EXPECT_EQ(pages.size(), count) << "the chart pages never came";
    if (pages.size() != count) return {};
    relay_.emplace(status->port);
    link_->drop();
    ports_.save_tv_port(relay_->port());
    EXPECT_EQ(link_->status().state, "linked");
    std::size_t connected = 0;
    link_->with_connection([&](TvConnection* c) { connected = c ? c->pages.size() : 0; });
    EXPECT_EQ(connected, count);
    relay_->take();
    return pages;
  }

  Labels sent_to(const PageProbe& page) { return labels(relay_->take(), page.id()); }

  std::optional<Relay> relay_;
};

TEST_F(SkinTest, InstallsOncePerVersionAndAgainAfterAReload) {
  const auto& script = backdrop_script();
  ASSERT_TRUE(script) << script.error();
  auto pages = link_through_relay("chart/abc,chart/def", 2);
  ASSERT_EQ(pages.size(), std::size_t(2));
  ASSERT_EQ(pages.size(), 2u);

  ASSERT_TRUE(link_->set_skin(look("comet")));
  auto sent = relay_->take();
  for (auto& page : pages) {
    SCOPED_TRACE(page.id());
    EXPECT_EQ(labels(sent, page.id()), (Labels{"version", "script", set_label(look("comet"))}));
    EXPECT_EQ(page.eval("window.__vornaSkin.v"), script->version);
    EXPECT_TRUE(eventually([&] { return covers(page.eval(kGeometry)); }));
  }
  // The set call carries the members in their fixed order.
  EXPECT_EQ(set_label(look("comet")),
            "set {\"scene\":\"comet\",\"ink\":0.3,\"motion\":\"off\",\"fps\":30,\"speed\":1.0,"
            "\"blur\":0.0,\"saturate\":1.0,\"fit\":\"cover\"}");

  // The same look again: only the version probe.
  ASSERT_TRUE(link_->set_skin(look("comet")));
  sent = relay_->take();
  for (auto& page : pages) EXPECT_EQ(labels(sent, page.id()), (Labels{"version"})) << page.id();

  // A new look: the probe and set.
  ASSERT_TRUE(link_->set_skin(look("rain")));
  sent = relay_->take();
  for (auto& page : pages)
    EXPECT_EQ(labels(sent, page.id()), (Labels{"version", set_label(look("rain"))})) << page.id();

  // A reloaded tab has lost the script: it gets it again, with the look; the other tab does not.
  ASSERT_TRUE(pages[0].call("Page.reload", json::object()));
  ASSERT_TRUE(eventually([&] {
    auto v = pages[0].try_eval(
        "document.readyState == 'complete' && typeof TradingViewApi == 'object' && "
        "!window.__vornaSkin");
    return v && *v == true;
  }));
  ASSERT_TRUE(link_->set_skin(look("rain")));
  sent = relay_->take();
  EXPECT_EQ(labels(sent, pages[0].id()), (Labels{"version", "script", set_label(look("rain"))}));
  EXPECT_EQ(labels(sent, pages[1].id()), (Labels{"version"}));
  EXPECT_TRUE(eventually([&] { return covers(pages[0].eval(kGeometry)); }));
}

TEST_F(SkinTest, ANewerVersionDisposesOfTheOlder) {
  auto pages = link_through_relay("chart/abc", 1);
  ASSERT_EQ(pages.size(), std::size_t(1));
  ASSERT_EQ(pages.size(), 1u);
  PageProbe& page = pages[0];
  const std::string old_version = "000000000000";
  ASSERT_NE(backdrop_script()->version, old_version);
  // An older script in the page, showing a scene, its dispose counted.
  EXPECT_EQ(page.eval(fill_backdrop_template(scripts::backdrop_template(), {}, old_version)),
            old_version);
  page.eval(R"((function (s) {
    window.__old = s;
    var dispose = s.dispose;
    s.dispose = function () { window.__disposed = (window.__disposed || 0) + 1; return dispose.apply(s, arguments); };
    s.set({scene: 'kana', ink: 0.2, motion: 'off'});
  })(window.__vornaSkin))");
  ASSERT_TRUE(eventually([&] { return page.eval(kGeometry).is_object(); }));

  ASSERT_TRUE(link_->set_skin(look("comet")));
  EXPECT_EQ(sent_to(page), (Labels{"version", "script", set_label(look("comet"))}));
  EXPECT_EQ(page.eval("window.__disposed"), 1);
  EXPECT_EQ(page.eval("window.__vornaSkin !== window.__old"), true);
  EXPECT_EQ(page.eval("window.__vornaSkin.v"), backdrop_script()->version);
  EXPECT_EQ(page.eval("document.querySelectorAll('#vorna-backdrop').length"), 1);
}

TEST_F(SkinTest, AnUnknownSceneTurnsTheBackdropOffAndStillSucceeds) {
  auto pages = link_through_relay("chart/abc?charts=2", 1);
  ASSERT_EQ(pages.size(), std::size_t(1));
  ASSERT_EQ(pages.size(), 1u);
  PageProbe& page = pages[0];

  ASSERT_TRUE(link_->set_skin(look("comet")));
  EXPECT_EQ(background_alphas(page), json::array({0, 0}));
  relay_->take();

  const TvSkin unknown = look("no-such-scene");
  auto done = link_->set_skin(unknown);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(sent_to(page), (Labels{"version", set_label(unknown)}));
  EXPECT_EQ(page.eval(kNoBackdrop), true);
  EXPECT_EQ(background_alphas(page), json::array({255, 255}));

  // A known scene brings it back; null takes it away with the off script alone.
  ASSERT_TRUE(link_->set_skin(look("kana")));
  EXPECT_EQ(page.eval(kNoBackdrop), false);
  relay_->take();
  ASSERT_TRUE(link_->set_skin(std::nullopt));
  EXPECT_EQ(sent_to(page), (Labels{"off"}));
  EXPECT_EQ(page.eval(kNoBackdrop), true);
  EXPECT_EQ(background_alphas(page), json::array({255, 255}));
  // After off the link has forgotten the look: the same look is set again.
  ASSERT_TRUE(link_->set_skin(look("kana")));
  EXPECT_EQ(sent_to(page), (Labels{"version", set_label(look("kana"))}));
}

TEST_F(SkinTest, ThePageNormalisesTheLook) {
  auto pages = link_through_relay("chart/abc", 1);
  ASSERT_EQ(pages.size(), std::size_t(1));
  ASSERT_EQ(pages.size(), 1u);
  PageProbe& page = pages[0];
  ASSERT_TRUE(link_->set_skin(look("comet")));
  // Keep what the page made of each look.
  page.eval(R"((function (s) {
    var set = s.set;
    s.set = function (l) { return window.__shown = set.call(s, l); };
  })(window.__vornaSkin))");

  struct Case {
    TvSkin skin;
    json shown;
    std::string filter;
    std::string tint;
  };
  const Case cases[] = {
      {{"comet", 3, "off", 24, 5, -1, 1, "cover"},
       {{"scene", "comet"},
        {"ink", 1},
        {"motion", "off"},
        {"fps", 30},
        {"speed", 2},
        {"blur", 0},
        {"saturate", 1},
        {"fit", "cover"}},
       "",
       "rgb(15, 15, 15)"},
      {{"rain", -2, "sideways", 60, 0.1, 30, 5, "stretch"},
       {{"scene", "rain"},
        {"ink", 0},
        {"motion", ""},
        {"fps", 60},
        {"speed", 0.25},
        {"blur", 24},
        {"saturate", 2},
        {"fit", "cover"}},
       "blur(24px) saturate(2)",
       "rgba(15, 15, 15, 0)"},
      {{"kana", 0.5, "on", 20, 1.5, 2.5, 0.5, "contain"},
       {{"scene", "kana"},
        {"ink", 0.5},
        {"motion", "on"},
        {"fps", 20},
        {"speed", 1.5},
        {"blur", 2.5},
        {"saturate", 0.5},
        {"fit", "contain"}},
       "blur(2.5px) saturate(0.5)",
       "rgba(15, 15, 15, 0.5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json(c.skin).dump());
    ASSERT_TRUE(link_->set_skin(c.skin));
    EXPECT_EQ(page.eval("window.__shown"), c.shown);
    EXPECT_EQ(page.eval("document.querySelector('#vorna-backdrop canvas').style.filter"), c.filter);
    EXPECT_EQ(page.eval(kGeometry)["tint"], c.tint);
  }
}

TEST_F(SkinTest, TheLayerFollowsTheChartsAndTheTheme) {
  auto pages = link_through_relay("chart/abc?charts=2", 1);
  ASSERT_EQ(pages.size(), std::size_t(1));
  ASSERT_EQ(pages.size(), 1u);
  PageProbe& page = pages[0];
  ASSERT_TRUE(link_->set_skin(look("night-line")));
  const json before = page.eval(kGeometry);
  ASSERT_TRUE(covers(before)) << before.dump();
  EXPECT_EQ(before["tint"], "rgba(15, 15, 15, 0.3)");

  // The page's keeper (every 1000 ms) follows each change: a third chart, a chart area that
  // shrinks, a new theme. Each is waited for, not slept over.
  page.eval("__fixture.addChart()");
  ASSERT_EQ(page.eval("document.querySelectorAll('.chart-container').length"), 3);
  EXPECT_TRUE(eventually([&] { return covers(page.eval(kGeometry)); }, 5s))
      << page.eval(kGeometry).dump();
  page.eval("document.querySelector('.layout__area--center').style.right = '300px'");
  const double narrowed = before["layer"][2].get<double>() - 300;
  EXPECT_TRUE(eventually(
      [&] {
        const json g = page.eval(kGeometry);
        return covers(g) && g["layer"][2].get<double>() == narrowed;
      },
      5s))
      << page.eval(kGeometry).dump();

  const auto tint_becomes = [&](const char* tint) {
    return eventually([&] { return page.eval(kGeometry)["tint"] == tint; }, 5s);
  };
  page.eval("__fixture.setTheme('light')");
  EXPECT_TRUE(tint_becomes("rgba(255, 255, 255, 0.3)")) << page.eval(kGeometry).dump();
  page.eval("__fixture.setTheme('dark')");
  EXPECT_TRUE(tint_becomes("rgba(15, 15, 15, 0.3)")) << page.eval(kGeometry).dump();

  // TradingView re-renders the chart area: the layer comes back into the new one.
  page.eval("__fixture.rebuildArea()");
  EXPECT_TRUE(eventually([&] { return covers(page.eval(kGeometry)); }, 5s))
      << page.eval(kGeometry).dump();
}

TEST_F(SkinTest, UserMediaTravelsInPiecesOnlyWhenThePageLacksIt) {
  auto pages = link_through_relay("chart/abc", 1);
  ASSERT_EQ(pages.size(), std::size_t(1));
  ASSERT_EQ(pages.size(), 1u);
  PageProbe& page = pages[0];
  const auto upload = [&](const std::string& bytes, const std::string& id,
                          const std::string& mime) {
    auto done = link_->media().store(MediaUpload{true, bytes, id, mime});
    ASSERT_TRUE(done) << done.error();
  };
  const auto media_id = [&] {
    const auto media = link_->media().read();
    return media ? media->id : std::string();
  };

  ASSERT_TRUE(link_->set_skin(look("comet")));
  // Keep the page's count of bytes received.
  page.eval(R"((function (s) {
    var chunk = s.mediaChunk;
    s.mediaChunk = function (t) { return window.__got = chunk.call(s, t); };
  })(window.__vornaSkin))");
  relay_->take();

  // 5 MiB: three pieces of 2, 2 and 1 MiB, exactly the file's bytes, then set.
  const std::string clip = random_bytes(5u << 20, 7);
  upload(clip, "clip-1", "video/mp4");
  EXPECT_EQ(media_id(), "clip-1");
  const TvSkin user = look("user", "on");
  ASSERT_TRUE(link_->set_skin(user));
  auto sent = Relay::to_page(relay_->take(), page.id());
  Labels got;
  std::string received;
  for (const auto& e : sent) {
    got.push_back(label(e));
    if (e.starts_with(kChunkHead))
      received += base64::decode(e.substr(kChunkHead.size(), e.size() - kChunkHead.size() - 2))
                      .value_or("(not Base64)");
  }
  EXPECT_EQ(got,
            (Labels{"version", "mediaId", "mediaBegin(\"clip-1\", \"video/mp4\")", "chunk 2796204",
                    "chunk 2796204", "chunk 1398104", "mediaEnd()", set_label(user)}));
  EXPECT_TRUE(received == clip) << "the pieces are not the file";
  EXPECT_EQ(page.eval("window.__vornaSkin.mediaId()"), "clip-1");
  EXPECT_EQ(page.eval("window.__got"), 5u << 20);
  EXPECT_TRUE(eventually(
      [&] { return page.eval("!!document.querySelector('#vorna-backdrop video')") == true; }));

  // New media under the same look: sent, and set is skipped; the page shows it at once.
  const std::string picture = read_source("ui/backdrops/dusk-peaks/sky.png");
  upload(picture, "pic-2", "image/png");
  ASSERT_TRUE(link_->set_skin(user));
  EXPECT_EQ(sent_to(page),
            (Labels{"version", "mediaId", "mediaBegin(\"pic-2\", \"image/png\")",
                    "chunk " + std::to_string(base64::encode(picture).size()), "mediaEnd()"}));
  EXPECT_EQ(page.eval("window.__vornaSkin.mediaId()"), "pic-2");
  EXPECT_TRUE(eventually([&] {
    return page.eval(
               "!!document.querySelector('#vorna-backdrop img') && "
               "!document.querySelector('#vorna-backdrop video')") == true;
  }));

  // The page holds it: nothing but the probes. The same id uploaded again is not sent either.
  ASSERT_TRUE(link_->set_skin(user));
  EXPECT_EQ(sent_to(page), (Labels{"version", "mediaId"}));
  upload(random_bytes(1000, 9), "pic-2", "image/png");
  ASSERT_TRUE(link_->set_skin(user));
  EXPECT_EQ(sent_to(page), (Labels{"version", "mediaId"}));

  // Cleared: no media to offer; the page keeps what it has.
  ASSERT_TRUE(link_->media().clear());
  EXPECT_EQ(media_id(), "");
  ASSERT_TRUE(link_->set_skin(user));
  EXPECT_EQ(sent_to(page), (Labels{"version"}));
  EXPECT_EQ(page.eval("window.__vornaSkin.mediaId()"), "pic-2");
}

TEST_F(SkinTest, WithoutChartPages) {
  auto refused = link_->set_skin(look("comet"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not linked to TradingView");
  auto removed = link_->set_skin(std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "not linked to TradingView");

  install("news/");
  auto status = link_->launch(false);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->state, "linked");
  EXPECT_TRUE(link_->set_skin(std::nullopt));
  // The look as the page sends it, read back as the command table reads it.
  auto comet = set_skin_args(json{{"skin", to_json(look("comet"))}});
  ASSERT_TRUE(comet) << comet.error();
  auto none = link_->set_skin(*comet);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no TradingView chart took the backdrop");
  // TradingView still answers, so the link stays.
  EXPECT_EQ(link_->status().state, "linked");
}

TEST_F(SkinTest, QuittingWithdrawsTheBackdropAndTheLevelsFromEveryPage) {
  auto pages = link_through_relay("chart/abc,chart/def?charts=2", 2);
  ASSERT_EQ(pages.size(), std::size_t(2));
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_TRUE(link_->set_skin(look("dusk-peaks")));
  const json level = {{"key", "a"}, {"price", 150}, {"text", "A"},  {"color", "#f00"},
                      {"width", 1}, {"style", 0},   {"bandHalf", 1}};
  for (auto& page : pages) {
    auto drawn = set_levels({{"tab", page.id()}, {"chartId", "chart-0"}, {"levels", {level}}});
    ASSERT_TRUE(drawn) << drawn.error();
    ASSERT_EQ(page.eval("__fixture.shapes().length"), 2);
  }

  // While a command holds the link, quitting does not wait for it and leaves everything.
  std::promise<void> entered, release;
  auto held = std::async(std::launch::async, [&] {
    link_->with_connection([&](TvConnection*) {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  auto quick = std::async(std::launch::async, [&] { link_->exit_cleanup(); });
  const bool returned = quick.wait_for(10s) == std::future_status::ready;
  release.set_value();
  held.wait();
  quick.wait();
  EXPECT_TRUE(returned) << "the clean-up waited for the lock";
  for (auto& page : pages) EXPECT_EQ(page.eval(kNoBackdrop), false) << page.id();

  link_->exit_cleanup();
  int all_charts = 0;
  for (auto& page : pages) {
    SCOPED_TRACE(page.id());
    EXPECT_EQ(page.eval(kNoBackdrop), true);
    EXPECT_EQ(page.eval("__fixture.shapes().length"), 0);
    // Every chart of the tab paints its background opaque again (one tab has one chart, the
    // other two; which is which does not follow the random target ids).
    const int charts = page.eval("__fixture.state().charts.length").get<int>();
    all_charts += charts;
    EXPECT_EQ(background_alphas(page), json(std::vector<int>(static_cast<size_t>(charts), 255)));
  }
  EXPECT_EQ(all_charts, 3);
  link_->with_connection([](TvConnection* c) { EXPECT_EQ(c, nullptr); });
}

TEST_F(SkinTest, QuittingGivesAHungPageOneAndAHalfSecondsPerRead) {
  auto pages = link_through_relay("chart/abc", 1);
  ASSERT_EQ(pages.size(), std::size_t(1));
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_TRUE(link_->set_skin(look("comet")));
  // The page's event loop stops for good: each read of the clean-up runs into its limit (the
  // off script, the clearing script, the liveness check), 1.5 s each instead of the usual 5 s.
  pages[0].eval("setTimeout(function () { for (;;) {} }, 0)");
  ASSERT_TRUE(eventually([&] { return pages[0].stopped(300ms); })) << "the page still answers";
  const auto start = std::chrono::steady_clock::now();
  link_->exit_cleanup();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 10s) << "the reads were not limited";
  link_->with_connection([](TvConnection* c) { EXPECT_EQ(c, nullptr); });
}

TEST_F(SkinTest, EveryScenePicturedTheSameEachTimeWithMotionOff) {
  const std::vector<std::string> scenes = {"sakura-river", "neon-district", "night-line",
                                           "dusk-peaks",   "comet",         "rain",
                                           "fireflies",    "kana"};
  auto pages = link_through_relay("chart/abc", 1);
  ASSERT_EQ(pages.size(), std::size_t(1));
  ASSERT_EQ(pages.size(), 1u);
  PageProbe& page = pages[0];
  const fs::path out = fs::path(VORNA_ARTIFACTS_DIR) / "backdrop";
  fs::create_directories(out);

  // Shows the scene, waits until its canvas holds still, and answers a screenshot of the page.
  const auto picture = [&](const std::string& scene) -> std::string {
    EXPECT_TRUE(link_->set_skin(look(scene)));
    std::string last;
    EXPECT_TRUE(support::steadily(
        [&] {
          const json h = page.eval(kCanvasHash);
          const bool still = h.is_string() && h == last &&
                             h.get<std::string>().find(':') != std::string::npos &&
                             h.get<std::string>().find("blank") == std::string::npos;
          last = h.is_string() ? h.get<std::string>() : "";
          return still;
        },
        200ms, 20s, 50ms))
        << scene << ": the canvas did not settle (" << last << ")";
    std::string shot, previous;
    for (int i = 0; i < 10 && (shot.empty() || shot != previous); ++i) {
      previous = shot;
      auto r = page.call("Page.captureScreenshot", {{"format", "png"}});
      EXPECT_TRUE(r) << r.error();
      if (!r) return {};
      shot = base64::decode((*r)["data"].get<std::string>()).value_or("");
    }
    return shot;
  };

  std::map<std::string, std::string> first;
  for (const auto& scene : scenes) {
    const std::string shot = picture(scene);
    std::ofstream(out / (scene + ".png"), std::ios::binary) << shot;
    first[scene] = sha256_hex(shot);
  }
  std::set<std::string> distinct;
  for (const auto& [scene, hash] : first) distinct.insert(hash);
  EXPECT_EQ(distinct.size(), scenes.size()) << "two scenes look the same";
  // Each scene shown again, after all the others: the same pixels.
  for (const auto& scene : scenes) EXPECT_EQ(sha256_hex(picture(scene)), first[scene]) << scene;

  // And the same on the page loaded anew: a script installed again from nothing draws each
  // scene to the same pixels (nothing of the first load's state shows in a picture).
  ASSERT_TRUE(page.call("Page.reload", json::object()));
  ASSERT_TRUE(eventually([&] {
    auto v = page.try_eval(
        "document.readyState == 'complete' && typeof TradingViewApi == 'object' && "
        "!window.__vornaSkin");
    return v && *v == true;
  }));
  for (const auto& scene : scenes)
    EXPECT_EQ(sha256_hex(picture(scene)), first[scene]) << scene << " (on the reloaded page)";
}

}  // namespace
}  // namespace vorna::tv::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vorna::tv::testing::init_process_guard();
  return RUN_ALL_TESTS();
}
