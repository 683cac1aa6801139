#include "system/system.h"

#include <cctype>

#include "base/text.h"

namespace vorna::system {
// The caller holds mu_. Names match without regard to ASCII case, and a key keeps the spelling it
// was created with: "Software\App" and "SOFTWARE\app" are one key. An empty path gives the root
// itself.
MemoryRegistry::Key* MemoryRegistry::find(RegistryRoot root, std::string_view path, bool create) {
  Key* key = root == RegistryRoot::CurrentUser ? &current_user_ : &local_machine_;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Leading, doubled and trailing backslashes produce empty parts, which name no key.
    if (part.empty()) continue;
    Key* next = nullptr;
    for (auto& child : key->children) {
      if (text::iequals_ascii(child->name, part)) next = child.get();
    }
    if (!next) {
      if (!create) return nullptr;
      key->children.push_back(std::make_unique<Key>());
      next = key->children.back().get();
      next->name = std::string(part);
    }
    key = next;
  }
  return key;
}

void MemoryRegistry::add_key(RegistryRoot root, std::string_view path) {
  MutexLock lock(mu_);
  find(root, path, true);
}

void MemoryRegistry::set_string(RegistryRoot root, std::string_view path, std::string_view name,
                                std::string_view value) {
  MutexLock lock(mu_);
  Key* key = find(root, path, true);
  for (auto& [n, v] : key->strings) {
    if (text::iequals_ascii(n, name)) {
      v = std::string(value);
      return;
    }
  }
  key->strings.emplace_back(std::string(name), std::string(value));
}

void MemoryRegistry::deny(RegistryRoot root, std::string_view path) {
  MutexLock lock(mu_);
  find(root, path, true)->denied = true;
}

std::optional<std::vector<std::string>> MemoryRegistry::subkeys(RegistryRoot root,
                                                                std::string_view path) {
  MutexLock lock(mu_);
  const Key* key = find(root, path, false);
  if (!key || key->denied) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& child : key->children) names.push_back(child->name);
  return names;
}

std::optional<std::string> MemoryRegistry::string_value(RegistryRoot root, std::string_view path,
                                                        std::string_view name) {
  MutexLock lock(mu_);
  const Key* key = find(root, path, false);
  if (!key || key->denied) return std::nullopt;
  for (const auto& [n, v] : key->strings) {
    if (text::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

CommandLine tasklist_command(std::string_view image) {
  return {"tasklist", {"/FI", "IMAGENAME eq " + std::string(image), "/NH"}};
}

bool tasklist_lists(std::string_view output, std::string_view image) {
  // The text has to be searched because tasklist prints a notice, not nothing, when no process
  // matches.
  return text::ascii_lower(output).find(text::ascii_lower(image)) != std::string::npos;
}

CommandLine taskkill_command(std::string_view image, bool force) {
  if (force) return {"taskkill", {"/F", "/IM", std::string(image)}};
  return {"taskkill", {"/IM", std::string(image)}};
}

std::string hresult_text(std::uint32_t hresult) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  // Goes from the top four bits to the lowest, so there are always eight digits: 5 becomes
  // "0x00000005".
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(hresult >> shift) & 0xF];
  return out;
}

}  // namespace vorna::system
