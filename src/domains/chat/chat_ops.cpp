/*
 * Carries out a member's chat commands on the local database and then hands the result to the
 * room's other devices. Commands on messages, reactions and read positions check membership first,
 * then change the row and log the change inside one write transaction, so both commit or neither
 * does. Bodies are sealed with the room's send key when there is one, and the key's epoch is
 * stored beside them; without a key the body is kept as given under epoch 0. Envelopes are built
 * after the commit, and a failure there is printed while the command still succeeds. Sending,
 * editing and deleting all finish in share_message_change, and the two room creators in
 * announce_room.
 */
#include "domains/chat/chat_ops.hpp"

#include <fmt/format.h>

#include <array>
#include <iostream>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/text_fold.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "replication/lan_state.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::chat {

namespace {

// "system" is listed although send_message refuses it: it passes the list check and then gets its
// own refusal, while a kind such as "poll" gets the unknown-kind message.
constexpr std::array<std::string_view, 5> kMessageKinds{"text", "image", "file", "voice", "system"};

// The opener of a direct room that has no key here makes epoch 0, whoever the issuer is, so its
// messages can be written at once. True when it made one.
bool ensure_opener_key(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id) {
  // Epoch 0 alone does not tell whether a key exists, so the keyring is asked as well. A room at
  // epoch 2 stops at the first test; a room at epoch 0 whose key loads stops at the second.
  if (room_key_epoch(pool, room_id) != 0 || load_room_key(keyring, room_id, 0)) return false;
  auto key = generate_room_key();
  // A failed store counts as no key made: the room still opens, and the caller then sends no key
  // request to the partner.
  if (auto stored = store_room_key_once(keyring, room_id, 0, key.view()); !stored) {
    std::cerr << fmt::format("[LocalSync] could not store the new room key for {}: {}\n", local_sync::log_text(room_id),
                             local_sync::log_text(stored.error()));
    return false;
  }
  return true;
}

// Needs a view read after the room's rows were written, because the member list handed on comes
// from it. The membership goes out before the key is sealed for the members' devices.
void announce_room(const ChatCall& call, const ChatRoomView& view) {
  call.lan.propagate_chat_room_changes(view.id, view.member_ids);
  call.lan.seal_room_key_for_member_devices(view.id);
}

}  // namespace

Result<ChatRoomView> get_or_create_direct_room(const ChatCall& call, std::string_view other_user_id) {
  const std::string device = call.lan.sync_device_id();
  // Refused before the id is derived, so no room with the same person on both sides is ever
  // written.
  if (other_user_id == call.user_id) return fail(std::string(kDirectWithYourself));
  // The id comes from the two user ids instead of being drawn at random as for a group, so opening
  // the chat again works on the same room and does not add a second one.
  const std::string room = direct_room_id(call.user_id, other_user_id);
  RETURN_IF_ERROR(insert_direct_room(call.ctx, call.pool, room, call.user_id, other_user_id));
  // The key is made before the view is read, but who issues the room's keys can only be told from
  // the view. The result is therefore kept until the request below is decided.
  const bool made_key = ensure_opener_key(*call.ctx.keyring, call.pool, room);
  ASSIGN_OR_RETURN(auto view, read_room_view(call.pool, room));
  announce_room(call, view);
  // The key this device just made is only a stand-in when the partner issues the room's keys: ask
  // the partner's devices for theirs, which open the room there and replace the stand-in here.
  if (made_key && room_key_issuer(view.kind, view.created_by, view.member_ids) != call.user_id)
    call.lan.send_room_keys({local_sync::SyncMessage::make<local_sync::MessageKind::ChatRoomKeyRequest>(
        local_sync::ChatRoomKeyRequestPayload{room, device})});
  return view;
}

Result<ChatRoomView> create_group_room(const ChatCall& call, std::string_view title,
                                       const std::vector<std::string>& member_user_ids) {
  const std::string device = call.lan.sync_device_id();
  const std::string name = db::trim_unicode_space(title);
  if (name.empty()) return fail(std::string(kGroupNeedsName));
  const std::string room = new_uuid_v4();
  bool inserted = false;
  {
    // The room and all its memberships share one transaction: if any insert fails, the early
    // return skips the commit and no group with half its members remains.
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(call.ctx, call.pool));
    ASSIGN_OR_RETURN(inserted, insert_room(tx, room, "group", name, call.user_id));
    RETURN_IF_ERROR(upsert_membership(tx, room, call.user_id, "admin"));
    // The creator is skipped because the upsert would otherwise write "member" over the "admin"
    // role set just above. With creator u1 and the list [u1, u2], u1 stays admin and u2 becomes a
    // member.
    for (const auto& member : member_user_ids)
      if (member != call.user_id) RETURN_IF_ERROR(upsert_membership(tx, room, member, "member"));
    RETURN_IF_ERROR(tx.commit());
  }
  // Runs after the commit because it works through the pool and not through the transaction, and
  // only when this call inserted the room. It comes before announce_room, which seals the key for
  // the members' devices.
  if (inserted) create_room_key(*call.ctx.keyring, call.pool, room, call.user_id);
  ASSIGN_OR_RETURN(auto view, read_room_view(call.pool, room));
  announce_room(call, view);
  return view;
}

Status leave_room(const ChatCall& call, std::string_view room_id) {
  const std::string device = call.lan.sync_device_id();
  ASSIGN_OR_RETURN(auto view, read_room_view(call.pool, room_id));
  // Tested before the transaction opens, so a refused request leaves the membership untouched.
  if (view.kind == "org") return fail(std::string(kCannotLeaveOrg));
  const std::string id = membership_id(room_id, call.user_id);
  {
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(call.ctx, call.pool));
    // Each command here that logs a change takes the mark inside its transaction before the row is
    // touched and passes it to log_chat_change afterwards. Keep that order when adding a write.
    ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
    // The first departure time is kept.
    RETURN_IF_ERROR(tx.db().execute("UPDATE chat_room_members SET left_at = datetime('now'), updated_at = "
                                    "datetime('now') WHERE id = ? AND left_at IS NULL",
                                    id));
    // One changed row means this call ended the membership. On a repeated leave the UPDATE matches
    // nothing, so no second log entry is written, yet the transaction commits and the envelope is
    // still built.
    if (tx.db().changes() == 1)
      RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_room_members", id, ChatChange::Updated, room_id,
                                      nlohmann::json{{"left_at", "now"}}));
    RETURN_IF_ERROR(tx.commit());
  }
  // Built from the committed membership whether or not this call changed it, so leaving again
  // offers the departure to the devices once more. An empty result means there is nothing to
  // dispatch.
  auto built = send_membership_row(*call.ctx.keyring, call.pool, room_id, call.user_id, device, "member_left");
  if (!built)
    std::cerr << fmt::format("[LocalSync] could not build the member_left envelope for {}: {}\n",
                             local_sync::log_text(room_id), local_sync::log_text(built.error()));
  else if (*built)
    call.lan.dispatch_chat_envelope(**built);
  return ok();
}

// Validates the input, seals the body, writes row and log entry, and fills the answer from the
// same values. Checks run from the cheapest to those needing the database: kind, content,
// membership, attachment. The key is opened and the body sealed before the write transaction
// starts, so a sealing failure leaves nothing behind.
Result<ChatMessageView> send_message(const ChatCall& call, const SendInput& input, const AttachmentCheck& attachment_check) {
  const std::string device = call.lan.sync_device_id();
  if (std::find(kMessageKinds.begin(), kMessageKinds.end(), input.kind) == kMessageKinds.end())
    return fail(fmt::format("Unknown message kind '{}'.", input.kind));
  if (input.kind == "system") return fail(std::string(kSystemMessage));
  // Trimming only decides whether there is text; the body itself is stored untrimmed. "  hi "
  // keeps its spaces, while "   " counts as no text and is accepted only with an attachment, in
  // which case the body is stored as NULL.
  const bool has_text = input.body && !db::trim_unicode_space(*input.body).empty();
  if (!has_text && !input.attachment) return fail(std::string(kNeedsTextOrAttachment));
  // Two different failures: a database error is returned as it is, a plain "no" becomes the
  // not-a-member refusal.
  ASSIGN_OR_RETURN(bool member, require_room_member(call.pool, input.room_id, call.user_id));
  if (!member) return fail(std::string(kNotAMember));
  if (input.attachment) {
    // An empty std::function throws when called, so this test must come before the call below.
    if (!attachment_check) return fail(std::string(kAttachmentsNotHere));
    RETURN_IF_ERROR(attachment_check(call.pool, *input.attachment));
  }

  const std::string id = new_uuid_v4();
  // Drawn once and used for the row, the log entry, the answer and the search index, so all four
  // agree on the time.
  const std::string sent_at = next_write_stamp(call.ctx);
  std::optional<std::string> stored_body;
  std::int64_t epoch = 0;
  {
    // Opened even for a message that is only an attachment, because the row records the epoch in
    // any case. In a room whose send key has epoch 3, such a row has a NULL body and key_epoch 3.
    ASSIGN_OR_RETURN(auto send_key, open_room_key_for_send(*call.ctx.keyring, call.pool, input.room_id));
    if (send_key) epoch = send_key->epoch;
    if (has_text) {
      if (!send_key) {
        stored_body = *input.body;
      } else {
        auto sealed = seal_message_body(send_key->key.view(), input.room_id, *input.body);
        if (!sealed) return fail("Could not seal the message: " + sealed.error());
        stored_body = std::move(*sealed);
      }
    }
  }  // the key's working copy is wiped here

  // Points into the caller's input, which outlives every use below; null means no attachment.
  const auto* a = input.attachment ? &*input.attachment : nullptr;
  ChatMessageView view;
  {
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(call.ctx, call.pool));
    ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
    ASSIGN_OR_RETURN(auto st, tx.db().prepare("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, "
                                              "sent_at, attachment_id, file_name, mime, byte_size, sha256, "
                                              "duration_ms, key_epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // Wraps one attachment field in an optional, so without an attachment each of these columns
    // becomes NULL and not an empty string or 0. duration_ms is already optional and is bound
    // directly; going through here would nest one optional in another.
    auto opt = [&](auto member) {
      return a ? std::optional<std::decay_t<decltype(a->*member)>>(a->*member) : std::nullopt;
    };
    st.bind_all(id, input.room_id, call.user_id, input.kind, stored_body, sent_at, opt(&AttachmentMeta::attachment_id),
                opt(&AttachmentMeta::file_name), opt(&AttachmentMeta::mime), opt(&AttachmentMeta::byte_size),
                opt(&AttachmentMeta::sha256), a ? a->duration_ms : std::nullopt, epoch);
    RETURN_IF_ERROR(st.run());
    // The log entry gets stored_body, the same text as the row, so in a room with a key the clear
    // text enters neither of them.
    RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_messages", id, ChatChange::Created, input.room_id,
                                    nlohmann::json{{"id", id},
                                                   {"room_id", input.room_id},
                                                   {"sender_user_id", call.user_id},
                                                   {"kind", input.kind},
                                                   {"body", stored_body ? nlohmann::json(*stored_body) : nullptr},
                                                   {"sent_at", sent_at},
                                                   {"key_epoch", epoch}}));
    // The answer is what this transaction wrote: nothing after the commit can make it fail.
    view.id = id;
    view.room_id = input.room_id;
    view.sender_user_id = call.user_id;
    view.kind = input.kind;
    // The caller gets the clear text it sent, not the sealed form in the row. A blank body comes
    // back as none, matching the stored NULL.
    view.body = has_text ? input.body : std::nullopt;
    view.sent_at = sent_at;
    if (a) {
      view.attachment_id = a->attachment_id;
      view.file_name = a->file_name;
      view.mime = a->mime;
      view.byte_size = a->byte_size;
      view.sha256 = a->sha256;
      view.duration_ms = a->duration_ms;
      // Asked through the transaction's own connection, since the row just inserted is not yet
      // visible to any other. A failure here still returns before the commit, so the message is
      // not stored.
      ASSIGN_OR_RETURN(auto removed, db::query_scalar<std::int64_t>(
                                         tx.db(),
                                         "SELECT " + attachment_removed_column() +
                                             " FROM chat_messages WHERE id = ?",
                                         0, id));
      view.attachment_removed = removed != 0;
    }
    view.key_epoch = epoch;
    RETURN_IF_ERROR(tx.commit());
  }

  // After the commit and best effort, in one write: the new message's search entry and the room's
  // place in the list.
  if (auto conn = call.pool->acquire()) {
    if (auto tx = db::Transaction::begin(conn->get())) {
      if (has_text) (void)index_new_chat_message(conn->get(), id, input.room_id, call.user_id, sent_at, *input.body);
      (void)conn->get().execute("UPDATE chat_rooms SET updated_at = datetime('now') WHERE id = ?", input.room_id);
      (void)tx->commit();
    }
  }
  share_message_change(call, id, input.room_id, "message");
  return view;
}

namespace {

// What edit and delete need to know before they may write. It is read inside their write
// transaction, so it still holds when the UPDATE runs.
struct Lookup {
  std::string sender_user_id;
  bool is_deleted = false;
  // Remembered because deletion clears the column, and the attachment is reclaimed only
  // afterwards.
  std::optional<std::string> attachment_id;
};
// A message of another room reads like a missing one, so no id is confirmed across rooms.
Result<std::optional<Lookup>> look_up(db::Connection& db, std::string_view room_id, std::string_view message_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT sender_user_id, is_deleted, attachment_id, (room_id = ?) AS in_room "
                                       "FROM chat_messages WHERE id = ?"));
  st.bind_all(room_id, message_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  // Column 3 is in_room. Looking up a message of room A with room B finds the row but reads 0
  // there, and ends in the same empty optional as an unknown id. A database error stays a failed
  // Result, so callers can tell it from "not found".
  if (!row || st.int64(3) != 1) return std::optional<Lookup>{};
  return std::optional<Lookup>{Lookup{st.text(0), st.int64(1) != 0, st.opt_text(2)}};
}

// Turns a "no" into a failed Status, so that callers need a single RETURN_IF_ERROR for both a
// refusal and a database error.
Status require_member(const ChatCall& call, std::string_view room_id) {
  ASSIGN_OR_RETURN(bool member, require_room_member(call.pool, room_id, call.user_id));
  if (!member) return fail(std::string(kNotAMember));
  return ok();
}

}  // namespace

Result<ChatMessageView> edit_message(const ChatCall& call, std::string_view room_id, std::string_view message_id,
                                     std::string_view body) {
  const std::string device = call.lan.sync_device_id();
  RETURN_IF_ERROR(require_member(call, room_id));
  // Unlike a new message, an edit is stored trimmed, and the trimmed text is also what gets
  // indexed and returned.
  const std::string text = db::trim_unicode_space(body);
  if (text.empty()) return fail(std::string(kEditEmpty));
  ChatMessageView view;
  {
    // Checked and written in one transaction: a deletion cannot slip in between.
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(call.ctx, call.pool));
    ASSIGN_OR_RETURN(auto found, look_up(tx.db(), room_id, message_id));
    if (!found) return fail(std::string(kMessageNotFound));
    // Ownership is tested before deletion, so someone else's deleted message answers with the
    // ownership refusal.
    if (found->sender_user_id != call.user_id) return fail(std::string(kOnlyOwnEdit));
    if (found->is_deleted) return fail(std::string(kEditDeleted));
    std::string stored = text;
    std::int64_t epoch = 0;
    {
      // The new body is sealed with the room's present send key, not the one the message was first
      // sent under. Body and key_epoch must therefore change in the same UPDATE: a message sent at
      // epoch 2 and edited at epoch 4 would otherwise hold epoch 4 text labelled 2.
      ASSIGN_OR_RETURN(auto send_key, open_room_key_for_send(*call.ctx.keyring, call.pool, room_id));
      if (send_key) {
        epoch = send_key->epoch;
        auto sealed = seal_message_body(send_key->key.view(), room_id, text);
        if (!sealed) return fail("Could not seal the edited message: " + sealed.error());
        stored = std::move(*sealed);
      }
    }
    const std::string edited_at = next_write_stamp(call.ctx);
    ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
    RETURN_IF_ERROR(tx.db().execute("UPDATE chat_messages SET body = ?, edited_at = ?, key_epoch = ? WHERE id = ?",
                                    stored, edited_at, epoch, message_id));
    RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_messages", message_id, ChatChange::Updated, room_id,
                                    nlohmann::json{{"body", stored}, {"edited_at", edited_at}, {"key_epoch", epoch}}));
    // Read back on the same connection to pick up the columns the edit leaves alone, such as
    // sent_at, together with the new values. The row's body may be sealed, so the clear text
    // replaces it in the answer.
    ASSIGN_OR_RETURN(auto row, read_stored_message(tx.db(), message_id));
    if (!row) return fail(std::string(kMessageNotFound));
    view = std::move(*row);
    view.body = text;
    RETURN_IF_ERROR(tx.commit());
  }
  (void)index_chat_message(call.pool, message_id, room_id, view.sender_user_id, view.sent_at, text);
  share_message_change(call, message_id, room_id, "edit");
  return view;
}

// Keeps the row as a marker with its content cleared, so there is still something to share with
// the other devices. The attachment is handed to reclaim once the row no longer names it.
Status delete_message(const ChatCall& call, std::string_view room_id, std::string_view message_id,
                      const AttachmentReclaim& reclaim) {
  const std::string device = call.lan.sync_device_id();
  RETURN_IF_ERROR(require_member(call, room_id));
  std::optional<std::string> attachment;
  {
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(call.ctx, call.pool));
    ASSIGN_OR_RETURN(auto found, look_up(tx.db(), room_id, message_id));
    if (!found) return fail(std::string(kMessageNotFound));
    if (found->sender_user_id != call.user_id) return fail(std::string(kOnlyOwnDelete));
    // A message already deleted is not written again: its first deletion time stays, and
    // attachment stays empty, so reclaim is not called a second time.
    if (!found->is_deleted) {
      const std::string deleted_at = next_write_stamp(call.ctx);
      ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
      RETURN_IF_ERROR(tx.db().execute(
          "UPDATE chat_messages SET is_deleted = 1, deleted_at = ?, body = NULL, attachment_id = NULL, file_name = "
          "NULL, mime = NULL, byte_size = NULL, sha256 = NULL, duration_ms = NULL WHERE id = ?",
          deleted_at, message_id));
      RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_messages", message_id, ChatChange::Updated, room_id,
                                      nlohmann::json{{"is_deleted", 1}, {"deleted_at", deleted_at}, {"body", nullptr}}));
      RETURN_IF_ERROR(tx.commit());
      // Set only after the commit. If the commit fails, the message still exists and its
      // attachment must not be given back.
      attachment = found->attachment_id;
      (void)unindex_chat_message(call.pool, message_id);
    }
  }
  if (attachment && !attachment->empty() && reclaim) reclaim(call.pool, *attachment);
  // A repeated deletion is shared again.
  share_message_change(call, message_id, room_id, "delete");
  return ok();
}

Status mark_read(const ChatCall& call, std::string_view room_id, std::string_view up_to_sent_at) {
  const std::string device = call.lan.sync_device_id();
  RETURN_IF_ERROR(require_member(call, room_id));
  // Derived from room and user, so each member has one read position per room and the upsert below
  // finds it again.
  const std::string id = read_state_id(room_id, call.user_id);
  {
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(call.ctx, call.pool));
    ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
    // Must be read before the upsert, after which the row exists either way. It decides whether
    // the log entry is a creation with the whole row or an update with only the position.
    ASSIGN_OR_RETURN(auto existed, db::query_scalar<std::int64_t>(tx.db(), "SELECT 1 FROM chat_read_state WHERE id = ?",
                                                                  0, id));
    // MAX keeps the later of the two stamps, so a late or repeated mark cannot move the position
    // back: with 10:05 stored, a mark for 10:02 leaves 10:05. The values are compared as stored,
    // so stamps must share one sortable format.
    RETURN_IF_ERROR(tx.db().execute(
        "INSERT INTO chat_read_state (id, room_id, user_id, last_read_at) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO "
        "UPDATE SET last_read_at = MAX(last_read_at, excluded.last_read_at), updated_at = datetime('now')",
        id, room_id, call.user_id, up_to_sent_at));
    // The stored position can be later than the one passed in, so the log takes the value read
    // back and not the argument.
    ASSIGN_OR_RETURN(auto now_at, db::query_scalar<std::string>(
                                      tx.db(), "SELECT last_read_at FROM chat_read_state WHERE id = ?", "", id));
    RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_read_state", id,
                                    existed == 1 ? ChatChange::Updated : ChatChange::Created, room_id,
                                    existed == 1 ? nlohmann::json{{"last_read_at", now_at}}
                                                 : nlohmann::json{{"id", id},
                                                                  {"room_id", room_id},
                                                                  {"user_id", call.user_id},
                                                                  {"last_read_at", now_at}}));
    RETURN_IF_ERROR(tx.commit());
  }
  // The newest position waits in the outbox until each device took it; a newer mark replaces it there.
  auto built = build_chat_envelope(*call.ctx.keyring, call.pool, id, room_id, device, "read_state", "chat_read_state");
  // A failure is only printed, since the position is already committed. An envelope without
  // targets is not dispatched.
  if (!built)
    std::cerr << fmt::format("[LocalSync] could not build the read_state envelope for {}: {}\n",
                             local_sync::log_text(room_id), local_sync::log_text(built.error()));
  else if (*built && !(*built)->targets.empty())
    call.lan.dispatch_chat_envelope(**built);
  return ok();
}

Result<bool> toggle_reaction(const ChatCall& call, std::string_view room_id, std::string_view message_id,
                             std::string_view emoji) {
  const std::string device = call.lan.sync_device_id();
  RETURN_IF_ERROR(require_member(call, room_id));
  const std::string trimmed = db::trim_unicode_space(emoji);
  // The limit counts bytes, not characters: four code points of 4 bytes each fill the 16, and a
  // fifth makes 20 and is refused.
  if (trimmed.empty() || trimmed.size() > kMaxReactionBytes) return fail(std::string(kNotAReaction));
  // Message, user and emoji together name the row. The same emoji toggles one row, and a different
  // emoji from the same user gets a row of its own.
  const std::string id = reaction_id(message_id, call.user_id, trimmed);
  bool present = false;
  {
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(call.ctx, call.pool));
    ASSIGN_OR_RETURN(auto st, tx.db().prepare("SELECT (room_id = ?) AS in_room, is_deleted FROM chat_messages WHERE id = ?"));
    st.bind_all(room_id, message_id);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return fail(std::string(kMessageNotFound));
    if (st.int64(0) != 1 || st.int64(1) != 0) return fail(std::string(kCannotReact));
    // Releases the finished SELECT, so no read stays open on this connection while the reaction is
    // written and committed.
    st = db::Statement();
    ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
    // The first use inserts the row with is_deleted 0; each later one flips it, 1 - 0 = 1 and then
    // 1 - 1 = 0. The row is never removed, so taking a reaction away is a change that can be
    // shared like any other.
    RETURN_IF_ERROR(tx.db().execute(
        "INSERT INTO chat_message_reactions (id, message_id, room_id, user_id, emoji, is_deleted) VALUES (?, ?, ?, ?, "
        "?, 0) ON CONFLICT(id) DO UPDATE SET is_deleted = 1 - chat_message_reactions.is_deleted, updated_at = "
        "datetime('now')",
        id, message_id, room_id, call.user_id, trimmed));
    // The upsert does not tell which way it went, so the flag is read back. The default of 1 makes
    // a missing row count as not present.
    ASSIGN_OR_RETURN(auto deleted, db::query_scalar<std::int64_t>(
                                       tx.db(), "SELECT is_deleted FROM chat_message_reactions WHERE id = ?", 1, id));
    present = deleted == 0;
    RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_message_reactions", id, ChatChange::Updated, room_id,
                                    nlohmann::json{{"is_deleted", deleted}}));
    RETURN_IF_ERROR(tx.commit());
  }
  auto built = build_chat_envelope(*call.ctx.keyring, call.pool, id, room_id, device, "reaction", "chat_message_reactions");
  // Three outcomes: an error is printed, an empty result goes out as an entity change, and an
  // envelope is dispatched. The toggle is committed by now, so the caller gets its answer in each
  // case.
  if (!built)
    std::cerr << fmt::format("[LocalSync] could not build the reaction envelope for {}: {}\n", local_sync::log_text(id),
                             local_sync::log_text(built.error()));
  else if (!*built)
    call.lan.propagate_entity_change("chat_message_reaction", id);
  else
    call.lan.dispatch_chat_envelope(**built);
  return present;
}

// The envelope is built through the pool, not the caller's transaction, so the row must be
// committed before this is called. kind only labels the event ("message", "edit" or "delete"
// here); the table is chat_messages for each of them.
void share_message_change(const ChatCall& call, std::string_view message_id, std::string_view room_id,
                          std::string_view kind) {
  const std::string device = call.lan.sync_device_id();
  auto built = build_chat_envelope(*call.ctx.keyring, call.pool, message_id, room_id, device, kind, "chat_messages");
  if (!built) {
    std::cerr << fmt::format("[LocalSync] could not build the {} envelope for {}: {}\n", kind, local_sync::log_text(message_id),
                             local_sync::log_text(built.error()));
    return;
  }
  if (!*built) {
    call.lan.propagate_entity_change("chat_message", message_id);
    return;
  }
  call.lan.dispatch_chat_envelope(**built);
}

}  // namespace kalvoro::chat
