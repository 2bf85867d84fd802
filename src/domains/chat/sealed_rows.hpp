#pragma once
// The two sealed forms of private-room data, both under the room key of an epoch with the room id as
// associated data, so that nothing copied into another room opens:
//  - a sealed chat row: base64 of the Ciphertext JSON of one whole row (column -> text or null), as
//    it travels in an envelope;
//  - a sealed message body: the Ciphertext JSON of the text, kept in `chat_messages.body` at rest.
// Organization-room rows and bodies are never sealed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/keyring.hpp"
#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "store/pool.hpp"

namespace kalvoro::chat {

Result<std::string> seal_row(crypto::KeyView key, std::string_view room_id, const nlohmann::ordered_json& row);
// The same with the nonce given; for fixed vectors only.
Result<std::string> seal_row_with_nonce(crypto::KeyView key, std::span<const std::uint8_t, crypto::kNonceBytes> nonce,
                                        std::string_view room_id, const nlohmann::ordered_json& row);
// Any JSON value; the receive path requires an object.
Result<nlohmann::ordered_json> open_sealed_row(crypto::KeyView key, std::string_view room_id, std::string_view sealed);

// The Ciphertext JSON of the text; the error is the cipher's own text.
Result<std::string> seal_message_body(crypto::KeyView key, std::string_view room_id, std::string_view text);
std::optional<std::string> open_message_body_text(crypto::KeyView key, std::string_view room_id,
                                                  std::string_view sealed_body);

struct StoredBody {
  std::int64_t key_epoch = 0;
  std::optional<std::string> body;
  bool body_unavailable = false;
};
// Opens the sealed bodies of one room's rows in place: one keyring read per distinct epoch; a body
// whose key is missing or that does not open becomes absent and unavailable. Rows of the
// organization room, or of a room this device does not know, stay as stored. Never fails.
void open_message_bodies(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                         std::span<StoredBody> rows);

}  // namespace kalvoro::chat
