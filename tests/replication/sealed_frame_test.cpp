/*
 * Checks that a sync message sealed under a key opens again unchanged, and that altered, malformed
 * or foreign input fails with an exact error text. Helpers supply predictable keys, nonces and a
 * fixed message, so sealed bytes can be compared with libsodium's own output. Other tests let the
 * sealing function pick its nonce, then send the result through the codec or seal it a second time
 * before opening. The last tests cover which kinds may travel in the clear and how failed openings
 * are counted. Tests share only constants, so they can run in any order.
 */
#include "replication/sealed_frame.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sodium.h>

#include "core/codec.hpp"

namespace kalvoro::local_sync {
namespace {

// Counts upward from the first byte and wraps at 256, so key_of(1) starts 1, 2, 3. Keys from
// different first values differ in every byte, which makes key_of(2) a wrong key for data sealed
// with key_of(1).
crypto::Key32 key_of(std::uint8_t first) {
  crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Gives the 24 bytes XChaCha20 takes as a nonce; nonce_of(100) runs from 100 to 123. Fixed nonces
// belong only where the output must be reproducible.
std::array<std::uint8_t, 24> nonce_of(std::uint8_t first) {
  std::array<std::uint8_t, 24> n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(first + i);
  return n;
}

// Passed as associated data, so sealing and opening must use the same value or the tag check
// fails.
const std::string kOrgHash = compute_org_hash("org-clinica-norte");

// The timestamp is a constant, so each call writes the same text. The pinned ciphertext depends on
// that.
SyncMessage ping() { return SyncMessage::make<MessageKind::Ping>(PingPayload{"2026-12-18T06:33:00.000+00:00", true}); }

// Precondition: the message is of kind Encrypted, because the result of get is dereferenced
// unchecked. The payload is returned as a copy, so it can outlive the message.
EncryptedPayload sealed_of(const SyncMessage& m) { return *m.get<MessageKind::Encrypted>(); }

TEST(SealedFrame, OrgHashIsTheFirstEightBytesOfTheDigest) {
  // SHA-256("abc") = ba7816bf8f01cfea 414140de...
  EXPECT_EQ(compute_org_hash("abc"), "ba7816bf8f01cfea");
  // Eight digest bytes written as two hex digits each make 16 characters.
  EXPECT_EQ(kOrgHash.size(), 16u);
}

// The sealed bytes are exactly the written inner frame, under XChaCha20-Poly1305 with the org hash
// as associated data: libsodium's own AEAD over the same inputs gives the same ciphertext.
TEST(SealedFrame, VectorMatchesTheRawAead) {
  const auto key = key_of(1);
  const auto nonce = nonce_of(100);
  auto sealed = encrypt_sync_message_with_nonce(key.view(), kOrgHash, nonce, ping());
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  // Binding the returned copy to a const reference keeps it alive to the end of the test.
  const auto& p = sealed_of(*sealed);
  EXPECT_EQ(p.v, 1);
  EXPECT_EQ(p.n, base64_encode(nonce));

  const std::string inner = *write_sync_message(ping());
  // The AEAD writes the 16-byte tag straight after the ciphertext, so the buffer needs that much
  // more room than the plain text.
  std::vector<std::uint8_t> raw(inner.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long raw_len = 0;
  // The associated data is the org hash as its 16 text characters, not the 8 bytes they stand for.
  // The null argument is the secret nonce, which this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(raw.data(), &raw_len, reinterpret_cast<const unsigned char*>(inner.data()),
                                             inner.size(), reinterpret_cast<const unsigned char*>(kOrgHash.data()),
                                             kOrgHash.size(), nullptr, nonce.data(), key.data());
  raw.resize(raw_len);
  EXPECT_EQ(p.c, base64_encode(raw));
  // The field c holds ciphertext and tag together and nothing else; the nonce travels apart in n.
  EXPECT_EQ(base64_decode(p.c)->size(), inner.size() + 16);

  // Pinned: a change of cipher, associated data or inner text shows here.
  EXPECT_EQ(p.c, "xubNa/4+oPLmVsDbeRVrdARYX74wt/0xgLe9yhogEVwfzYidWpOFdgouKLwEQH3QRBBZGZSR6hPFAlKmaNePwgjWqaSRwzgK+b8cGWdkOZdGN9jQDNAmWbKanmvT4+5V121y");
}

TEST(SealedFrame, SealThenOpenGivesTheSameMessageAndFreshNonces) {
  const auto key = key_of(7);
  const std::vector<SyncMessage> messages = {
      ping(),
      SyncMessage::make<MessageKind::EntitySync>(EntitySyncPayload{
          "patient", "p-1", AnyJson{json::Json{{"id", "p-1"}, {"name", "Ana"}}}, {}, 3, true}),
  };
  // Each message is sealed twice under the same key and org hash, so only the nonce can make the
  // two results differ. Reusing a nonce under one key would break the cipher's secrecy.
  for (const auto& m : messages) {
    auto a = encrypt_sync_message(key.view(), kOrgHash, m);
    auto b = encrypt_sync_message(key.view(), kOrgHash, m);
    ASSERT_TRUE(a && b);
    EXPECT_NE(sealed_of(*a).n, sealed_of(*b).n);
    EXPECT_NE(sealed_of(*a).c, sealed_of(*b).c);
    // The sealed frame itself travels through the codec like any message.
    auto frame = parse_sync_message(serialize_sync_message(*a));
    ASSERT_TRUE(frame.has_value());
    auto opened = decrypt_sync_message(key.view(), kOrgHash, sealed_of(*frame));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, m);
  }
}

// Flips the lowest bit of one decoded byte and encodes again, so the text stays valid base64 and
// the damage is met by the tag check, not the decoder. The index wraps at the length. The input
// must be valid base64 and decode to at least one byte.
std::string flip_byte(const std::string& b64, std::size_t index) {
  auto bytes = *base64_decode(b64);
  bytes[index % bytes.size()] ^= 0x01;
  return base64_encode(bytes);
}

TEST(SealedFrame, TamperTable) {
  const auto key = key_of(1);
  auto sealed = encrypt_sync_message_with_nonce(key.view(), kOrgHash, nonce_of(100), ping());
  ASSERT_TRUE(sealed.has_value());
  const EncryptedPayload good = sealed_of(*sealed);
  // Wrong key, wrong org hash, altered nonce and damaged ciphertext share one text, since a failed
  // tag check cannot tell which input was wrong.
  const std::string bad_tag = "decrypt: decryption failed (bad key, tampered ciphertext, or corrupted data)";
  const auto other_key = key_of(2);
  const auto c_bytes = *base64_decode(good.c);

  struct Case {
    std::string name;
    EncryptedPayload payload;
    // Points at a local of this test, which must outlive the table.
    const crypto::Key32* key;
    std::string org_hash;
    std::string error;
  };
  // Each row spoils one thing and leaves the rest good, so the expected text names the check that
  // caught it. Base64 must be padded: 23 bytes encode to 32 characters ending in one equals sign,
  // and keeping 31 drops it; 20 bytes encode to 28, and 27 are kept. The 15-byte ciphertext cannot
  // even hold a 16-byte tag, yet reports the same failure as a bad tag.
  const std::vector<Case> cases = {
      {"other key", good, &other_key, kOrgHash, bad_tag},
      {"other org hash", good, &key, compute_org_hash("another practice"), bad_tag},
      {"first ciphertext byte", {1, good.n, flip_byte(good.c, 0)}, &key, kOrgHash, bad_tag},
      {"last tag byte", {1, good.n, flip_byte(good.c, c_bytes.size() - 1)}, &key, kOrgHash, bad_tag},
      {"nonce byte", {1, flip_byte(good.n, 5), good.c}, &key, kOrgHash, bad_tag},
      {"shorter than the tag", {1, good.n, base64_encode(std::string(15, 'x'))}, &key, kOrgHash, bad_tag},
      {"truncated ciphertext", {1, good.n, base64_encode(std::span(c_bytes).first(c_bytes.size() - 1))}, &key, kOrgHash,
       bad_tag},
      {"version 2", {2, good.n, good.c}, &key, kOrgHash, "decrypt: unsupported ciphertext format version: 2"},
      {"version 0", {0, good.n, good.c}, &key, kOrgHash, "decrypt: unsupported ciphertext format version: 0"},
      {"nonce of 23 bytes", {1, base64_encode(std::string(23, 'n')), good.c}, &key, kOrgHash,
       "decrypt: invalid nonce length: expected 24 bytes, got 23"},
      {"nonce outside the alphabet", {1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRY*", good.c}, &key, kOrgHash,
       "decrypt: malformed ciphertext: nonce base64"},
      {"nonce without padding", {1, base64_encode(std::string(23, 'n')).substr(0, 31), good.c}, &key, kOrgHash,
       "decrypt: malformed ciphertext: nonce base64"},
      {"ciphertext without padding", {1, good.n, base64_encode(std::string(20, 'c')).substr(0, 27)}, &key, kOrgHash,
       "decrypt: malformed ciphertext: ciphertext base64"},
      {"url-safe alphabet", {1, good.n, "-_-_"}, &key, kOrgHash, "decrypt: malformed ciphertext: ciphertext base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = decrypt_sync_message(c.key->view(), c.org_hash, c.payload);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
}

// Bytes that open under the key but are no message are an opening failure of their own.
TEST(SealedFrame, OpenedBytesMustBeUtf8AndAMessage) {
  const auto key = key_of(9);
  const auto nonce = nonce_of(3);
  // Seals arbitrary bytes without going through the message writer. Key, nonce and org hash are
  // genuine, so the tag check passes and the later checks are reached.
  const auto seal_raw = [&](std::string_view bytes) {
    auto c = crypto::seal_ciphertext_with_nonce(key.view(), nonce, as_bytes(bytes), as_bytes(kOrgHash));
    return EncryptedPayload{c->v, c->n, c->c};
  };
  // The byte 0xff never occurs in UTF-8. Only the start of the error is compared, leaving the
  // detail after it free to change.
  auto not_utf8 = decrypt_sync_message(key.view(), kOrgHash, seal_raw("{\"type\":\"\xff\"}"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().starts_with("decrypt: inner message not utf8: ")) << not_utf8.error();

  // Valid JSON with a known type but no payload. The text is 15 characters long, and the parser
  // misses the field at the closing brace, hence column 15.
  auto not_message = decrypt_sync_message(key.view(), kOrgHash, seal_raw(R"({"type":"Ping"})"));
  ASSERT_FALSE(not_message.has_value());
  EXPECT_EQ(not_message.error(), "decrypt: parse inner message failed: missing field `payload` at line 1 column 15");
}

TEST(SealedFrame, ASealedSealedFrameOpensOnceAndIsNotActedOn) {
  const auto key = key_of(4);
  auto once = encrypt_sync_message(key.view(), kOrgHash, ping());
  // The inner message is itself a sealed frame, so one opening must take off one layer and stop
  // there.
  auto twice = encrypt_sync_message(key.view(), kOrgHash, *once);
  ASSERT_TRUE(once && twice);
  auto opened = decrypt_sync_message(key.view(), kOrgHash, sealed_of(*twice));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->kind(), MessageKind::Encrypted);
  EXPECT_FALSE(acts_on_opened(*opened));
  EXPECT_TRUE(acts_on_opened(ping()));
}

// Every kind, with the key held and not, arriving and sent: the one rule both ends call. Patient
// data never travels in the clear and is refused in the clear whether or not the key is held.
TEST(SealedFrame, ArrivalAndSendingRulesForEveryKind) {
  static const std::set<std::string_view> kPatientData = {
      "FieldChange",  "EntitySync",   "EntityDelete",   "EntityRestore", "ChangeRejected",  "UndeliveredReport",
      "RemovalRefused", "SyncResponse", "AttachmentChunk", "ChatEnvelope", "ChatHistoryChunk"};
  std::size_t patient_kinds = 0;
  // Walks the enum by number, so the kinds must run from 0 to kMessageKindCount - 1 without gaps.
  // A newly added kind is tested as not patient data until its name joins the set.
  for (std::size_t i = 0; i < kMessageKindCount; ++i) {
    const auto k = static_cast<MessageKind>(i);
    const std::string_view name = kind_name(k);
    const bool patient = kPatientData.contains(name);
    patient_kinds += patient ? 1 : 0;
    SCOPED_TRACE(std::string(name));
    for (const bool key : {true, false}) {
      Arrival arriving = Arrival::Handle;
      // A sealed frame is opened with a key and dropped without one. Among the others, patient
      // data is refused and the rest handled, whichever value key has.
      if (k == MessageKind::Encrypted) arriving = key ? Arrival::Open : Arrival::DropSealedWithoutKey;
      else if (patient) arriving = Arrival::RefusePlaintextEntityData;
      EXPECT_EQ(classify_arrival(k, key), arriving) << (key ? "key held" : "no key");
      // With a key everything is sealed, even a kind that is already Encrypted. Without one,
      // patient data is refused and the rest goes out plain.
      const Outgoing sending = key ? Outgoing::Seal : patient ? Outgoing::Refuse : Outgoing::SendPlain;
      EXPECT_EQ(classify_outgoing(k, key), sending) << (key ? "key held" : "no key");
    }
  }
  // A misspelt or removed name in the set would match no kind and leave the count short.
  EXPECT_EQ(patient_kinds, kPatientData.size()) << "every patient-data kind is a kind of the protocol";
  const auto entity = SyncMessage::make<MessageKind::EntitySync>(EntitySyncPayload{});
  EXPECT_EQ(classify_arrival(entity, false), Arrival::RefusePlaintextEntityData) << "without a key too";
  EXPECT_EQ(classify_arrival(ping(), false), Arrival::Handle);
}

TEST(SealedFrame, TwoFailuresInARowAskForAReconnect) {
  OpenFailures f;
  EXPECT_FALSE(f.failed());
  // The success between the failures must reset the run: without that, the next failure would be
  // the second in a row and already return true. The final count is therefore 2, not 3.
  f.opened();
  EXPECT_FALSE(f.failed());
  EXPECT_TRUE(f.failed());
  EXPECT_EQ(f.count(), 2u);
}

}  // namespace
}  // namespace kalvoro::local_sync
