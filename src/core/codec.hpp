#pragma once
// TEMPORARY STAND-IN (not committed)
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "core/result.hpp"
namespace kalvoro {
using Bytes = std::vector<std::uint8_t>;
enum class Base64 { Standard };
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::Standard);
inline std::string base64_encode(std::string_view text, Base64 v = Base64::Standard) { return base64_encode(std::span<const std::uint8_t>((const std::uint8_t*)text.data(), text.size()), v); }
Result<Bytes> base64_decode(std::string_view text, Base64 variant = Base64::Standard);
bool is_valid_utf8(std::string_view text);
}
