#pragma once
// Team chat on the LAN lab: a practice whose devices' directory rows carry the identity assertion a
// test platform signed for each member and key, so each device trusts the others' rows as it would
// in a practice, and the reads the chat cases check with (the search index holds the opened text of
// what a device could open).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "replication/lan_lab_practice.hpp"
#include "replication/lan_lab_vouch.hpp"
#include "support/lan_lab.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::local_sync::lab {

inline const Json kNone = Json::parse("[[0]]");

inline Json send_text(LabNode& node, const std::string& room, const std::string& text) {
  auto sent = node.call("chat_send_message", {{"roomId", room}, {"kind", "text"}, {"body", text}});
  EXPECT_TRUE(sent) << sent.error() << "\n" << node.log();
  return sent ? *sent : Json();
}

// The opened texts of the room's messages in the node's search index, in the order they were sent.
inline Json texts_on(LabNode& node, const std::string& room) {
  return query_rows(node,
                    "SELECT f.body FROM chat_messages m JOIN chat_messages_fts f ON f.message_id = m.id "
                    "WHERE m.room_id = ? ORDER BY m.sent_at, m.id",
                    {room});
}

inline Json rows_of(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(Json::array({t}));
  return out;
}

inline Json wait_for_texts(LabNode& node, const std::string& room, const std::vector<std::string>& texts,
                    std::chrono::milliseconds limit = 30s) {
  const Json expected = rows_of(texts);
  return poll_until<Json>([&] { return texts_on(node, room); }, [&](const Json& got) { return got == expected; },
                          limit);
}

// The texts the node's member reads in the room through the gateway, oldest first.
inline std::vector<std::string> texts_read(LabNode& node, const std::string& room) {
  auto listed = node.call("chat_list_messages", {{"roomId", room}, {"limit", 100}});
  EXPECT_TRUE(listed && listed->is_array()) << (listed ? listed->dump() : listed.error());
  std::vector<std::pair<std::string, std::string>> by_time;
  for (const auto& m : listed && listed->is_array() ? *listed : Json::array()) {
    EXPECT_FALSE(m.value("body_unavailable", true)) << m.dump();
    by_time.emplace_back(m.value("sent_at", ""), m["body"].is_string() ? m["body"].get<std::string>() : "<no body>");
  }
  std::stable_sort(by_time.begin(), by_time.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [at, text] : by_time) out.push_back(std::move(text));
  return out;
}

// What a failure shows of a node's chat delivery and of its standing in the election.
inline std::string chat_state(LabNode& node) {
  std::string out = "---- " + node.label() + ": " + sync_status(node).dump() + "\n";
  for (const char* sql : {"SELECT target_device_id, attempts FROM chat_outbox",
                          "SELECT target_device_id, seq FROM chat_delivery_queue",
                          "SELECT for_device_id, room_id, key_epoch FROM chat_room_key_queue",
                          "SELECT id, identity_verified, identity_assertion IS NOT NULL FROM org_device_keys",
                          "SELECT used_by_device, is_used, revoked_at FROM sync_invitations"})
    out += std::string(sql) + ": " + query_rows(node, sql).dump() + "\n";
  return out + node.log();
}

// The room's key epoch on the node, as [[epoch]].
inline Json key_epoch_on(LabNode& node, const std::string& room) {
  return query_rows(node, "SELECT key_epoch FROM chat_rooms WHERE id = ?", {room});
}

inline Json wait_for_key_epoch(LabNode& node, const std::string& room, int epoch, std::chrono::milliseconds limit = 30s) {
  const Json expected = Json::array({Json::array({epoch})});
  return poll_until<Json>([&] { return key_epoch_on(node, room); }, [&](const Json& got) { return got == expected; },
                          limit);
}

// How many of the room's messages the node's member finds with `words`.
inline std::size_t found_by_search(LabNode& node, const std::string& room, const std::string& words) {
  auto found = node.call("chat_search", {{"query", words}, {"roomId", room}});
  EXPECT_TRUE(found && found->is_array()) << (found ? found->dump() : found.error());
  return found && found->is_array() ? found->size() : 0u;
}

inline Json outbox_of(LabNode& node) { return query_rows(node, "SELECT COUNT(*) FROM chat_outbox"); }

// Waits until the node's outbox holds nothing: every target acknowledged what it applied.
inline Json wait_for_empty_outbox(LabNode& node, std::chrono::milliseconds limit = 30s) {
  return poll_until<Json>([&] { return outbox_of(node); }, [](const Json& n) { return n == kNone; }, limit);
}

// The team room of the practice: the one room of kind "org", the same id on every device.
inline std::string org_room_on(LabNode& node) {
  const Json id = query_rows(node, "SELECT id FROM chat_rooms WHERE kind = 'org'");
  EXPECT_TRUE(id.is_array() && id.size() == 1u) << id.dump();
  return id.is_array() && id.size() == 1u ? id[0][0].get<std::string>() : std::string();
}

// The chat tables that replicate (by envelope for private rooms, as rows for the team room).
inline const std::vector<std::string> kChatTables{"chat_rooms", "chat_room_members", "chat_messages",
                                                  "chat_read_state", "chat_message_reactions"};

// The five chat tables' rows of `rooms`, sorted by id, device-local columns left out
// (is_device_local_column), and each message's sealed body replaced by the text this device opened
// from it (its search index entry), or null where it opened none: equal dumps mean two devices hold
// the same conversations. One query for the columns, one for the rows.
inline Json chat_dump(LabNode& node, const std::vector<std::string>& rooms) {
  auto [failed, by_table] = table_columns(node, "chat_%");
  if (!failed.is_null()) return {{"error", failed}};
  std::string in;
  for (std::size_t i = 1; i <= rooms.size(); ++i) in += (i == 1 ? "?" : ", ?") + std::to_string(i);
  std::string sql = "SELECT json_object(";
  for (std::size_t t = 0; t < kChatTables.size(); ++t) {
    const std::string& table = kChatTables[t];
    std::string row = "json_array(";
    bool first = true;
    for (const auto& column : by_table[table]) {
      if (is_device_local_column(table, column)) continue;
      const std::string value = table == "chat_messages" && column == "body"
                                    ? "(SELECT f.body FROM chat_messages_fts f WHERE f.message_id = t.id)"
                                    : "t.\"" + column + "\"";
      row += (first ? "" : ", ") + value;
      first = false;
    }
    row += ")";
    const std::string room_column = table == "chat_rooms" ? "id" : "room_id";
    sql += (t == 0 ? "" : ", ") + ("'" + table + "', (SELECT json_group_array(r) FROM (SELECT " + row + " AS r FROM \"" +
                                   table + "\" t WHERE t." + room_column + " IN (" + in + ") ORDER BY t.id))");
  }
  sql += ")";
  return dump_of(query_rows(node, sql, rooms));
}

// What waits anywhere on the node for a device: its outbox, and the relay queues of messages and
// room keys it keeps as the host. [[0,0,0]] when nothing does.
inline Json queued_on(LabNode& node) {
  return query_rows(node,
                    "SELECT (SELECT COUNT(*) FROM chat_outbox), (SELECT COUNT(*) FROM chat_delivery_queue), "
                    "(SELECT COUNT(*) FROM chat_room_key_queue)");
}

// A practice whose devices' directory rows are vouched for by `platform`, once every member joined:
// the members' first, the host's last. A device counts the devices it admitted or verified only
// when its position changes, and the most of them hosts; started again last, the host counts them
// all and keeps hosting. Then every device trusts every other device's row.
struct ChatPractice {
  explicit ChatPractice(LanLab& lab) : lab(lab) {}
  LanLab& lab;
  kalvoro::testing::TestPlatform platform;  // before any node starts: nodes trust its key
  LabPractice practice{lab, {}, {}};
  std::map<std::string, std::string> users;  // by label

  void open(const std::vector<std::string>& labels) {
    ASSERT_NO_FATAL_FAILURE(practice.open(labels));
    for (std::size_t i = 1; i < practice.nodes.size(); ++i) ASSERT_NO_FATAL_FAILURE(vouch_for(*practice.nodes[i]));
    ASSERT_NO_FATAL_FAILURE(vouch_for(*practice.nodes[0]));
    for (LabNode* holder : practice.nodes)
      for (LabNode* other : practice.nodes) {
        if (holder != other) {
          ASSERT_NO_FATAL_FAILURE(wait_until_trusted(*holder, *other));
        }
      }
  }

  LabNode& node(const std::string& label) { return practice.by_label(label); }

  // A further device `label` of the member whose device is `of`: it joins with a new invitation
  // from the host and is onboarded by snapshot, its row is vouched for, and every device trusts
  // every other one's row. The host's sync is started again last, as `open` does, so that it counts
  // the new device too and keeps hosting.
  void add_device_of(const std::string& label, const std::string& of) {
    auto made = lab.add_device(label);
    ASSERT_TRUE(made) << made.error();
    practice.emails[label] = practice.emails[of];
    practice.nodes.push_back(*made);
    LabNode& added = **made;
    ASSERT_NO_FATAL_FAILURE(practice.join(added));
    ASSERT_NO_FATAL_FAILURE(vouch_for(added));
    for (LabNode* other : practice.nodes) {
      if (other == &added) continue;
      ASSERT_NO_FATAL_FAILURE(wait_until_trusted(*other, added));
      ASSERT_NO_FATAL_FAILURE(wait_until_trusted(added, *other));
    }
    LabNode& host = *practice.nodes[0];
    ASSERT_NO_FATAL_FAILURE(restart_sync(host, users[host.label()]));
    for (LabNode* member : practice.nodes) {
      if (member == &host) continue;
      const auto s = wait_until_following(*member, host.label(), 90s);
      ASSERT_TRUE(follows(s, host.label())) << s.dump() << "\n" << chat_state(*member);
    }
  }

  // The node makes its device key and keeps the assertion the platform minted for its member and
  // that key; started again, LAN sync publishes the row with it.
  void vouch_for(LabNode& node) {
    auto made = node.call("crypto_bootstrap");
    ASSERT_TRUE(made && made->contains("devicePublicKey")) << (made ? made->dump() : made.error()) << "\n" << node.log();
    const Json user = query_rows(node, "SELECT qv_user_id FROM org_member_mirror WHERE email = ?",
                                 {practice.emails[node.label()]});
    ASSERT_TRUE(user.is_array() && user.size() == 1u) << user.dump();
    users[node.label()] = user[0][0].get<std::string>();
    std::string token;
    ASSERT_NO_FATAL_FAILURE(keep_vouched_assertion(platform, node, users[node.label()],
                                                   (*made)["devicePublicKey"].get<std::string>(), token));
    const Json own = Json::array({Json::array({token, 1})});
    const Json attached = poll_until<Json>(
        [&] {
          return query_rows(node, "SELECT identity_assertion, identity_verified FROM org_device_keys WHERE id = ?",
                            {node.label()});
        },
        [&](const Json& r) { return r == own; }, 20s);
    ASSERT_EQ(attached, own) << node.log();
    // The sync restart ends each member's connection; a member reconnects with back-off (1, 2, 4, 8,
    // 16 s and on), so on a loaded machine following again may take most of a minute.
    LabNode& host = *practice.nodes[0];
    for (LabNode* member : practice.nodes) {
      if (member == &host || (member != &node && &node != &host)) continue;
      const auto s = wait_until_following(*member, host.label(), 90s);
      ASSERT_TRUE(follows(s, host.label())) << s.dump() << "\n" << member->log();
    }
  }

  // Until `holder` holds `other`'s row with its assertion and trusts it. A member whose host was
  // restarted while it backed off may wait most of a minute before it connects again.
  void wait_until_trusted(LabNode& holder, LabNode& other) {
    const Json trusted = Json::parse("[[1,1]]");
    const Json row = poll_until<Json>(
        [&] {
          return query_rows(holder,
                            "SELECT identity_assertion IS NOT NULL, identity_verified FROM org_device_keys "
                            "WHERE id = ? AND is_deleted = 0",
                            {other.label()});
        },
        [&](const Json& r) { return r == trusted; }, 90s);
    ASSERT_EQ(row, trusted) << holder.label() << " does not trust the row of " << other.label() << "\n"
                            << chat_state(holder) << chat_state(other);
  }

  // A group `maker` makes with `members` (by label), and its first message, which reaches each of
  // the members' devices: they never saw the room, take its key first and the envelope then makes
  // the room there. The maker's outbox empties on their acknowledgements. The room's id.
  std::string group_reaches(LabNode& maker, const std::vector<std::string>& members, const std::string& text) {
    Json ids = Json::array();
    for (const auto& m : members) ids.push_back(users[m]);
    auto group = maker.call("chat_create_group_room", {{"title", "Front desk"}, {"memberUserIds", ids}});
    EXPECT_TRUE(group) << group.error() << "\n" << maker.log();
    if (!group) return {};
    const std::string room = (*group)["id"];
    EXPECT_TRUE(send_text(maker, room, text).is_object());
    for (const auto& m : members) {
      LabNode& reader = node(m);
      EXPECT_EQ(wait_for_texts(reader, room, {text}), rows_of({text}))
          << chat_state(reader) << chat_state(maker) << chat_state(*practice.nodes[0]);
      EXPECT_EQ(query_rows(reader, "SELECT kind, title FROM chat_rooms WHERE id = ?", {room}),
                Json::parse(R"([["group","Front desk"]])"));
    }
    EXPECT_EQ(wait_for_empty_outbox(maker), kNone) << "each member's acknowledgement clears the outbox\n"
                                                   << maker.log();
    return room;
  }

  // The owner removes the member of `label` from the practice: the cloud lists the others only.
  void remove_from_roster(const std::string& label) {
    std::vector<std::pair<std::string, std::string>> roster;
    for (LabNode* n : practice.nodes)
      if (n->label() != label) roster.emplace_back(users[n->label()], n == practice.nodes[0] ? "owner" : "member");
    ASSERT_TRUE(lab.cloud()->set_members(std::string(kPracticeOrg), roster));
  }

  // The node reads the practice's members from the cloud again, as the page does from time to time.
  void refresh_roster(LabNode& node) {
    auto mirrored = node.call("org_member_mirror_set");
    ASSERT_TRUE(mirrored) << mirrored.error() << "\n" << node.log();
  }

  // Whether the member of `label` still belongs to the room on `holder`: [[1]] while their membership
  // is open, [[0]] once it ended.
  Json membership_open(LabNode& holder, const std::string& room, const std::string& label) {
    return query_rows(holder, "SELECT COUNT(*) FROM chat_room_members WHERE room_id = ? AND user_id = ? AND left_at IS NULL "
                              "AND is_deleted = 0",
                      {room, users[label]});
  }
};

}  // namespace kalvoro::local_sync::lab
