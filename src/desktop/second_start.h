// What a second start of the app and the running instance share on every platform: the hand-over
// message the single-instance guards send, the texts both guards word their failures with, and
// the rule which of a start's arguments are links.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

// What a second start hands to the running instance.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// The message of a hand-over: {"args": [text...], "cwd": text} as JSON; bytes that are not UTF-8
// become U+FFFD. Pure; any thread.
std::string encode_hand_over(const HandOver& hand_over);
// The strict reading of a hand-over message; other members are ignored. Errors: "it is not JSON",
// else the record reader's (base/record.h) under "hand-over", e.g. "hand-over: invalid type: an
// array, expected an object", "hand-over.args: missing required key `args`",
// "hand-over.args[1]: invalid type: the integer 7, expected a string". Pure; any thread.
Result<HandOver> decode_hand_over(std::string_view text);

// The part of a guard's name that tells profiles apart: 12 hex digits of a hash of the folder
// `config_dir` (the same in every start of one build). Pure; any thread.
std::string profile_tag(const std::string& config_dir);

// The largest hand-over message a guard reads; a larger one is dropped.
inline constexpr std::size_t kMaxHandOver = std::size_t{1} << 20;
// What the running instance answers once it has taken the arguments.
inline constexpr std::string_view kHandOverAck = "ok";
// A second start's failure to hand over: nothing took the arguments within the hand-over's 5 s.
inline constexpr std::string_view kNotTaken = "the running instance did not take the arguments";
// The running instance's diagnostics lines, each followed by the reason.
inline constexpr std::string_view kDroppedLine =
    "single instance: a message from a second start was dropped: ";
inline constexpr std::string_view kCallbackFailedLine =
    "single instance: the second-start callback failed: ";

// The links among a start's arguments `args`, in argument order, each kept as written (duplicates
// too). The first argument is the program path and never a link, whatever its text. A link is an
// argument whose text before its first ":" is `scheme` in any letter case and that reads as an
// absolute address (Url::parse): "VORNA://a" and "vorna:b" are links; "vorna", "xvorna://a",
// "/home/u/vorna:a", "C:\Users\u\vorna:a", an empty argument and "vorna://[::1" (no address) are
// not. This is the one rule for the links of this start and of a second start's hand-over, on
// every platform; the in-memory backend uses it too. Pure; any thread.
std::vector<std::string> pick_links(const std::vector<std::string>& args,
                                    const std::string& scheme);

// A second start's part of the deep-link registrars: the links among `args` (pick_links) emitted
// as "deep-link://new-url" with the JSON array of them through `app`; nothing when there are none.
// A failed emit is dropped. Any thread the App's emit allows.
void announce_links(App& app, const std::vector<std::string>& args, const std::string& scheme);

}  // namespace vorna::desktop
