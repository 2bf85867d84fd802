#include "core/hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/codec.hpp"

namespace kalvoro {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    throw std::runtime_error("digest failed");
  }
  return out;
}

// Fetched once: handing EVP_sha256() to each digest makes the library look the algorithm up again
// every time, which for the short texts hashed by the thousand (field values) costs as much as the
// hash. Held for the life of the process.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return digest<32>(sha256_md(), bytes); }
Md5Digest md5(std::span<const std::uint8_t> bytes) { return digest<16>(EVP_md5(), bytes); }

std::string sha256_hex(std::string_view text) { return sha256_hex_bytes(as_bytes(text)); }
std::string sha256_hex_bytes(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }
std::string md5_hex(std::span<const std::uint8_t> bytes) { return hex_encode(md5(bytes)); }
std::string md5_hex(std::string_view text) { return md5_hex(as_bytes(text)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("sha256 init failed");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
void Sha256Hasher::update(std::string_view text) { update(as_bytes(text)); }

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
  return out;
}

std::string Sha256Hasher::finish_hex() { return hex_encode(finish()); }

}  // namespace kalvoro
