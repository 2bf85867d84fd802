#pragma once
// Launch arguments can carry deep links whose query or fragment holds one-time sign-in codes. Before
// an argument reaches the trace log every such value is replaced by "<redacted:N>", N being its length
// in bytes; a few harmless keys stay readable. Only the trace is redacted, never what the page gets.
#include <span>
#include <string>
#include <string_view>

namespace kalvoro::main {

// The redacted form of one argument; arguments without "://" come back unchanged.
std::string redact_args(std::string_view argument);
// The redacted form of the text after a "?".
std::string redact_query_pairs(std::string_view query);

// The "main_entry" message: "argc=<count> argv=[\"a\", \"b\"]" of the redacted arguments, each element
// quoted with backslash escapes (\" \\ \n \r \t, other control characters as \u{hex}).
std::string format_launch_trace(std::span<const std::string> arguments);

// One element as the list above writes it, quotes included. Invalid UTF-8 is replaced by U+FFFD.
std::string quote_argument(std::string_view argument);

}  // namespace kalvoro::main
