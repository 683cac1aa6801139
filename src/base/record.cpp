#include "base/record.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "config/errors.h"

namespace vorna {
namespace {

using nlohmann::json;

template <class T>
std::string number_text(T v) {
  if constexpr (std::is_floating_point_v<T>)
    return json(v).dump();
  else
    return std::to_string(v);
}

template <class T>
std::string default_expected(const T* lo, const T* hi) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_floating_point_v<T>) {
    if (lo) return "a number " + number_text(*lo) + ".." + number_text(*hi);
    return "a number";
  } else {
    if (lo) return "an integer " + number_text(*lo) + ".." + number_text(*hi);
    return std::string(std::is_signed_v<T> ? "a signed " : "an unsigned ") +
           std::to_string(sizeof(T) * 8) + "-bit integer";
  }
}

// The value as T when it is of T's kind and within [lo, hi] (T's range when no bounds).
template <class T>
std::optional<T> convert(const json& v, const T* lo, const T* hi) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::nullopt;
    const T x = v.get<T>();
    if (lo && (x < *lo || x > *hi)) return std::nullopt;
    return x;
  } else {
    const T low = lo ? *lo : std::numeric_limits<T>::min();
    const T high = hi ? *hi : std::numeric_limits<T>::max();
    if (v.is_number_unsigned()) {
      const std::uint64_t x = v.get<std::uint64_t>();
      if (std::cmp_less(x, low) || std::cmp_greater(x, high)) return std::nullopt;
      return static_cast<T>(x);
    }
    if (v.is_number_integer()) {
      const std::int64_t x = v.get<std::int64_t>();
      if (std::cmp_less(x, low) || std::cmp_greater(x, high)) return std::nullopt;
      return static_cast<T>(x);
    }
  }
  return std::nullopt;
}

}  // namespace

Record::Record(const json& value, std::string where)
    : Record(value, std::move(where), std::string(), std::make_shared<State>()) {}

Record::Record(const json& value, std::string where, std::string top, std::shared_ptr<State> state)
    : value_(&value), where_(std::move(where)), top_(std::move(top)), state_(std::move(state)) {}

std::string Record::path_of(std::string_view key) const {
  if (where_.empty()) return std::string(key);
  if (key.empty()) return where_;
  return where_ + "." + std::string(key);
}

void Record::fail_at(std::string_view key, const std::string& path, std::string detail) {
  if (state_->error) return;
  RecordError e;
  e.key = top_.empty() ? std::string(key) : top_;
  e.path = path;
  e.text = where_.empty() ? detail : path + ": " + detail;
  e.detail = std::move(detail);
  state_->error = std::move(e);
}

void Record::fail(std::string_view key, std::string detail) {
  fail_at(key, path_of(key), std::move(detail));
}

void Record::positions(std::vector<std::string> names, std::size_t at_least) {
  const std::size_t most = names.size();
  names_ = std::move(names);
  if (state_->error || !value_->is_array()) return;
  if (value_->size() < at_least)
    fail_at("", path_of(""), "needs at least " + std::to_string(at_least) + " values");
  else if (value_->size() > most)
    fail_at("", path_of(""), "has more than " + std::to_string(most) + " values");
}

const json* Record::find(std::string_view key, bool required) {
  if (state_->error) return nullptr;
  if (names_ && value_->is_array()) {
    const auto at = std::size_t(std::find(names_->begin(), names_->end(), key) - names_->begin());
    if (at < value_->size()) return &(*value_)[at];
    if (required) fail(key, config::missing_key_detail(key));
    return nullptr;
  }
  if (!value_->is_object()) {
    fail_at(key, path_of(""),
            config::wrong_type_detail(*value_, names_ ? "an object or an array" : "an object"));
    return nullptr;
  }
  const auto it = value_->find(key);
  if (it == value_->end()) {
    if (required) fail(key, config::missing_key_detail(key));
    return nullptr;
  }
  return &*it;
}

template <class T>
std::optional<T> Record::read(std::string_view key, bool required, const T* lo, const T* hi,
                              std::string_view expected) {
  const json* v = find(key, required);
  if (!v) return std::nullopt;
  auto out = convert<T>(*v, lo, hi);
  if (!out)
    fail(key, config::wrong_type_detail(
                  *v, expected.empty() ? default_expected<T>(lo, hi) : std::string(expected)));
  return out;
}

template <class T>
T Record::required(std::string_view key) {
  return read<T>(key, true, nullptr, nullptr, {}).value_or(T{});
}
template <class T>
std::optional<T> Record::optional(std::string_view key) {
  return read<T>(key, false, nullptr, nullptr, {});
}
template <class T>
T Record::required(std::string_view key, T lo, T hi, std::string_view expected) {
  return read<T>(key, true, &lo, &hi, expected).value_or(T{});
}
template <class T>
std::optional<T> Record::optional(std::string_view key, T lo, T hi, std::string_view expected) {
  return read<T>(key, false, &lo, &hi, expected);
}

const json* Record::array(std::string_view key) {
  const json* v = find(key, true);
  if (v && !v->is_array()) {
    fail(key, config::wrong_type_detail(*v, "an array"));
    return nullptr;
  }
  return v;
}

template <class T>
std::vector<T> Record::items_of(const json& v, std::string_view key, const std::string& path) {
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = convert<T>(v[i], nullptr, nullptr);
    if (!item) {
      const std::string at = path + "[" + std::to_string(i) + "]";
      const std::string detail =
          config::wrong_type_detail(v[i], default_expected<T>(nullptr, nullptr));
      if (!state_->error) {
        RecordError e{top_.empty() ? std::string(key) : top_, at, detail, at + ": " + detail};
        state_->error = std::move(e);
      }
      return {};
    }
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
std::vector<T> Record::required_array(std::string_view key) {
  const json* v = array(key);
  if (!v) return {};
  return items_of<T>(*v, key, path_of(key));
}

template <class T>
std::vector<T> Record::items() {
  if (state_->error) return {};
  if (!value_->is_array()) {
    fail_at("", path_of(""), config::wrong_type_detail(*value_, "an array"));
    return {};
  }
  return items_of<T>(*value_, "", path_of(""));
}

template <class T>
std::map<std::string, T> Record::members() {
  std::map<std::string, T> out;
  if (state_->error) return out;
  if (!value_->is_object()) {
    fail_at("", path_of(""), config::wrong_type_detail(*value_, "an object"));
    return out;
  }
  for (const auto& [key, v] : value_->items()) {
    auto item = convert<T>(v, nullptr, nullptr);
    if (!item) {
      fail(key, config::wrong_type_detail(v, default_expected<T>(nullptr, nullptr)));
      return {};
    }
    out.emplace(key, std::move(*item));
  }
  return out;
}

template <class T>
std::optional<T> Record::peek(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  const auto it = value_->find(key);
  if (it == value_->end()) return std::nullopt;
  return convert<T>(*it, nullptr, nullptr);
}

std::optional<Record> Record::peek_record(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  const auto it = value_->find(key);
  if (it == value_->end() || !it->is_object()) return std::nullopt;
  return Record(*it, path_of(key), top_.empty() ? std::string(key) : top_, state_);
}

Record Record::record(std::string_view key) {
  static const json kNone;  // stands in for a member that is not there: nothing reads it
  const json* v = find(key, true);
  return Record(v ? *v : kNone, path_of(key), top_.empty() ? std::string(key) : top_, state_);
}

std::optional<Record> Record::optional_record(std::string_view key) {
  const json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  return Record(*v, path_of(key), top_.empty() ? std::string(key) : top_, state_);
}

std::vector<Record> Record::records(std::string_view key) {
  std::vector<Record> out;
  const json* v = array(key);
  if (!v) return out;
  for (std::size_t i = 0; i < v->size(); ++i)
    out.push_back(Record((*v)[i], path_of(key) + "[" + std::to_string(i) + "]",
                         top_.empty() ? std::string(key) : top_, state_));
  return out;
}

#define VORNA_RECORD_TYPE(T)                                           \
  template T Record::required<T>(std::string_view);                    \
  template std::optional<T> Record::optional<T>(std::string_view);     \
  template std::vector<T> Record::required_array<T>(std::string_view); \
  template std::vector<T> Record::items<T>();                          \
  template std::map<std::string, T> Record::members<T>();              \
  template std::optional<T> Record::peek<T>(std::string_view) const;
#define VORNA_RECORD_RANGE(T)                                               \
  template T Record::required<T>(std::string_view, T, T, std::string_view); \
  template std::optional<T> Record::optional<T>(std::string_view, T, T, std::string_view);

VORNA_RECORD_TYPE(std::string)
VORNA_RECORD_TYPE(bool)
VORNA_RECORD_TYPE(double)
VORNA_RECORD_TYPE(int)
VORNA_RECORD_TYPE(std::int64_t)
VORNA_RECORD_TYPE(std::uint8_t)
VORNA_RECORD_TYPE(std::uint16_t)
VORNA_RECORD_TYPE(std::uint32_t)
VORNA_RECORD_TYPE(std::uint64_t)
VORNA_RECORD_RANGE(double)
VORNA_RECORD_RANGE(int)
VORNA_RECORD_RANGE(std::int64_t)
VORNA_RECORD_RANGE(std::uint8_t)
VORNA_RECORD_RANGE(std::uint16_t)
VORNA_RECORD_RANGE(std::uint32_t)
VORNA_RECORD_RANGE(std::uint64_t)

}  // namespace vorna
