// The one typed reader of JSON records: command arguments, the records the TradingView link and
// the page send, and the files and messages the program reads back (window state, the update
// manifest, the single-instance hand-over). Pure; any thread; a Record and the JSON it reads
// belong to one thread at a time.
//
//   Record r(args, "");                       // or Record(value, "skin") for a named record
//   auto tab = r.required<std::string>("tab");
//   auto fps = r.optional<std::uint32_t>("fps");
//   auto width = r.required<std::uint8_t>("width", 0, 255);
//   if (!r.ok()) return fail(invalid_argument_text(command, r.error()->key, r.error()->text));
//
// Reading stops at the first error: later reads answer a default value (or nothing) and leave the
// error alone, and a nested record or an array item shares its parent's error, so the first flaw
// anywhere in the tree is the one reported. The wording is the framework's (config/errors.h):
//   missing:      "missing required key `<key>`"
//   wrong type:   "invalid type: <found>, expected <expected>", also for a number out of range
// prefixed by the path "<where>.<key>: " (array items "<where>.<key>[<i>]: ") unless the record
// is the unnamed top one, whose own members' errors are the detail alone (an array item's keep
// their path, "<key>[<i>]: ...").
// Expected texts: "a string", "a boolean", "a number", "an object", "an array"; integers "an
// unsigned N-bit integer" / "a signed N-bit integer" over their type's range, and with a range
// "an integer <lo>..<hi>" (numbers: "a number <lo>..<hi>") unless the caller names it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct RecordError {
  std::string key;     // the member of the top record the flaw is under ("" when the top record
                       // itself is not an object and no member was being read)
  std::string path;    // where the flaw is: "skin.fps", "levels[0].width", "restart"
  std::string detail;  // "missing required key `fps`", "invalid type: ..."
  std::string text;    // what callers show: "<path>: <detail>", or the detail alone at the top
};

class Record {
 public:
  // `where` names the record in error texts; "" for the top record of command arguments.
  Record(const nlohmann::json& value, std::string where);

  // T: std::string, bool, double, or an integer type (int, std::int64_t, std::uint8_t, ...).
  // A missing member is an error for required() and nothing for optional(); a present member of
  // the wrong type (null included) is an error for both.
  template <class T>
  T required(std::string_view key);
  template <class T>
  std::optional<T> optional(std::string_view key);
  // Integers and numbers within [lo, hi]; `expected` replaces the default "an integer lo..hi".
  template <class T>
  T required(std::string_view key, T lo, T hi, std::string_view expected = {});
  template <class T>
  std::optional<T> optional(std::string_view key, T lo, T hi, std::string_view expected = {});

  // An array of T (std::string, bool, double, integers); an item of another type is an error at
  // "<key>[<i>]".
  template <class T>
  std::vector<T> required_array(std::string_view key);

  // This record itself as an array of T: anything else is "invalid type: <found>, expected an
  // array", an item of another type an error at "<where>[<i>]".
  template <class T>
  std::vector<T> items();
  // Every member of this record as T, by name; a member of another type is an error at its name.
  template <class T>
  std::map<std::string, T> members();

  // Lenient reads, for outside answers in which a member of another kind means "not this" (a
  // protocol event, another client's target, a reply without a message): the member when this
  // record is an object and the member is there and of T's kind (an object for peek_record);
  // nothing otherwise, and never an error.
  template <class T>
  std::optional<T> peek(std::string_view key) const;
  std::optional<Record> peek_record(std::string_view key) const;

  // A nested record: must be there and be an object (checked when it is first read). The child
  // shares this record's error.
  Record record(std::string_view key);
  // The same when the member may be absent or null.
  std::optional<Record> optional_record(std::string_view key);
  // The items of an array of records, each named "<where>.<key>[<i>]".
  std::vector<Record> records(std::string_view key);

  // This record may also be given as an array of its members' values in the order of `names`,
  // at least `at_least` of them (a shorter array: "needs at least <n> values", a longer one "has
  // more than <n> values"); anything else but an object is "invalid type: <found>, expected an
  // object or an array". Call before reading the record.
  void positions(std::vector<std::string> names, std::size_t at_least = 0);

  // The member itself (nullptr when absent, or after an error); a missing member is an error when
  // `required`. For a check of one's own, followed by fail().
  const nlohmann::json* find(std::string_view key, bool required);
  // Records the caller's own error for `key` (kept only when it is the first).
  void fail(std::string_view key, std::string detail);

  bool ok() const { return !state_->error; }
  const std::optional<RecordError>& error() const { return state_->error; }

 private:
  struct State {
    std::optional<RecordError> error;
  };
  Record(const nlohmann::json& value, std::string where, std::string top,
         std::shared_ptr<State> state);
  std::string path_of(std::string_view key) const;
  // The member, which must be there and be an array; nullptr after an error.
  const nlohmann::json* array(std::string_view key);
  void fail_at(std::string_view key, const std::string& path, std::string detail);
  // The items of the array `v` as T, a flawed one an error at "<path>[<i>]" under `key`.
  template <class T>
  std::vector<T> items_of(const nlohmann::json& v, std::string_view key, const std::string& path);
  template <class T>
  std::optional<T> read(std::string_view key, bool required, const T* lo, const T* hi,
                        std::string_view expected);

  const nlohmann::json* value_;
  std::string where_;
  std::string top_;  // the top record's member this one is under; "" for the top record
  std::optional<std::vector<std::string>> names_;  // set by positions()
  std::shared_ptr<State> state_;
};

}  // namespace vorna
