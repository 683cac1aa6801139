/*
 * Chooses the window material and theme and applies them. apply_windows_material drives the
 * compositor through the Dwm seam and answers a reason on failure, while apply_material sets the
 * theme and writes a diagnostic line. set_theme stores the page's choice and puts it on the open
 * windows; apply_material later reads the stored value for a single window.
 */
#include "shell/material.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "shell/context.h"
#include "shell/dispatcher.h"

namespace vorna::shell {
namespace {

std::string hresult_text(const char* call, int32_t hr) {
  char buf[16];
  // The unsigned cast prints a negative result in its usual form: -2147024809 becomes 0x80070057.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return std::string(call) + " failed with " + buf;
}

}  // namespace

Material material_setting() {
  std::string v = text::ascii_lower(text::env("VORNA_WINDOW_EFFECT").value_or(""));
  if (v == "none") return Material::None;
  if (v == "mica") return Material::Mica;
  return Material::Acrylic;
}

desktop::Theme theme_choice(const std::string& stored) {
  if (stored == "light") return desktop::Theme::Light;
  if (stored == "dark") return desktop::Theme::Dark;
  return desktop::Theme::System;
}

std::optional<std::string> apply_windows_material(Dwm& dwm, std::optional<uint64_t> hwnd,
                                                  uint32_t build, const std::string& value) {
  if (!hwnd) return "the window has no native handle";
  // Any value other than "mica" takes the Acrylic path below, "none" included, so the caller must
  // rule out "none" first.
  if (value == "mica") {
    // Only the Mica path sets this attribute; if it fails, no backdrop is attempted.
    if (int32_t hr = dwm.set_window_attribute(*hwnd, kDwmaUseImmersiveDarkMode, 1); hr < 0)
      return hresult_text("DwmSetWindowAttribute(DWMWA_USE_IMMERSIVE_DARK_MODE)", hr);
    int32_t hr = 0;
    // Build 22621 uses the backdrop type, 22000 the earlier attribute, and 19045 gets the message.
    if (build >= 22523) {
      hr = dwm.set_window_attribute(*hwnd, kDwmaSystemBackdropType, kBackdropMica);
      if (hr < 0) return hresult_text("DwmSetWindowAttribute(DWMWA_SYSTEMBACKDROP_TYPE)", hr);
    } else if (build >= 22000) {
      hr = dwm.set_window_attribute(*hwnd, kDwmaEarlyMica, 1);
      if (hr < 0) return hresult_text("DwmSetWindowAttribute(1029)", hr);
    } else {
      return "Mica needs Windows 11";
    }
    return std::nullopt;
  }
  if (build >= 22523) {
    if (int32_t hr = dwm.set_window_attribute(*hwnd, kDwmaSystemBackdropType, kBackdropAcrylic);
        hr < 0)
      return hresult_text("DwmSetWindowAttribute(DWMWA_SYSTEMBACKDROP_TYPE)", hr);
    return std::nullopt;
  }
  // Builds 17763 to 22522 land here, so Windows 11 builds below 22523 also use the accent call.
  if (build >= 17763) {
    (void)dwm.set_acrylic_accent(*hwnd);  // missing: silently no material
    return std::nullopt;
  }
  return "Acrylic needs Windows 10 version 1809 or newer";
}

void write_material_diagnostic(std::ostream& out, const std::string& reason) {
  out << "[Window] no material (" << reason << "); the chrome stays solid\n";
}

void apply_material(Context& ctx, const std::string& label) {
  Material m = material_setting();
  // With the material off, the stored theme is not applied here either.
  if (m == Material::None) return;
  (void)ctx.app.set_theme(label, theme_choice(ctx.shell->theme()));
  // The line is put together in a string first and reaches standard error in one insertion.
  std::ostringstream line;
  write_material_diagnostic(
      line, std::string(m == Material::Mica ? "Mica" : "Acrylic") +
                " is a Windows compositor material; the window stays transparent without it");
  std::cerr << line.str();
}

namespace {

Result<nlohmann::json> set_theme(Context& ctx, const desktop::Invocation& call) {
  auto theme = arg_text(call, "theme");
  if (!theme) return fail(theme.error());
  (void)ctx.shell->update([&](Saved& s) { s.theme = *theme; });
  auto choice = theme_choice(*theme);
  for (const auto& label : ctx.app.window_labels()) (void)ctx.app.set_theme(label, choice);
  return nlohmann::json(nullptr);
}

}  // namespace

// Runs on the loop, where the handler goes through the windows one by one.
void add_theme_command(Dispatcher& d) { d.add("set_theme", {RunsOn::Loop, set_theme}); }

}  // namespace vorna::shell
