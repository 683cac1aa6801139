// The TradingView link against the substitute: real Chromium answering the DevTools protocol with
// fixture chart pages.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "harness.h"

namespace vorna::tv::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string dump(const json& v) { return v.dump(); }

// Links and waits until `pages` chart pages are connected to the link (a page can appear in the
// target list after the port first answers).
TvStatus link_with_pages(TvLink& link, std::size_t pages) {
  auto status = link.launch(false);
  EXPECT_TRUE(status) << status.error();
  if (!status) return {};
  EXPECT_EQ(status->state, "linked");
  std::size_t connected = 0;
  TvTest::eventually([&] {
    (void)link.charts();
    link.with_connection([&](TvConnection* c) { connected = c ? c->pages.size() : 0; });
    return connected >= pages;
  });
  EXPECT_EQ(connected, pages);
  return *status;
}

TEST_F(TvTest, StatusAndLaunchFromNothing) {
  if (system_.is_file("/opt/TradingView/tradingview") || system_.is_file("/snap/bin/tradingview"))
    GTEST_SKIP() << "a native TradingView is installed on this machine";

  EXPECT_EQ(link_->status(), (TvStatus{"not_installed", "", "", 0}));
  auto refused = link_->launch(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TradingView Desktop is not installed");

  install();
  EXPECT_EQ(link_->status(), (TvStatus{"not_running", "", "", 0}));

  auto linked = link_->launch(false);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->state, "linked");
  EXPECT_EQ(linked->version, "2.14.0");
  EXPECT_GE(linked->port, 20000);
  EXPECT_LE(linked->port, 59999);
  EXPECT_EQ(ports_.tv_port(), linked->port);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0], "--remote-debugging-port=" + std::to_string(linked->port) + " ");
  EXPECT_EQ(link_->status(), *linked);
  // The page may not have set its user when the link connected; the first listing learns it.
  ASSERT_TRUE(eventually([&] {
    (void)link_->charts();
    return link_->status().user == "fixture-user";
  }));
  linked->user = "fixture-user";

  // A linked TradingView is never restarted, whatever restart says.
  auto again = link_->launch(true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *linked);
  EXPECT_EQ(starts().size(), 1u);

  // The link survives the loss of its connection: the saved port finds TradingView again.
  link_->drop();
  EXPECT_EQ(link_->status(), *linked);

  // The page sees the status as JSON with the members in their order.
  EXPECT_EQ(to_json(link_->status()).dump(),
            "{\"state\":\"linked\",\"version\":\"2.14.0\",\"user\":"
            "\"fixture-user\",\"port\":" +
                std::to_string(linked->port) + "}");

  system_.stop_processes({"TradingView.exe"}, false);
  ASSERT_TRUE(wait_gone());
  EXPECT_EQ(link_->status(), (TvStatus{"not_running", "", "", linked->port}));
}

TEST_F(TvTest, RunningUnlinkedIsRestartedOnlyWhenAsked) {
  install();
  const pid_t by_hand = start_by_hand();
  EXPECT_EQ(link_->status(), (TvStatus{"running_unlinked", "", "", 0}));

  auto kept = link_->launch(false);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (TvStatus{"running_unlinked", "", "", 0}));
  EXPECT_EQ(starts().size(), 1u);  // the start by hand only

  auto restarted = link_->launch(true);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarted->state, "linked");
  EXPECT_FALSE(alive(by_hand)) << "the instance started by hand still runs";
  const auto lines = starts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "--by-hand ");
  EXPECT_EQ(lines[1], "--remote-debugging-port=" + std::to_string(restarted->port) + " ");
}

TEST_F(TvTest, ListsTabsInIdOrderWithTheirCharts) {
  install("chart/abc,chart/def?charts=2&cfd=1&active=1,news/");
  link_with_pages(*link_, 2);
  auto pages = probes(2);
  ASSERT_EQ(pages.size(), std::size_t(2)) << "the chart pages never came";
  ASSERT_EQ(pages.size(), 2u);

  auto listing = link_->charts();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->user, "fixture-user");
  ASSERT_EQ(listing->charts.size(), 3u);
  // Tabs in ascending id order; each page's charts in layout order.
  std::vector<std::string> tabs;
  for (const auto& c : listing->charts) tabs.push_back(c.tab);
  EXPECT_TRUE(std::is_sorted(tabs.begin(), tabs.end()));
  EXPECT_EQ(std::set<std::string>(tabs.begin(), tabs.end()),
            (std::set<std::string>{pages[0].id(), pages[1].id()}));

  // Which tab is "def" (two charts) depends on the ids Chromium gave.
  const std::string def_tab =
      pages[0].eval("location.pathname") == "/chart/def" ? pages[0].id() : pages[1].id();
  for (const auto& c : listing->charts) {
    SCOPED_TRACE(c.tab + " " + c.id);
    if (c.tab != def_tab) {
      EXPECT_EQ(c.index, 0u);
      EXPECT_TRUE(c.active);
      EXPECT_EQ(c.symbol, "NASDAQ:AAPL");
      EXPECT_EQ(c.pro_name, "NASDAQ:AAPL");
      EXPECT_EQ(c.type, "stock");
      EXPECT_EQ(c.exchange, "NASDAQ");
      EXPECT_FALSE(c.cfd);
    } else if (c.index == 0) {
      EXPECT_FALSE(c.active);
      EXPECT_FALSE(c.cfd);
    } else {
      EXPECT_EQ(c.index, 1u);
      EXPECT_EQ(c.id, "chart-1");
      EXPECT_TRUE(c.active);
      EXPECT_EQ(c.symbol, "EURUSD");
      EXPECT_EQ(c.pro_name, "FX:EURUSD");
      EXPECT_EQ(c.type, "forex");
      EXPECT_EQ(c.exchange, "FX");
      EXPECT_TRUE(c.cfd);
    }
  }

  // The user name is learnt once per connection.
  for (auto& p : pages) p.eval("__fixture.setUser('someone-else')");
  listing = link_->charts();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->user, "fixture-user");

  // A tab that closes leaves the link at the next refresh.
  const std::string closed = pages[0].id();
  ASSERT_TRUE(http_get(ports_.tv_port(), "/json/close/" + closed));
  ASSERT_TRUE(eventually([&] {
    listing = link_->charts();
    return listing && !listing->charts.empty() &&
           std::all_of(listing->charts.begin(), listing->charts.end(),
                       [&](const TvChart& c) { return c.tab != closed; });
  }));
  link_->with_connection([&](TvConnection* c) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sorted_page_ids(*c), std::vector<std::string>{pages[1].id()});
  });
}

TEST_F(TvTest, ListsAtMostSixteenChartsAndSurvivesThrowingSymbolInfo) {
  install("chart/big?charts=20&throwSymbolExt=1&noProName=2");
  link_with_pages(*link_, 1);
  auto pages = probes(1);
  ASSERT_EQ(pages.size(), std::size_t(1)) << "the chart pages never came";
  auto listing = link_->charts();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->charts.size(), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(listing->charts[i].index, i);
  const TvChart& thrown = listing->charts[1];
  EXPECT_EQ(thrown.symbol, "EURUSD");
  EXPECT_EQ(thrown.pro_name, "EURUSD");
  EXPECT_EQ(thrown.type, "");
  EXPECT_EQ(thrown.exchange, "");
  EXPECT_EQ(listing->charts[2].pro_name, "BINANCE:BTCUSDT");  // the symbol stands in
  EXPECT_EQ(listing->charts[2].type, "crypto");

  // A page whose chart(i) throws is skipped for this listing and kept.
  pages[0].eval("__fixture.failNext('chart', 1)");
  listing = link_->charts();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->charts.empty());
  listing = link_->charts();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->charts.size(), 16u);
}

TEST_F(TvTest, PageThatBecomesReadyLaterIsSkippedThenListed) {
  install("chart/abc,chart/late?ready=-1&symbol=NYSE:KO");
  link_with_pages(*link_, 2);
  auto pages = probes(2, /*wait_ready=*/false);
  ASSERT_EQ(pages.size(), std::size_t(2)) << "the chart pages never came";
  ASSERT_TRUE(eventually([&] {
    auto listing = link_->charts();
    return listing && listing->charts.size() == 1;
  }));
  auto listing = link_->charts();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->charts.at(0).symbol, "NASDAQ:AAPL");
  std::size_t connected = 0;
  link_->with_connection([&](TvConnection* c) { connected = c->pages.size(); });
  EXPECT_EQ(connected, 2u) << "the page that is not ready was dropped";

  for (auto& p : pages) p.eval("__fixture.setReady(true)");
  listing = link_->charts();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->charts.size(), 2u);
  std::set<std::string> symbols;
  for (const auto& c : listing->charts) symbols.insert(c.symbol);
  EXPECT_EQ(symbols, (std::set<std::string>{"NASDAQ:AAPL", "NYSE:KO"}));
}

// The drawings of the chart as the fixture recorded them, by id.
std::map<std::string, json> shapes_of(PageProbe& page, const std::string& chart) {
  std::map<std::string, json> out;
  for (const auto& s : page.eval("__fixture.shapes('" + chart + "')")) out[s["id"]] = s;
  return out;
}

json level(const std::string& key, double price, json extra = json::object()) {
  json l = {{"key", key},         {"price", price}, {"text", key},
            {"color", "#ff9800"}, {"width", 2},     {"style", 0}};
  l.update(extra);
  return l;
}

// The level cases with the chart API's create answering the id (0) or a Promise of it (1).
class TvLevelsTest : public TvTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Create, TvLevelsTest, ::testing::Values(0, 1), [](const auto& info) {
  return std::string(info.param ? "Async" : "Sync");
});

TEST_P(TvLevelsTest, LevelsAreDrawnReusedAndRemoved) {
  install("chart/abc?charts=2&asyncCreate=" + std::to_string(GetParam()));
  link_with_pages(*link_, 1);
  auto pages = probes(1);
  ASSERT_EQ(pages.size(), std::size_t(1)) << "the chart pages never came";
  PageProbe& page = pages[0];
  const std::string tab = page.id();
  const std::string user_line = page.eval("__fixture.addUserShape(0, 150)");
  const auto set = [&](const json& levels) {
    return set_levels({{"tab", tab}, {"chartId", "chart-0"}, {"levels", levels}});
  };

  // Texts that would break a script if they were pasted as code.
  const std::string tricky = "say \"hi\" \\ </script><script>alert(1)</script> \u2028 %WANTED% end";
  json levels = json::array({level("a", 190.5,
                                   {{"text", tricky},
                                    {"width", 0},
                                    {"fontSize", 30},
                                    {"labelAlign", "middle"},
                                    {"bold", true},
                                    {"showPrice", false}}),
                             level("b", 180,
                                   {{"bandHalf", 1.5},
                                    {"bandOpacity", 255},
                                    {"labelAlign", "center"},
                                    {"style", 9},
                                    {"width", 7}})});
  auto done = set(levels);
  ASSERT_TRUE(done) << done.error();

  auto shapes = shapes_of(page, "chart-0");
  ASSERT_EQ(shapes.size(), 4u) << dump(page.eval("__fixture.shapes()"));
  std::map<std::string, std::string> ids;  // level key -> drawing id, read back from the fixture
  for (const auto& [id, s] : shapes) {
    if (s["byUser"] == true) continue;
    SCOPED_TRACE(dump(s));
    EXPECT_EQ(s["savingEnabled"], false);
    EXPECT_EQ(s["options"]["lock"], true);
    EXPECT_EQ(s["options"]["disableUndo"], true);
    EXPECT_EQ(s["options"]["showInObjectsTree"], false);
    EXPECT_EQ(s["unknownProperties"], json::array());
    const json& p = s["properties"];
    if (s["name"] == "rectangle") {
      ids["b/band"] = id;
      EXPECT_EQ(s["points"][0]["price"], 181.5);
      EXPECT_EQ(s["points"][1]["price"], 178.5);
      EXPECT_EQ(p["transparency"], 0);  // opacity 255 is sent as 100
      EXPECT_EQ(p["backgroundColor"], "#ff9800");
      EXPECT_EQ(p["color"], "rgba(0,0,0,0)");
      EXPECT_EQ(p["extendLeft"], true);
      EXPECT_EQ(p["extendRight"], true);
    } else if (s["points"][0]["price"] == 190.5) {
      ids["a"] = id;
      EXPECT_EQ(p["text"], tricky);
      EXPECT_EQ(s["options"]["text"], tricky);
      EXPECT_EQ(p["linewidth"], 1);              // width 0 is drawn as 1
      EXPECT_EQ(p["fontsize"], 24);              // font size 30 as 24
      EXPECT_EQ(p["horzLabelsAlign"], "right");  // "middle" is not an alignment
      EXPECT_EQ(p["vertLabelsAlign"], "top");
      EXPECT_EQ(p["bold"], true);
      EXPECT_EQ(p["showPrice"], false);
    } else {
      ids["b"] = id;
      EXPECT_EQ(p["linewidth"], 4);
      EXPECT_EQ(p["linestyle"], 2);
      EXPECT_EQ(p["horzLabelsAlign"], "center");
      EXPECT_EQ(p["fontsize"], 11);
      EXPECT_EQ(p["showPrice"], true);
    }
  }
  ASSERT_EQ(ids.size(), 3u);

  // The same list again: no new drawing, the same ids.
  const json created = page.eval("__fixture.state().counters.created");
  ASSERT_TRUE(set(levels));
  EXPECT_EQ(page.eval("__fixture.state().counters.created"), created);
  EXPECT_EQ(shapes_of(page, "chart-0").size(), 4u);
  for (const auto& [key, id] : ids) EXPECT_TRUE(shapes_of(page, "chart-0").contains(id)) << key;

  // Moved and restyled in place; the band of b goes, a gains one.
  levels[0]["price"] = 191.25;
  levels[0]["color"] = "#00ff00";
  levels[0]["bandHalf"] = 0.5;
  levels[1]["bandHalf"] = 0;
  ASSERT_TRUE(set(levels));
  shapes = shapes_of(page, "chart-0");
  ASSERT_EQ(shapes.size(), 4u);
  EXPECT_EQ(shapes[ids["a"]]["points"][0]["price"], 191.25);
  EXPECT_EQ(shapes[ids["a"]]["properties"]["linecolor"], "#00ff00");
  EXPECT_TRUE(shapes.contains(ids["b"]));
  EXPECT_FALSE(shapes.contains(ids["b/band"]));
  std::string a_band;
  for (const auto& [id, s] : shapes)
    if (s["name"] == "rectangle") a_band = id;
  ASSERT_FALSE(a_band.empty());
  EXPECT_EQ(shapes[a_band]["properties"]["backgroundColor"], "#00ff00");
  EXPECT_EQ(shapes[a_band]["properties"]["transparency"], 88);  // default opacity 12

  // A drawing the user deleted by hand comes back under a new id.
  ASSERT_EQ(page.eval("__fixture.deleteShape('" + ids["b"] + "')"), true);
  ASSERT_TRUE(set(levels));
  shapes = shapes_of(page, "chart-0");
  EXPECT_EQ(shapes.size(), 4u);
  EXPECT_FALSE(shapes.contains(ids["b"]));
  EXPECT_TRUE(shapes.contains(ids["a"]));
  EXPECT_TRUE(shapes.contains(a_band));

  // A drawing that no longer takes changes is replaced.
  ASSERT_EQ(page.eval("__fixture.breakShape('" + ids["a"] + "')"), true);
  ASSERT_TRUE(set(levels));
  shapes = shapes_of(page, "chart-0");
  EXPECT_EQ(shapes.size(), 4u);
  EXPECT_FALSE(shapes.contains(ids["a"]));

  // Leftovers that are not saved go; the user's line stays.
  page.eval(
      "TradingViewApi.chart(0).createShape({time: 1, price: 5}, {shape: 'horizontal_line', "
      "disableSave: true})");
  ASSERT_TRUE(set(json::array()));
  shapes = shapes_of(page, "chart-0");
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_TRUE(shapes.contains(user_line));

  // A text that would run if it were pasted into a string literal of the script stays text.
  const std::string inject = "\"+(window.__injected=1)+\"";
  ASSERT_TRUE(set(json::array({level("i", 7, {{"text", inject}})})));
  const auto injected = [&] { return page.eval("typeof window.__injected"); };
  EXPECT_EQ(injected(), "undefined") << "the level text ran as code";
  ASSERT_EQ(shapes_of(page, "chart-0").size(), 2u);
  // The check itself: the same text pasted into a string literal does run.
  page.eval("(function(){ return \"" + inject + "\"; })()");
  EXPECT_EQ(injected(), "number");
  page.eval("delete window.__injected");

  // Keys that mean something to a plain object are keys like any other: drawn, and kept by the
  // next call (not swept as leftovers).
  const json special =
      json::array({level("__proto__", 3, {{"bandHalf", 1}}), level("constructor", 4)});
  ASSERT_TRUE(set(special));
  const auto ids_of = [&] {
    std::set<std::string> out;
    for (const auto& [id, shape] : shapes_of(page, "chart-0")) out.insert(id);
    return out;
  };
  const auto first = ids_of();
  EXPECT_EQ(first.size(), 4u) << dump(page.eval("__fixture.shapes()"));
  ASSERT_TRUE(set(special));
  EXPECT_EQ(ids_of(), first) << "the drawings were not reused";
  ASSERT_TRUE(set(json::array()));

  // The other chart of the page is not touched by the first chart's levels.
  ASSERT_TRUE(set_levels({{"tab", tab}, {"chartId", "chart-1"}, {"levels", {level("x", 1.1)}}}));
  EXPECT_EQ(shapes_of(page, "chart-1").size(), 1u);
  EXPECT_EQ(shapes_of(page, "chart-0").size(), 1u);
}

TEST_F(TvTest, LevelErrors) {
  install("chart/abc");
  link_with_pages(*link_, 1);
  auto pages = probes(1);
  ASSERT_EQ(pages.size(), std::size_t(1)) << "the chart pages never came";
  const std::string tab = pages[0].id();
  const auto set = [&](const std::string& args_text) { return set_levels(json::parse(args_text)); };
  const std::string good = R"({"key":"k","price":1,"text":"t","color":"red","width":1,"style":0})";
  const struct {
    std::string args, error;
  } cases[] = {
      {R"({"tab":"nope","chartId":"chart-0","levels":[]})", "that tab is gone"},
      {R"({"tab":")" + tab + R"(","chartId":"chart-9","levels":[]})", "that chart is gone"},
      {R"({"tab":")" + tab +
           R"(","chartId":"chart-0","levels":[{"key":"neg","price":1,"text":"t",)"
           R"("color":"red","width":1,"style":0,"bandHalf":-1}]})",
       "level neg has no price"},
      {R"({"tab":")" + tab +
           R"(","chartId":"chart-0","levels":[{"key":"w","price":1,"text":"t",)"
           R"("color":"red","width":300,"style":0}]})",
       "invalid args `levels` for command `tv_set_levels`: levels[0].width: invalid type: the "
       "integer 300, expected an integer 0..255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = set(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Prices that JSON cannot carry still reach the check through the typed entry point.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    SetLevelsArgs args{tab, "chart-0", {TvLevel{.key = "ok", .price = 1}, TvLevel{.key = "bad"}}};
    args.levels[1].price = bad;
    auto r = link_->set_levels(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "level bad has no price");
  }
  EXPECT_EQ(pages[0].eval("__fixture.shapes().length"), 0) << "a refused call drew something";

  // A page that answers null for a drawing it could not make: the reader's message, nothing kept.
  pages[0].eval("__fixture.failNext('create', 1, 'null')");
  auto r = set(R"({"tab":")" + tab + R"(","chartId":"chart-0","levels":[)" + good + "]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "answer.k: invalid type: null, expected a string");

  // Renumbered charts: the old id is gone.
  ASSERT_TRUE(set(R"({"tab":")" + tab + R"(","chartId":"chart-0","levels":[)" + good + "]}"));
  pages[0].eval("__fixture.renumber()");
  r = set(R"({"tab":")" + tab + R"(","chartId":"chart-0","levels":[)" + good + "]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "that chart is gone");
  EXPECT_EQ(link_->status().state, "linked");
}

TEST_F(TvTest, ClearAndReconnectLeaveNoDrawingOfOurs) {
  install("chart/abc,chart/def?charts=2");
  link_with_pages(*link_, 2);
  auto pages = probes(2);
  ASSERT_EQ(pages.size(), std::size_t(2)) << "the chart pages never came";
  for (auto& p : pages) {
    p.eval("__fixture.addUserShape(0, 100)");
    ASSERT_TRUE(set_levels(
        {{"tab", p.id()}, {"chartId", "chart-0"}, {"levels", {level("a", 1, {{"bandHalf", 1}})}}}));
    EXPECT_EQ(p.eval("__fixture.shapes().length"), 3);
  }
  auto cleared = link_->clear();
  ASSERT_TRUE(cleared) << cleared.error();
  for (auto& p : pages) {
    EXPECT_EQ(p.eval("__fixture.shapes().every(s => s.savingEnabled && s.byUser)"), true);
    EXPECT_EQ(p.eval("__fixture.shapes().length"), 1);
  }
  // The remembered drawings were forgotten with them: the next call makes new ones.
  ASSERT_TRUE(
      set_levels({{"tab", pages[0].id()}, {"chartId", "chart-0"}, {"levels", {level("a", 1)}}}));
  EXPECT_EQ(pages[0].eval("__fixture.shapes().length"), 2);

  // Drawings left by an earlier run go as soon as a new connection reaches the page.
  pages[1].eval(
      "TradingViewApi.chart(0).createShape({time: 1, price: 5}, {shape: "
      "'horizontal_line', disableSave: true})");
  link_->drop();
  EXPECT_EQ(link_->status().state, "linked");
  EXPECT_EQ(pages[0].eval("__fixture.shapes().length"), 1);
  EXPECT_EQ(pages[1].eval("__fixture.shapes().length"), 1);

  link_->drop();
  auto refused = link_->clear();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not linked to TradingView");
}

TEST_F(TvTest, TradingViewKilledInTheMiddle) {
  install("chart/abc?asyncCreate=1");
  link_with_pages(*link_, 1);
  auto pages = probes(1);
  ASSERT_EQ(pages.size(), std::size_t(1)) << "the chart pages never came";
  // The next drawing never gets made: the levels call waits on the page.
  pages[0].eval(
      "TradingViewApi.chart(0).createShape = () => { window.__asked = true; "
      "return new Promise(() => {}); }; 1");
  auto call = std::async(std::launch::async, [&] {
    return set_levels(
        {{"tab", pages[0].id()}, {"chartId", "chart-0"}, {"levels", {level("a", 1)}}});
  });
  // The call has asked the page for the drawing and waits on its answer.
  ASSERT_TRUE(eventually([&] { return pages[0].eval("window.__asked === true") == true; }, 20s));
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "the call did not wait";
  system_.stop_processes({"TradingView.exe"}, /*force=*/true);
  // Bounded by the socket limits; the generous wait only keeps a hang from stalling the run.
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  ASSERT_TRUE(wait_gone());
  const TvStatus after = link_->status();
  EXPECT_EQ(after.state, "not_running");
  auto charts = link_->charts();
  ASSERT_FALSE(charts);
  EXPECT_EQ(charts.error(), "not linked to TradingView");
}

TEST_F(TvTest, TwoLaunchesAtOnceStartOneTradingView) {
  install();
  auto first = std::async(std::launch::async, [&] { return link_->launch(false); });
  auto second = std::async(std::launch::async, [&] { return link_->launch(false); });
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->state, "linked");
  EXPECT_EQ(a->port, b->port);
  EXPECT_EQ(ports_.tv_port(), a->port);
  EXPECT_EQ(ports_.saves(), 1);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(TvTest, LevelsOnABackgroundTabAndPagesThatAreNotReady) {
  ::setenv("TV_SUB_TAB_MODE", "tab", 1);
  install("chart/front,chart/back?asyncCreate=1,chart/late?ready=3000");
  link_with_pages(*link_, 3);
  ::unsetenv("TV_SUB_TAB_MODE");
  auto pages = probes(3, /*wait_ready=*/false);
  ASSERT_EQ(pages.size(), std::size_t(3)) << "the chart pages never came";
  std::map<std::string, PageProbe*> by_path;
  for (auto& p : pages) by_path[p.eval("location.pathname")] = &p;
  ASSERT_EQ(by_path.size(), 3u);
  const auto set = [&](PageProbe& p, const json& levels) {
    return set_levels({{"tab", p.id()}, {"chartId", "chart-0"}, {"levels", levels}});
  };
  // The page that is not ready says so, then takes the levels once its API is there.
  auto early = set(*by_path["/chart/late"], json::array({level("a", 1)}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the chart page is not ready");
  ASSERT_TRUE(eventually(
      [&] { return set(*by_path["/chart/late"], json::array({level("a", 1)})).has_value(); }));
  EXPECT_EQ(by_path["/chart/late"]->eval("__fixture.shapes().length"), 1);

  PageProbe& back = *by_path["/chart/back"];
  ASSERT_TRUE(eventually([&] { return back.eval("typeof TradingViewApi") == "object"; }));
  EXPECT_EQ(back.eval("document.visibilityState"), "hidden");
  auto done = set(back, json::array({level("a", 1, {{"bandHalf", 1}}), level("b", 2)}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(back.eval("__fixture.shapes().length"), 3);
}

TEST_F(TvTest, AChartBeyondTheFirstSixteen) {
  install("chart/big?charts=17");
  link_with_pages(*link_, 1);
  auto pages = probes(1);
  ASSERT_EQ(pages.size(), std::size_t(1)) << "the chart pages never came";
  const auto set = [&](const std::string& chart) {
    return set_levels({{"tab", pages[0].id()}, {"chartId", chart}, {"levels", {level("a", 1)}}});
  };
  ASSERT_TRUE(set("chart-15"));
  auto beyond = set("chart-16");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "that chart is gone");
  EXPECT_EQ(pages[0].eval("__fixture.shapes('chart-16').length"), 0);
}

TEST_F(TvTest, EvaluateAgainstChromium) {
  install("chart/abc");
  link_with_pages(*link_, 1);
  auto pages = probes(1);
  ASSERT_EQ(pages.size(), std::size_t(1)) << "the chart pages never came";
  link_->with_connection([&](TvConnection* c) {
    ASSERT_NE(c, nullptr);
    TvPage& page = *c->pages.begin()->second;
    const std::uint64_t before = page.last_id;
    // A reply of several MB arrives whole.
    auto big = evaluate(page, "'x'.repeat(5 * 1024 * 1024)");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->get_ref<const std::string&>().size(), 5u << 20);
    auto thrown = evaluate(page, "throw new Error('first line\\nsecond line')");
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "Error: first line");
    auto rejected = evaluate(page, "Promise.reject(new TypeError('no'))");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), "TypeError: no");
    auto nothing = evaluate(page, "undefined");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->is_null());
    auto syntax = evaluate(page, "}{");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error(), "SyntaxError: Unexpected token '}'");
    EXPECT_EQ(page.last_id, before + 5);
    EXPECT_TRUE(page_alive(page));
  });
}

}  // namespace
}  // namespace vorna::tv::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vorna::tv::testing::init_process_guard();
  return RUN_ALL_TESTS();
}
