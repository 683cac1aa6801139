// Window material (a translucent system backdrop behind the page) and the colour theme.
// VORNA_WINDOW_EFFECT picks the material: "none" turns it off, "mica" asks for Mica, anything
// else (also unset) for Acrylic. It is read afresh each time, lower-cased, never trimmed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;
class Dispatcher;

enum class Material { None, Mica, Acrylic };

Material material_setting();
inline bool material_on() { return material_setting() != Material::None; }

// "light" → Light, "dark" → Dark, anything else (case-sensitive) → follow the system.
desktop::Theme theme_choice(const std::string& stored);

// The Windows compositor calls the material needs, behind a seam so every build-number branch can
// be tested here. Results are HRESULTs (negative = failure).
class Dwm {
 public:
  virtual ~Dwm() = default;
  virtual int32_t set_window_attribute(uint64_t hwnd, uint32_t attribute, int32_t value) = 0;
  // Loads "user32.dll" and calls SetWindowCompositionAttribute with the acrylic accent policy;
  // false when the library or the function is missing.
  virtual bool set_acrylic_accent(uint64_t hwnd) = 0;
};

inline constexpr uint32_t kDwmaUseImmersiveDarkMode = 20;
inline constexpr uint32_t kDwmaSystemBackdropType = 38;
inline constexpr uint32_t kDwmaEarlyMica = 1029;
inline constexpr int32_t kBackdropMica = 2;
inline constexpr int32_t kBackdropAcrylic = 3;

// The Windows material steps for one window with the given (lower-cased) variable value and build
// number. Answers the reason for the diagnostic line, or nullopt when the material is on (or
// silently unavailable, as a missing SetWindowCompositionAttribute is).
std::optional<std::string> apply_windows_material(Dwm& dwm, std::optional<uint64_t> hwnd,
                                                  uint32_t build, const std::string& value);

// "[Window] no material (<reason>); the chrome stays solid\n"
void write_material_diagnostic(std::ostream& out, const std::string& reason);

// For one window: nothing when the material is off; otherwise the stored theme goes to the window,
// then the platform's material. This desktop has no compositor material: the window keeps its
// transparent background and one diagnostic line says which material is missing.
void apply_material(Context& ctx, const std::string& label);

// Registers `set_theme` (loop): stores the theme (a text; the framework's invalid-argument text
// otherwise), sets theme_choice of it on every window, answers null.
void add_theme_command(Dispatcher& dispatcher);

}  // namespace vorna::shell
