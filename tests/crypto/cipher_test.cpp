// The cipher record and the sealed envelope: published vectors, a fixed envelope made with given
// randomness, the JSON forms, and every way a record can fail to open, in the order of the checks.
#include "crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec.hpp"

namespace kalvoro::crypto {
namespace {

// Bad hex marks the test as failed but does not stop it: the caller goes on with empty bytes, so
// look for this failure first when several appear together.
Bytes hex(std::string_view h) {
  auto b = hex_decode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b ? *b : Bytes{};
}

Key32 key_of(std::string_view h) { return Key32::from(hex(h)); }

// Gives keys that are easy to rebuild elsewhere: counting_key(0x80) holds 0x80 to 0x9f. The cast
// makes values past 255 wrap to 0.
Key32 counting_key(std::uint8_t first) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Copies the secret into an ordinary string, so that it can be compared and printed.
std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// XChaCha20-Poly1305 with the key, nonce, associated data and plaintext of the IETF draft's AEAD example.
TEST(CipherVectors, XChaCha20Poly1305DraftExample) {
  const Key32 key = counting_key(0x80);
  std::array<std::uint8_t, 24> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::string expected_ct =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e";
  const std::string expected_tag = "c0875924c1c7987947deafd8780acf49";

  // Passing the nonce in makes the result repeatable; seal_ciphertext, used further down, takes
  // none and gives a different record on each call.
  auto sealed = seal_ciphertext_with_nonce(key.view(), nonce, as_bytes(plaintext), ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->v, 1);
  EXPECT_EQ(sealed->n, base64_encode(nonce));
  auto c = base64_decode(sealed->c);
  ASSERT_TRUE(c.has_value());
  // The record has no field of its own for the tag: c is the ciphertext with the 16-byte tag right
  // behind it.
  EXPECT_EQ(hex_encode(*c), expected_ct + expected_tag);

  // The associated data is not stored in the record, so whoever opens it must supply the same
  // bytes again.
  auto opened = open_ciphertext(key.view(), *sealed, ad);
  ASSERT_TRUE(opened.has_value()) << describe_cipher_error(opened.error());
  EXPECT_EQ(text_of(*opened), plaintext);
}

// RFC 7748, section 6.1: both public keys and the shared secret.
TEST(CipherVectors, X25519Rfc7748) {
  const Key32 alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_encode(x25519_public_key(alice.view())), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(x25519_public_key(bob.view())), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(x25519_public_key_b64(alice.view()), base64_encode(x25519_public_key(alice.view())));

  // A sealed envelope from one to the other opens only with the matching secret.
  auto env = seal_for_public_key(x25519_public_key(bob.view()).view(), as_bytes(std::string_view("hello")));
  ASSERT_TRUE(env.has_value());
  auto opened = open_sealed_envelope(bob.view(), *env);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(text_of(*opened), "hello");
  // The wrong secret is not noticed as such. It leads to another shared secret and so another key,
  // and the failure shows only when the tag does not match.
  auto wrong = open_sealed_envelope(alice.view(), *env);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(format_envelope_error(wrong.error()),
            "envelope AEAD error: decryption failed (bad key, tampered ciphertext, or corrupted data)");
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(CipherVectors, Ed25519Rfc8032) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // The first field is the 32-byte seed, from which both the public key and the signature are
  // derived. The first case signs an empty message, and the second the single byte 0x72.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const Key32 seed = key_of(c.seed);
    const Bytes msg = hex(c.message);
    EXPECT_EQ(hex_encode(ed25519_public_key(seed.view())), c.public_key);
    const auto sig = ed25519_sign(seed.view(), msg);
    EXPECT_EQ(hex_encode(sig), c.signature);
    const auto pk = ed25519_public_key(seed.view());
    EXPECT_TRUE(ed25519_verify(pk, msg, sig));
    auto bad = sig;
    // One flipped bit in the 64-byte signature must be enough for verification to fail.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(pk, msg, bad));
  }
}

// The envelope scheme byte for byte: one-time secret and nonce given, every other step as on a device.
// Computed independently (X25519, HKDF-SHA256, HChaCha20 + ChaCha20-Poly1305) from the same inputs.
TEST(CipherVectors, DeterministicEnvelope) {
  const Key32 recipient_secret = counting_key(0x01);
  const Key32 ephemeral_secret = counting_key(0xa0);
  std::array<std::uint8_t, 24> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x10 + i);
  const Key32 recipient_public = x25519_public_key(recipient_secret.view());
  EXPECT_EQ(base64_encode(recipient_public), "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");

  // With the one-time secret and the nonce both fixed, nothing random is left, so the whole
  // envelope can be compared as text. A change to the key derivation, the encoding or the field
  // order shows up here, and would also mean that envelopes written earlier no longer match.
  auto env = seal_for_public_key_with(recipient_public.view(), ephemeral_secret.view(), nonce,
                                      as_bytes(std::string_view("kalvoro sync master key")));
  ASSERT_TRUE(env.has_value());
  const std::string expected =
      R"({"v":1,"epk":"YFpyXSpK3+6xop4X7dYhwbdZPujNvESsbEq24vgF0jw=","ct":{"v":1,"n":"EBESExQVFhcYGRobHB0eHyAhIiMkJSYn",)"
      R"("c":"oS4Ks58HvAy+mnaVyZt7K2m5RnraYXYzU08IPrRLIKAJzzg1v/D5"}})";
  EXPECT_EQ(serialize_sealed_envelope(*env), expected);

  // Reads the fixed text, not the envelope just made, so the test also proves that a stored
  // envelope of this form still opens.
  auto read = deserialize_sealed_envelope(expected);
  ASSERT_TRUE(read.has_value()) << read.error();
  auto opened = open_sealed_envelope(recipient_secret.view(), *read);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(text_of(*opened), "kalvoro sync master key");
  EXPECT_EQ(kEnvelopeLabel.size(), 58u);
}

TEST(Cipher, RecordShapes) {
  const Key32 key = generate_random_key();
  auto empty = seal_ciphertext(key.view(), {}, {});
  ASSERT_TRUE(empty.has_value());
  // 24 nonce bytes divide evenly by three and give 32 characters without padding. An empty
  // plaintext still has its 16-byte tag, which gives 24 characters.
  EXPECT_EQ(empty->n.size(), 32u);
  EXPECT_EQ(empty->c.size(), 24u);
  EXPECT_EQ(base64_decode(empty->c)->size(), 16u);
  auto opened = open_ciphertext(key.view(), *empty, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  const std::string plain = "same plaintext";
  auto a = seal_ciphertext(key.view(), as_bytes(plain), {});
  auto b = seal_ciphertext(key.view(), as_bytes(plain), {});
  ASSERT_TRUE(a && b);
  // The same key and plaintext must not give the same record twice, as each call has to draw a new
  // nonce. Reusing one under the same key would break the cipher's secrecy.
  EXPECT_NE(a->n, b->n);
  EXPECT_NE(a->c, b->c);
  // The cipher adds no padding, so the plaintext's length can be read from the record: 14 bytes
  // become 30.
  EXPECT_EQ(base64_decode(a->c)->size(), plain.size() + 16);

  const Key32 secret = generate_random_key();
  const Key32 pk = x25519_public_key(secret.view());
  auto e1 = seal_for_public_key(pk.view(), as_bytes(plain));
  auto e2 = seal_for_public_key(pk.view(), as_bytes(plain));
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->epk.size(), 44u);
  // Each envelope gets its own one-time key pair, so two envelopes for one recipient share neither
  // epk nor ciphertext, yet the same secret opens both.
  EXPECT_NE(e1->epk, e2->epk);
  EXPECT_NE(e1->ct.c, e2->ct.c);
  EXPECT_EQ(text_of(*open_sealed_envelope(secret.view(), *e1)), plain);
  EXPECT_EQ(text_of(*open_sealed_envelope(secret.view(), *e2)), plain);
}

// Checks of open_ciphertext in their order: the first failing one names the error.
TEST(Cipher, OpenErrorOrder) {
  const Key32 key = counting_key(7);
  const std::string ad = "org-hash";
  auto good = seal_ciphertext(key.view(), as_bytes(std::string_view("payload")), as_bytes(ad));
  ASSERT_TRUE(good.has_value());
  // Valid base64 of the wrong length, one byte short of a nonce and of a tag, so that these cases
  // get past decoding and reach the later checks.
  const std::string nonce23 = base64_encode(Bytes(23, 1));
  const std::string c15 = base64_encode(Bytes(15, 1));
  struct Case {
    std::string name;
    Ciphertext record;
    std::string ad;
    std::string expected;
  };
  // Several records are wrong in more than one field, and the expected text shows which check
  // comes first: version, nonce encoding, nonce length, ciphertext encoding, then decryption. A
  // ciphertext too short to hold a tag has no message of its own and reads as a failed decryption.
  // The unpadded case needs a '=' to cut: 7 payload bytes and 16 tag bytes make 23, which encode
  // to 32 characters ending in one '='. With a payload of 8 bytes there would be none, and the
  // record would stay valid.
  const Case cases[] = {
      {"version 2 before a bad nonce", {2, "!!", "!!"}, ad, "unsupported ciphertext format version: 2"},
      {"version 0", {0, good->n, good->c}, ad, "unsupported ciphertext format version: 0"},
      {"nonce not base64", {1, "!!", "!!"}, ad, "malformed ciphertext: nonce base64"},
      {"nonce with a line break", {1, good->n.substr(0, 16) + "\n" + good->n.substr(16), good->c}, ad,
       "malformed ciphertext: nonce base64"},
      {"nonce of 23 bytes before bad c", {1, nonce23, "!!"}, ad, "invalid nonce length: expected 24 bytes, got 23"},
      {"c not base64", {1, good->n, "a b"}, ad, "malformed ciphertext: ciphertext base64"},
      {"c unpadded", {1, good->n, good->c.substr(0, good->c.find('='))}, ad, "malformed ciphertext: ciphertext base64"},
      {"c of 15 bytes", {1, good->n, c15}, ad, "decryption failed (bad key, tampered ciphertext, or corrupted data)"},
      {"other associated data", *good, "org-hasi", "decryption failed (bad key, tampered ciphertext, or corrupted data)"},
      {"no associated data", *good, "", "decryption failed (bad key, tampered ciphertext, or corrupted data)"},
  };
  for (const auto& c : cases) {
    auto r = open_ciphertext(key.view(), c.record, as_bytes(c.ad));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(describe_cipher_error(r.error()), c.expected) << c.name;
  }
  // The record and associated data are the good ones, so only the key can cause this failure.
  auto other_key = open_ciphertext(counting_key(8).view(), *good, as_bytes(ad));
  ASSERT_FALSE(other_key.has_value());
  EXPECT_EQ(other_key.error().kind, CipherError::Kind::DecryptionFailed);
}

TEST(Cipher, ErrorTexts) {
  EXPECT_EQ(describe_cipher_error({CipherError::Kind::EncryptionFailed}), "encryption failed");
  // The number beside the kind is the length received, which the text reports next to the expected
  // 32.
  EXPECT_EQ(describe_cipher_error({CipherError::Kind::InvalidKeyLength, 31}), "invalid key length: expected 32 bytes, got 31");
  EXPECT_EQ(format_envelope_error({EnvelopeError::Kind::InvalidSecretKeyLength, 16}),
            "invalid secret key length: expected 32 bytes, got 16");
  EXPECT_EQ(format_envelope_error({EnvelopeError::Kind::SubkeyDerivationFailed}), "subkey derivation failed");
}

// One byte changed in each field of an envelope, and the wrong recipient: nothing opens.
TEST(Cipher, EnvelopeTamperTable) {
  const Key32 secret = counting_key(0x21);
  const Key32 pk = x25519_public_key(secret.view());
  auto env = seal_for_public_key(pk.view(), as_bytes(std::string_view("room key bytes")));
  ASSERT_TRUE(env.has_value());

  // Flips one bit of the decoded value at `at` and re-encodes it.
  auto flip = [](const std::string& b64, std::size_t at) {
    auto bytes = *base64_decode(b64);
    bytes[at] ^= 0x01;
    return base64_encode(bytes);
  };
  const std::string aead = "envelope AEAD error: decryption failed (bad key, tampered ciphertext, or corrupted data)";
  struct Case {
    std::string name;
    SealedEnvelope envelope;
    std::string expected;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh copy of the good envelope, so changes do not add up and env
  // itself stays usable for the checks after the loop.
  auto with = [&](std::string name, auto change, std::string expected) {
    SealedEnvelope e = *env;
    change(e);
    cases.push_back({std::move(name), std::move(e), std::move(expected)});
  };
  // A changed epk is still 32 bytes, so it is accepted as a key. It gives another shared secret,
  // and the error comes from the decryption.
  with("epk first byte", [&](SealedEnvelope& e) { e.epk = flip(e.epk, 0); }, aead);
  // X25519 ignores the top bit of the last byte, so the flip of its lowest bit matters: that one
  // does change the key.
  with("epk last byte", [&](SealedEnvelope& e) { e.epk = flip(e.epk, 31); }, aead);
  with("nonce first byte", [&](SealedEnvelope& e) { e.ct.n = flip(e.ct.n, 0); }, aead);
  with("nonce last byte", [&](SealedEnvelope& e) { e.ct.n = flip(e.ct.n, 23); }, aead);
  with("ciphertext first byte", [&](SealedEnvelope& e) { e.ct.c = flip(e.ct.c, 0); }, aead);
  with("tag last byte", [&](SealedEnvelope& e) {
    // The tag ends the decoded value: 14 bytes of text and 16 of tag make 30, so the last tag byte
    // is at index 29.
    auto n = base64_decode(e.ct.c)->size();
    e.ct.c = flip(e.ct.c, n - 1);
  }, aead);
  // The epk is spoiled as well, which shows that the version is judged before the key is decoded.
  with("envelope version 2", [&](SealedEnvelope& e) { e.v = 2; e.epk = "!"; }, "unsupported envelope version: 2");
  // The inner record has a version of its own, and its error comes out behind the envelope's
  // prefix.
  with("inner version 2", [&](SealedEnvelope& e) { e.ct.v = 2; },
       "envelope AEAD error: unsupported ciphertext format version: 2");
  // Losing the padding makes the text invalid base64, which has a different message from a key
  // that decodes but is too short, as in the next case.
  with("epk without its final '='", [&](SealedEnvelope& e) { e.epk.pop_back(); }, "invalid ephemeral public key in envelope");
  with("epk of 31 bytes", [&](SealedEnvelope& e) { e.epk = base64_encode(Bytes(31, 9)); },
       "invalid public key length: expected 32 bytes, got 31");
  with("low-order epk", [&](SealedEnvelope& e) { e.epk = base64_encode(Bytes(32, 0)); }, aead);
  for (const auto& c : cases) {
    auto r = open_sealed_envelope(secret.view(), c.envelope);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(format_envelope_error(r.error()), c.expected) << c.name;
  }
  auto wrong = open_sealed_envelope(counting_key(0x22).view(), *env);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(format_envelope_error(wrong.error()), aead);
  // The untouched envelope still opens, so the failures above come from the changes and not from a
  // bad starting point.
  ASSERT_TRUE(open_sealed_envelope(secret.view(), *env).has_value());
}

TEST(Cipher, JsonForms) {
  // Four characters are far too short for a real nonce or tag. The JSON layer does not look into
  // the fields, so such values do for testing the form.
  const Ciphertext c{1, "AAAA", "BBBB"};
  EXPECT_EQ(serialize_ciphertext(c), R"({"v":1,"n":"AAAA","c":"BBBB"})");
  struct Case {
    std::string text;
    bool ok;
  };
  // Field order, spaces and unknown fields do not matter. The version must be written as an
  // integer and fit its range, so 256, -1, 1.0 and "1" are refused, as are a missing field, a
  // repeated one, a value of the wrong type and text after the object.
  const Case cases[] = {
      {R"({"c":"BBBB","n":"AAAA","v":1})", true},
      {R"(  { "v" : 1 , "n":"AAAA", "c":"BBBB", "extra": [1,2] }  )", true},
      {R"({"v":2,"n":"AAAA","c":"BBBB"})", true},  // the open operation judges the version
      {R"({"v":256,"n":"AAAA","c":"BBBB"})", false},
      {R"({"v":-1,"n":"AAAA","c":"BBBB"})", false},
      {R"({"v":1.0,"n":"AAAA","c":"BBBB"})", false},
      {R"({"v":"1","n":"AAAA","c":"BBBB"})", false},
      {R"({"v":1,"n":"AAAA"})", false},
      {R"({"v":1,"n":"AAAA","c":"BBBB","n":"CCCC"})", false},
      {R"({"v":1,"n":5,"c":"BBBB"})", false},
      {R"({"v":1,"n":"AAAA","c":"BBBB"} x)", false},
      {R"([1,2])", false},
  };
  for (const auto& k : cases) {
    auto r = deserialize_ciphertext_text(k.text);
    // For a record that was refused against expectation, the parser's own message is added to the
    // output.
    EXPECT_EQ(r.has_value(), k.ok) << k.text << (r ? std::string() : " -> " + r.error());
  }
  EXPECT_EQ(deserialize_ciphertext_text(R"({"v":1,"n":"AAAA"})").error(), "missing field `c`");

  const SealedEnvelope e{1, "EPK", c};
  const std::string text = serialize_sealed_envelope(e);
  EXPECT_EQ(text, R"({"v":1,"epk":"EPK","ct":{"v":1,"n":"AAAA","c":"BBBB"}})");
  // White space around the object is accepted, but the next check refuses a second object after
  // it.
  EXPECT_EQ(*deserialize_sealed_envelope(" " + text + "\n"), e);
  EXPECT_FALSE(deserialize_sealed_envelope(text + "{}").has_value());
  EXPECT_FALSE(deserialize_sealed_envelope(R"({"v":1,"epk":"EPK","ct":{"v":1,"n":"AAAA"}})").has_value());
  // The rule against repeated fields holds for the nested record too.
  EXPECT_FALSE(deserialize_sealed_envelope(R"({"v":1,"epk":"EPK","ct":{"v":1,"n":"AAAA","c":"B","c":"C"}})").has_value());

  const std::string carrier = envelope_to_carrier(e);
  // The carrier is base64 over the whole JSON text, whose ct then holds base64 fields of its own.
  EXPECT_EQ(carrier, base64_encode(text));
  EXPECT_EQ(*envelope_from_carrier(carrier), e);
  // The newline sits outside the base64 here, so the strict decoder refuses it, although the same
  // newline after the plain JSON text was accepted above.
  EXPECT_FALSE(envelope_from_carrier(carrier + "\n").has_value());
}

}  // namespace
}  // namespace kalvoro::crypto
