// The UTF-8 <-> UTF-16 boundary, system error texts and command-line quoting.
#include <gtest/gtest.h>

#include <memory>

#include "system/windows/win.h"
#include "system/windows/windows_system.h"

namespace vorna::system::windows {
namespace {

TEST(WinText, ConvertsBothWaysAndReplacesWhatIsNotText) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"C:\\Users\\J\u00f6rg\\\u30c7\u30b9\u30af", L"C:\\Users\\J\u00f6rg\\\u30c7\u30b9\u30af"},
      {"\U0001F600 outside the BMP", L"\U0001F600 outside the BMP"},
  };
  // Each row is checked in both directions. U+1F600 takes four bytes in UTF-8 but a surrogate pair
  // in UTF-16, so that row covers characters that do not fit one wchar_t.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(widen(c.utf8), c.utf16);
    EXPECT_EQ(narrow(c.utf16), c.utf8);
  }
  // 0xff never occurs in valid UTF-8. The literal is split because a hex escape takes every hex
  // digit after it, so "\xffb" would be read as one escape.
  EXPECT_EQ(widen("a\xff"
                  "b"),
            L"a\ufffd"
            L"b");
  // A high surrogate with no low one after it becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(narrow(std::wstring(L"x") + wchar_t(0xd800) + L"y"), "x\xef\xbf\xbdy");
}

TEST(WinText, ErrorTextsCarryTheSystemMessageAndCode) {
  const std::string text = win_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  // The wording depends on the system's language, so only a non-empty message before the suffix is
  // required.
  EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
  EXPECT_FALSE(text.starts_with(" ")) << text;
}

// What the receiving program reads back from our command line, by the system's own rules.
std::vector<std::string> split(const std::string& line) {
  int count = 0;
  // The pointers and strings share one block that a single LocalFree releases, so each is copied
  // out by narrow before argv goes.
  std::unique_ptr<wchar_t*, decltype(&::LocalFree)> argv(
      ::CommandLineToArgvW(widen(line).c_str(), &count), &::LocalFree);
  std::vector<std::string> out;
  for (int i = 0; argv && i < count; ++i) out.push_back(narrow(argv.get()[i]));
  return out;
}

TEST(WinText, CommandLinesReadBackAsTheArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\VORNA\\VORNA.exe"},
      {"C:\\app.exe", "--after-setup"},
      {"C:\\app.exe", ""},
      {"C:\\app.exe", "two words", "tab\there"},
      {"C:\\app.exe", "say \"hi\"", "\"", "\\\"", "end\\"},
      {"C:\\app.exe", "C:\\folder with blank\\", "trailing\\\\", "a\\\\b"},
      {"C:\\app.exe", "vorna://open?x=1&y=\u00e9"},
  };
  for (const auto& c : cases) {
    // The first entry is the program, so every case needs at least one; a lone program gives empty
    // args.
    const std::vector<std::string> args(c.begin() + 1, c.end());
    const std::string line = command_line(c.front(), args);
    SCOPED_TRACE(line);
    EXPECT_EQ(split(line), c);
  }
}

}  // namespace
}  // namespace vorna::system::windows
