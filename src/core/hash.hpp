#pragma once
// Digests written as lower-case hexadecimal: content digests, value hashes, ids derived from texts.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kalvoro {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Md5Digest md5(std::span<const std::uint8_t> bytes);

// SHA-256 of the text's UTF-8 bytes as 64 hex digits.
std::string sha256_hex(std::string_view text);
std::string sha256_hex_bytes(std::span<const std::uint8_t> bytes);
// MD5 as 32 hex digits (identifiers only, never for security).
std::string md5_hex(std::span<const std::uint8_t> bytes);
std::string md5_hex(std::string_view text);

// Incremental SHA-256 for streams and files.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

}  // namespace kalvoro
