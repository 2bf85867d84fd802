#pragma once
// Files carried by chat messages. The bytes live in the organization's attachment store: as they
// are for the organization room, as a sealed frame under the room key for direct and group rooms.
//
// Sealed frame: [0x01][24-byte nonce][ciphertext + 16-byte tag], associated data the room id, the
// key that of the room's epoch when it was uploaded; the reader takes the epoch from the message
// that names the attachment.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.hpp"
#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "store/pool.hpp"

namespace kalvoro::main {
class CommandRegistry;
}

namespace kalvoro::db::chat {

inline constexpr std::uint64_t kMaxAttachmentBytes = 157'286'400;  // 150 MiB
inline constexpr std::size_t kFrameOverhead = 1 + crypto::kNonceBytes + crypto::kTagBytes;  // 41

inline constexpr std::string_view kEmptyFile = "The file is empty.";
inline constexpr std::string_view kTooLarge = "Attachment exceeds the 150 MB limit.";
inline constexpr std::string_view kNotMember = "You are not a member of this conversation.";
inline constexpr std::string_view kRemoved = "This attachment was removed.";
inline constexpr std::string_view kStillTransferring =
    "Attachment is still transferring from another device. Try again in a moment.";
inline constexpr std::string_view kBadRoomHeader = "Missing or invalid x-room-id header.";
inline constexpr std::string_view kBadMimeHeader = "Missing or invalid x-mime header.";
inline constexpr std::string_view kNeedsRawBody = "Attachment upload requires a raw request body.";
inline constexpr std::string_view kBadAttachmentId = "Invalid attachment id.";
inline constexpr std::string_view kAttachmentNotHere =
    "The attachment is not stored on this device with that digest and size.";

// 0 → "The file is empty."; above kMaxAttachmentBytes → "Attachment exceeds the 150 MB limit.".
Status check_attachment_size(std::uint64_t n);

// A frame's fields as the record form; "frame too short" below 41 bytes, a first byte other than 1
// as an unsupported version.
crypto::CipherResult<crypto::Ciphertext> parse_binary_sealed_frame(std::span<const std::uint8_t> bytes);

// Seals `plain` into a new frame in one buffer (no base64 on the way). The nonce is fresh unless
// given (fixed vectors only).
crypto::CipherResult<std::vector<std::uint8_t>> seal_attachment_frame(
    crypto::KeyView key, std::span<const std::uint8_t> plain, std::string_view room_id,
    std::optional<std::span<const std::uint8_t, crypto::kNonceBytes>> nonce = std::nullopt);
// Opens a frame that parse_binary_sealed_frame accepts; any failure is a CipherError.
crypto::CipherResult<std::vector<std::uint8_t>> open_attachment_frame(crypto::KeyView key,
                                                                      std::span<const std::uint8_t> frame,
                                                                      std::string_view room_id);

// An attachment id the file commands accept: [A-Za-z0-9-]{1,128}.
bool valid_attachment_id(std::string_view id);

// The nine characters \ / : * ? " < > | become "_", and so does NUL (which would cut the name
// short); everything else stays as it is.
std::string sanitize_attachment_file_name(std::string_view name);

// "<temp>/kalvoro-attachments-<uid>": this user's own folder for opened copies (nothing created).
std::filesystem::path attachments_temp_dir(const AppContext& ctx);
// Creates the folder 0700 when missing; an existing one must be a real folder owned by this user,
// and is closed to others again.
Status prepare_attachments_temp_dir(const std::filesystem::path& dir);

struct UploadedAttachment {
  std::string attachment_id;
  std::string sha256;
  std::int64_t byte_size = 0;
};

// The upload after the session and header checks: membership, size, room key, sealing, store.
Result<UploadedAttachment> upload_chat_attachment(const AppContext& ctx, const PoolHandle& pool,
                                                  std::string_view room_id, std::string_view user_id,
                                                  std::string_view mime, std::vector<std::uint8_t> body,
                                                  std::uint64_t body_size);

// The opened bytes of an attachment for `user_id`: a message naming it must sit in a room where the
// user is an active member; private rooms answer only frames that open under the message's epoch.
Result<std::vector<std::uint8_t>> read_chat_attachment(const AppContext& ctx, const PoolHandle& pool,
                                                       std::string_view attachment_id, std::string_view user_id);

// For sending a message that names an attachment: the store must hold it here with exactly that
// digest and size. The returned lock is the store's reference lock, held until the caller has
// written the message row, so that no delete takes the bytes in between.
struct AttachmentForSend {
  std::shared_ptr<void> store;  // the store the lock belongs to, open while it is held
  std::unique_lock<std::recursive_mutex> reference_lock;
};
Result<AttachmentForSend> check_attachment_for_send(const AppContext& ctx, const PoolHandle& pool,
                                                    std::string_view attachment_id, std::string_view sha256,
                                                    std::int64_t byte_size);

}  // namespace kalvoro::db::chat

namespace kalvoro::main {
void register_chat_attachment_commands(CommandRegistry& registry);
}
