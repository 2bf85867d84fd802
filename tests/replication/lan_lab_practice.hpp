#pragma once
// A signed-in practice of several kalvoro-node processes on the LAN lab: the owner's device lab-a
// hosting, each member's device admitted with an invitation lab-a made with its own command. Rows
// are written through each node's gateway and read back from the node's database file with the
// query tool beside it, and a whole database can be read as a canonical dump of what replicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/lan_lab.hpp"
#include "sync/column_rules.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync::lab {

using namespace std::chrono_literals;
using testing::LabNode;
using testing::LanLab;
using Json = nlohmann::json;

inline constexpr std::string_view kPracticeOrg = "org-lab";
inline constexpr std::string_view kPassword = "Consulta2026";

inline Json sync_status(LabNode& node) {
  auto s = node.call("local_sync_status");
  return s ? *s : Json();
}

inline bool follows(const Json& s, const std::string& leader) {
  return s.is_object() && s.value("status", "") == "Connected" && s.value("leader_device_id", Json()) == leader &&
         s.value("mode", "") == "Local";
}

// Polls `probe` until `done` accepts its answer; the last answer either way.
template <class T>
T poll_until(const std::function<T()>& probe, const std::function<bool(const T&)>& done,
             std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    T value = probe();
    if (done(value) || std::chrono::steady_clock::now() >= until) return value;
    std::this_thread::sleep_for(250ms);
  }
}

inline Json wait_until_following(LabNode& node, const std::string& leader, std::chrono::milliseconds limit) {
  return poll_until<Json>([&] { return sync_status(node); }, [&](const Json& s) { return follows(s, leader); },
                          limit);
}

// The practice's database file of a node.
inline std::filesystem::path practice_file(const LabNode& node) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(node.data_dir().parent_path(), ec)) {
    if (e.path().filename() == std::string(kPracticeOrg) + ".db") return e.path();
  }
  return {};
}

// The rows of `sql` as the query tool prints them, or a text saying why there are none.
inline Json query_rows(LabNode& node, const std::string& sql, const std::vector<std::string>& params = {}) {
  const auto file = practice_file(node);
  if (file.empty()) return "no database of " + node.label();
  std::vector<std::string> args{file.string(), sql};
  args.insert(args.end(), params.begin(), params.end());
  const auto out = node.run_tool("kalvoro-db-query", args);
  auto rows = Json::parse(out.output, nullptr, false);
  return out.status == 0 && !rows.is_discarded() ? rows : Json("query failed: " + out.output);
}

// Columns a device writes for itself when it takes a row, so they differ between devices by
// design: its own write time, the writer it names for a whole row, the row's version (it counts
// the writes this device took, which two devices may take as one or as two), and its record of
// what a stock withdrawal took and of a lot's running quantity.
//
// Of the chat tables also `created_at` of every row but a message's: the team room's row is made
// on each device when the practice opens, and a private room, its members, reactions and read
// marks are made on a receiving device from envelopes, at that device's own time (a message's row
// travels whole, sealed). Two more are left out because a receiving device cannot learn them yet:
// a private room made by its first envelope records no creator (`created_by`) and every member
// with the role "member", since an envelope carries the room's member list only; the maker's
// device keeps itself as creator and "admin".
inline bool is_device_local_column(std::string_view table, std::string_view column) {
  if (table.starts_with("chat_") &&
      ((column == "created_at" && table != "chat_messages") || (table == "chat_rooms" && column == "created_by") ||
       (table == "chat_room_members" && column == "role")))
    return true;
  return column == "updated_at" || column == "last_modified_device" || column == "sync_version" ||
         is_applied_quantity_column(table, column) || is_lot_quantity_column(table, column) ||
         !is_column_accepted(table, column);
}

// The same for a field stamp: a device also stamps the columns it never sends (an item's stock
// total, which each device derives from the movements it holds).
inline bool is_device_local_stamp(std::string_view entity_type, std::string_view column) {
  for (const auto& entity : db::synced_entities())
    if (entity.entity_type == entity_type) return is_device_local_column(entity.table_name, column);
  return false;
}

// Each table's columns on the node in their order, for the tables whose names match `like` (SQL
// LIKE); `failed` holds the listing's answer when it gave no rows.
struct TableColumns {
  Json failed;
  std::map<std::string, std::vector<std::string>> by_table;
};
inline TableColumns table_columns(LabNode& node, const std::string& like = "%") {
  const Json columns = query_rows(node,
                                  "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                                  "WHERE m.type = 'table' AND m.name LIKE ? ORDER BY m.name, p.cid",
                                  {like});
  TableColumns out;
  if (!columns.is_array()) {
    out.failed = columns;
    return out;
  }
  for (const auto& c : columns) out.by_table[c[0].get<std::string>()].push_back(c[1].get<std::string>());
  return out;
}

// The one-row answer of a "SELECT json_object('table', (SELECT json_group_array(...)), ...)" dump as
// JSON: made in subqueries, each level comes out as text and is read back. {"error": ...} when the
// query failed or gave no object.
inline Json dump_of(const Json& rows) {
  if (!rows.is_array() || rows.empty() || rows[0].empty()) return {{"error", rows}};
  const auto read = [](const Json& v) { return v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : v; };
  Json dump = read(rows[0][0]);
  if (!dump.is_object()) return {{"error", "dump is no JSON object"}};
  for (auto& [table, list] : dump.items()) {
    list = read(list);
    for (auto& row : list) row = read(row);
  }
  return dump;
}

// Every replicated table's rows (by id, local columns left out) and the field stamps of the columns
// that replicate, as one JSON object: equal dumps mean the devices hold the same practice. A table
// whose rows may leave the device only where they pass its share test (the team room's chat, not
// a private room's, which travels sealed to its members alone) gives those rows and their stamps
// only. Two queries per node: the columns, then every table at once.
inline Json canonical_dump(LabNode& node) {
  auto [failed, by_table] = table_columns(node);
  if (!failed.is_null()) return {{"error", failed}};
  std::string sql = "SELECT json_object(";
  std::string unshared_stamps;  // " AND NOT (...)" for each table with a share test
  bool first = true;
  for (const auto& entity : db::synced_entities()) {
    const std::string table(entity.table_name);
    const auto found = by_table.find(table);
    if (found == by_table.end()) continue;
    std::string row = "json_array(";
    bool first_column = true;
    for (const auto& column : found->second) {
      if (is_device_local_column(table, column)) continue;
      row += (first_column ? "" : ", ") + ("\"" + column + "\"");
      first_column = false;
    }
    row += ")";
    const std::string order = std::count(found->second.begin(), found->second.end(), "id") ? "id" : "rowid";
    const std::string shared = entity.share_predicate ? " WHERE " + std::string(*entity.share_predicate) : "";
    sql += (first ? "" : ", ") + ("'" + table + "', (SELECT json_group_array(r) FROM (SELECT " + row + " AS r FROM \"" +
                                  table + "\"" + shared + " ORDER BY " + order + "))");
    if (entity.share_predicate)
      unshared_stamps += " AND NOT (entity_type = '" + std::string(entity.entity_type) +
                         "' AND entity_id NOT IN (SELECT id FROM \"" + table + "\"" + shared + "))";
    first = false;
  }
  // The stamps of replicated fields only: a writer also stamps its own metadata columns, and stamps
  // the columns a create left at their defaults with the epoch, which orders as no stamp at all. The
  // removal flag merges by its value (the larger wins), not by its stamp: a device keeps its own
  // stamp of it when a later one brings the same value.
  sql +=
      ", 'field_timestamps', (SELECT json_group_array(json_array(entity_type, entity_id, field_name, updated_at, "
      "device_id, value_hash)) FROM (SELECT * FROM field_timestamps WHERE field_name NOT IN ('id', 'created_at', "
      "'updated_at', 'sync_version', 'last_modified_device', 'is_deleted') AND updated_at NOT LIKE '1970-01-01T00:00:00%'" +
      unshared_stamps + " ORDER BY entity_type, entity_id, field_name)))";
  Json dump = dump_of(query_rows(node, sql));
  if (dump.contains("error")) return dump;
  if (dump.contains("field_timestamps") && dump["field_timestamps"].is_array()) {
    Json kept = Json::array();
    for (auto& stamp : dump["field_timestamps"])
      if (!stamp.is_array() || stamp.size() < 3 || !stamp[0].is_string() || !stamp[2].is_string() ||
          !is_device_local_stamp(stamp[0].get<std::string>(), stamp[2].get<std::string>()))
        kept.push_back(std::move(stamp));
    dump["field_timestamps"] = std::move(kept);
  }
  return dump;
}

// Where two dumps part: per table, the rows only one side holds (a few of each, for a failure's
// message).
inline std::string dump_difference(const Json& x, const Json& y) {
  if (!x.is_object() || !y.is_object()) return "not dumps: " + x.dump().substr(0, 400) + " / " + y.dump().substr(0, 400);
  std::string out;
  const auto only_in = [](const Json& from, const Json& other) {
    std::set<std::string> theirs;
    for (const auto& r : other.is_array() ? other : Json::array()) theirs.insert(r.dump());
    std::vector<std::string> mine;
    for (const auto& r : from.is_array() ? from : Json::array())
      if (!theirs.contains(r.dump())) mine.push_back(r.dump());
    return mine;
  };
  for (const auto& [table, rows] : x.items()) {
    const Json other = y.contains(table) ? y[table] : Json();
    if (rows == other) continue;
    const auto left = only_in(rows, other);
    const auto right = only_in(other, rows);
    out += table + ": " + std::to_string(left.size()) + " rows only on the first, " + std::to_string(right.size()) +
           " only on the second\n";
    for (std::size_t i = 0; i < left.size() && i < 4; ++i) out += "  < " + left[i] + "\n";
    for (std::size_t i = 0; i < right.size() && i < 4; ++i) out += "  > " + right[i] + "\n";
  }
  return out.empty() ? "equal" : out;
}

// Opens the practice on a started node, signs `email` in, mirrors the members and starts LAN sync
// as the page does; with `invite_code`, the device joins with it first. The user's id, or none when
// a step failed (the failure is recorded).
inline std::optional<std::string> open_and_sync(LabNode& node, std::string_view email, const std::optional<std::string>& invite_code = {}) {
  // Opening derives the file's key and runs the migrations, slow under the sanitizers on a loaded
  // machine; a node that ended answers at once either way.
  auto opened = node.call("switch_organization_database", {{"organizationId", kPracticeOrg}}, 180s);
  EXPECT_TRUE(opened) << opened.error() << "\n" << node.log();
  auto user = node.sign_in(std::string(email));
  EXPECT_TRUE(user) << user.error() << "\n" << node.log();
  if (!opened || !user) return std::nullopt;
  auto mirrored = node.call("org_member_mirror_set");
  EXPECT_TRUE(mirrored) << mirrored.error() << "\n" << node.log();
  if (invite_code) {
    auto joined = node.call("local_sync_join_with_invite", {{"inviteCode", *invite_code}});
    EXPECT_TRUE(joined) << joined.error() << "\n" << node.log();
  }
  auto sync = node.call("local_sync_start", {{"deviceId", node.label()},
                                             {"organizationId", kPracticeOrg},
                                             {"deviceName", node.label()},
                                             {"userId", *user},
                                             {"userDisplayName", nullptr}});
  EXPECT_TRUE(sync) << sync.error() << "\n" << node.log();
  if (!mirrored || !sync) return std::nullopt;
  return *user;
}

// LAN sync switched off and on again on a signed-in node, as the page does: a new session.
inline void restart_sync(LabNode& node, const std::string& user_id) {
  ASSERT_TRUE(node.call("local_sync_stop"));
  auto again = node.call("local_sync_start", {{"deviceId", node.label()},
                                              {"organizationId", kPracticeOrg},
                                              {"deviceName", node.label()},
                                              {"userId", user_id},
                                              {"userDisplayName", nullptr}});
  ASSERT_TRUE(again) << again.error() << "\n" << node.log();
}

// What the page does with the backlog when peers appear: every pending change sent again with
// local_sync_send_change, the delivered ones marked synced. The count still pending afterwards.
inline int flush_pending(LabNode& node) {
  auto pending = node.call("local_sync_get_pending_changes");
  if (!pending || !pending->is_array()) return -1;
  Json delivered = Json::array();
  for (const auto& change : *pending) {
    const Json input{{"entity_type", change["entity_type"]}, {"entity_id", change["entity_id"]},
                     {"operation", change["operation"]},     {"data", change["data"]},
                     {"sync_version", change["sync_version"]}};
    if (node.call("local_sync_send_change", {{"input", input}, {"deviceId", node.label()}})) delivered.push_back(change["id"]);
  }
  if (!delivered.empty() && !node.call("mark_changes_synced", {{"changeIds", delivered}})) return -1;
  return static_cast<int>(pending->size() - delivered.size());
}

// The owner's lab-a hosting and one member's device per further label ("lab-b", "lab-c"), each
// admitted by its own invitation and onboarded by snapshot. Labels order the election: lab-a hosts.
struct LabPractice {
  LanLab& lab;
  std::vector<LabNode*> nodes;  // [0] the owner's
  std::map<std::string, std::string> emails;  // by label

  void open(const std::vector<std::string>& labels) {
    auto cloud = lab.start_cloud();
    ASSERT_TRUE(cloud) << cloud.error();
    std::vector<std::pair<std::string, std::string>> roster;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::string email = (i == 0 ? "owner@" : labels[i] + "@") + std::string("lab.test");
      auto user = (*cloud)->add_user(email, std::string(kPassword));
      ASSERT_TRUE(user) << user.error();
      roster.emplace_back(*user, i == 0 ? "owner" : "member");
      emails[labels[i]] = email;
      auto made = lab.add_device(labels[i]);
      ASSERT_TRUE(made) << made.error();
      nodes.push_back(*made);
    }
    ASSERT_TRUE((*cloud)->set_members(std::string(kPracticeOrg), roster));
    LabNode& host = *nodes[0];
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(open_and_sync(host, emails[host.label()]));
    for (std::size_t i = 1; i < nodes.size(); ++i) ASSERT_NO_FATAL_FAILURE(join(*nodes[i]));
  }

  // A fresh device joins with a new invitation from the host and is onboarded.
  void join(LabNode& node) {
    LabNode& host = *nodes[0];
    auto invitation = host.call("local_sync_create_invite", {{"deviceId", host.label()}});
    ASSERT_TRUE(invitation) << invitation.error() << "\n" << host.log();
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(open_and_sync(node, emails[node.label()], (*invitation)["code"].get<std::string>()));
    ASSERT_TRUE(node.wait_for_log("[LocalSync] Snapshot imported: ", 60s)) << node.log() << "\n---- host\n" << host.log();
    ASSERT_TRUE(node.wait_for_log("[LocalSync] Peer auth secret stored for org_hash=", 30s)) << node.log();
    const auto s = wait_until_following(node, host.label(), 30s);
    ASSERT_TRUE(follows(s, host.label())) << s.dump() << "\n" << node.log();
  }

  // A device started again after it stopped (kill -9), signed in again, not joining anew.
  void restart(LabNode& node) {
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(open_and_sync(node, emails[node.label()]));
  }

  LabNode& by_label(const std::string& label) {
    for (auto* n : nodes)
      if (n->label() == label) return *n;
    throw std::out_of_range(label);
  }
};

}  // namespace kalvoro::local_sync::lab
