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

bool mention_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string outbox_row_id(std::string_view entity_id, std::string_view target_device_id) {
  return sha256_hex(fmt::format("outbox:{}:{}", entity_id, target_device_id));
}

Result<nlohmann::ordered_json> read_row_text_columns(const db::PoolHandle& pool, std::string_view table,
                                                     std::string_view row_id) {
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

std::optional<std::vector<std::string>> extract_mentions(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  const std::string& s = *text;
  std::size_t pos = 0;
  for (;;) {
    const auto open = s.find("@[", pos);
    if (open == std::string::npos) break;
    const auto close = s.find(']', open + 2);
    if (close == std::string::npos) break;
    const std::string_view candidate(s.data() + open + 2, close - open - 2);
    if (!candidate.empty() && candidate.size() <= 64 && std::all_of(candidate.begin(), candidate.end(), mention_char) &&
        std::find(out.begin(), out.end(), candidate) == out.end())
      out.emplace_back(candidate);
    pos = close + 1;
  }
  return out;
}

Result<std::optional<local_sync::ChatEnvelopePayload>> build_chat_envelope(crypto::Keyring& keyring,
                                                                           const db::PoolHandle& pool,
                                                                           std::string_view entity_id,
                                                                           std::string_view room_id,
                                                                           std::string_view device_id,
                                                                           std::string_view kind,
                                                                           std::string_view table) {
  using Answer = std::optional<local_sync::ChatEnvelopePayload>;
  auto rkind = room_kind(pool, room_id);
  if (!rkind) return fail("chat room not found");
  if (*rkind == "org") return Answer{};

  std::int64_t epoch = 0;
  std::optional<std::string> title;
  {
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
  auto key = epoch < 0 ? std::nullopt : load_room_key(keyring, room_id, static_cast<std::uint64_t>(epoch));
  if (!key) return fail("no room key to seal the envelope with");

  ASSIGN_OR_RETURN(auto row, read_row_text_columns(pool, table, entity_id));
  ASSIGN_OR_RETURN(auto sealed, seal_row(key->view(), room_id, row));

  std::vector<std::string> mentions;
  if (table == "chat_messages") {
    auto body = row.find("body");
    if (body != row.end() && body->is_string())
      if (auto text = open_message_body_text(key->view(), room_id, body->get<std::string>()))
        mentions = *extract_mentions(text);
  }

  local_sync::ChatEnvelopePayload env;
  env.message_id = std::string(entity_id);
  env.room_id = std::string(room_id);
  env.key_epoch = epoch;
  env.room_kind = *rkind;
  env.room_title = title;
  for (auto& d : list_member_device_keys(pool, room_id))
    if (d.device_id != device_id && std::find(env.targets.begin(), env.targets.end(), d.device_id) == env.targets.end())
      env.targets.push_back(std::move(d.device_id));
  env.sender_device_id = std::string(device_id);
  env.sealed_row_b64 = std::move(sealed);
  env.kind = std::string(kind);
  env.member_user_ids = active_member_ids(pool, room_id);
  env.mentions = std::move(mentions);

  auto text = local_sync::write_record(env);
  if (!text) return fail(fmt::format("serialize envelope: {}", text.error()));
  // One commit for the row's whole outbox: a later kind replaces every envelope of the same row still
  // waiting, and every target gets its own row.
  if (kind != "message" || !env.targets.empty()) {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    auto tx = db::Transaction::begin(conn.get());
    if (!tx) return fail(fmt::format("enqueue outbox: {}", tx.error()));
    if (kind != "message")
      if (auto r = conn->execute("DELETE FROM chat_outbox WHERE message_id = ?", entity_id); !r)
        return fail(fmt::format("enqueue outbox: {}", r.error()));
    if (!env.targets.empty()) {
      auto st = conn->prepare(
          "INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, attempts) "
          "VALUES (?, ?, ?, ?, ?, 0) ON CONFLICT(id) DO NOTHING");
      if (!st) return fail(fmt::format("enqueue outbox: {}", st.error()));
      for (const auto& target : env.targets) {
        st->bind_all(outbox_row_id(entity_id, target), entity_id, room_id, target, as_bytes(*text));
        if (auto r = st->run(); !r) return fail(fmt::format("enqueue outbox: {}", r.error()));
        st->reset();
      }
    }
    if (auto c = tx->commit(); !c) return fail(fmt::format("enqueue outbox: {}", c.error()));
  }
  return Answer{std::move(env)};
}

Result<std::optional<local_sync::ChatEnvelopePayload>> send_membership_row(crypto::Keyring& keyring,
                                                                           const db::PoolHandle& pool,
                                                                           std::string_view room_id,
                                                                           std::string_view user_id,
                                                                           std::string_view device_id,
                                                                           std::string_view kind) {
  ASSIGN_OR_RETURN(auto built, build_chat_envelope(keyring, pool, membership_id(room_id, user_id), room_id, device_id,
                                                   kind, "chat_room_members"));
  if (!built) return built;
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

void resend_chat_outbox(const db::PoolHandle& pool, ChatLan& lan) {
  auto conn = pool->acquire();
  if (!conn) return;
  (void)conn->get().execute("DELETE FROM chat_outbox WHERE attempts > ?", kMaxOutboxAttempts);

  struct Group {
    local_sync::ChatEnvelopePayload envelope;
  };
  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  std::vector<std::string> row_ids;
  {
    auto st = conn->get().prepare(
        "SELECT id, target_device_id, CAST(sealed_envelope AS TEXT) FROM chat_outbox ORDER BY queued_at ASC");
    if (!st) return;
    for (;;) {
      auto row = st->step();
      if (!row) return;
      if (!*row) break;
      auto env = deserialize_chat_envelope(st->text(2));
      if (!env) continue;
      auto [it, fresh] = groups.try_emplace(env->message_id);
      if (fresh) {
        it->second.envelope = std::move(*env);
        it->second.envelope.targets.clear();
        order.push_back(it->first);
      }
      auto target = st->text(1);
      auto& targets = it->second.envelope.targets;
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
      row_ids.push_back(st->text(0));
    }
  }
  for (const auto& id : row_ids)
    (void)conn->get().execute("UPDATE chat_outbox SET attempts = attempts + 1 WHERE id = ?", id);
  conn->release();
  for (const auto& message_id : order) {
    if (auto sent = lan.send_chat_envelope(groups[message_id].envelope); !sent)
      std::cerr << fmt::format("[LocalSync] could not resend a pending chat envelope: {}\n",
                               local_sync::log_text(sent.error()));
  }
}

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
