#include "crypto/removal_statement.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace kalvoro::crypto {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

std::string removal_statement(std::span<const std::uint8_t> claims) {
  std::string out(kRemovalStatementLabel);
  out.append(reinterpret_cast<const char*>(claims.data()), claims.size());
  return out;
}

std::optional<std::array<std::uint8_t, 32>> edwards_key_of_x25519(std::span<const std::uint8_t, 32> u_le) {
  if (u_le[31] & 0x80) return std::nullopt;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), u = bn(), num = bn(), den = bn(), y = bn();
  if (!ctx || !p || !u || !num || !den || !y) return std::nullopt;
  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return std::nullopt;
  if (!BN_lebin2bn(u_le.data(), 32, u.get())) return std::nullopt;
  if (BN_cmp(u.get(), p.get()) >= 0) return std::nullopt;
  // y = (u - 1) / (u + 1) mod p
  if (!BN_copy(num.get(), u.get()) || !BN_sub_word(num.get(), 1) || !BN_nnmod(num.get(), num.get(), p.get(), ctx.get()))
    return std::nullopt;
  if (!BN_copy(den.get(), u.get()) || !BN_add_word(den.get(), 1) || !BN_nnmod(den.get(), den.get(), p.get(), ctx.get()))
    return std::nullopt;
  if (BN_is_zero(den.get())) return std::nullopt;
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return std::nullopt;
  if (!BN_mod_mul(y.get(), num.get(), den.get(), p.get(), ctx.get())) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  if (BN_bn2lebinpad(y.get(), out.data(), 32) != 32) return std::nullopt;
  out[31] &= 0x7f;  // sign bit 0
  return out;
}

bool verify_x25519_signed(std::span<const std::uint8_t, 32> x25519_public, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message) {
  if (signature.size() != crypto_sign_BYTES) return false;
  auto key = edwards_key_of_x25519(x25519_public);
  if (!key) return false;
  // Valid, canonical, in the main subgroup and not of small order.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key->data()) == 0;
}

}  // namespace kalvoro::crypto
