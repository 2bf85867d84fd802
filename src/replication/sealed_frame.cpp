/*
 * Turns a message into a sealed frame and back, and decides by message kind and key possession
 * what may be sent or accepted. Both encrypt functions share one sealing routine; decryption
 * undoes its steps in reverse order and stops at the first failure. The classify functions touch
 * no key material, so callers ask them first and seal or open afterwards.
 */
#include "replication/sealed_frame.hpp"

#include "core/codec.hpp"
#include "core/hash.hpp"

namespace kalvoro::local_sync {

std::string compute_org_hash(std::string_view organization_id) {
  // An empty id is hashed like any other and still gives 16 digits, so an empty org hash never
  // comes from here.
  const auto digest = sha256(as_bytes(organization_id));
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

namespace {

// A null nonce leaves the choice to seal_ciphertext; otherwise it must point at kNonceBytes
// readable bytes, which the fixed-size span of the public function ensures.
Result<SyncMessage> seal(crypto::KeyView key, std::string_view org_hash, const SyncMessage& inner,
                         const std::uint8_t* nonce) {
  auto text = write_sync_message(inner);
  if (!text) return fail("encrypt: serialize inner message failed: " + text.error());
  auto sealed = nonce ? crypto::seal_ciphertext_with_nonce(key, std::span<const std::uint8_t, crypto::kNonceBytes>(
                                                                    nonce, crypto::kNonceBytes),
                                                           as_bytes(*text), as_bytes(org_hash))
                      : crypto::seal_ciphertext(key, as_bytes(*text), as_bytes(org_hash));
  if (!sealed) return fail("encrypt: " + crypto::describe_cipher_error(sealed.error()));
  // The org hash is authenticated but not carried in the payload, so the receiver must supply the
  // same one to open the frame.
  return SyncMessage::make<MessageKind::Encrypted>(EncryptedPayload{sealed->v, std::move(sealed->n), std::move(sealed->c)});
}

}  // namespace

Result<SyncMessage> encrypt_sync_message(crypto::KeyView key, std::string_view org_hash, const SyncMessage& inner) {
  return seal(key, org_hash, inner, nullptr);
}

Result<SyncMessage> encrypt_sync_message_with_nonce(crypto::KeyView key, std::string_view org_hash,
                                                    std::span<const std::uint8_t, crypto::kNonceBytes> nonce,
                                                    const SyncMessage& inner) {
  return seal(key, org_hash, inner, nonce.data());
}

Result<SyncMessage> decrypt_sync_message(crypto::KeyView key, std::string_view org_hash,
                                         const EncryptedPayload& sealed) {
  auto plain = crypto::open_ciphertext(key, crypto::Ciphertext{sealed.v, sealed.n, sealed.c}, as_bytes(org_hash));
  if (!plain) return fail("decrypt: " + crypto::describe_cipher_error(plain.error()));
  // A view into plain, not a copy: plain has to outlive the parsing below.
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!is_valid_utf8(text)) return fail("decrypt: inner message not utf8: invalid utf-8 sequence");
  auto inner = parse_sync_message(text);
  if (!inner) return fail("decrypt: parse inner message failed: " + inner.error());
  return inner;
}

Arrival classify_arrival(MessageKind kind, bool holds_org_key) {
  // Tested first, since a sealed frame hides the kind of its inner message; that kind is known
  // only after opening.
  if (kind == MessageKind::Encrypted) return holds_org_key ? Arrival::Open : Arrival::DropSealedWithoutKey;
  // Patient data in the clear is refused with or without the key: no compliant sender sends it.
  if (is_entity_data(kind)) return Arrival::RefusePlaintextEntityData;
  return Arrival::Handle;
}

std::string_view plaintext_refusal_reason(bool holds_org_key) {
  return holds_org_key ? "org channel key is established" : "patient data travels sealed only";
}

bool acts_on_opened(const SyncMessage& inner) { return inner.kind() != MessageKind::Encrypted; }

Outgoing classify_outgoing(MessageKind kind, bool holds_org_key) {
  // With the key held the kind no longer matters: even messages that could go plain are sealed.
  if (holds_org_key) return Outgoing::Seal;
  return is_entity_data(kind) ? Outgoing::Refuse : Outgoing::SendPlain;
}

}  // namespace kalvoro::local_sync
