#pragma once
// Text encodings of bytes (hex, base64, base32) and small text helpers shared by every module.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kalvoro {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view text) { return hex_encode(as_bytes(text)); }
// Accepts upper- and lower-case digits; an odd length or another character is refused.
Result<Bytes> hex_decode(std::string_view text);

// Percent-encodes every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") and the
// characters of `also_keep`, with upper-case hex: a path segment or file name can then neither end
// nor extend the address it is put in.
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

enum class Base64 {
  Standard,          // "+/" with "=" padding
  StandardUnpadded,  // "+/" without padding
  UrlSafe,           // "-_" with "=" padding
  UrlSafeUnpadded,   // "-_" without padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::Standard);
inline std::string base64_encode(std::string_view text, Base64 variant = Base64::Standard) {
  return base64_encode(as_bytes(text), variant);
}
// Strict: only the variant's alphabet, no white space, exactly the padding the variant writes and
// unused trailing bits zero, so every byte sequence has one accepted text.
Result<Bytes> base64_decode(std::string_view text, Base64 variant = Base64::Standard);

// RFC 4648 base32: upper-case alphabet A-Z2-7 with "=" padding.
std::string base32_encode(std::span<const std::uint8_t> bytes, bool padded = true);
inline std::string base32_encode(std::string_view text, bool padded = true) {
  return base32_encode(as_bytes(text), padded);
}
// Accepts either letter case; padding is optional but must be correct when present.
Result<Bytes> base32_decode(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// An absent text gives null; a present one a JSON string literal with the quote, the backslash and
// control characters escaped and everything else (non-ASCII included) copied unchanged.
std::string json_string_or_null(const std::optional<std::string>& text);
std::string json_string_or_null(std::optional<std::string_view> text);
// Appends the JSON string literal of `text` (same escapes) to `out`.
void append_json_string(std::string& out, std::string_view text);
// The same when `text` is well-formed UTF-8; otherwise appends nothing and answers false.
bool append_json_string_if_utf8(std::string& out, std::string_view text);

}  // namespace kalvoro
