/*
 * Builds the bytes of a removal statement, signs them with an X25519 secret and checks such
 * signatures from the public key alone. Signer and verifier meet at one Edwards point: the signer
 * picks the scalar whose point has sign bit 0, and the verifier computes the same point from the
 * Montgomery u with OpenSSL big numbers. From there libsodium does the Ed25519 work. The functions
 * share no state, and a failed step comes back as an empty optional or false.
 */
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

// The length is passed explicitly, so zero bytes inside the claims survive; 100 bytes of claims
// give a statement of 131 bytes.
std::string removal_statement(std::span<const std::uint8_t> claims) {
  std::string out(kRemovalStatementLabel);
  out.append(reinterpret_cast<const char*>(claims.data()), claims.size());
  return out;
}

// Maps u to y = (u - 1) / (u + 1) over the field. The X25519 base point u = 9 gives 8/10 = 4/5,
// the y of the Ed25519 base point. u = 0 gives y = p - 1, a point of small order that
// verify_x25519_signed refuses later.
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
  // Only u = p - 1 lands here: u + 1 is then p, which reduces to 0 and has no inverse.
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
  // libsodium takes the signature as a bare pointer and reads 64 bytes, so the length has to be
  // right before the call.
  if (signature.size() != crypto_sign_BYTES) return false;
  auto key = edwards_key_of_x25519(x25519_public);
  if (!key) return false;
  // Valid, canonical, in the main subgroup and not of small order.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key->data()) == 0;
}

namespace {

using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;
using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

// The clamped X25519 scalar reduced mod l, negated when its point has sign bit 1; with that point.
std::optional<std::pair<Scalar, Point>> signing_scalar(std::span<const std::uint8_t, 32> secret) {
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::copy(secret.begin(), secret.end(), wide.begin());
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  Scalar a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  Point big_a{};
  // Reduction mod l drops the clamped bit pattern but keeps the point, as B has order l; clamping
  // again would give another point, hence noclamp. The scalar cannot be zero: it was a multiple of
  // 8 below 2^255, and the first nonzero multiple of 8 that the odd l divides is 8l, above 2^255.
  if (crypto_scalarmult_ed25519_base_noclamp(big_a.data(), a.data()) != 0) return std::nullopt;
  // Negating the scalar negates the point, which keeps y and flips the sign of x, so the second
  // product has sign bit 0.
  if (big_a[31] & 0x80) {
    Scalar negated{};
    crypto_core_ed25519_scalar_negate(negated.data(), a.data());
    a = negated;
    sodium_memzero(negated.data(), negated.size());
    if (crypto_scalarmult_ed25519_base_noclamp(big_a.data(), a.data()) != 0) return std::nullopt;
  }
  return std::pair(a, big_a);
}

Scalar reduced_hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (auto p : parts) crypto_hash_sha512_update(&st, p.data(), p.size());
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> h{};
  crypto_hash_sha512_final(&st, h.data());
  Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), h.data());
  sodium_memzero(h.data(), h.size());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> x25519_signing_key(std::span<const std::uint8_t, 32> secret) {
  auto scalar = signing_scalar(secret);
  if (!scalar) return std::nullopt;
  sodium_memzero(scalar->first.data(), scalar->first.size());
  return scalar->second;
}

std::optional<std::array<std::uint8_t, 64>> sign_with_x25519_secret(std::span<const std::uint8_t, 32> secret,
                                                                    std::span<const std::uint8_t> message) {
  auto scalar = signing_scalar(secret);
  if (!scalar) return std::nullopt;
  auto& [a, big_a] = *scalar;

  std::array<std::uint8_t, crypto_hash_sha512_BYTES> prefix_hash{};
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, bytes_of(kRemovalNonceLabel).data(), kRemovalNonceLabel.size());
  crypto_hash_sha512_update(&st, secret.data(), secret.size());
  crypto_hash_sha512_final(&st, prefix_hash.data());
  const std::span<const std::uint8_t> prefix(prefix_hash.data(), 32);

  Scalar r = reduced_hash({prefix, message});
  sodium_memzero(prefix_hash.data(), prefix_hash.size());
  Point big_r{};
  if (crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()) != 0) {
    sodium_memzero(r.data(), r.size());
    sodium_memzero(a.data(), a.size());
    return std::nullopt;
  }
  // Same order as in standard Ed25519: R, then the public key, then the message. big_a must be the
  // point with sign bit 0, or the verifier would hash other bytes and get another k.
  const Scalar k = reduced_hash({big_r, big_a, message});
  Scalar ka{}, big_s{};
  // S = r + k*a mod l, which makes S*B equal R + k*A, the equation the verifier checks.
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(big_s.data(), r.data(), ka.data());
  sodium_memzero(ka.data(), ka.size());
  sodium_memzero(r.data(), r.size());
  sodium_memzero(a.data(), a.size());

  std::array<std::uint8_t, 64> signature{};
  std::copy(big_r.begin(), big_r.end(), signature.begin());
  std::copy(big_s.begin(), big_s.end(), signature.begin() + 32);
  return signature;
}

}  // namespace kalvoro::crypto
