/*
 * Seals chat rows and message bodies under a room key and opens them again, with the room id as
 * associated data in both directions. Rows are serialized to JSON, sealed, and wrapped in base64,
 * and open_sealed_row undoes these steps in reverse; message bodies skip the base64 layer. Opening
 * a row reports which step failed, whereas opening a body answers only text or nothing.
 * open_message_bodies applies the latter to a whole page of stored rows and fetches the keys
 * itself.
 */
#include "domains/chat/sealed_rows.hpp"

#include <fmt/format.h>

#include <map>

#include "core/codec.hpp"
#include "core/text_fold.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"

namespace kalvoro::chat {

namespace {

// dump() throws on a string that is not valid UTF-8; the catch turns that into a Result error, so
// sealing a row does not throw for bad text.
Result<std::string> row_text(const nlohmann::ordered_json& row) {
  try {
    return row.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("serialize row: {}", e.what()));
  }
}

Result<std::string> wrap(const crypto::CipherResult<crypto::Ciphertext>& sealed) {
  if (!sealed) return fail(fmt::format("seal row: {}", crypto::describe_cipher_error(sealed.error())));
  return base64_encode(crypto::serialize_ciphertext(*sealed));
}

}  // namespace

Result<std::string> seal_row(crypto::KeyView key, std::string_view room_id, const nlohmann::ordered_json& row) {
  ASSIGN_OR_RETURN(auto text, row_text(row));
  return wrap(crypto::seal_ciphertext(key, as_bytes(text), as_bytes(room_id)));
}

Result<std::string> seal_row_with_nonce(crypto::KeyView key, std::span<const std::uint8_t, crypto::kNonceBytes> nonce,
                                        std::string_view room_id, const nlohmann::ordered_json& row) {
  ASSIGN_OR_RETURN(auto text, row_text(row));
  return wrap(crypto::seal_ciphertext_with_nonce(key, nonce, as_bytes(text), as_bytes(room_id)));
}

// The room id must equal the one used for sealing, or the cipher rejects the row even under the
// right key. Only a decryption failure is marked Corrupt; bad base64, an unreadable record and bad
// JSON stay ordinary failures.
Result<nlohmann::ordered_json> open_sealed_row(crypto::KeyView key, std::string_view room_id, std::string_view sealed) {
  auto decoded = base64_decode(db::trim_unicode_space(sealed));
  if (!decoded) return fail(fmt::format("sealed row is not base64: {}", decoded.error()));
  auto record = crypto::deserialize_ciphertext_text(as_text(*decoded));
  if (!record) return fail(fmt::format("parse ciphertext: {}", record.error()));
  auto opened = crypto::open_ciphertext(key, *record, as_bytes(room_id));
  // Corrupt: the row does not open under this key (another key sealed it, or it was changed).
  if (!opened)
    return fail(fmt::format("open row: {}", crypto::describe_cipher_error(opened.error())),
                opened.error().kind == crypto::CipherError::Kind::DecryptionFailed ? ErrorKind::Corrupt : ErrorKind::Failed);
  try {
    return nlohmann::ordered_json::parse(opened->begin(), opened->end());
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("parse row json: {}", e.what()));
  }
}

Result<std::string> seal_message_body(crypto::KeyView key, std::string_view room_id, std::string_view text) {
  auto sealed = crypto::seal_ciphertext(key, as_bytes(text), as_bytes(room_id));
  if (!sealed) return fail(crypto::describe_cipher_error(sealed.error()));
  return crypto::serialize_ciphertext(*sealed);
}

std::optional<std::string> open_message_body_text(crypto::KeyView key, std::string_view room_id,
                                                  std::string_view sealed_body) {
  auto record = crypto::deserialize_ciphertext_text(sealed_body);
  if (!record) return std::nullopt;
  auto opened = crypto::open_ciphertext(key, *record, as_bytes(room_id));
  if (!opened) return std::nullopt;
  std::string text(opened->begin(), opened->end());
  // Decrypted bytes that are not valid UTF-8 count as unopened, so callers never receive malformed
  // text.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Run this once per set of rows: it replaces each sealed body with its plain text, and a second
// pass would try to parse that text as a sealed record and drop it.
void open_message_bodies(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                         std::span<StoredBody> rows) {
  auto kind = room_kind(pool, room_id);
  if (!kind || (*kind != "direct" && *kind != "group")) return;
  // One keyring read per epoch for the whole page, a missing key included; wiped when the call ends.
  std::map<std::int64_t, std::optional<crypto::Key32>> keys;
  // Rows with epochs 3, 3 and 4 cause two key loads. The inner optional also remembers a missing
  // key, so it is not looked up again.
  for (auto& row : rows) {
    if (!row.body) continue;
    auto it = keys.find(row.key_epoch);
    if (it == keys.end()) {
      std::optional<crypto::Key32> key;
      // A negative epoch must not reach the cast: -1 would become 18446744073709551615. Such a row
      // gets no key and ends up unavailable.
      if (row.key_epoch >= 0) key = load_room_key(keyring, room_id, static_cast<std::uint64_t>(row.key_epoch));
      it = keys.emplace(row.key_epoch, std::move(key)).first;
    }
    std::optional<std::string> text;
    if (it->second) text = open_message_body_text(it->second->view(), room_id, *row.body);
    row.body = std::move(text);
    // Set from the new body, so it must follow the assignment above. Rows skipped for having no
    // body keep their flag as it was.
    row.body_unavailable = !row.body;
  }
}

}  // namespace kalvoro::chat
