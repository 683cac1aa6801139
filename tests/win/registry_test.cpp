// The registry under Wine: the install's table written and read back, removed by uninstall; value
// types; the runtime check's three places; finding TradingView through the Packages key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "setup/runtime.h"
#include "setup/windows/windows_setup.h"
#include "setup/windows_forms.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"
#include "tv/launch.h"
#include "win_fixtures.h"

namespace vorna {
namespace {

using system::RegistryRoot;
using system::windows::RegistryData;
using system::windows::WindowsRegistry;
using system::windows::WindowsSystem;
namespace forms = setup::windows;

const forms::Identity kIdentity{"com.vorna.app", "0.3.5", "Vorna Labs", "https://vorna.example"};

TEST(WinRegistry, InstallTableIsWrittenReadBackAndRemovedByUninstall) {
  WindowsRegistry registry;
  // Keys left by an earlier run would add names that the exact comparison of value names below
  // counts as surplus. An ASSERT that fails leaves the test before the removal near its end, so
  // the start has to clear too.
  forms::remove_registry(registry);
  const auto where =
      forms::locations("C:\\Users\\t\\AppData\\Local", "C:\\Users\\t\\AppData\\Roaming");
  // The size goes in as bytes and is recorded in whole KiB: 5 * 1024 * 1024 + 700 = 5243580 bytes,
  // and 5243580 / 1024 is 5120.68. The 700 spare bytes show that the fraction is dropped, as 5 *
  // 1024 = 5120 is expected below.
  const auto table = forms::install_registry(where, kIdentity, 5u * 1024 * 1024 + 700);
  ASSERT_TRUE(forms::write_registry(registry, table));

  // Value by value, in whatever order the keys enumerate them.
  std::map<std::string, std::vector<std::string>> names_by_key;
  for (const auto& want : table) {
    SCOPED_TRACE(want.key + " / " + want.name);
    // The table is a flat list that can name one key several times, so the names are gathered per
    // key for the completeness check that follows.
    names_by_key[want.key].push_back(want.name);
    const auto got = registry.value(RegistryRoot::CurrentUser, want.key, want.name);
    ASSERT_TRUE(got);
    if (want.type == forms::RegistryValue::Type::Dword) {
      EXPECT_EQ(got->type, RegistryData::Type::Dword);
      EXPECT_EQ(got->dword, want.dword);
    } else {
      EXPECT_EQ(got->type, RegistryData::Type::Sz);
      EXPECT_EQ(got->text, want.text);
    }
  }
  // Reading each wanted value cannot reveal an extra one, so this pass compares whole sets of
  // names. Both sides are sorted first, `want` in place, which is why the binding is not const.
  for (auto& [key, want] : names_by_key) {
    SCOPED_TRACE(key);
    auto got = registry.value_names(RegistryRoot::CurrentUser, key);
    ASSERT_TRUE(got);
    std::ranges::sort(*got);
    std::ranges::sort(want);
    EXPECT_EQ(*got, want);  // nothing more and nothing less
  }
  const auto size =
      registry.value(RegistryRoot::CurrentUser, forms::kUninstallKey, "EstimatedSize");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->type, RegistryData::Type::Dword);
  EXPECT_EQ(size->dword, 5u * 1024);

  forms::remove_registry(registry);
  // A removed key must give no answer at all; an empty list of names would mean that the key
  // itself is still there.
  for (const auto& [key, names] : names_by_key) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(registry.value_names(RegistryRoot::CurrentUser, key));
  }
  EXPECT_FALSE(registry.subkeys(RegistryRoot::CurrentUser, forms::kSchemeKey));
  // Its parents stay; removing again is no failure.
  EXPECT_TRUE(registry.subkeys(RegistryRoot::CurrentUser, "Software\\Classes"));
  EXPECT_TRUE(registry.delete_tree(forms::kUninstallKey));
}

TEST(WinRegistry, ReadsEachTypeAndExpandsVariables) {
  WindowsRegistry registry;
  const std::string key = "Software\\VORNA tests\\types";
  wintest::delete_raw_tree(false, "Software\\VORNA tests");
  // The same text is stored as Sz here and as ExpandSz on the next line, so the stored type alone
  // decides whether %SystemRoot% is replaced on reading.
  wintest::set_raw_value(false, key, "sz", wintest::RawType::Sz, "%SystemRoot%\\x \u00e9");
  wintest::set_raw_value(false, key, "expand", wintest::RawType::ExpandSz, "%SystemRoot%\\x");
  wintest::set_raw_value(false, key, "multi", wintest::RawType::MultiSz, "one\ntwo \u00e9\nthree");
  // An empty value name addresses the key's default value. This key is also the single entry that
  // the subkeys check expects.
  wintest::set_raw_value(false, key + "\\child", "", wintest::RawType::Sz, "default");
  // 0xfffffffe is 4294967294, above the signed 32-bit maximum, so a read that passed through a
  // signed or narrower type could show up in the comparison.
  ASSERT_TRUE(registry.set_dword(key, "dword", 0xfffffffe));

  const std::string root = WindowsSystem().env("SystemRoot").value_or("");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, key, "sz"), "%SystemRoot%\\x \u00e9");
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, key, "expand"), root + "\\x");
  // string_value answers nullopt for a value of another type just as for a missing value or key. A
  // caller that must tell these apart needs value(), which reports the type.
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, key, "multi"), std::nullopt);
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, key, "dword"), std::nullopt);
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, key, "missing"), std::nullopt);
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, key + "\\nope", "sz"), std::nullopt);
  // Names ignore case, as Windows does.
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, "SOFTWARE\\vorna TESTS\\TYPES", "SZ"),
            "%SystemRoot%\\x \u00e9");
  EXPECT_EQ(registry.string_value(RegistryRoot::CurrentUser, key + "\\child", ""), "default");

  const auto multi = registry.value(RegistryRoot::CurrentUser, key, "multi");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->type, RegistryData::Type::MultiSz);
  EXPECT_EQ(multi->strings, (std::vector<std::string>{"one", "two \u00e9", "three"}));
  EXPECT_EQ(registry.value(RegistryRoot::CurrentUser, key, "dword")->dword, 0xfffffffe);
  EXPECT_EQ(registry.subkeys(RegistryRoot::CurrentUser, key), std::vector<std::string>{"child"});

  // The machine's side is read the same way.
  EXPECT_TRUE(registry.string_value(RegistryRoot::LocalMachine,
                                    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                    "CurrentBuildNumber"));
  // delete_tree takes no root, unlike the reads; the check after it shows that it worked under the
  // current user. Removing the parent takes "types" and its child along.
  ASSERT_TRUE(registry.delete_tree("Software\\VORNA tests"));
  EXPECT_FALSE(registry.subkeys(RegistryRoot::CurrentUser, key));
}

TEST(WinRegistry, RuntimeCheckReadsPvInItsThreePlaces) {
  const std::string client(setup::kRuntimeClientKey);
  // The order matters to the last part of the test, which picks the first and the third place by
  // index.
  const struct Place {
    bool machine;
    std::string key;
  } places[] = {
      {true, "SOFTWARE\\WOW6432Node\\" + client},
      {true, "SOFTWARE\\" + client},
      {false, "Software\\" + client},
  };
  const struct {
    std::optional<std::string> pv;
    bool present;
  } values[] = {{std::nullopt, false}, {"", false}, {"0.0.0.0", false}, {"120.0.2210.91", true}};
  // All three places are emptied, not just the one under test. Otherwise the 120.0.2210.91 that
  // ends the first place's cases would still be found during the second place's, and its absent
  // case would report true.
  auto clear = [&] {
    for (const auto& p : places) wintest::delete_raw_tree(p.machine, p.key);
  };
  WindowsRegistry registry;
  for (const auto& place : places) {
    for (const auto& v : values) {
      SCOPED_TRACE(place.key + " pv=" + v.pv.value_or("(absent)"));
      clear();
      // The key exists in every case; only its pv differs.
      wintest::set_raw_value(place.machine, place.key, "name", wintest::RawType::Sz, "runtime");
      if (v.pv) wintest::set_raw_value(place.machine, place.key, "pv", wintest::RawType::Sz, *v.pv);
      EXPECT_EQ(setup::runtime_present(registry), v.present);
    }
  }
  // A version in a later place counts although an earlier one holds "0.0.0.0".
  clear();
  wintest::set_raw_value(true, places[0].key, "pv", wintest::RawType::Sz, "0.0.0.0");
  wintest::set_raw_value(false, places[2].key, "pv", wintest::RawType::Sz, "119.0.1.2");
  EXPECT_TRUE(setup::runtime_present(registry));
  clear();
  EXPECT_FALSE(setup::runtime_present(registry));
}

TEST(WinRegistry, LocateExeFindsPackagedThenLocalAppDataInstalls) {
  WindowsSystem system;
  const auto settings = tv::default_install_settings();
  const std::string packages(tv::kPackagesKey);
  const auto local = system.local_app_data();
  ASSERT_TRUE(local);
  // This path lies in the account's real local app data folder, not under `temp`, because
  // locate_exe gets that folder from the system itself.
  const std::string local_exe = *local + "\\TradingView\\TradingView.exe";
  wintest::TempFolder temp;
  const std::string packaged_folder =
      temp / "WindowsApps\\TradingView.Desktop_2.9.0.0_x64__n534cwy3pjxzj";
  const std::string packaged_exe = packaged_folder + "\\TradingView.exe";
  // Removes the current user's whole tree under the packages key, along with the executable in
  // local app data. It runs before the first check, so that nothing already present is found, and
  // again at the end.
  auto cleanup = [&] {
    wintest::delete_raw_tree(false, packages);
    ::DeleteFileW(system::windows::widen(local_exe).c_str());
  };
  cleanup();
  ASSERT_EQ(tv::locate_exe(system, settings), std::nullopt);

  // Two bytes are enough, since the file only has to be found and is not started here.
  wintest::write_file(local_exe, "MZ");
  EXPECT_EQ(tv::locate_exe(system, settings), local_exe);

  // A package key whose folder has no executable is passed over; one that has it comes first.
  wintest::set_raw_value(false, packages + "\\Other.App_1.0_x64__abc", "PackageRootFolder",
                         wintest::RawType::Sz, packaged_folder);
  // Both package keys point to the same folder, which has no executable yet, so the local install
  // is still the answer on the next check.
  wintest::set_raw_value(false, packages + "\\TradingView.Desktop_2.9.0.0_x64__n534cwy3pjxzj",
                         "PackageRootFolder", wintest::RawType::Sz, packaged_folder);
  EXPECT_EQ(tv::locate_exe(system, settings), local_exe);
  // Only this file is added; the registry stays as it was. That alone moves the answer from
  // local_exe to packaged_exe, so the packaged install wins when both exist.
  wintest::write_file(packaged_exe, "MZ");
  EXPECT_EQ(tv::locate_exe(system, settings), packaged_exe);
  EXPECT_TRUE(tv::is_packaged_path(*tv::locate_exe(system, settings)));
  // The publisher id is the part of the package name after the double underscore, here
  // n534cwy3pjxzj.
  const auto identity = tv::package_identity(system.registry());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->publisher_id, "n534cwy3pjxzj");

  // cleanup does not cover the packaged executable, which is deleted separately. With both files
  // and the keys gone, the search must come back to nullopt, as at the start.
  cleanup();
  ::DeleteFileW(system::windows::widen(packaged_exe).c_str());
  EXPECT_EQ(tv::locate_exe(system, settings), std::nullopt);
}

}  // namespace
}  // namespace vorna
