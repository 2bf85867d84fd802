#pragma once
// Bounds on the texts a command receives, checked before any handler reads its arguments. Each
// text's kind follows its key (the nearest object member above it):
//   id      ids and keys:                          at most 256 characters, one line;
//   name    people's and things' names, e-mails,
//           phones, codes, statuses, dates:        at most 200 characters, one line;
//   note    notes, descriptions, clinical text,
//           and every key not named here:          at most 100,000 characters, no control characters
//                                                  but tab, line feed and carriage return;
//   payload file contents, base64 images and keys,
//           tokens, logs:                          not bounded here (their commands bound them).
// "One line" refuses every control character, except tabs and line breaks around the text, which
// the commands trim off.
// A refusal names the key and quotes none of the text.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kalvoro::main {

enum class TextKind { Id, Name, Note, Payload };

TextKind text_kind(std::string_view key);
std::size_t text_bound(TextKind kind);

// The codes that open a refusal, so the page tells the kinds apart and names the field (the key)
// in its own words without reading the rest.
inline constexpr std::string_view kTextTooLong = "TEXT_TOO_LONG";
inline constexpr std::string_view kTextControlCharacters = "TEXT_CONTROL_CHARACTERS";

// The first text of `value` (walked to any depth) that breaks its kind's rules, as the refusal the
// page shows: "TEXT_TOO_LONG: `<key>` is too long: <n> characters, at most <m>." or
// "TEXT_CONTROL_CHARACTERS: `<key>` must not contain control characters.".
std::optional<std::string> refuse_unbounded_text(const json::Json& value);

// People's names and the names of stock items and services are kept as typed but for the blanks
// around them (Unicode white space: "Zoë " is "Zoë"), whatever the page sent: trims them in the
// arguments of the commands that create and change those records, in place, once the arguments
// have passed refuse_unbounded_text. Other texts keep their blanks, as their commands store them.
void trim_name_texts(std::string_view command, json::Json& value);

// An error text as the page receives it: at most 2,000 characters, cut with an ellipsis. Long
// arguments a handler quoted into its error go no further.
std::string clip_error_text(std::string text);

}  // namespace kalvoro::main
