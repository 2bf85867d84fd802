/*
 * Checks that both ends of a local sync handshake derive the same bytes, and that altering what a
 * proof covers gets it refused. The inputs are laid out as one labelled transcript, which the
 * signature signs; the device key, invite and leader proofs are tested over the same inputs, and
 * key adoption builds on the leader proof. Tests start from one shared sample and usually change
 * one thing at a time, so a refusal points to that change. Round trips show that maker and checker
 * agree, while OpenSSL recomputations and golden values catch a change made to both alike.
 */
#include "replication/handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <functional>

#include "core/codec.hpp"

namespace kalvoro::local_sync {
namespace {

// Must stay 44 characters long, since the layout test expects that length prefix and the golden
// digest covers this exact text. The transcript takes the base64 text itself, not the bytes it
// encodes.
const std::string kKey44 = "q83vEjRWeJq8DeHyFBjaz6veGUIrAWAjRUZ4mZq7zN0=";

// Length prefix with the most significant byte first: be32(44) gives 00 00 00 2c. The braces build
// the string from four separate chars, so zero bytes are kept; built from a C string it would end
// at the first of them.
std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>(v & 0xff)};
}

// Baseline without a rekey key. The exact layout and the golden values depend on these fields, so
// a change here means working those out again.
TranscriptInputs sample_inputs() {
  TranscriptInputs in;
  in.device_id = "dev01";
  in.org_hash = "9f86d081884c7d65";
  in.auth_timestamp = 1766040000;
  in.challenge_b64 = "Y2hhbGxlbmdl";
  in.protocol_version = "1.0";
  in.supports_encryption = true;
  return in;
}

TEST(HandshakeTranscript, ExactLayout) {
  auto in = sample_inputs();
  const std::string t = build_handshake_transcript(in);
  // Each field enters as a four byte length and its text, the timestamp in decimal and the flag as
  // one digit, so characters cannot slide from one field into the next unnoticed. The last zero
  // byte says that no rekey key follows. The sizes add up as 9 + 20 + 14 + 16 + 7 + 5 + 1 = 72.
  const std::string body = be32(5) + "dev01" + be32(16) + "9f86d081884c7d65" + be32(10) + "1766040000" + be32(12) +
                           "Y2hhbGxlbmdl" + be32(3) + "1.0" + be32(1) + "1" + std::string(1, '\0');
  EXPECT_EQ(body.size(), 72u);
  EXPECT_EQ(t, std::string(kTranscriptLabel) + body);

  in.rekey_pubkey_b64 = kKey44;
  const std::string with_rekey = build_handshake_transcript(in);
  // Cutting the body to 71 bytes removes only the closing zero marker. With a key the marker is 1,
  // followed by the length 44 and the key text; the fields before it stay the same.
  EXPECT_EQ(with_rekey, std::string(kTranscriptLabel) + body.substr(0, 71) + "\x01" + be32(44) + kKey44);

  in.auth_timestamp = -1;
  in.supports_encryption = false;
  in.rekey_pubkey_b64.reset();
  // A negative time keeps its sign, so the text is two characters long and the prefix says 2.
  EXPECT_NE(build_handshake_transcript(in).find(be32(2) + "-1"), std::string::npos);
  EXPECT_NE(build_handshake_transcript(in).find(be32(1) + "0"), std::string::npos);
  in.auth_timestamp.reset();
  // The encryption flag is off at this point, so a one character 0 alone would match that field
  // too. Adding the challenge's length, 12, pins the match to the field just before the challenge,
  // which is the timestamp.
  EXPECT_NE(build_handshake_transcript(in).find(be32(1) + "0" + be32(12)), std::string::npos) << "none enters as 0";
}

// An independent HMAC (OpenSSL) over the same transcript gives the same signature.
TEST(HandshakeSignature, VectorAndTamperTable) {
  crypto::Key32 secret{};
  // Bytes run from A0 to BF, all different, so a key read in the wrong order or cut short would
  // give another MAC. The golden vectors use the same pattern.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto in = sample_inputs();
  const std::string sig_b64 = sign_handshake(secret.view(), in);

  const std::string t = build_handshake_transcript(in);
  unsigned char mac[32];
  unsigned int mac_len = 0;
  // Recomputes the MAC from the transcript and the raw 32 byte secret, which shows that the
  // signature is plain HMAC-SHA256 in base64 with no further key derivation in between.
  HMAC(EVP_sha256(), secret.data(), 32, reinterpret_cast<const unsigned char*>(t.data()), t.size(), mac, &mac_len);
  EXPECT_EQ(sig_b64, base64_encode(std::span<const std::uint8_t>(mac, mac_len)));

  const auto sig = *base64_decode(sig_b64);
  EXPECT_TRUE(verify_handshake_signature(in, secret, sig));

  // Every covered input changes the transcript.
  std::string other_version = "2.0";
  std::string other_rekey = kKey44;
  // Each entry edits a fresh copy of the signed inputs in one field, while the signature stays
  // that of the untouched ones. The lambdas that capture by reference use the two strings above,
  // which therefore have to outlive the table. A new transcript field deserves an entry here, or
  // nothing would show that the signature covers it.
  const std::vector<std::pair<std::string, std::function<void(TranscriptInputs&)>>> tamper = {
      {"device id", [](TranscriptInputs& x) { x.device_id = "dev02"; }},
      {"org hash", [](TranscriptInputs& x) { x.org_hash = "9f86d081884c7d66"; }},
      {"timestamp", [](TranscriptInputs& x) { x.auth_timestamp = 1766040001; }},
      {"timestamp none", [](TranscriptInputs& x) { x.auth_timestamp.reset(); }},
      {"challenge", [](TranscriptInputs& x) { x.challenge_b64 = "Y2hhbGxlbmdm"; }},
      {"protocol version", [&](TranscriptInputs& x) { x.protocol_version = other_version; }},
      {"encryption flag", [](TranscriptInputs& x) { x.supports_encryption = false; }},
      {"rekey key added", [&](TranscriptInputs& x) { x.rekey_pubkey_b64 = other_rekey; }},
  };
  for (const auto& [name, change] : tamper) {
    SCOPED_TRACE(name);
    auto changed = in;
    change(changed);
    EXPECT_FALSE(verify_handshake_signature(changed, secret, sig));
  }
  // One flipped bit in the key is enough to refuse. The next two checks keep the right bytes but
  // give 31 or 33 of them: a matching prefix does not count, the length has to be exactly 32.
  auto wrong = secret;
  wrong[0] ^= 1;
  EXPECT_FALSE(verify_handshake_signature(in, wrong, sig));
  EXPECT_FALSE(verify_handshake_signature(in, secret, std::span(sig).first(31)));
  auto longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(verify_handshake_signature(in, secret, longer));
}

TEST(HandshakeSignature, HostChecksInOrder) {
  crypto::Key32 secret{};
  secret.fill(7);
  const std::string challenge = "Y2hhbGxlbmdl";
  const std::int64_t now = 1766040000;
  HandshakePayload hs;
  hs.device_id = "dev01";
  hs.org_hash = "9f86d081884c7d65";
  hs.protocol_version = "1.0";
  hs.supports_encryption = true;
  hs.rekey_pubkey_b64 = kKey44;
  // Sets the time before signing, because the signature covers it. Each payload is thus correctly
  // signed for its own time, and the clock refusals below cannot come from a bad signature.
  const auto signed_at = [&](std::int64_t ts) {
    auto h = hs;
    h.auth_timestamp = ts;
    h.auth_signature_b64 = sign_handshake(secret.view(), transcript_inputs(h, challenge));
    return h;
  };

  // An empty result means accepted; a value is the refusal. Both ends of the window, 300 seconds
  // ahead and 300 behind, still pass.
  EXPECT_FALSE(check_handshake_signature(signed_at(now), challenge, secret, now).has_value());
  EXPECT_FALSE(check_handshake_signature(signed_at(now + 300), challenge, secret, now).has_value());
  EXPECT_FALSE(check_handshake_signature(signed_at(now - 300), challenge, secret, now).has_value());

  // Has a timestamp but no signature, whereas the plain payload used for the next refusal has had
  // neither set.
  auto no_sig = hs;
  no_sig.auth_timestamp = now;
  auto not_b64 = signed_at(now);
  not_b64.auth_signature_b64 = "not base64!";
  auto other_version = signed_at(now);
  other_version.protocol_version = "2.0";  // admitted like 1.0, but the signature covered 1.0
  auto short_sig = signed_at(now);
  // Decodes without trouble to 31 bytes, so it gets past the encoding check and is refused as a
  // signature that did not verify.
  short_sig.auth_signature_b64 = base64_encode(std::string(31, 'x'));

  // The message says which check stopped the payload, while the reason is coarser: clock trouble
  // has its own, and the other refusals share key_proof_failed. The smallest 64 bit time is listed
  // because a plain subtraction from now would overflow.
  const std::vector<std::tuple<std::string, HandshakePayload, std::string, std::string>> refusals = {
      {"no signature", no_sig, "Handshake signature required", "key_proof_failed"},
      {"no timestamp", hs, "Handshake signature required", "key_proof_failed"},
      {"301 seconds ahead", signed_at(now + 301), "Handshake timestamp out of range", "clock_out_of_step"},
      {"301 seconds behind", signed_at(now - 301), "Handshake timestamp out of range", "clock_out_of_step"},
      {"extreme timestamp", signed_at(std::numeric_limits<std::int64_t>::min()), "Handshake timestamp out of range",
       "clock_out_of_step"},
      {"undecodable", not_b64, "Invalid signature encoding", "key_proof_failed"},
      {"other version", other_version, "Handshake signature did not verify", "key_proof_failed"},
      {"31 bytes", short_sig, "Handshake signature did not verify", "key_proof_failed"},
  };
  for (const auto& [name, h, message, reason] : refusals) {
    SCOPED_TRACE(name);
    auto r = check_handshake_signature(h, challenge, secret, now);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, "UNAUTHORIZED");
    EXPECT_EQ(r->message, message);
    EXPECT_EQ(r->details->value, (json::Json{{"admission", reason}}));
  }
}

// X25519 gives both sides the same shared value: the joiner combines its own secret with the
// admission public key, the host the admission secret with the device's public key. A proof
// therefore verifies only with the matching pair and the same inputs.
TEST(HandshakeKeyProof, JoinerAndHostAgreeAndNothingElseVerifies) {
  const crypto::Key32 device_secret = crypto::generate_random_key();
  const crypto::Key32 admission_secret = crypto::generate_random_key();
  const crypto::Key32 device_public = crypto::x25519_public_key(device_secret.view());
  const std::string admission_b64 = crypto::x25519_public_key_b64(admission_secret.view());
  const auto in = sample_inputs();

  auto proof = make_device_key_proof(device_secret.view(), admission_b64, in);
  ASSERT_TRUE(proof.has_value());
  EXPECT_TRUE(verify_device_key_proof(admission_secret.view(), device_public.view(), in, *proof));

  // One unrelated key stands in first for the host's admission secret and then for the device's
  // published key, so each half of the exchange is shown to matter by itself.
  const crypto::Key32 stranger = crypto::generate_random_key();
  EXPECT_FALSE(verify_device_key_proof(stranger.view(), device_public.view(), in, *proof)) << "another connection";
  EXPECT_FALSE(verify_device_key_proof(admission_secret.view(), crypto::x25519_public_key(stranger.view()).view(), in,
                                       *proof))
      << "another device's published key";
  auto later = in;
  later.auth_timestamp = *in.auth_timestamp + 1;
  EXPECT_FALSE(verify_device_key_proof(admission_secret.view(), device_public.view(), later, *proof));
  EXPECT_FALSE(verify_device_key_proof(admission_secret.view(), device_public.view(), in, "!!"));

  // The derivation: HKDF-SHA256 with salt A || D, the shared value and the label, checked with OpenSSL.
  crypto::Key32 shared{};
  // Works out the shared value directly with libsodium, so that the derivation can be checked
  // apart from the proof built on it. The call returns 0 on success and fails when the result
  // would be all zero.
  ASSERT_EQ(crypto_scalarmult(shared.data(), device_secret.data(),
                              crypto::x25519_public_key(admission_secret.view()).data()),
            0);
  auto k = derive_admission_proof(shared.view(), crypto::x25519_public_key(admission_secret.view()).view(),
                                  device_public.view());
  ASSERT_TRUE(k.has_value());
  std::array<unsigned char, 64> salt{};
  const auto a_pub = crypto::x25519_public_key(admission_secret.view());
  // The admission key fills bytes 0 to 31 and the device key bytes 32 to 63. Swapping them would
  // give a different salt and so a different result.
  std::copy(a_pub.begin(), a_pub.end(), salt.begin());
  std::copy(device_public.begin(), device_public.end(), salt.begin() + 32);
  std::array<unsigned char, 32> expected{};
  std::size_t len = expected.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The context has to be initialised before any parameter is set, and digest, salt, key and info
  // have to be in place before the derive call. The length passed there is 32 on entry, which is
  // also how many bytes HKDF is asked to produce.
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), salt.size());
  EVP_PKEY_CTX_set1_hkdf_key(ctx, shared.data(), shared.size());
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kAdmissionProofLabel.data()),
                              kAdmissionProofLabel.size());
  EVP_PKEY_derive(ctx, expected.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), k->begin()));
}

TEST(HandshakeKeyProof, NoProofFromAnUnusableAdmissionKey) {
  const crypto::Key32 device_secret = crypto::generate_random_key();
  const auto in = sample_inputs();
  // Not base64, 31 bytes, 33 bytes, and the all-zero point (shared value all zero).
  for (const std::string& a : {std::string("not a key"), base64_encode(std::string(31, 'a')),
                               base64_encode(std::string(33, 'a')), base64_encode(std::string(32, '\0'))}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(make_device_key_proof(device_secret.view(), a, in).has_value());
  }
}

TEST(HandshakeInviteProof, TheCodeIsProvenWithoutBeingSent) {
  const auto in = sample_inputs();
  const std::string org = "9f86d081884c7d65";
  // The proof has 44 characters, the base64 length of 32 bytes, and the code's text must not show
  // up in it.
  const std::string proof = make_invite_proof("7K3M-QX9P", org, in);
  EXPECT_EQ(proof.size(), 44u);
  EXPECT_EQ(proof.find("7K3M"), std::string::npos);
  // Case, hyphens and spaces drop out before the proof is computed, so these spellings all count
  // as one code. A different last character, organisation or challenge does not verify.
  for (std::string_view as_typed : {"7K3M-QX9P", "7k3m-qx9p", "7K3MQX9P", " 7K3M QX9P"}) {
    EXPECT_TRUE(verify_invite_proof(as_typed, org, in, proof)) << as_typed;
  }
  EXPECT_FALSE(verify_invite_proof("7K3M-QX9Q", org, in, proof));
  EXPECT_FALSE(verify_invite_proof("7K3M-QX9P", "0000000000000000", in, proof));
  auto other = in;
  other.challenge_b64 = "b3RoZXI=";
  EXPECT_FALSE(verify_invite_proof("7K3M-QX9P", org, other, proof)) << "a replay on another connection";
  EXPECT_EQ(normalize_invite_code("ab-cd efgh"), "ABCDEFGH");
}

TEST(HandshakeLeaderProof, BindsTheKeyTheEpochAndTheSealedKey) {
  crypto::Key32 org_key{};
  org_key.fill(0x42);
  const std::string org = "9f86d081884c7d65";
  const auto in = sample_inputs();
  const std::string sealed = "eyJ2IjoxfQ==";
  // The baseline is generation 3 with one sealed key text. Below, the key, the epoch, the sealed
  // text, the challenge and the organisation are changed in turn, with everything else left alone.
  const std::string proof = make_leader_proof(org_key.view(), org, in, 3, sealed);
  EXPECT_TRUE(verify_leader_proof(org_key.view(), org, in, 3, sealed, proof));

  auto other_key = org_key;
  other_key[31] ^= 1;
  auto other_in = in;
  other_in.challenge_b64 = "b3RoZXI=";
  EXPECT_FALSE(verify_leader_proof(other_key.view(), org, in, 3, sealed, proof)) << "a host without the key";
  EXPECT_FALSE(verify_leader_proof(org_key.view(), org, in, 4, sealed, proof)) << "epoch";
  EXPECT_FALSE(verify_leader_proof(org_key.view(), org, in, 3, "eyJ2IjoyfQ==", proof)) << "another sealed key";
  EXPECT_FALSE(verify_leader_proof(org_key.view(), org, other_in, 3, sealed, proof)) << "another connection";
  EXPECT_FALSE(verify_leader_proof(org_key.view(), "0000000000000000", in, 3, sealed, proof)) << "another practice";
  // Forty characters are ten whole base64 groups and still decode, to 30 bytes, so a cut proof has
  // to be refused for its content and not for its encoding.
  EXPECT_FALSE(verify_leader_proof(org_key.view(), org, in, 3, sealed, proof.substr(0, 40))) << "cut proof";
}

TEST(HandshakeClock, WindowEnds) {
  // The window is 300 seconds on both sides, ends included: 1300 and 700 pass against 1000, 1301
  // and 699 do not.
  EXPECT_TRUE(within_clock_window(1300, 1000));
  EXPECT_FALSE(within_clock_window(1301, 1000));
  EXPECT_TRUE(within_clock_window(700, 1000));
  EXPECT_FALSE(within_clock_window(699, 1000));
  // The distance between the two extremes does not fit in 64 signed bits, and neither does the
  // absolute value of the smallest one. Both must come out as outside the window, not wrap round
  // into it.
  EXPECT_FALSE(within_clock_window(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(within_clock_window(std::numeric_limits<std::int64_t>::min(), 0));
}

TEST(HandshakeNames, DisplayNameCleaning) {
  // The bar is replaced by an underscore, while the control characters 01 and 7f vanish without a
  // substitute.
  EXPECT_EQ(clean_display_name("Ana|Luis\x01\x7f"), "Ana_Luis");
  // The bytes c2 85 are the UTF-8 form of the control character U+0085 and are dropped as a pair,
  // while the accented letters stay whole. The e is written as an escape because a plain e after
  // b1 would be read as another hex digit.
  EXPECT_EQ(clean_display_name("Dr. \xc2\x85N\xc3\xba\xc3\xb1\x65z"), "Dr. Núñez");
}

}  // namespace
}  // namespace kalvoro::local_sync

namespace kalvoro::local_sync {
namespace {

TEST(HandshakeKeyAdoption, GenerationOpeningAndProof) {
  using Outcome = KeyAdoption::Outcome;
  const std::string org = "9f86d081884c7d65";
  const crypto::Key32 rekey_secret = crypto::generate_random_key();
  const std::string rekey_public = crypto::x25519_public_key_b64(rekey_secret.view());
  auto in = sample_inputs();
  in.rekey_pubkey_b64 = rekey_public;
  const crypto::Key32 held = crypto::generate_random_key();
  const crypto::Key32 fresh = crypto::generate_random_key();

  // Takes any length of plain bytes, so that the cases below can seal keys of 31 and 33 bytes that
  // open properly and fail only on their size.
  const auto sealed_to_rekey = [&](std::span<const std::uint8_t> plain) {
    auto env = crypto::seal_for_public_key(crypto::x25519_public_key(rekey_secret.view()).view(), plain);
    return crypto::envelope_to_carrier(*env);
  };
  const auto ack_with = [&](std::span<const std::uint8_t> plain, std::uint64_t epoch, const crypto::Key32* prover) {
    HandshakeAckPayload ack{"host", true, 0, 2, true, sealed_to_rekey(plain), epoch, std::nullopt};
    // Proves over the carrier already stored in the ack, since the leader proof covers that exact
    // text. A null prover leaves the ack without a proof.
    if (prover) ack.leader_proof_b64 = make_leader_proof(prover->view(), org, in, epoch, *ack.sealed_org_key_b64);
    return ack;
  };

  // A device without a key takes the first one it is given (admitted by invitation or directory row).
  auto first = adopt_org_key(ack_with(fresh, 0, nullptr), in, org, rekey_secret.view(), std::nullopt, 0);
  EXPECT_EQ(first.outcome, Outcome::Adopted);
  EXPECT_EQ(first.log, "[LocalSync] adopted org channel key generation 0 from the leader");
  ASSERT_TRUE(first.key.has_value());
  EXPECT_TRUE(std::equal(first.key->begin(), first.key->end(), fresh.begin()));

  struct Case {
    std::string name;
    HandshakeAckPayload ack;
    Outcome outcome;
  };
  // The proof was made over the real carrier before it is overwritten, yet the expected outcome is
  // Unopenable and not ProofRefused: a carrier that cannot be opened is reported as such first.
  HandshakeAckPayload garbled = ack_with(fresh, 5, &held);
  garbled.sealed_org_key_b64 = "not base64";
  HandshakeAckPayload moved_proof = ack_with(fresh, 5, &held);
  moved_proof.org_key_epoch = 6;  // the proof covered generation 5
  const std::vector<std::uint8_t> short_key(31, 1), long_key(33, 1);
  // All cases are run against a device that holds a key at generation 4. A new key needs a proof
  // made with the held key, not with the one on offer; the same key again needs none. Generation 3
  // is refused although its proof is good, and the wrong lengths fail despite valid proofs.
  const std::vector<Case> cases = {
      {"rotation proven with the held key", ack_with(fresh, 5, &held), Outcome::Adopted},
      {"the held key again, no proof needed", ack_with(held, 4, nullptr), Outcome::Adopted},
      {"older generation", ack_with(fresh, 3, &held), Outcome::OlderGeneration},
      {"no proof", ack_with(fresh, 5, nullptr), Outcome::ProofRefused},
      {"proof by a host without our key", ack_with(fresh, 5, &fresh), Outcome::ProofRefused},
      {"proof for another generation", moved_proof, Outcome::ProofRefused},
      {"31 bytes", ack_with(short_key, 5, &held), Outcome::Unopenable},
      {"33 bytes", ack_with(long_key, 5, &held), Outcome::Unopenable},
      {"not an envelope", garbled, Outcome::Unopenable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = adopt_org_key(c.ack, in, org, rekey_secret.view(), held, 4);
    EXPECT_EQ(r.outcome, c.outcome);
    // A key is handed back exactly when the outcome is Adopted, so a caller cannot pick up a
    // refused one by looking at the key alone.
    EXPECT_EQ(r.key.has_value(), c.outcome == Outcome::Adopted);
  }
  EXPECT_EQ(adopt_org_key(ack_with(fresh, 3, &held), in, org, rekey_secret.view(), held, 4).log,
            "[LocalSync] refusing an org channel key from generation 3 while holding generation 4");
  // With no sealed key in the ack, the newer generation 9 has no effect: the outcome is
  // NoneOffered.
  HandshakeAckPayload none{"host", true, 0, 2, true, std::nullopt, 9, std::nullopt};
  EXPECT_EQ(adopt_org_key(none, in, org, rekey_secret.view(), held, 4).outcome, Outcome::NoneOffered);
}

}  // namespace
}  // namespace kalvoro::local_sync

namespace kalvoro::local_sync {
namespace {

// Golden values computed apart from this code (another HMAC, HKDF and X25519 implementation) over
// the fixed labels; every device must produce these bytes.
TEST(HandshakeVectors, LabelsSignatureAndAdmissionProofAreFixed) {
  EXPECT_EQ(kTranscriptLabel, "kalvoro-lan-transcript-v02");
  EXPECT_EQ(kTranscriptLabel.size(), 26u);
  EXPECT_EQ(kAdmissionProofLabel, "kalvoro-lan-admission-proof-v001");
  EXPECT_EQ(kAdmissionProofLabel.size(), 32u);

  auto in = sample_inputs();
  in.rekey_pubkey_b64 = kKey44;
  const std::string t = build_handshake_transcript(in);
  unsigned char digest[32];
  // Fixes the whole transcript, rekey key included, through its hash. If this fails, the layout
  // has moved and the signatures below will differ too; if only those fail, look at the signing.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(t.data()), t.size());
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(digest, 32)),
            "8f6fed8bd420875190a41a0ad4bb4ca6007c22fe1c52d50a3e0f9432cc7f82f5");

  crypto::Key32 secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(sign_handshake(secret.view(), in), "cQGqGDt9IuQJn7Yddt5vNGyJUKh5Z1Oa1NeLo1kDXUd=");
  // Covers the other form of the transcript, without a rekey key and with the flag as 0, so both
  // variants have a fixed signature.
  auto plain = sample_inputs();
  plain.supports_encryption = false;
  EXPECT_EQ(sign_handshake(secret.view(), plain), "6CSORt9slVkbXmr8NSB19GFwDW5rGM+NBPBQmAWx+VY=");

  // Constant secrets make the public keys and the proof repeatable, where the earlier key proof
  // test draws random ones and can only compare the two sides.
  crypto::Key32 device_secret{}, admission_secret{};
  device_secret.fill(0x11);
  admission_secret.fill(0x22);
  const std::string admission_pub = "D6poTtKIZ7l/Smot7l34zpdOdrcBjj8iocTPJnhXDyA=";
  const std::string device_pub = "e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM=";
  EXPECT_EQ(crypto::x25519_public_key_b64(admission_secret.view()), admission_pub);
  EXPECT_EQ(crypto::x25519_public_key_b64(device_secret.view()), device_pub);
  const auto proof = make_device_key_proof(device_secret.view(), admission_pub, in);
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, "wkaFspJkz8sBOL7PFaRnPY02M78HMG0S8WePoTuDm8w=");
  const auto device_pub_bytes = *base64_decode(device_pub);
  // The host's side accepts the same fixed proof, using the device key decoded from its published
  // text.
  EXPECT_TRUE(verify_device_key_proof(admission_secret.view(), crypto::Key32::from(device_pub_bytes).view(), in, *proof));
}

}  // namespace
}  // namespace kalvoro::local_sync
