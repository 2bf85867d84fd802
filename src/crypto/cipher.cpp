/*
 * Encrypts data with a shared key or to a recipient's public key, and converts the results to and
 * from JSON. A record is XChaCha20-Poly1305 output with its nonce, both in Base64. An envelope
 * adds a one-time X25519 key: the secret it shares with the recipient goes through HKDF to a
 * subkey, which seals an ordinary record bound to both public keys. Opening repeats that
 * derivation from the recipient's side, so both sides must build the same context. Parsing checks
 * only shape and value types; version, lengths and authenticity are checked on opening. The
 * Ed25519 helpers stand apart from this path.
 */
#include "crypto/cipher.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>

#include "core/codec.hpp"

namespace kalvoro::crypto {

namespace {

bool sodium_ready() {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so both count
  // as ready. The static local runs it once even with several threads, and a failure is remembered
  // for the rest of the run.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

CipherError cipher_error(CipherError::Kind kind, std::uint64_t number = 0, std::string detail = {}) {
  return CipherError{kind, number, std::move(detail)};
}

std::unexpected<CipherError> decryption_failed() {
  return std::unexpected(cipher_error(CipherError::Kind::DecryptionFailed));
}

// The 64-byte context of an envelope: the one-time public key, then the recipient's public key.
std::array<std::uint8_t, 64> envelope_context(std::span<const std::uint8_t, 32> epk, std::span<const std::uint8_t, 32> rpk) {
  // These bytes serve twice, as the HKDF salt and as the record's associated data. Swapping the
  // halves or replacing either key changes the subkey, and envelopes sealed with the former order
  // no longer open.
  std::array<std::uint8_t, 64> ctx{};
  std::copy(epk.begin(), epk.end(), ctx.begin());
  std::copy(rpk.begin(), rpk.end(), ctx.begin() + 32);
  return ctx;
}

std::optional<Key32> envelope_subkey(std::span<const std::uint8_t, 64> context, std::span<const std::uint8_t, 32> shared) {
  return hkdf_sha256_32(context, shared, as_bytes(kEnvelopeLabel));
}

Result<std::uint8_t> read_version(const json::Node& obj) {
  const json::Json& v = obj->at("v");
  if (!v.is_number_integer()) return fail(json::invalid_type(v, "u8"));
  if (v.is_number_unsigned()) {
    // The range is checked before the narrowing cast, which would turn 256 into 0 and 257 into 1.
    auto n = v.get<std::uint64_t>();
    if (n > 255) return fail("invalid value: integer `" + std::to_string(n) + "`, expected u8");
    return static_cast<std::uint8_t>(n);
  }
  // Signed values get their own branch, so a negative number is reported with its sign and not as
  // a huge unsigned one.
  auto n = v.get<std::int64_t>();
  if (n < 0 || n > 255) return fail("invalid value: integer `" + std::to_string(n) + "`, expected u8");
  return static_cast<std::uint8_t>(n);
}

// Every listed member present once; repeats are refused.
Status check_members(const json::Node& obj, std::initializer_list<std::string_view> names) {
  if (!obj->is_object()) return fail(json::invalid_type(obj.json(), "a map"));
  // Repeats are looked for apart from the lookup below, since contains can't tell one copy from
  // two. Members outside `names` are not refused for being unknown.
  if (const auto* dups = obj.duplicates()) {
    if (!dups->empty()) return fail(json::duplicate_field(dups->front().key));
  }
  for (auto name : names) {
    if (!obj->contains(std::string(name))) return fail(json::missing_field(name));
  }
  return ok();
}

Result<std::string> read_text(const json::Node& obj, const char* key) {
  const json::Json& v = obj->at(key);
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

}  // namespace

// `number` is a version or a byte length depending on the kind, and `detail` is read only for
// Malformed, so whoever builds the error must fill the matching field. The last return covers a
// value outside the enumeration.
std::string describe_cipher_error(const CipherError& e) {
  switch (e.kind) {
    case CipherError::Kind::EncryptionFailed: return "encryption failed";
    case CipherError::Kind::DecryptionFailed: return "decryption failed (bad key, tampered ciphertext, or corrupted data)";
    case CipherError::Kind::UnsupportedVersion: return "unsupported ciphertext format version: " + std::to_string(e.number);
    case CipherError::Kind::InvalidKeyLength:
      return "invalid key length: expected 32 bytes, got " + std::to_string(e.number);
    case CipherError::Kind::InvalidNonceLength:
      return "invalid nonce length: expected 24 bytes, got " + std::to_string(e.number);
    case CipherError::Kind::Malformed: return "malformed ciphertext: " + e.detail;
  }
  return "encryption failed";
}

std::string format_envelope_error(const EnvelopeError& e) {
  switch (e.kind) {
    case EnvelopeError::Kind::Aead:
      return "envelope AEAD error: " + (e.cipher ? describe_cipher_error(*e.cipher) : std::string("encryption failed"));
    case EnvelopeError::Kind::InvalidPublicKeyLength:
      return "invalid public key length: expected 32 bytes, got " + std::to_string(e.number);
    case EnvelopeError::Kind::InvalidSecretKeyLength:
      return "invalid secret key length: expected 32 bytes, got " + std::to_string(e.number);
    case EnvelopeError::Kind::InvalidEphemeralPublicKey: return "invalid ephemeral public key in envelope";
    case EnvelopeError::Kind::UnsupportedVersion: return "unsupported envelope version: " + std::to_string(e.number);
    case EnvelopeError::Kind::SubkeyDerivationFailed: return "subkey derivation failed";
  }
  return "subkey derivation failed";
}

// Draws a new nonce for each record. At 24 bytes a random nonce is long enough that repeats under
// one key are not a practical concern, so no counter has to be kept.
CipherResult<Ciphertext> seal_ciphertext(KeyView key, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> associated_data) {
  if (!sodium_ready()) return std::unexpected(cipher_error(CipherError::Kind::EncryptionFailed));
  std::array<std::uint8_t, kNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return seal_ciphertext_with_nonce(key, nonce, plaintext, associated_data);
}

// The caller must not use a nonce twice with the same key, as that would reveal how the two
// plaintexts relate. The sealed bytes are the ciphertext followed by its tag, so even an empty
// plaintext gives kTagBytes of output.
CipherResult<Ciphertext> seal_ciphertext_with_nonce(KeyView key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> associated_data) {
  if (!sodium_ready() || plaintext.size() >= kMaxPlaintextBytes)
    return std::unexpected(cipher_error(CipherError::Kind::EncryptionFailed));
  Bytes out(plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                 associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                                 key.data()) != 0)
    return std::unexpected(cipher_error(CipherError::Kind::EncryptionFailed));
  out.resize(written);
  return Ciphertext{kRecordVersion, base64_encode(nonce), base64_encode(out)};
}

// Needs the key and the associated data used for sealing. The associated data is not part of the
// record, so the caller has to supply it again; a mismatch gives the same error as altered data.
CipherResult<SecretBytes> open_ciphertext(KeyView key, const Ciphertext& record,
                                          std::span<const std::uint8_t> associated_data) {
  if (record.v != kRecordVersion) return std::unexpected(cipher_error(CipherError::Kind::UnsupportedVersion, record.v));
  auto nonce = base64_decode(record.n, Base64::Standard);
  if (!nonce) return std::unexpected(cipher_error(CipherError::Kind::Malformed, 0, "nonce base64"));
  if (nonce->size() != kNonceBytes)
    return std::unexpected(cipher_error(CipherError::Kind::InvalidNonceLength, nonce->size()));
  auto sealed = base64_decode(record.c, Base64::Standard);
  if (!sealed) return std::unexpected(cipher_error(CipherError::Kind::Malformed, 0, "ciphertext base64"));
  // The first test must come before the subtraction, which would wrap to a huge size for a value
  // shorter than the tag. A value of exactly kTagBytes passes and, if authentic, opens to an empty
  // plaintext.
  if (sealed->size() < kTagBytes || sealed->size() - kTagBytes >= kMaxPlaintextBytes) return decryption_failed();
  if (!sodium_ready()) return decryption_failed();
  SecretBytes plain(sealed->size() - kTagBytes);
  unsigned long long written = 0;
  // The tag is checked (in constant time) before anything is decrypted.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed->data(), sealed->size(),
                                                 associated_data.data(), associated_data.size(), nonce->data(),
                                                 key.data()) != 0)
    return decryption_failed();
  plain.resize(written);
  return plain;
}

// The one-time key and the nonce are new on each call, so sealing the same plaintext twice gives
// different envelopes. The one-time secret is not part of the result, so opening takes the
// recipient's secret key.
EnvelopeResult<SealedEnvelope> seal_for_public_key(KeyView recipient_public_key, std::span<const std::uint8_t> plaintext) {
  if (!sodium_ready()) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Aead, 0, cipher_error(CipherError::Kind::EncryptionFailed)});
  Key32 ephemeral = generate_random_key();
  std::array<std::uint8_t, kNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return seal_for_public_key_with(recipient_public_key, ephemeral, nonce, plaintext);
}

EnvelopeResult<SealedEnvelope> seal_for_public_key_with(KeyView recipient_public_key, KeyView ephemeral_secret,
                                                        std::span<const std::uint8_t, kNonceBytes> nonce,
                                                        std::span<const std::uint8_t> plaintext) {
  // Only this public half travels in the envelope. The same ephemeral secret, nonce, recipient and
  // plaintext give the same envelope again, so the caller is responsible for fresh values.
  const Key32 epk = x25519_public_key(ephemeral_secret);
  Key32 shared{};
  // An all-zero result (a low-order recipient key) gives no secret to derive from.
  if (crypto_scalarmult(shared.data(), ephemeral_secret.data(), recipient_public_key.data()) != 0)
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::Aead, 0, cipher_error(CipherError::Kind::EncryptionFailed)});
  const auto context = envelope_context(epk.view(), recipient_public_key);
  auto subkey = envelope_subkey(context, shared.view());
  if (!subkey) return std::unexpected(EnvelopeError{EnvelopeError::Kind::SubkeyDerivationFailed});
  auto ct = seal_ciphertext_with_nonce(subkey->view(), nonce, plaintext, context);
  if (!ct) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Aead, 0, ct.error()});
  return SealedEnvelope{kRecordVersion, base64_encode(epk), std::move(*ct)};
}

EnvelopeResult<SecretBytes> open_sealed_envelope(KeyView recipient_secret_key, const SealedEnvelope& envelope) {
  if (envelope.v != kRecordVersion)
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::UnsupportedVersion, envelope.v});
  auto epk = base64_decode(envelope.epk, Base64::Standard);
  if (!epk) return std::unexpected(EnvelopeError{EnvelopeError::Kind::InvalidEphemeralPublicKey});
  // The fixed-extent view below and crypto_scalarmult both take 32 bytes for granted, so the
  // length must be settled here.
  if (epk->size() != 32) return std::unexpected(EnvelopeError{EnvelopeError::Kind::InvalidPublicKeyLength, epk->size()});
  if (!sodium_ready())
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::Aead, 0, cipher_error(CipherError::Kind::DecryptionFailed)});
  // The envelope does not carry the recipient's public key, so it is computed from the secret one
  // to rebuild the context used for sealing. An envelope meant for another key gets a different
  // secret and context, and fails at the tag check.
  const Key32 rpk = x25519_public_key(recipient_secret_key);
  const std::span<const std::uint8_t, 32> epk_view(epk->data(), 32);
  Key32 shared{};
  // A low-order `epk` gives no shared secret: it can only be a forgery, and fails like one.
  if (crypto_scalarmult(shared.data(), recipient_secret_key.data(), epk->data()) != 0)
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::Aead, 0, cipher_error(CipherError::Kind::DecryptionFailed)});
  const auto context = envelope_context(epk_view, rpk.view());
  auto subkey = envelope_subkey(context, shared.view());
  if (!subkey) return std::unexpected(EnvelopeError{EnvelopeError::Kind::SubkeyDerivationFailed});
  // Errors from the inner record, an unsupported version among them, are wrapped as kind Aead with
  // the original kept inside.
  auto plain = open_ciphertext(subkey->view(), envelope.ct, context);
  if (!plain) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Aead, 0, plain.error()});
  return std::move(*plain);
}

// Returns a JSON value and not text, so that an envelope nests the record as an object, which is
// what deserialize_sealed_envelope expects under "ct".
json::Json ciphertext_to_json(const Ciphertext& c) {
  json::Json j = json::Json::object();
  j["v"] = c.v;
  j["n"] = c.n;
  j["c"] = c.c;
  return j;
}

std::string serialize_ciphertext(const Ciphertext& c) { return json::dump(ciphertext_to_json(c)); }

std::string serialize_sealed_envelope(const SealedEnvelope& e) {
  json::Json j = json::Json::object();
  j["v"] = e.v;
  j["epk"] = e.epk;
  j["ct"] = ciphertext_to_json(e.ct);
  return json::dump(j);
}

Result<Ciphertext> deserialize_ciphertext(const json::Node& value) {
  // Goes first because read_version and read_text fetch their members with at() and take them to
  // be present.
  RETURN_IF_ERROR(check_members(value, {"v", "n", "c"}));
  Ciphertext out;
  ASSIGN_OR_RETURN(out.v, read_version(value));
  ASSIGN_OR_RETURN(out.n, read_text(value, "n"));
  ASSIGN_OR_RETURN(out.c, read_text(value, "c"));
  return out;
}

Result<Ciphertext> deserialize_ciphertext_text(std::string_view text) {
  ASSIGN_OR_RETURN(auto doc, json::parse(text));
  return deserialize_ciphertext(json::Node(doc));
}

Result<SealedEnvelope> deserialize_sealed_envelope(std::string_view text) {
  ASSIGN_OR_RETURN(auto doc, json::parse(text));
  const json::Node root(doc);
  RETURN_IF_ERROR(check_members(root, {"v", "epk", "ct"}));
  SealedEnvelope out;
  ASSIGN_OR_RETURN(out.v, read_version(root));
  ASSIGN_OR_RETURN(out.epk, read_text(root, "epk"));
  // Passing a child node and not the bare value lets check_members look for repeated members in
  // the inner object as well.
  ASSIGN_OR_RETURN(out.ct, deserialize_ciphertext(root.child(root->at("ct"))));
  return out;
}

// Encodes the whole JSON text in Base64, although the key and record data inside it already are,
// so the carrier is a single string without quotes or braces.
std::string envelope_to_carrier(const SealedEnvelope& e) {
  return base64_encode(serialize_sealed_envelope(e), Base64::Standard);
}

Result<SealedEnvelope> envelope_from_carrier(std::string_view carrier) {
  auto text = base64_decode(carrier, Base64::Standard);
  if (!text) return fail("envelope carrier is not valid base64");
  return deserialize_sealed_envelope(as_text(*text));
}

// X25519 fixes certain bits of the secret itself, so any 32 random bytes, such as those from
// generate_random_key, can serve as one.
Key32 x25519_public_key(KeyView secret) {
  sodium_ready();
  Key32 pk{};
  crypto_scalarmult_base(pk.data(), secret.data());
  return pk;
}

std::string x25519_public_key_b64(KeyView secret) { return base64_encode(x25519_public_key(secret)); }

Key32 generate_random_key() {
  sodium_ready();
  Key32 key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

std::optional<Key32> hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                    std::span<const std::uint8_t> info) {
  // libsodium of this platform lacks HKDF; OpenSSL's is used.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!pctx) return std::nullopt;
  Key32 out{};
  std::size_t len = out.size();
  // The init call must come first, and the chain stops at the first failure while the context is
  // still freed below. The tests are > 0 because OpenSSL reports some failures as negative
  // numbers, which would count as true. `len` goes in as the room available and comes back as the
  // bytes written.
  const bool done = EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_key(pctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
                    EVP_PKEY_CTX_add1_hkdf_info(pctx, info.data(), static_cast<int>(info.size())) > 0 &&
                    EVP_PKEY_derive(pctx, out.data(), &len) > 0 && len == out.size();
  EVP_PKEY_CTX_free(pctx);
  if (!done) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 32> ed25519_public_key(KeyView seed) {
  sodium_ready();
  std::array<std::uint8_t, 32> pk{};
  // libsodium's 64-byte secret key is the seed followed by the public key; it needs this room even
  // though only pk is returned.
  SecretArray<64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

std::array<std::uint8_t, 64> ed25519_sign(KeyView seed, std::span<const std::uint8_t> message) {
  sodium_ready();
  std::array<std::uint8_t, 32> pk{};
  SecretArray<64> sk{};
  // The signing key is rebuilt from the seed on each call. Ed25519 signing draws no random
  // numbers, so the same seed and message give the same signature.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  sodium_ready();
  // libsodium answers 0 for a valid signature, hence the comparison; a changed message or another
  // public key gives false.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace kalvoro::crypto
