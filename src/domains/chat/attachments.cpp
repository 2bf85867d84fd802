/*
 * Seals, stores, reads back and exports the files that chat messages carry. An upload passes the
 * membership and size checks, is sealed when the room has a key, and goes into the attachment
 * store. A read starts from the messages naming the id, settles on a room the user is active in,
 * and only then looks at the tombstone, the stored bytes and the key of the message's epoch.
 * Storing and the check before a send both take the store's reference lock. The commands check
 * session and arguments first and leave store access and file writing to the blocking pool.
 */
#include "domains/chat/attachments.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "database/attachments.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/documents/documents.hpp"
#include "file_io.hpp"
#include "gateway/command_binding.hpp"
#include "gateway/common.hpp"
#include "gateway/picked_paths.hpp"
#include "session_state.hpp"

namespace kalvoro::db::chat {
namespace {

using crypto::CipherError;

// The number carries the value that was refused, where there is one: a frame starting with byte 2
// gives UnsupportedVersion with number 2.
std::unexpected<CipherError> cipher_fail(CipherError::Kind kind, std::uint64_t number = 0, std::string detail = {}) {
  return std::unexpected(CipherError{kind, number, std::move(detail)});
}

// A view, not a copy, so the string must outlive the span. Both cipher calls use it to pass the
// room id as associated data.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// sodium_init answers 0 the first time, 1 when the library is already set up and -1 on failure,
// hence the >= 0. The static runs it once, even when threads meet here, and a failure is
// remembered until the process ends.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The frame checks of parse_binary_sealed_frame, without copying anything.
crypto::CipherResult<std::span<const std::uint8_t>> frame_body(std::span<const std::uint8_t> bytes) {
  // 41 bytes is the frame of an empty plaintext (1 + 24 + 16). Callers slice off nonce and tag
  // without testing lengths again, so this check has to come before everything else.
  if (bytes.size() < kFrameOverhead) return cipher_fail(CipherError::Kind::Malformed, 0, "frame too short");
  if (bytes[0] != crypto::kRecordVersion) return cipher_fail(CipherError::Kind::UnsupportedVersion, bytes[0]);
  // The view starts at the nonce and borrows the caller's bytes.
  return bytes.subspan(1);
}

std::string os_error(int e) { return std::strerror(e); }

}  // namespace

// The upper bound is inclusive: 157,286,400 bytes pass and one more is refused.
Status check_attachment_size(std::uint64_t n) {
  if (n == 0) return fail(std::string(kEmptyFile));
  if (n > kMaxAttachmentBytes) return fail(std::string(kTooLarge));
  return ok();
}

// Only splits and encodes: no key is involved, so success says nothing about whether the frame is
// genuine. The second field keeps the tag at its end, so a 41-byte frame yields 24 nonce bytes and
// 16 tag bytes.
crypto::CipherResult<crypto::Ciphertext> parse_binary_sealed_frame(std::span<const std::uint8_t> bytes) {
  auto body = frame_body(bytes);
  if (!body) return std::unexpected(body.error());
  return crypto::Ciphertext{crypto::kRecordVersion, base64_encode(body->first(crypto::kNonceBytes)),
                            base64_encode(body->subspan(crypto::kNonceBytes))};
}

// The room id is bound in as associated data, so a frame moved to another room does not open there
// even under the same key.
crypto::CipherResult<std::vector<std::uint8_t>> seal_attachment_frame(
    crypto::KeyView key, std::span<const std::uint8_t> plain, std::string_view room_id,
    std::optional<std::span<const std::uint8_t, crypto::kNonceBytes>> nonce) {
  if (!sodium_ready() || plain.size() >= crypto::kMaxPlaintextBytes)
    return cipher_fail(CipherError::Kind::EncryptionFailed);
  // Sized exactly once, with the cipher writing straight behind the nonce: 100 plain bytes give a
  // 141-byte frame.
  std::vector<std::uint8_t> frame(plain.size() + kFrameOverhead);
  frame[0] = crypto::kRecordVersion;
  std::uint8_t* n = frame.data() + 1;
  // The nonce is written into its place in the frame and the cipher reads it from there. Using one
  // twice under the same key would break both secrecy and the tag, so outside fixed vectors it
  // must stay random.
  if (nonce) std::copy(nonce->begin(), nonce->end(), n);
  else randombytes_buf(n, crypto::kNonceBytes);
  const auto ad = text_bytes(room_id);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(n + crypto::kNonceBytes, &written, plain.data(), plain.size(),
                                                 ad.data(), ad.size(), nullptr, n, key.data()) != 0 ||
      written != plain.size() + crypto::kTagBytes)
    return cipher_fail(CipherError::Kind::EncryptionFailed);
  return frame;
}

crypto::CipherResult<std::vector<std::uint8_t>> open_attachment_frame(crypto::KeyView key,
                                                                      std::span<const std::uint8_t> frame,
                                                                      std::string_view room_id) {
  auto body = frame_body(frame);
  if (!body) return std::unexpected(body.error());
  if (!sodium_ready()) return cipher_fail(CipherError::Kind::DecryptionFailed);
  const auto sealed = body->subspan(crypto::kNonceBytes);
  const auto ad = text_bytes(room_id);
  // Cannot wrap around: frame_body guarantees at least 40 bytes after the version, so at least 16
  // are left here. Exactly 16 means an empty plaintext.
  std::vector<std::uint8_t> plain(sealed.size() - crypto::kTagBytes);
  unsigned long long written = 0;
  // The tag is verified before any plaintext is given out. A wrong key, another room id and a
  // single changed byte all end in the same DecryptionFailed.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                 ad.data(), ad.size(), body->data(), key.data()) != 0)
    return cipher_fail(CipherError::Kind::DecryptionFailed);
  plain.resize(written);
  return plain;
}

// Dots and slashes are refused, so an id can neither be ".." nor name a subfolder; the command
// that builds a file name from the id depends on that. The spelled-out ranges keep the locale out
// of the decision.
bool valid_attachment_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Works byte by byte, which leaves UTF-8 names intact because multi-byte characters contain no
// ASCII bytes. "a/b:c.txt" becomes "a_b_c.txt". Dots are kept, so ".." comes back unchanged and a
// caller must put something in front, as the id and "-" are.
std::string sanitize_attachment_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\0' || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

// Uses the effective user id, the same one prepare_attachments_temp_dir compares the owner with.
// Users sharing a temporary folder therefore get separate names.
std::filesystem::path attachments_temp_dir(const AppContext& ctx) {
  return ctx.paths.temp_dir / ("kalvoro-attachments-" + std::to_string(::geteuid()));
}

Status prepare_attachments_temp_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(ec.message());
  // Plain mkdir sets the mode at creation, so the folder is never open to others in between.
  // EEXIST is no error yet: the checks below decide whether what stands there is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  // The temporary folder is shared: whatever stands under this name must be our own real folder.
  struct stat st {};
  // lstat looks at the entry itself. With stat, a symbolic link to one of this user's folders
  // would pass the test below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("{} is not a folder of this user", dir.string()));
  // Comes after the owner check, so only this user's own folder is changed: one found as 0755 goes
  // back to 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Membership and keys, read straight from the chat tables and the keyring.


// ---------------------------------------------------------------------------------------------

Result<UploadedAttachment> upload_chat_attachment(const AppContext& ctx, const PoolHandle& pool,
                                                  std::string_view room_id, std::string_view user_id,
                                                  std::string_view mime, std::vector<std::uint8_t> body,
                                                  std::uint64_t body_size) {
  ASSIGN_OR_RETURN(auto store, open_attachment_store(ctx, pool));
  ASSIGN_OR_RETURN(bool member, kalvoro::chat::require_room_member(pool, room_id, user_id));
  if (!member) return fail(std::string(kNotMember));
  RETURN_IF_ERROR(check_attachment_size(body_size));
  if (!ctx.keyring) return fail(std::string(kalvoro::chat::kKeyNotHereYet));
  // An empty key means the bytes are stored as they are. A failure to get the key ends the upload
  // here and never falls back to storing plain bytes.
  ASSIGN_OR_RETURN(auto key, kalvoro::chat::open_room_key_for_send(*ctx.keyring, pool, room_id));
  std::vector<std::uint8_t> frame;
  if (key) {
    auto sealed = seal_attachment_frame(key->key.view(), body, room_id);
    if (!sealed) return fail("Could not seal the attachment: " + crypto::describe_cipher_error(sealed.error()));
    frame = std::move(*sealed);
    // The plain bytes are not needed once sealed.
    sodium_memzero(body.data(), body.size());
    // Swapping with an empty vector gives the memory back, which clear() would not, so a large
    // file is not held twice while the store works.
    std::vector<std::uint8_t>().swap(body);
  }
  // Both arms are lvalues of one type, so this binds to the chosen buffer without copying it.
  const std::vector<std::uint8_t>& stored_bytes = key ? frame : body;
  // Held around the store so that a delete counting references cannot take bytes just reused here.
  auto lock = store->lock_references();
  ASSIGN_OR_RETURN(auto stored, store->store(stored_bytes, std::string(mime)));
  // For a sealed upload these describe the frame, since that is all the store was given. The
  // message sent later must name this digest and size, or check_attachment_for_send refuses it.
  return UploadedAttachment{stored.id, stored.sha256, static_cast<std::int64_t>(stored.size)};
}

Result<std::vector<std::uint8_t>> read_chat_attachment(const AppContext& ctx, const PoolHandle& pool,
                                                       std::string_view attachment_id, std::string_view user_id) {
  // Any message naming the id would do for the room; only one in a room this member is active in
  // authorises the read.
  std::vector<std::string> rooms;
  {
    // The inner scope ends the use of this connection before the membership checks below, which
    // work on the same pool.
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    // The order makes the choice of room repeatable, and the limit bounds the membership checks to
    // 64.
    ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT DISTINCT room_id FROM chat_messages WHERE attachment_id = ? "
                                            "ORDER BY room_id LIMIT 64"));
    st.bind(1, attachment_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      rooms.push_back(st.text(0));
    }
  }
  // An id no message names gets the same answer as a removed attachment, so the caller cannot tell
  // the two apart.
  if (rooms.empty()) return fail(std::string(kRemoved));
  std::optional<std::string> room;
  std::optional<std::string> refusal;
  for (const auto& r : rooms) {
    auto member = kalvoro::chat::require_room_member(pool, r, user_id);
    if (member && *member) {
      room = r;
      break;
    }
    // A clear "not a member" outranks a failed lookup, whichever came first. If room A fails with
    // an error and room B answers no, the user hears kNotMember; the first error is reported only
    // when every lookup failed.
    if (!refusal || member) refusal = member ? std::string(kNotMember) : std::string(member.error());
  }
  if (!room) return fail(*refusal);

  // Asked before the store is read, so bytes that still lie there are not handed out once the
  // attachment is tombstoned.
  ASSIGN_OR_RETURN(bool tombstoned, documents::is_attachment_tombstoned(pool, attachment_id));
  if (tombstoned) return fail(std::string(kRemoved));
  ASSIGN_OR_RETURN(auto store, open_attachment_store(ctx, pool));
  ASSIGN_OR_RETURN(auto bytes, store->read(attachment_id));
  if (!bytes) return fail(std::string(kStillTransferring));

  std::int64_t epoch = 0;
  std::string kind;
  {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    // The epoch must come from a message in the room that passed the membership check. The same id
    // may be named in another room, whose epochs belong to other keys.
    ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT m.key_epoch, r.kind FROM chat_messages m JOIN chat_rooms r "
                                            "ON r.id = m.room_id WHERE m.attachment_id = ? AND m.room_id = ? "
                                            "LIMIT 1"));
    st.bind_all(attachment_id, *room);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::move(*bytes);
    epoch = st.int64(0);
    kind = st.text(1);
  }
  // The organization room stores its files unsealed, so there is nothing to open.
  if (kind == "org") return std::move(*bytes);
  // A private room's attachment is a frame; anything else is not served as it stands.
  if (!frame_body(*bytes)) return fail(std::string(kStillTransferring));
  // The column is signed but the key lookup takes an unsigned epoch: -1 would turn into
  // 18446744073709551615. A negative epoch is treated as having no key.
  auto key = ctx.keyring && epoch >= 0
                 ? kalvoro::chat::load_room_key(*ctx.keyring, *room, static_cast<std::uint64_t>(epoch))
                 : std::nullopt;
  if (!key) return fail(std::string(kStillTransferring));
  auto opened = open_attachment_frame(key->view(), *bytes, *room);
  if (!opened) return fail(std::string(kStillTransferring));
  return std::move(*opened);
}

Result<AttachmentForSend> check_attachment_for_send(const AppContext& ctx, const PoolHandle& pool,
                                                    std::string_view attachment_id, std::string_view sha256,
                                                    std::int64_t byte_size) {
  ASSIGN_OR_RETURN(auto opened, open_attachment_store(ctx, pool));
  // Shared ownership lets the store travel in the result as a shared_ptr<void>. AttachmentForSend
  // declares it before the lock, so the lock is released first and never outlives its store.
  std::shared_ptr<SqlAttachmentStore> store(std::move(opened));
  // Taken before the row is read; otherwise a delete could remove the attachment between a
  // successful check and the lock.
  auto lock = store->lock_references();
  ASSIGN_OR_RETURN(auto conn, store->pool()->acquire());
  ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT sha256, byte_size FROM attachments WHERE org_id = ? AND id = ?"));
  st.bind_all(store->org_id(), attachment_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  // A missing row, another digest and another size share one answer. The size is compared with the
  // stored bytes, so for a sealed file it is that of the frame.
  if (!row || st.text(0) != sha256 || st.int64(1) != byte_size) return fail(std::string(kAttachmentNotHere));
  return AttachmentForSend{store, std::move(lock)};
}

}  // namespace kalvoro::db::chat

// ---------------------------------------------------------------------------------------------

namespace kalvoro::main {
namespace {

namespace chat = db::chat;

struct AttachmentIdArgs {
  std::string attachment_id;
  KALVORO_ARGS(AttachmentIdArgs, attachment_id)
};
struct SaveForOpenArgs {
  std::string attachment_id;
  std::string file_name;
  KALVORO_ARGS(SaveForOpenArgs, attachment_id, file_name)
};
struct SaveAsArgs {
  std::string attachment_id;
  std::string dest_path;
  KALVORO_ARGS(SaveAsArgs, attachment_id, dest_path)
};

struct ChatAttachmentUpload {
  std::string attachment_id;
  std::string sha256;
  std::int64_t byte_size = 0;
  KALVORO_JSON_RECORD_CAMEL(ChatAttachmentUpload, attachment_id, sha256, byte_size)
};

// Visible ASCII and tabs, nothing else, at least one character.
bool header_text(const std::map<std::string, std::string>& headers, std::string_view name) {
  // The map compares names exactly, so the headers must arrive with lower-case keys.
  auto it = headers.find(std::string(name));
  if (it == headers.end() || it->second.empty()) return false;
  return std::all_of(it->second.begin(), it->second.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
  });
}

// A missing session state and a session without a user both give kAuthRequired. The id is returned
// as a copy, so a later sign-out does not change work already under way.
Result<std::string> signed_in(CommandContext& ctx) {
  auto session = ctx.app().try_state<session_state::SessionState>();
  auto user = session ? session->read_session_value() : std::nullopt;
  if (!user) return fail(std::string(session_state::kAuthRequired));
  return *user;
}

// The signed-in member's opened bytes of the attachment, on the blocking pool.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_for_member(CommandContext& ctx, std::string id,
                                                                          std::string user) {
  auto app = ctx.state<AppContext>("context");
  if (!app) co_return fail(app.error());
  auto pool = database_pool(ctx);
  if (!pool) co_return fail(pool.error());
  // Everything is captured by value because the work runs on another thread, apart from this
  // coroutine's locals.
  auto work = [app = *app, pool = *pool, id = std::move(id), user = std::move(user)] {
    return chat::read_chat_attachment(*app, pool, id, user);
  };
  auto pending = run_blocking_result(ctx, std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace

void register_chat_attachment_commands(CommandRegistry& registry) {
  registry.command("chat_attach_upload", [](CommandContext& ctx) -> boost::asio::awaitable<Result<ChatAttachmentUpload>> {
    auto user = signed_in(ctx);
    if (!user) co_return fail(user.error());
    CommandSink::RawBody* body = ctx.raw_body();
    // Stands in when there is no raw body, so the header checks need no null test. Being static,
    // it outlives the reference bound to it.
    static const std::map<std::string, std::string> kNoHeaders;
    const auto& headers = body ? body->headers : kNoHeaders;
    if (!header_text(headers, "x-room-id")) co_return fail(std::string(chat::kBadRoomHeader));
    if (!header_text(headers, "x-mime")) co_return fail(std::string(chat::kBadMimeHeader));
    if (!body) co_return fail(std::string(chat::kNeedsRawBody));
    auto app = ctx.state<AppContext>("context");
    if (!app) co_return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) co_return fail(pool.error());
    // at() cannot throw here: header_text has already found both names.
    auto work = [app = *app, pool = *pool, user = *user, room = headers.at("x-room-id"), mime = headers.at("x-mime"),
                 bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(body->bytes)),
                 size = body->size]() -> Result<ChatAttachmentUpload> {
      // The shared pointer lets a const lambda give its buffer away without a copy. The work can
      // therefore run only once, as a second run would find the vector emptied.
      auto up = chat::upload_chat_attachment(*app, pool, room, user, mime, std::move(*bytes), size);
      if (!up) return fail(up.error());
      return ChatAttachmentUpload{up->attachment_id, up->sha256, up->byte_size};
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("chat_attachment_data",
                   [](CommandContext& ctx, AttachmentIdArgs a) -> boost::asio::awaitable<Result<BinaryAnswer>> {
                     auto user = signed_in(ctx);
                     if (!user) co_return fail(user.error());
                     if (!chat::valid_attachment_id(a.attachment_id)) co_return fail(std::string(chat::kRemoved));
                     auto pending = read_for_member(ctx, a.attachment_id, *user);
                     auto bytes = co_await std::move(pending);
                     if (!bytes) co_return fail(bytes.error());
                     co_return BinaryAnswer{std::move(*bytes)};
                   });

  registry.command("chat_attachment_save_for_open",
                   [](CommandContext& ctx, SaveForOpenArgs a) -> boost::asio::awaitable<Result<std::string>> {
                     auto user = signed_in(ctx);
                     if (!user) co_return fail(user.error());
                     // The id becomes part of a file name: only plain ids are taken.
                     if (!chat::valid_attachment_id(a.attachment_id))
                       co_return fail(std::string(chat::kBadAttachmentId));
                     auto pending = read_for_member(ctx, a.attachment_id, *user);
                     auto bytes = co_await std::move(pending);
                     if (!bytes) co_return fail(bytes.error());
                     auto app = ctx.state<AppContext>("context");
                     if (!app) co_return fail(app.error());
                     auto work = [dir = chat::attachments_temp_dir(**app), id = a.attachment_id, name = a.file_name,
                                  data = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes))]()
                         -> Result<std::string> {
                       // Checked on every save, right before the file is opened, since the folder
                       // may have been removed or replaced since the last one.
                       RETURN_IF_ERROR(chat::prepare_attachments_temp_dir(dir));
                       const auto path = dir / (id + "-" + chat::sanitize_attachment_file_name(name));
                       // O_NOFOLLOW refuses a symbolic link at the file name itself, while the
                       // folder check covers the step above. Saving the same attachment under the
                       // same name again overwrites the earlier copy.
                       int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
                       if (fd < 0) return fail(std::string(std::strerror(errno)));
                       std::string error;
                       // The mode given to open counts only for a new file, so an existing copy is
                       // narrowed to 0600 before any byte goes in.
                       if (::fchmod(fd, 0600) != 0) error = std::strerror(errno);
                       // write may take less than it was offered: of 10 bytes it may accept 4, and
                       // the next round offers the remaining 6. An interrupted call is repeated
                       // from the same offset.
                       for (std::size_t done = 0; error.empty() && done < data->size();) {
                         ssize_t n = ::write(fd, data->data() + done, data->size() - done);
                         if (n < 0 && errno == EINTR) continue;
                         if (n <= 0) error = std::strerror(errno);
                         else done += static_cast<std::size_t>(n);
                       }
                       // close can be the first to report a failed write, so its result counts,
                       // but an earlier error keeps its message.
                       if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
                       // A partly written copy is removed, so no truncated file is left to be
                       // opened.
                       if (!error.empty()) {
                         ::unlink(path.c_str());
                         return fail(error);
                       }
                       return path.string();
                     };
                     auto written = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(written);
                   });

  registry.command("chat_attachment_save_as",
                   [](CommandContext& ctx, SaveAsArgs a) -> boost::asio::awaitable<Status> {
                     auto user = signed_in(ctx);
                     if (!user) co_return fail(user.error());
                     if (!chat::valid_attachment_id(a.attachment_id)) co_return fail(std::string(chat::kRemoved));
                     auto pending = read_for_member(ctx, a.attachment_id, *user);
                     auto bytes = co_await std::move(pending);
                     if (!bytes) co_return fail(bytes.error());
                     // Only where the save dialog pointed in this run.
                     auto picked = ctx.app().try_state<PickedPaths>();
                     std::filesystem::path target;
                     // A relative path leaves the target empty, which the next test refuses.
                     if (std::filesystem::path(a.dest_path).is_absolute())
                       target = file_io::resolve_write_target(a.dest_path);
                     // The resolved path is both what is compared with the picked ones and what is
                     // written, so the check and the write concern the same file.
                     if (!picked || target.empty() || !picked->contains(target))
                       co_return fail(std::string(kNotPickedMessage));
                     auto work = [target, data = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes))] {
                       // The view carries its length, so zero bytes in a binary file do not end it
                       // early.
                       return file_io::write_text_file_to_path(
                           target, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
                     };
                     auto written = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(written);
                   });
}

}  // namespace kalvoro::main
