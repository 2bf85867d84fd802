#pragma once
// Sealed frames: once a practice holds its org channel key, a message travels as the payload of an
// `Encrypted` message: its whole compact text sealed with XChaCha20-Poly1305 under the key, with
// the practice's org hash (16 ASCII bytes) as associated data. Patient-data kinds never travel in
// the clear, and a device that holds the key refuses them in the clear.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

// The first 8 bytes of SHA-256 of the organization id, as 16 lower-case hex digits.
std::string compute_org_hash(std::string_view organization_id);

// "encrypt: serialize inner message failed: ..." or "encrypt: <cipher text>".
Result<SyncMessage> encrypt_sync_message(crypto::KeyView key, std::string_view org_hash, const SyncMessage& inner);
// The same with a given nonce; for fixed test vectors only.
Result<SyncMessage> encrypt_sync_message_with_nonce(crypto::KeyView key, std::string_view org_hash,
                                                    std::span<const std::uint8_t, crypto::kNonceBytes> nonce,
                                                    const SyncMessage& inner);
// Opens v, n and c in that order; "decrypt: <cipher text>", "decrypt: inner message not utf8: ..."
// or "decrypt: parse inner message failed: <read error>". Nothing of the inner text is kept on failure.
Result<SyncMessage> decrypt_sync_message(crypto::KeyView key, std::string_view org_hash,
                                         const EncryptedPayload& sealed);

// What a receiver does with one frame as it arrived on the connection.
enum class Arrival {
  Handle,                     // act on it through the usual dispatch
  Open,                       // an Encrypted frame and the key is held: open it, then handle the inner message
  RefusePlaintextEntityData,  // patient data in the clear: refused whether or not the key is held
  DropSealedWithoutKey,       // an Encrypted frame at a device without the key
};
Arrival classify_arrival(MessageKind kind, bool holds_org_key);
inline Arrival classify_arrival(const SyncMessage& frame, bool holds_org_key) {
  return classify_arrival(frame.kind(), holds_org_key);
}
// The log text of a refused plaintext frame of patient data, by whether the key is held.
std::string_view plaintext_refusal_reason(bool holds_org_key);
// An opened frame is acted on unless it is itself sealed: a frame is opened once only.
bool acts_on_opened(const SyncMessage& inner);

// Whether a message may go out on a send path: with the key everything is sealed; without it a
// patient-data kind is not sent at all. Every arrival and every send of both ends goes through these
// two, so that the rule is one.
enum class Outgoing { Seal, SendPlain, Refuse };
Outgoing classify_outgoing(MessageKind kind, bool holds_org_key);

// Sealed frames that failed to open in a row on one connection (a device connected to the host):
// two in a row mean the device's key is stale and it should reconnect to pick up the current one.
class OpenFailures {
 public:
  // Counts a failure; true when the connection should be closed and made again.
  bool failed() { return ++count_ > 1; }
  void opened() { count_ = 0; }
  std::uint32_t count() const { return count_; }

 private:
  std::uint32_t count_ = 0;
};

}  // namespace kalvoro::local_sync
