/*
 * Seals chat rows into envelopes, queues them in chat_outbox with one row per target device, and
 * resends what still waits. Sending runs through seal_envelope, which reads and seals the row, and
 * enqueue, which stores the serialized envelope. Resending goes the other way:
 * read_pending_envelopes folds the rows back into one envelope per message, the attempt is
 * counted, and ChatLan takes the envelope. Both directions rely on outbox_row_id giving the same
 * id for the same row and device. reseal_room_epoch moves stored bodies and waiting envelopes of
 * one epoch to another key in a single transaction.
 */
#include "domains/chat/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <set>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "replication/lan_state.hpp"
#include "store/record.hpp"

namespace kalvoro::chat {

namespace {

// The tables whose rows travel sealed; a table name reaches SQL only from this list.
constexpr std::array<std::string_view, 5> kChatTables{"chat_rooms", "chat_room_members", "chat_messages",
                                                      "chat_read_state", "chat_message_reactions"};

// Plain ASCII comparisons keep the answer independent of the locale; the bytes of a multi-byte
// UTF-8 character fail all of them.
bool mention_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// The id depends only on the row and the device: "m1" for "d2" hashes "outbox:m1:d2". Queueing the
// same pair twice therefore meets the conflict clause in enqueue, and count_outbox_attempt finds
// the row without a lookup. Changing the format would cut off rows already waiting under the old
// ids.
std::string outbox_row_id(std::string_view entity_id, std::string_view target_device_id) {
  return sha256_hex(fmt::format("outbox:{}:{}", entity_id, target_device_id));
}

// Every column is read as text, so an integer 5 becomes "5" and NULL becomes a JSON null. The
// ordered object keeps the columns in the table's own order. A missing row is a NotFound error,
// unlike the other failures, which carry no kind.
Result<nlohmann::ordered_json> read_row_text_columns(const db::PoolHandle& pool, std::string_view table,
                                                     std::string_view row_id) {
  // This check must stay ahead of the queries below: a table name cannot be bound as a parameter,
  // so it is formatted straight into the SQL.
  if (std::find(kChatTables.begin(), kChatTables.end(), table) == kChatTables.end())
    return fail(fmt::format("read {} columns: not a chat table", table));
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  auto names = db::query_column<std::string>(conn.get(), fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  if (!names) return fail(fmt::format("read {} columns: {}", table, names.error()));
  std::string select;
  for (const auto& n : *names) {
    if (!select.empty()) select += ", ";
    const auto q = db::quote_identifier(n);
    select += fmt::format("CAST({0} AS TEXT) AS {0}", q);
  }
  auto st = conn->prepare(fmt::format("SELECT {} FROM {} WHERE id = ?", select, table));
  if (!st) return fail(fmt::format("read {} row: {}", table, st.error()));
  st->bind_all(row_id);
  auto row = st->step();
  if (!row) return fail(fmt::format("read {} row: {}", table, row.error()));
  if (!*row) return fail(fmt::format("{} row {} not found", table, row_id), ErrorKind::NotFound);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (int i = 0; i < static_cast<int>(names->size()); ++i) {
    auto text = st->opt_text(i);
    out[(*names)[i]] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  }
  return out;
}

// No text gives no value, while text without mentions gives an empty list. From "@[u1] @[a b]
// @[u1]" only one "u1" comes out: the second candidate holds a space and the third is a duplicate.
// Order of first appearance is kept.
std::optional<std::vector<std::string>> extract_mentions(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  const std::string& s = *text;
  std::size_t pos = 0;
  for (;;) {
    const auto open = s.find("@[", pos);
    if (open == std::string::npos) break;
    const auto close = s.find(']', open + 2);
    // Without a closing bracket after this point no later mention can be complete either, so the
    // scan ends.
    if (close == std::string::npos) break;
    const std::string_view candidate(s.data() + open + 2, close - open - 2);
    if (!candidate.empty() && candidate.size() <= 64 && std::all_of(candidate.begin(), candidate.end(), mention_char) &&
        std::find(out.begin(), out.end(), candidate) == out.end())
      out.emplace_back(candidate);
    // The scan resumes after the bracket even when the candidate was refused. In "@[a@[b]" the
    // candidate is "a@[b", which is refused, and the inner "@[b]" is not tried on its own.
    pos = close + 1;
  }
  return out;
}

namespace {

// The row sealed under the room's current key into an envelope without targets; none for the
// organization room.
Result<std::optional<local_sync::ChatEnvelopePayload>> seal_envelope(crypto::Keyring& keyring,
                                                                     const db::PoolHandle& pool,
                                                                     std::string_view entity_id,
                                                                     std::string_view room_id,
                                                                     std::string_view device_id,
                                                                     std::string_view kind, std::string_view table) {
  using Answer = std::optional<local_sync::ChatEnvelopePayload>;
  // An unknown room is an error, but the organization room is a successful empty answer, so
  // callers can tell "nothing to seal" from "could not seal".
  auto rkind = room_kind(pool, room_id);
  if (!rkind) return fail("chat room not found");
  if (*rkind == "org") return Answer{};

  std::int64_t epoch = 0;
  std::optional<std::string> title;
  {
    // The connection lives only inside this lambda, so it is given up before the helpers below
    // take their own from the pool. A NULL key_epoch is read as 0.
    auto meta = [&]() -> Status {
      ASSIGN_OR_RETURN(auto conn, pool->acquire());
      ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT COALESCE(key_epoch, 0), title FROM chat_rooms WHERE id = ?"));
      st.bind_all(room_id);
      ASSIGN_OR_RETURN(bool row, st.step());
      if (row) {
        epoch = st.int64(0);
        title = st.opt_text(1);
      }
      return ok();
    }();
    if (!meta) return fail(fmt::format("read room meta: {}", meta.error()));
  }
  // A negative epoch would wrap to a huge number in the unsigned cast, so it is treated as having
  // no key.
  auto key = epoch < 0 ? std::nullopt : load_room_key(keyring, room_id, static_cast<std::uint64_t>(epoch));
  if (!key) return fail("no room key to seal the envelope with");

  ASSIGN_OR_RETURN(auto row, read_row_text_columns(pool, table, entity_id));
  ASSIGN_OR_RETURN(auto sealed, seal_row(key->view(), room_id, row));

  std::vector<std::string> mentions;
  // The body inside the row is itself sealed, so it is opened here only to find the mentions,
  // which travel in a field beside the sealed row. A body that does not open leaves the list empty
  // and the envelope is still made. The dereference holds because extract_mentions gives no value
  // only for absent text.
  if (table == "chat_messages") {
    auto body = row.find("body");
    if (body != row.end() && body->is_string())
      if (auto text = open_message_body_text(key->view(), room_id, body->get<std::string>()))
        mentions = *extract_mentions(text);
  }

  local_sync::ChatEnvelopePayload env;
  // This field carries the id of whichever row is sent, a membership row as well as a message, and
  // the outbox's message_id column is filled from it.
  env.message_id = std::string(entity_id);
  env.room_id = std::string(room_id);
  env.key_epoch = epoch;
  env.room_kind = *rkind;
  env.room_title = title;
  env.sender_device_id = std::string(device_id);
  env.sealed_row_b64 = std::move(sealed);
  env.kind = std::string(kind);
  env.member_user_ids = active_member_ids(pool, room_id);
  env.mentions = std::move(mentions);
  return Answer{std::move(env)};
}

// One commit for the envelope's outbox rows, one per target; with `replace`, every envelope of the
// same row still waiting goes first.
Status enqueue(const db::PoolHandle& pool, const local_sync::ChatEnvelopePayload& env, bool replace) {
  // The text is made once and stored for each target, so every outbox row holds the full target
  // list as it stood at queueing. Readers must take the device from the row's own column.
  auto text = local_sync::write_record(env);
  if (!text) return fail(fmt::format("serialize envelope: {}", text.error()));
  // With `replace` the work goes on even without targets, because the older envelopes still have
  // to be deleted.
  if (!replace && env.targets.empty()) return ok();
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  auto tx = db::Transaction::begin(conn.get());
  if (!tx) return fail(fmt::format("enqueue outbox: {}", tx.error()));
  // The delete has to come before the inserts: the new rows have the same ids as the old ones for
  // the same devices, and DO NOTHING would otherwise keep the old envelope. It also drops rows for
  // devices that are no longer targets.
  if (replace)
    if (auto r = conn->execute("DELETE FROM chat_outbox WHERE message_id = ?", env.message_id); !r)
      return fail(fmt::format("enqueue outbox: {}", r.error()));
  if (!env.targets.empty()) {
    auto st = conn->prepare(
        "INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, attempts) "
        "VALUES (?, ?, ?, ?, ?, 0) ON CONFLICT(id) DO NOTHING");
    if (!st) return fail(fmt::format("enqueue outbox: {}", st.error()));
    for (const auto& target : env.targets) {
      st->bind_all(outbox_row_id(env.message_id, target), env.message_id, env.room_id, target, as_bytes(*text));
      if (auto r = st->run(); !r) return fail(fmt::format("enqueue outbox: {}", r.error()));
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next target needs this.
      st->reset();
    }
  }
  if (auto c = tx->commit(); !c) return fail(fmt::format("enqueue outbox: {}", c.error()));
  return ok();
}

}  // namespace

// Targets are the devices of the room's members without the sending one, each listed once. An
// empty answer from seal_envelope is passed on with nothing queued. For the kind "message" nothing
// is replaced, so a repeated call leaves a waiting envelope as it was first stored.
Result<std::optional<local_sync::ChatEnvelopePayload>> build_chat_envelope(crypto::Keyring& keyring,
                                                                           const db::PoolHandle& pool,
                                                                           std::string_view entity_id,
                                                                           std::string_view room_id,
                                                                           std::string_view device_id,
                                                                           std::string_view kind,
                                                                           std::string_view table) {
  ASSIGN_OR_RETURN(auto env, seal_envelope(keyring, pool, entity_id, room_id, device_id, kind, table));
  if (!env) return env;
  for (auto& d : list_member_device_keys(pool, room_id))
    if (d.device_id != device_id && std::find(env->targets.begin(), env->targets.end(), d.device_id) == env->targets.end())
      env->targets.push_back(std::move(d.device_id));
  // A later kind replaces every envelope of the same row still waiting.
  RETURN_IF_ERROR(enqueue(pool, *env, kind != "message"));
  return env;
}

namespace {

// A member's other device this device trusts holds the member's conversations: the new one takes
// them from it by the history catch-up, which asks for what came after the newest message it holds.
bool has_another_trusted_device(const db::PoolHandle& pool, std::string_view user_id, std::string_view device_id) {
  // A failed connection or query answers false, so the caller queues the messages rather than
  // passing the device over.
  auto conn = pool->acquire();
  if (!conn) return false;
  auto found = db::query_scalar<std::int64_t>(conn->get(),
                                              "SELECT COUNT(*) FROM org_device_keys WHERE user_id = ? AND id != ? AND "
                                              "is_deleted = 0 AND identity_verified = 1",
                                              0, user_id, device_id);
  return found && *found > 0;
}

}  // namespace

// Works on a best-effort basis: a room or message that fails is printed and skipped, and the rest
// go on. The count covers messages handled without an error, including one whose outbox row for
// that device was already waiting, since enqueue reports success for it.
std::size_t queue_for_new_devices(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view device_id,
                                  const std::vector<std::string>& devices) {
  std::size_t queued = 0;
  const auto me = device_user_id(pool, device_id);
  if (!me) return queued;
  const auto printed = [](std::string_view what, std::string_view target, std::string_view error) {
    std::cerr << fmt::format("[LocalSync] could not queue {} for device {}: {}\n", what, local_sync::log_text(target),
                             local_sync::log_text(error));
  };
  for (const auto& target : devices) {
    if (target == device_id) continue;
    const auto user = device_user_id(pool, target);
    // Skips a device with no known user, another device of this same user, and one whose user
    // already has a different trusted device.
    if (!user || *user == *me || has_another_trusted_device(pool, *user, target)) continue;
    for (const auto& room : shared_private_rooms(pool, *me, *user)) {
      // What this device's member wrote there, oldest first: each row as it stands now.
      struct Row {
        std::string id, kind;
      };
      std::vector<Row> rows;
      auto read = [&]() -> Status {
        // The descending order lets LIMIT keep the newest messages, and the reverse below puts
        // them back in sending order. With a limit of 3 and messages sent at t1 to t5, the query
        // gives t5, t4, t3 and the loop sends t3, t4, t5.
        ASSIGN_OR_RETURN(auto conn, pool->acquire());
        ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT id, is_deleted, edited_at IS NOT NULL FROM chat_messages WHERE "
                                                "room_id = ? AND sender_user_id = ? ORDER BY sent_at DESC, id DESC "
                                                "LIMIT ?"));
        st.bind_all(room, *me, kMessagesForANewDevice);
        for (;;) {
          ASSIGN_OR_RETURN(bool more, st.step());
          if (!more) break;
          // Deletion is tested first, so a message that was edited and later deleted goes out as
          // "delete".
          rows.push_back({st.text(0), st.int64(1) != 0 ? "delete" : st.int64(2) != 0 ? "edit" : "message"});
        }
        return ok();
      }();
      if (!read) {
        printed("the messages of room " + local_sync::log_text(room), target, read.error());
        continue;
      }
      std::reverse(rows.begin(), rows.end());
      for (const auto& row : rows) {
        // seal_envelope is used directly instead of build_chat_envelope, so the new device is the
        // only target. Passing false for `replace` leaves the envelopes waiting for other devices
        // untouched, even for an edit or a delete.
        auto env = seal_envelope(keyring, pool, row.id, room, device_id, row.kind, "chat_messages");
        Status done = env ? ok() : Status(fail(env.error()));
        if (env && *env) {
          (*env)->targets = {target};
          done = enqueue(pool, **env, false);
        }
        if (!done) {
          printed("message " + local_sync::log_text(row.id), target, done.error());
          continue;
        }
        ++queued;
      }
    }
  }
  return queued;
}

// Sends the membership row to the room's member devices and adds the verified devices of the user
// concerned, whether or not the member list names them. The additions are made after
// build_chat_envelope has written the outbox, so they are in the returned envelope only.
Result<std::optional<local_sync::ChatEnvelopePayload>> send_membership_row(crypto::Keyring& keyring,
                                                                           const db::PoolHandle& pool,
                                                                           std::string_view room_id,
                                                                           std::string_view user_id,
                                                                           std::string_view device_id,
                                                                           std::string_view kind) {
  ASSIGN_OR_RETURN(auto built, build_chat_envelope(keyring, pool, membership_id(room_id, user_id), room_id, device_id,
                                                   kind, "chat_room_members"));
  if (!built) return built;
  // The set removes devices found by both lookups and leaves the targets sorted by id. If the
  // second lookup fails, the targets from the build stand.
  std::set<std::string> targets(built->targets.begin(), built->targets.end());
  if (auto conn = pool->acquire()) {
    auto devices = db::query_column<std::string>(
        conn->get(), "SELECT id FROM org_device_keys WHERE user_id = ? AND is_deleted = 0 AND identity_verified = 1",
        user_id);
    if (devices)
      for (auto& d : *devices)
        if (d != device_id) targets.insert(std::move(d));
  }
  built->targets.assign(targets.begin(), targets.end());
  return built;
}

Result<local_sync::ChatEnvelopePayload> deserialize_chat_envelope(std::string_view text) {
  return local_sync::read_record<local_sync::ChatEnvelopePayload>(text);
}

// Folds outbox rows into one envelope per message, in the order of each message's first row. Rows
// (m1, d1), (m2, d1), (m1, d2) give m1 for d1 and d2, then m2 for d1. An absent room or target is
// bound as NULL, which turns that filter off.
Result<std::vector<local_sync::ChatEnvelopePayload>> read_pending_envelopes(db::Connection& db,
                                                                            std::optional<std::string_view> room_id,
                                                                            std::optional<std::string_view> target,
                                                                            OutboxRows which) {
  std::vector<local_sync::ChatEnvelopePayload> out;
  std::map<std::string, std::size_t, std::less<>> by_message;
  // Due once first * (2^(attempts + 1) - 1) seconds have passed since queueing; past twenty
  // attempts, a year or more: then only a new session sends it again.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT target_device_id, CAST(sealed_envelope AS TEXT) FROM chat_outbox "
                                       "WHERE (?1 IS NULL OR room_id = ?1) AND (?2 IS NULL OR target_device_id = ?2) "
                                       "AND attempts <= ?3 AND (?4 = 0 OR queued_at <= datetime('now', '-' || "
                                       "(?5 * ((1 << (MIN(attempts, 20) + 1)) - 1)) || ' seconds')) "
                                       "ORDER BY queued_at ASC, rowid ASC"));
  const auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  // The fourth value switches the waiting time on for due rows only. If the first delay were 30
  // seconds, rows with 0, 1 and 2 attempts would be due 30, 90 and 210 seconds after queueing. The
  // bind order must follow ?1 to ?5.
  st.bind_all(text(room_id), text(target), kMaxOutboxAttempts, std::int64_t{which == OutboxRows::Due ? 1 : 0},
              static_cast<std::int64_t>(kOutboxFirstDue.count()));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    auto env = deserialize_chat_envelope(st.text(1));
    // An envelope that cannot be parsed is passed over and its row stays in the table.
    if (!env) continue;
    // The map holds positions in `out` rather than pointers, which would dangle when the vector
    // grows. The id is copied as the key before the envelope is moved away.
    auto [it, fresh] = by_message.try_emplace(env->message_id, out.size());
    if (fresh) {
      out.push_back(std::move(*env));
      // The stored list names every device from queueing time. It is emptied and refilled from the
      // rows read, so a device whose row was already cleared is not sent to again.
      out.back().targets.clear();
    }
    auto target = st.text(0);
    auto& targets = out[it->second].targets;
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
  }
  return out;
}

// Each target has its own counter. A failed update is ignored and that row keeps its old count; a
// row already cleared simply matches nothing.
void count_outbox_attempt(db::Connection& db, const local_sync::ChatEnvelopePayload& envelope) {
  for (const auto& target : envelope.targets)
    (void)db.execute("UPDATE chat_outbox SET attempts = attempts + 1 WHERE id = ?", outbox_row_id(envelope.message_id, target));
}

// Both steps run in the caller's transaction, and an error return leaves the commit or rollback to
// the caller. The epoch number stays the same and only the key changes, so the epoch serves here
// to pick the rows.
Status reseal_room_epoch(db::WriteTransaction& tx, std::string_view room_id, std::int64_t epoch, crypto::KeyView from,
                         crypto::KeyView to) {
  // Three outcomes: a resealed body, no value when `from` does not open it, and an error when
  // sealing under `to` fails. No value leaves the body as it stands; the error ends the whole
  // reseal.
  const auto reseal_body = [&](std::string_view sealed) -> Result<std::optional<std::string>> {
    auto text = open_message_body_text(from, room_id, sealed);
    if (!text) return std::optional<std::string>{};
    ASSIGN_OR_RETURN(auto again, seal_message_body(to, room_id, *text));
    return std::optional<std::string>{std::move(again)};
  };

  // The new bodies are gathered first and written after the SELECT has ended, because SQLite does
  // not define whether a running query sees rows changed under it. The envelopes below follow the
  // same pattern.
  std::vector<std::pair<std::string, std::string>> bodies;
  {
    ASSIGN_OR_RETURN(auto st, tx.db().prepare("SELECT id, body FROM chat_messages WHERE room_id = ? AND key_epoch = ? "
                                              "AND body IS NOT NULL"));
    st.bind_all(room_id, epoch);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ASSIGN_OR_RETURN(auto again, reseal_body(st.text(1)));
      if (again) bodies.emplace_back(st.text(0), std::move(*again));
    }
  }
  for (const auto& [id, body] : bodies) {
    // Every message gets its own mark and change entry, holding just the body, in the same
    // transaction as the update.
    ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
    RETURN_IF_ERROR(tx.db().execute("UPDATE chat_messages SET body = ? WHERE id = ?", body, id));
    RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_messages", id, ChatChange::Updated, room_id,
                                    nlohmann::json{{"body", body}}));
  }

  std::vector<std::pair<std::string, std::string>> envelopes;
  {
    ASSIGN_OR_RETURN(auto st, tx.db().prepare("SELECT id, CAST(sealed_envelope AS TEXT) FROM chat_outbox WHERE room_id = ?"));
    st.bind_all(room_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      auto env = deserialize_chat_envelope(st.text(1));
      // The epoch is taken from the parsed envelope, since the query selects by room alone.
      // Envelopes of other epochs are left as they are.
      if (!env || env->key_epoch != epoch) continue;
      auto opened = open_sealed_row(from, room_id, env->sealed_row_b64);
      if (!opened) continue;
      // A message is sealed twice: its body on its own, and then the whole row around it. Both
      // layers have to move to the new key, or the row would open and its body would not. Rows
      // without a body text need only the outer one.
      auto body = opened->find("body");
      if (body != opened->end() && body->is_string()) {
        ASSIGN_OR_RETURN(auto again, reseal_body(body->get<std::string>()));
        if (again) *body = std::move(*again);
      }
      ASSIGN_OR_RETURN(env->sealed_row_b64, seal_row(to, room_id, *opened));
      ASSIGN_OR_RETURN(auto text, local_sync::write_record(*env));
      envelopes.emplace_back(st.text(0), std::move(text));
    }
  }
  for (const auto& [id, text] : envelopes)
    RETURN_IF_ERROR(tx.db().execute("UPDATE chat_outbox SET sealed_envelope = ? WHERE id = ?", as_bytes(text), id));
  return ok();
}

// Drops rows that have used up their attempts, then hands the rest to the network. A row at
// exactly the maximum still goes out once more: with a maximum of 3, passes at counts 0, 1, 2 and
// 3 send it, and at 4 it is deleted.
void resend_chat_outbox(const db::PoolHandle& pool, ChatLan& lan, const KeysAhead& keys_ahead, OutboxRows which) {
  auto conn = pool->acquire();
  if (!conn) return;
  (void)conn->get().execute("DELETE FROM chat_outbox WHERE attempts > ?", kMaxOutboxAttempts);
  auto pending = read_pending_envelopes(conn->get(), std::nullopt, std::nullopt, which);
  if (!pending) return;
  // Attempts are counted before sending, so a send that fails also lengthens the wait and moves
  // the row towards its end.
  for (const auto& envelope : *pending) count_outbox_attempt(conn->get(), envelope);
  // Given back before the loop, because keys_ahead receives the pool itself and the network calls
  // need no connection.
  conn->release();
  std::set<std::string> handed;  // room, epoch and device of each key sent in this pass
  for (const auto& envelope : *pending) {
    if (keys_ahead) {
      // Keys go ahead of the envelope that needs them, once per room, epoch and device in a pass.
      // With two envelopes of one room and epoch for d1, only the first asks for the key. The
      // device is marked even when keys_ahead returns nothing, so it is not asked about again in
      // this pass.
      std::vector<std::string> fresh;
      for (const auto& target : envelope.targets)
        if (handed.insert(fmt::format("{}\n{}\n{}", envelope.room_id, envelope.key_epoch, target)).second)
          fresh.push_back(target);
      if (!fresh.empty()) {
        if (auto keys = keys_ahead(pool, envelope.room_id, envelope.key_epoch, fresh); !keys.empty())
          lan.send_room_keys(std::move(keys));
      }
    }
    if (auto sent = lan.send_chat_envelope(envelope); !sent)
      std::cerr << fmt::format("[LocalSync] could not resend a pending chat envelope: {}\n",
                               local_sync::log_text(sent.error()));
  }
}

// Removes the waiting row of one device and leaves those of the other targets. Clearing an entry
// that is already gone succeeds, so a repeated call does no harm.
Status clear_outbox_entry(const db::PoolHandle& pool, std::string_view message_id, std::string_view target_device_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(fmt::format("clear outbox: {}", conn.error()));
  if (auto r = conn->get().execute("DELETE FROM chat_outbox WHERE message_id = ? AND target_device_id = ?", message_id,
                                   target_device_id);
      !r)
    return fail(fmt::format("clear outbox: {}", r.error()));
  return ok();
}

}  // namespace kalvoro::chat
