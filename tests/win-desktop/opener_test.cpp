// The opener under Wine: an address that is not one to open starts nothing; one that is starts
// the program registered for its scheme, with the address as its one argument.
#include "desktop/windows/opener.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pump.h"
#include "services_fixtures.h"
#include "win_fixtures.h"

namespace vorna::desktop::windows {
namespace {

namespace fs = std::filesystem;
using system::windows::narrow;
using system::windows::widen;

constexpr char kMailto[] = R"(Software\Classes\mailto\shell\open\command)";

// The default value of a key of HKEY_LOCAL_MACHINE; nullopt when there is none.
std::optional<std::string> machine_default(const char* path) {
  wchar_t value[1024];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, widen(path).c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                     value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return narrow(value);
}

// url_handler.exe registered as the mailto handler, writing its arguments to `out`: for the user
// (HKCU\Software\Classes, where the app's own handlers go on Windows) and, as Wine 8 reads the
// classes of the machine only, for the machine too, whose handler comes back afterwards.
class MailtoHandler {
 public:
  explicit MailtoHandler(const std::string& out) : previous_(machine_default(kMailto)) {
    const std::string handler =
        (fs::path(widen(wintest::helper_exe())).parent_path() / L"url_handler.exe").string();
    const std::string command = "\"" + handler + "\" \"" + out + "\" \"%1\"";
    wintest::set_raw_value(false, kMailto, "", wintest::RawType::Sz, command);
    wintest::set_raw_value(true, kMailto, "", wintest::RawType::Sz, command);
  }
  ~MailtoHandler() {
    wintest::delete_raw_tree(false, R"(Software\Classes\mailto)");
    if (previous_) wintest::set_raw_value(true, kMailto, "", wintest::RawType::Sz, *previous_);
  }

 private:
  std::optional<std::string> previous_;
};

Status open(Opener& opener, const std::string& url) {
  std::optional<Status> got;
  bool returned = false;
  opener.open_url(url, [&](Status s) {
    EXPECT_TRUE(returned) << "answered after open_url() returned";
    got = std::move(s);
  });
  returned = true;
  if (!wintest::pump_until([&] { return got.has_value(); }, std::chrono::seconds(20)))
    return fail("no answer");
  return *got;
}

TEST(WinOpener, RefusedAddressesStartNothingAndAnAllowedOneStartsItsHandler) {
  wintest::TempFolder temp;
  const std::string out = temp / "opened.txt";
  MailtoHandler handler(out);
  auto opener = Opener::create({});
  ASSERT_TRUE(opener) << opener.error();

  struct Refused {
    std::string url, error;
  } refused[] = {
      {"file:///C:/windows/system32/notepad.exe",
       "cannot open file:///C:/windows/system32/notepad.exe: only https, http and mailto "
       "addresses are opened"},
      // A drive letter reads as a scheme.
      {"C:\\windows\\system32\\notepad.exe",
       "cannot open C:\\windows\\system32\\notepad.exe: only https, http and mailto addresses "
       "are opened"},
      {"notepad.exe", "cannot open notepad.exe: not an absolute URL"},
      {"javascript:alert(1)",
       "cannot open javascript:alert(1): only https, http and mailto addresses are opened"},
      {"mailto", "cannot open mailto: not an absolute URL"},
  };
  for (const auto& r : refused) {
    Status s = open(**opener, r.url);
    ASSERT_FALSE(s) << r.url;
    EXPECT_EQ(s.error(), r.error);
  }
  EXPECT_FALSE(fs::exists(widen(out))) << "a refused address started the handler";

  // Arguments reach the program as they are: no command shell reads the ampersand or quotes.
  const std::string address = "mailto:desk@example.com?subject=a%20b&body=%22x%22";
  ASSERT_TRUE(open(**opener, address));
  ASSERT_TRUE(wintest::eventually([&] { return fs::exists(widen(out)); }));
  EXPECT_EQ(wintest::read_file(out), address + "\n");
}

TEST(WinOpener, RevealingWhatIsNotThereFails) {
  wintest::TempFolder temp;
  auto opener = Opener::create({});
  ASSERT_TRUE(opener) << opener.error();
  std::optional<Status> got;
  (*opener)->reveal_item(temp / "missing.csv", [&](Status s) { got = std::move(s); });
  ASSERT_TRUE(wintest::pump_until([&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().starts_with("the folder could not be shown: ")) << got->error();
}

TEST(WinOpenerPath, EverySlashIsASeparatorForTheShell) {
  const struct {
    std::string path;
    std::wstring shell;
  } cases[] = {
      {"C:\\Temp\\x/levels export.csv", L"C:\\Temp\\x\\levels export.csv"},
      {"C:/Users/trader/prices.csv", L"C:\\Users\\trader\\prices.csv"},
      {"\\\\server\\share\\levels.csv", L"\\\\server\\share\\levels.csv"},
      {"C:\\Donn\xc3\xa9"
       "es/\xc3\xa9t\xc3\xa9.csv",
       L"C:\\Donn\u00e9es\\\u00e9t\u00e9.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_path(c.path), c.shell) << c.path;
}

}  // namespace
}  // namespace vorna::desktop::windows
