// The save dialog: its file type built from the options (a table), and the shell's dialog itself
// as Wine shows it, answered from another thread as a user would (Save, Cancel).
#include "desktop/windows/save_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pump.h"
#include "services_fixtures.h"
#include "win_fixtures.h"

namespace vorna::desktop::windows {
namespace {

using system::windows::ComScope;
using system::windows::narrow;
using Answer = Result<std::optional<std::string>>;

SaveDialogOptions csv(std::string title) {
  SaveDialogOptions o;
  o.title = std::move(title);
  o.default_name = "prices";
  o.filter_name = "CSV file";
  o.extensions = {"csv"};
  return o;
}

TEST(WinSaveDialog, FileTypesOfTheOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> extensions;
    FileTypes want;
  } cases[] = {
      {"CSV file", {"csv"}, {L"CSV file", L"*.csv", L"csv"}},
      {"Tables", {"csv", "tsv", "txt"}, {L"Tables", L"*.csv;*.tsv;*.txt", L"csv"}},
      // Without a name the patterns name it, as the other backends do.
      {"", {"csv", "txt"}, {L"*.csv, *.txt", L"*.csv;*.txt", L"csv"}},
      {"Données", {"json"}, {L"Donn\u00e9es", L"*.json", L"json"}},
  };
  for (const auto& c : cases) {
    SaveDialogOptions o;
    o.filter_name = c.name;
    o.extensions = c.extensions;
    auto types = file_types(o);
    ASSERT_TRUE(types) << types.error();
    ASSERT_TRUE(*types) << c.name;
    EXPECT_EQ(**types, c.want) << c.name;
  }
  SaveDialogOptions none;
  none.filter_name = "Anything";
  auto types = file_types(none);
  ASSERT_TRUE(types);
  EXPECT_FALSE(*types) << "no extensions: no file type, every file shows";
}

TEST(WinSaveDialog, AnExtensionThatIsNoneIsRefused) {
  for (std::string bad : {"", ".csv", "c;sv", "*", "c?v", "a/b", "a\\b", "a b", "a:b", "a|b"}) {
    SaveDialogOptions o;
    o.extensions = {"csv", bad};
    auto types = file_types(o);
    ASSERT_FALSE(types) << bad;
    EXPECT_EQ(types.error(), "the save dialog cannot filter by " + bad + ": not a file extension");
  }
}

// The dialog window titled `title` of this process, once it is up; null after 10 s.
HWND wait_for_dialog(const std::wstring& title) {
  HWND found = nullptr;
  wintest::eventually([&] {
    found = ::FindWindowW(L"#32770", title.c_str());
    return found != nullptr;
  });
  return found;
}

// The texts of the dialog's combo boxes' items (the file type's among them).
std::vector<std::string> combo_items(HWND dialog) {
  std::vector<std::string> out;
  for (HWND child : wintest::child_windows(dialog)) {
    wchar_t cls[32] = {};
    ::GetClassNameW(child, cls, 32);
    if (std::wstring_view(cls) != L"ComboBox") continue;
    LRESULT n = ::SendMessageW(child, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      wchar_t text[256] = {};
      if (::SendMessageW(child, CB_GETLBTEXTLEN, i, 0) < 255)
        ::SendMessageW(child, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
      out.push_back(narrow(text));
    }
  }
  return out;
}

// Opens the dialog, lets `user` act on its window from another thread, and answers what `done` got.
Answer run(const SaveDialogOptions& options, const std::function<void(HWND)>& user) {
  ComScope com;
  auto dialog = SaveDialog::create({});
  if (!dialog) return fail(dialog.error());
  std::optional<Answer> got;
  bool returned = false;
  std::thread acting([&] {
    HWND window = wait_for_dialog(system::windows::widen(options.title));
    if (window) user(window);
  });
  (*dialog)->open(options, nullptr, [&](Answer a) {
    EXPECT_TRUE(returned) << "answered after open() returned";
    got = std::move(a);
  });
  returned = true;
  EXPECT_FALSE(got);
  bool answered = wintest::pump_until([&] { return got.has_value(); }, std::chrono::seconds(20));
  acting.join();
  if (!answered) return fail("no answer");
  return *got;
}

TEST(WinSaveDialog, CancelAnswersNothingChosen) {
  std::vector<std::string> types;
  auto answer = run(csv("Export prices (cancel)"), [&](HWND w) {
    types = combo_items(w);
    ::PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
  });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_NE(std::find(types.begin(), types.end(), "CSV file"), types.end())
      << "the file type is offered";
}

TEST(WinSaveDialog, SaveAnswersTheDefaultNameWithItsExtension) {
  auto answer =
      run(csv("Export prices (save)"), [](HWND w) { ::PostMessageW(w, WM_COMMAND, IDOK, 0); });
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  const std::string& path = **answer;
  EXPECT_TRUE(path.size() > 3 && path[1] == ':' && path[2] == '\\') << path;
  EXPECT_TRUE(path.ends_with("\\prices.csv")) << path;
}

TEST(WinSaveDialog, BadOptionsAndAClosingAppAreAnsweredOnce) {
  ComScope com;
  auto dialog = SaveDialog::create({});
  ASSERT_TRUE(dialog) << dialog.error();
  std::vector<Answer> bad, closing;
  auto options = csv("never shown");
  options.extensions = {"c*v"};
  (*dialog)->open(options, nullptr, [&](Answer a) { bad.push_back(std::move(a)); });
  EXPECT_TRUE(bad.empty()) << "answered after open() returned";
  ASSERT_TRUE(wintest::pump_pending());
  ASSERT_EQ(bad.size(), 1u);
  ASSERT_FALSE(bad[0]);
  EXPECT_EQ(bad[0].error(), "the save dialog cannot filter by c*v: not a file extension");

  // Asked for and not shown yet when the dialog's owner goes.
  (*dialog)->open(csv("never shown"), nullptr, [&](Answer a) { closing.push_back(std::move(a)); });
  dialog->reset();
  ASSERT_EQ(closing.size(), 1u);
  ASSERT_FALSE(closing[0]);
  EXPECT_EQ(closing[0].error(), "the app is closing");
  ASSERT_TRUE(wintest::pump_pending());
  EXPECT_EQ(closing.size(), 1u);
}

}  // namespace
}  // namespace vorna::desktop::windows
