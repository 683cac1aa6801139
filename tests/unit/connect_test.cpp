// The typed GLib connections: the callable runs with the signal's parameters, what it throws goes
// to the diagnostics, and its box goes with the connection, the source or its one call.
#include "desktop/gtk/connect.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/gtk/glib_ptr.h"

using namespace vorna;
using namespace vorna::desktop::gtk;

namespace {

// Counts how many copies of the callable's captured state are still alive.
struct Alive {
  explicit Alive(int& count) : count(&count) { ++count; }
  Alive(const Alive& other) : count(other.count) { ++*count; }
  ~Alive() { --*count; }
  int* count;
};

using Cancelled = void (*)(GCancellable*, gpointer);

struct Lines {
  std::vector<std::string> got;
  Diagnostics sink() {
    return [this](const std::string& line) { got.push_back(line); };
  }
};

void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

TEST(Connect, RunsTheCallableWithTheSignalsInstance) {
  auto cancellable = adopt(g_cancellable_new());
  GCancellable* seen = nullptr;
  int runs = 0;
  const gulong id = connect<Cancelled>(cancellable.get(), "cancelled", [&](GCancellable* c) {
    seen = c;
    ++runs;
  });
  EXPECT_NE(id, 0u);
  g_cancellable_cancel(cancellable.get());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, cancellable.get());
}

TEST(Connect, AThrowIsReportedAndStopsThere) {
  auto cancellable = adopt(g_cancellable_new());
  Lines lines;
  connect<Cancelled>(
      cancellable.get(), "cancelled", [](GCancellable*) { throw std::runtime_error("boom"); },
      lines.sink(), "the cancel handler");
  g_cancellable_cancel(cancellable.get());  // does not end the test program
  EXPECT_EQ(lines.got, std::vector<std::string>{"the cancel handler threw: boom"});
}

// The box goes when the object goes, and when the handler is disconnected, and not before.
TEST(Connect, TheBoxGoesWithTheConnection) {
  int alive = 0;
  {
    auto cancellable = adopt(g_cancellable_new());
    connect<Cancelled>(cancellable.get(), "cancelled", [a = Alive(alive)](GCancellable*) {});
    EXPECT_EQ(alive, 1);
    g_cancellable_cancel(cancellable.get());
    EXPECT_EQ(alive, 1);  // a signal emitted leaves the handler connected
  }
  EXPECT_EQ(alive, 0);

  auto cancellable = adopt(g_cancellable_new());
  const gulong id =
      connect<Cancelled>(cancellable.get(), "cancelled", [a = Alive(alive)](GCancellable*) {});
  EXPECT_EQ(alive, 1);
  g_signal_handler_disconnect(cancellable.get(), id);
  EXPECT_EQ(alive, 0);
}

// A handler with an answer: the value-initialised one (FALSE) when it throws.
TEST(Connect, AnIdleSourceRunsUntilItAnswersRemoveAndAThrowRemovesIt) {
  int alive = 0, runs = 0;
  add_idle([&runs, a = Alive(alive)]() -> gboolean { return ++runs < 3; });
  Lines lines;
  int thrown_runs = 0;
  add_idle(
      [&thrown_runs, a = Alive(alive)]() -> gboolean {
        ++thrown_runs;
        throw std::runtime_error("idle boom");
      },
      lines.sink());
  EXPECT_EQ(alive, 2);
  run_pending();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(thrown_runs, 1);
  EXPECT_EQ(lines.got, std::vector<std::string>{"a GTK callback threw: idle boom"});
  EXPECT_EQ(alive, 0);
}

// GAsyncReadyCallback: called once, the box freed after it, also for a move-only callable.
TEST(Connect, AnAsyncAnswerRunsOnceAndFreesItsBox) {
  int alive = 0;
  bool answered = false;
  auto file = adopt(g_file_new_for_path("/nonexistent/for/sure"));
  auto owned = std::make_unique<Alive>(alive);
  auto ready = on_ready([&, owned = std::move(owned)](GObject* source, GAsyncResult* result) {
    GErrorPtr error;
    GObjectPtr<GFileInfo> info(g_file_query_info_finish(G_FILE(source), result, error.put()));
    EXPECT_FALSE(info);
    EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    answered = true;
  });
  g_file_query_info_async(file.get(), G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE,
                          G_PRIORITY_DEFAULT, nullptr, ready.function, ready.data);
  EXPECT_EQ(alive, 1);
  while (!answered) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(alive, 0);
}

// A callable fits a callback type when it takes exactly the parameters before the user data.
namespace {
using Event = gboolean (*)(GObject*, int, gpointer);
using Exact = decltype([](GObject*, int) -> gboolean { return TRUE; });
using OtherObject = decltype([](GCancellable*, int) -> gboolean { return TRUE; });
using Narrower = decltype([](GObject*, short) -> gboolean { return TRUE; });
using OneShort = decltype([](GObject*) -> gboolean { return TRUE; });
using WithData = decltype([](GObject*, int, gpointer) -> gboolean { return TRUE; });
using NoAnswer = decltype([](GObject*, int) {});
using Generic = decltype([](auto*, auto) { return true; });
using Plain = void (*)(GObject*, int);
static_assert(fits<Event, Exact>);
static_assert(fits<Event, Generic>);
static_assert(!fits<Event, OtherObject>);
static_assert(!fits<Event, Narrower>);  // would convert silently when called
static_assert(!fits<Event, OneShort>);
static_assert(!fits<Event, WithData>);  // the user data is the box's own
static_assert(!fits<Event, NoAnswer>);
static_assert(fits<Cancelled, void (*)(GCancellable*)>);
static_assert(!fits<Cancelled, Plain>);
}  // namespace
