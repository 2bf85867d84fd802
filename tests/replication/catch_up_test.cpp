// Catch-up answers from a real change log: what a page carries for rows changed, deleted and restored
// inside it, private rooms never answered, restarts on a log that is not the asker's, every type for
// an empty filter, pages that walk to the head within a byte budget from any random log, a single
// oversized position refused rather than sent, and the per-peer cursors.
#include "replication/catch_up.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "replication/batch_apply.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

// Writes rows, stamps and change-log entries straight into the fixture's database, builds catch-up
// answers from them and checks what each page carries and which request follows. An answer
// combines two sources: the log says which rows a page concerns, the tables say what state they
// are in now, so tests store a row's final state as well as its log entries. `log` numbers change
// ids in step with positions, and several tests rely on that when they name a position's id. The
// later tests cover the stored cursors, which decide whether to go on, retry or stop.
class CatchUp : public kalvoro::testing::ReplicaFixture {
 protected:
  // Reads through the fixture's pool and clock, so an answer sees what the helpers wrote and takes
  // its current time from the clock that tests can set.
  CatchUpSource source() { return CatchUpSource{pool, &replica->bridges(), ctx->clock.get()}; }

  // One log entry; answers its position.
  std::int64_t log(const std::string& type, const std::string& id, const std::string& op,
                   const std::string& data = "{}") {
    // The counter grows with each entry, so as long as entries come only from this helper,
    // position 3 holds id "c3". Tests use this to ask with a matching or a wrong id.
    const std::string change = "c" + std::to_string(++changes_);
    auto r = t.db.execute("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, "
                          "device_id, created_at) VALUES (?, ?, ?, ?, ?, 1, 'dev', '2026-12-19T10:00:00+00:00')",
                          change, type, id, op, data);
    EXPECT_TRUE(r.has_value()) << r.error();
    // The log's position is the rowid of the entry, so this must be read before anything else is
    // inserted on the connection.
    return t.db.last_insert_rowid();
  }
  // Writing the same id again changes only the name and the removal flag; version 3, the device
  // and the update time stay from the first insert. These values differ from those `log` writes
  // (version 1, device 'dev'), which shows where an answer took them from.
  void operatory(const std::string& id, const std::string& name, int deleted = 0) {
    auto r = t.db.execute("INSERT INTO operatories (id, name, is_deleted, sync_version, last_modified_device, "
                          "updated_at) VALUES (?, ?, ?, 3, 'dev-x', '2026-12-19T11:00:00+00:00') ON CONFLICT(id) DO "
                          "UPDATE SET name = excluded.name, is_deleted = excluded.is_deleted",
                          id, name, deleted);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Stamping the same field twice leaves one stamp, because the later insert replaces the earlier.
  void stamp(const std::string& type, const std::string& id, const std::string& field) {
    auto r = t.db.execute("INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, "
                          "device_id) VALUES (?, ?, ?, '2026-12-19T11:00:00.000000000Z', 'dev-x')",
                          type, id, field);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // A failed build is recorded as a test failure and an empty payload is returned, so the caller's
  // own checks still run without reading a missing value.
  SyncResponsePayload answer(SyncRequestPayload request, std::size_t budget = kCatchUpByteBudget) {
    auto r = build_catch_up_response(source(), request, "me", budget);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(SyncResponsePayload{});
  }
  static SyncRequestPayload from(std::int64_t since, std::string change_id = "") {
    SyncRequestPayload r;
    r.since_version = since;
    r.since_change_id = std::move(change_id);
    return r;
  }
  // Keys are spelled with the type as the answer gives it, which need not be the spelling logged:
  // an entry for "operatories" comes back as "operatory/...". The order of the page is kept.
  static std::vector<std::string> ids_of(const SyncResponsePayload& a, char which) {
    std::vector<std::string> out;
    if (which == 'c')
      for (const auto& c : a.changes) out.push_back(c.entity_type + "/" + c.entity_id);
    if (which == 'd')
      for (const auto& d : a.deletions) out.push_back(d.entity_type + "/" + d.entity_id);
    if (which == 'r')
      for (const auto& r : a.restorations) out.push_back(r.entity_type + "/" + r.entity_id);
    return out;
  }
  using Ids = std::vector<std::string>;
  int changes_ = 0;
};

TEST_F(CatchUp, APageCarriesEachRowsNewestState) {
  operatory("o-new-gone", "x", 1);  // created and deleted inside the page
  log("operatory", "o-new-gone", "create");
  log("operatory", "o-new-gone", "delete");
  operatory("o-back", "back");  // deleted and created again
  log("operatories", "o-back", "delete");
  log("operatories", "o-back", "create");
  operatory("o-soft", "soft", 1);  // soft-deleted through a logged update
  log("operatory", "o-soft", "update");
  operatory("o-res", "res");
  log("operatory", "o-res", "restore");
  operatory("o-res-del", "rd", 1);  // restored and deleted again
  log("operatory", "o-res-del", "restore");
  log("operatory", "o-res-del", "delete");
  log("operatory", "o-never-stored", "delete");
  // An entry of an unknown type adds no row to the page but still takes a position, the tenth,
  // which the answer must pass.
  log("no_such_type", "z", "update");
  stamp("operatory", "o-back", "name");

  // A deletion of a row that is not stored has no time of its own and takes the clock's, so the
  // clock is set to a known second.
  ctx->manual_clock()->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  const auto a = answer(from(0));
  // A restored row is carried twice, as a change with its contents and as a restoration.
  EXPECT_EQ(ids_of(a, 'c'), (Ids{"operatory/o-back", "operatory/o-res"}));
  // Rows whose latest entry is a delete come first, in log order. `o-soft` follows them although
  // it was logged before two of them, because only its stored flag makes it a deletion.
  EXPECT_EQ(ids_of(a, 'd'),
            (Ids{"operatory/o-new-gone", "operatory/o-res-del", "operatory/o-never-stored", "operatory/o-soft"}));
  EXPECT_EQ(ids_of(a, 'r'), (Ids{"operatory/o-res"}));
  EXPECT_EQ(a.current_version, 10);
  EXPECT_EQ(a.current_change_id, "c10");
  EXPECT_FALSE(a.has_more);
  EXPECT_FALSE(a.restarted);
  EXPECT_EQ(a.sender_device_id, "me");

  const auto& back = a.changes[0];
  EXPECT_EQ(back.entity_data.value.at("name"), "back");
  // The version is the stored row's 3, not the 1 that the log entry holds.
  EXPECT_EQ(back.sync_version, 3);
  EXPECT_FALSE(back.is_new);
  ASSERT_EQ(back.field_timestamps.entries.size(), 1u);
  EXPECT_EQ(back.field_timestamps.entries[0].first, "name");

  // No stamp of the removal flag exists for this row, so the time and device come from the row's
  // own update time and last device.
  const auto& stored = a.deletions[0];
  EXPECT_EQ(stored.deleted_at, "2026-12-19T11:00:00+00:00");
  EXPECT_EQ(stored.device_id, "dev-x");
  EXPECT_EQ(stored.sync_version, 3);
  ASSERT_TRUE(stored.body.has_value());
  EXPECT_EQ(stored.body->entity_data.value.at("name"), "x");
  // The third deletion is the row that was never stored: with nothing to read, the device is
  // empty, the version 0 and there is no body.
  const auto& gone = a.deletions[2];
  EXPECT_EQ(gone.deleted_at, format_utc_timestamp(1'800'000'000, 0)) << "the current time";
  EXPECT_EQ(gone.device_id, "");
  EXPECT_EQ(gone.sync_version, 0);
  EXPECT_FALSE(gone.body.has_value());
  EXPECT_FALSE(gone.authority.has_value());
}

// A completion a settlement set aside still travels as a row, carrying its removal; one a user
// deleted travels as a deletion.
TEST_F(CatchUp, ASetAsideRowTravelsAsARowAndADeletedOneAsADeletion) {
  t.sql("INSERT INTO visit_completions (id, appointment_id, is_deleted) VALUES ('vc-aside', 'a1', 1), ('vc-gone', "
        "'a1', 1)");
  // Both rows are stored as removed and both have an update entry, so the flag cannot tell them
  // apart. The delete entry logged for `vc-gone`, under the table's name, is what makes that one a
  // deletion.
  log("visit_completion", "vc-aside", "update");
  log("visit_completion", "vc-gone", "update");
  log("visit_completions", "vc-gone", "delete");
  const auto a = answer(from(0));
  EXPECT_EQ(ids_of(a, 'c'), (Ids{"visit_completion/vc-aside"}));
  ASSERT_EQ(a.changes.size(), 1u);
  EXPECT_EQ(a.changes[0].entity_data.value.at("is_deleted"), 1);
  EXPECT_EQ(ids_of(a, 'd'), (Ids{"visit_completion/vc-gone"}));
}

// A removal and a restore go out with the row's stamp of its removal flag, and the device of that
// stamp, so that a receiver orders them against the removal state it holds.
TEST_F(CatchUp, RemovalsAndRestoresCarryTheStampOfTheRemovalFlag) {
  operatory("o-del", "d", 1);
  operatory("o-res", "r");
  // The times and devices passed here differ from the row's own 11:00 and 'dev-x', so the checks
  // below show that the stamp is preferred over the row. An assertion that fails inside the lambda
  // leaves only the lambda.
  const auto removal = [&](const std::string& id, const std::string& at, const std::string& device) {
    auto r = t.db.execute("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
                          "VALUES ('operatory', ?, 'is_deleted', ?, ?)",
                          id, at, device);
    ASSERT_TRUE(r.has_value()) << r.error();
  };
  removal("o-del", "2026-12-19T11:30:00.000000005Z", "dev-y");
  removal("o-res", "2026-12-19T11:40:00.000000006Z", "dev-z");
  log("operatory", "o-del", "delete");
  log("operatory", "o-res", "restore");
  const auto a = answer(from(0));
  ASSERT_EQ(a.deletions.size(), 1u);
  EXPECT_EQ(a.deletions[0].deleted_at, "2026-12-19T11:30:00.000000005Z");
  EXPECT_EQ(a.deletions[0].device_id, "dev-y");
  ASSERT_EQ(a.restorations.size(), 1u);
  EXPECT_EQ(a.restorations[0].restored_at, "2026-12-19T11:40:00.000000006Z");
  EXPECT_EQ(a.restorations[0].device_id, "dev-z");
}

TEST_F(CatchUp, PrivateRoomsAreNeverAnswered) {
  // Only the kind 'org' may go out. The direct rooms cover every way to leak one: as a change, as
  // a restoration, and as a deletion with or without a stored row.
  t.sql("INSERT INTO chat_rooms (id, kind) VALUES ('org-room', 'org'), ('dm', 'direct'), ('dm-gone', 'direct')");
  t.sql("UPDATE chat_rooms SET is_deleted = 1 WHERE id = 'dm-gone'");
  log("chat_room", "org-room", "create");
  log("chat_room", "dm", "create");
  log("chat_room", "dm", "restore");
  log("chat_room", "dm-gone", "delete");
  log("chat_room", "dm-vanished", "delete");  // no row left to judge it by
  const auto a = answer(from(0));
  EXPECT_EQ(ids_of(a, 'c'), (Ids{"chat_room/org-room"}));
  // The room that has vanished is left out too: without a row its kind is unknown, and a deletion
  // sent anyway would give away its id.
  EXPECT_EQ(ids_of(a, 'd'), Ids{});
  EXPECT_EQ(ids_of(a, 'r'), Ids{});
}

TEST_F(CatchUp, ADirectoryRemovalCarriesItsNewestToken) {
  t.sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted) VALUES ('dev-t', 'u', 'k', 1)");
  // The two entries use different spellings of the type, so the newest token is found only if both
  // are read as the same row's history.
  log("org_device_key", "dev-t", "delete", R"({"authority":"old.token"})");
  log("org_device_keys", "dev-t", "delete", R"({"authority":"new.token"})");
  const auto a = answer(from(0));
  ASSERT_EQ(a.deletions.size(), 1u);
  EXPECT_EQ(a.deletions[0].authority, "new.token");
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  // The id has delete entries with a token, but not under this type, so nothing may be returned
  // for it.
  EXPECT_EQ(read_removal_authority(**conn, "operatory", "dev-t"), std::nullopt);
  // The newest entry alone counts: when its data cannot be parsed the result is no token, not a
  // step back to "new.token".
  log("org_device_key", "dev-t", "delete", "not json");
  EXPECT_EQ(read_removal_authority(**conn, "org_device_key", "dev-t"), std::nullopt);
}

TEST_F(CatchUp, ALotTravelsWithItsQuantityBeforeItsMovementsAndOnlyReplicatedMembers) {
  t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, created_at, updated_at) VALUES "
        "('i1', 'Gauze', 'box', 10, 0, 'x', 'x')");
  t.sql("INSERT INTO inventory_lots (id, item_id, lot_number, quantity, created_at, updated_at) VALUES "
        "('l1', 'i1', 'A', 10, 'x', 'x')");
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at, lot_id) VALUES "
        "('m1', 'i1', 'add', 4, '', 'x', 'l1')");
  // One stamp for a replicated member and one for a name that is not; only the first may travel,
  // hence the single entry expected at the end.
  stamp("inventory_lot", "l1", "lot_number");
  stamp("inventory_lot", "l1", "not_replicated");
  log("inventory_lot", "l1", "create");
  const auto a = answer(from(0));
  ASSERT_EQ(a.changes.size(), 1u);
  const auto& row = a.changes[0].entity_data.value;
  // The stored quantity 10 already includes the movement of 4, so the lot goes out with 10 - 4 =
  // 6.
  EXPECT_EQ(row.at("quantity"), 6.0) << row.dump();
  // `quantity` is allowed beside the merge columns because it is worked out for the answer; any
  // other member outside them fails the test.
  const auto& kept = *find_catch_up_entity("inventory_lot")->merge_columns;
  for (const auto& [k, _] : row.items())
    EXPECT_TRUE(k == "quantity" || std::find(kept.begin(), kept.end(), k) != kept.end()) << k;
  EXPECT_TRUE(row.contains("lot_number"));
  EXPECT_EQ(a.changes[0].field_timestamps.entries.size(), 1u) << "only replicated members' stamps";
}

TEST_F(CatchUp, ALogThatIsNotTheAskersIsAnsweredFromTheStart) {
  operatory("o1", "a");
  log("operatory", "o1", "update");
  log("operatory", "o1", "update");
  log("operatory", "o1", "update");
  struct Case {
    const char* name;
    SyncRequestPayload request;
    bool restarted;
    std::int64_t since;
  };
  // The request's id is compared with the one at its position: "c2" matches at 2, "c9" does not
  // and the answer starts over at 0. An empty id cannot be compared and is accepted. From 0 there
  // is no earlier entry to compare with, so even a wrong id is no restart.
  const std::vector<Case> cases = {
      {"the id held there", from(2, "c2"), false, 2},
      {"another id", from(2, "c9"), true, 0},
      {"no id known", from(2), false, 2},
      {"from the start", from(0, "zzz"), false, 0},
  };
  for (const auto& c : cases) {
    const auto a = answer(c.request);
    EXPECT_EQ(a.restarted, c.restarted) << c.name;
    EXPECT_EQ(a.since_version, c.since) << c.name;
    EXPECT_EQ(a.current_version, 3) << c.name;
  }
  // The position 7 lies past the head at 3 and no id was given. The answer keeps 7 as its start
  // and names 3 as the head; the asker sees the head below its start and begins again from 0.
  const auto beyond = answer(from(7));
  EXPECT_EQ(beyond.current_version, 3);
  EXPECT_EQ(beyond.since_version, 7);
  EXPECT_FALSE(beyond.has_more);
  EXPECT_TRUE(beyond.changes.empty());
  EXPECT_EQ(read_catch_up_cursor(pool, beyond), std::optional(from(0))) << "asks again from 0";
}

TEST_F(CatchUp, AnEmptyTypeListMeansEveryTypeAndEverySpellingSelectsTheSame) {
  operatory("o1", "a");
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  log("operatory", "o1", "create");
  // Logged under the table's name while the answer says "patient", so a filter has to match the
  // type behind the spelling, not the logged text.
  log("patients", "p1", "create");
  // Keeps an absent list and an empty list apart on their way into the request; both must select
  // everything.
  auto with = [&](std::optional<std::vector<std::string>> types) {
    auto r = from(0);
    r.entity_types = std::move(types);
    return ids_of(answer(r), 'c');
  };
  EXPECT_EQ(with(std::vector<std::string>{}), (Ids{"operatory/o1", "patient/p1"})) << "an empty list";
  EXPECT_EQ(with(std::nullopt), (Ids{"operatory/o1", "patient/p1"}));
  for (const char* spelling : {"patients", "patient"})
    EXPECT_EQ(with(std::vector<std::string>{spelling}), (Ids{"patient/p1"})) << spelling;
}

// A page's rows are built from the stored values directly; each must have the kind its own text
// gives when read back, as the receiver reads it (a whole number that is not negative is unsigned).
TEST_F(CatchUp, ARowsValuesGoOutAsTheirTextReadsBack) {
  struct Case {
    std::string sort_order;  // SQL literal
    json::Json expected;
  };
  // Whole numbers from 0 up are expected as unsigned and -3 as signed. 4.0 must go out as the
  // whole number 4, since a fraction part of zero would read back as another kind.
  const std::vector<Case> cases = {
      {"-3", json::Json(std::int64_t{-3})}, {"0", json::Json(std::uint64_t{0})}, {"7", json::Json(std::uint64_t{7})},
      {"2.5", json::Json(2.5)},             {"-0.25", json::Json(-0.25)},       {"4.0", json::Json(std::uint64_t{4})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "o" + std::to_string(i);
    // Quotes and a letter outside ASCII in the name check that text survives being written out and
    // parsed.
    operatory(id, "Sala \"ñ\" " + std::to_string(i));
    // The literal goes into the SQL text itself, so SQLite decides its type as it would for any
    // written value; a bound string would arrive as text.
    ASSERT_TRUE(t.db.execute("UPDATE operatories SET sort_order = " + cases[i].sort_order + " WHERE id = ?", id));
    log("operatory", id, "update");
  }
  const auto a = answer(from(0));
  ASSERT_EQ(a.changes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& row = a.changes[i].entity_data.value;
    SCOPED_TRACE(cases[i].sort_order);
    EXPECT_EQ(row.at("name"), "Sala \"ñ\" " + std::to_string(i));
    const auto& sort_order = row.at("sort_order");
    // The kind is checked apart from the value because the JSON library compares numbers across
    // kinds: a signed 7 equals an unsigned 7.
    EXPECT_EQ(sort_order.type(), cases[i].expected.type());
    EXPECT_EQ(sort_order, cases[i].expected);
    for (const auto& [name, value] : row.items()) {
      const auto read_back = json::Json::parse(value.dump());
      EXPECT_EQ(value.type(), read_back.type()) << name;
      EXPECT_EQ(value, read_back) << name;
    }
    EXPECT_EQ(a.changes[i].sync_version, 3);
  }
}

// A page reads its rows straight from their columns; each change, deletion and restoration must be
// what reading the row whole and its stamps one by one gives: every storage class in any column,
// removal flags of any kind, versions whole or missing (any other fails the page, read either way), a
// table whose peers write only some members.
TEST_F(CatchUp, APageAnswersEachRowAsReadingItWholeDoes) {
  // The seed is new on each run, so it is printed and repeated in the messages; a failing run can
  // be repeated only with it.
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // Covers null, integers up to the largest 64-bit one, reals, text and a blob. 1e999 is too large
  // for a double, so SQLite reads it as infinity, which JSON has no number for.
  const std::vector<std::string> values = {"NULL", "0", "1", "-7", "42", "2.5", "-0.25", "1e999", "-1e999", "'1'",
                                           "'text'", "'ñ \"q\" \\'", "x'6869'", "'2026-12-19'", "9223372036854775807"};
  auto any = [&] { return values[rng() % values.size()]; };
  struct Table {
    std::string type, table, insert;
    std::vector<std::string> columns;
  };
  const std::vector<Table> tables = {
      {"operatory", "operatories", "INSERT INTO operatories (id, name) VALUES (?, 'n')", {"name", "sort_order"}},
      {"inventory_item", "inventory_items",
       "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, created_at, updated_at) VALUES "
       "(?, 'i', 'box', 1, 0, 'x', 'x')",
       {"name", "unit", "quantity_in_stock", "cost_per_unit", "created_at", "updated_at"}}};
  for (int i = 0; i < 120; ++i) {
    const auto& tb = tables[rng() % tables.size()];
    // With 120 rounds over at most 40 ids per table, many rows are logged several times, which
    // brings out mixed histories such as delete, update and restore of one row.
    const std::string id = tb.type + "-" + std::to_string(rng() % 40);
    ASSERT_TRUE(t.db.execute(tb.insert + " ON CONFLICT(id) DO NOTHING", id)) << "seed " << seed;
    // In one of three rounds the flag may be any value of the list, text or null included;
    // otherwise it is 0 or 1. The version is null in one of four rounds and else 0 to 8.
    std::string set = "is_deleted = " + (rng() % 3 == 0 ? any() : std::string(rng() % 2 ? "1" : "0")) +
                      ", sync_version = " + (rng() % 4 == 0 ? std::string("NULL") : std::to_string(rng() % 9));
    for (const auto& c : tb.columns)
      if (rng() % 2) set += ", " + c + " = " + any();
    // What the table's constraints refuse is left out.
    if (!t.db.execute("UPDATE " + tb.table + " SET " + set + " WHERE id = ?", id)) continue;
    if (rng() % 2) stamp(tb.type, id, tb.columns[rng() % tb.columns.size()]);
    // A stamp for a name that peers do not write must be dropped by both ways of reading.
    if (rng() % 5 == 0) stamp(tb.type, id, "not_replicated");
    static const char* kOps[] = {"create", "update", "update", "delete", "restore"};
    // The type's own name and its table's name are mixed, so one row's history may be split over
    // two spellings.
    log(rng() % 2 ? tb.type : tb.table, id, kOps[rng() % 5]);
  }
  const auto a = answer(from(0));
  // The comparison below reads the whole log, so it holds only if this one page covers the whole
  // log.
  ASSERT_FALSE(a.has_more);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  auto& db = **conn;
  // The pairs as the log gives them: latest entry not a delete, by first entry.
  auto pairs = [&](const std::string& sql) {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.has_value());
    while (st && st->step().value_or(false)) out.emplace_back(st->text(0), st->text(1));
    return out;
  };
  // Takes each logged pair's first and last position, keeps the pair if its last entry is not a
  // delete, and orders by the first. Entries update, delete, update at 3, 5 and 9 thus give one
  // pair that sorts at 3.
  const auto changed = pairs(
      "WITH page AS (SELECT rowid AS r, entity_type, entity_id, operation FROM sync_changelog), pairs AS (SELECT "
      "entity_type, entity_id, MIN(r) AS first_r, MAX(r) AS last_r FROM page GROUP BY entity_type, entity_id) SELECT "
      "p.entity_type, p.entity_id FROM pairs p JOIN page l ON l.r = p.last_r WHERE l.operation <> 'delete' ORDER BY "
      "p.first_r");
  const auto restored = pairs(
      "SELECT entity_type, entity_id FROM sync_changelog WHERE operation = 'restore' GROUP BY entity_type, entity_id "
      "ORDER BY MIN(rowid)");
  const auto all = pairs("SELECT DISTINCT entity_type, entity_id FROM sync_changelog");
  // By default the JSON library throws when it writes text that is not valid UTF-8. The replace
  // handler writes a substitute character, so such values can be compared as well.
  auto text = [](const auto& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::vector<std::string> expected_changes, expected_restorations;
  std::size_t at = 0;
  std::set<std::string> sent;
  for (const auto& [type, id] : changed) {
    const auto* entity = find_catch_up_entity(type);
    // The log query treats two spellings as two pairs; after both are mapped to the one type, only
    // the first may count, as the page carries each row once.
    if (!sent.insert(std::string(entity->entity_type) + "/" + id).second) continue;
    // An empty result means the row does not travel as a change, so it takes no place in the
    // expected list and `at` does not advance.
    auto row = load_entity_for_broadcast(source(), db, entity->entity_type, id);
    ASSERT_TRUE(row.has_value()) << row.error();
    if (!*row) continue;
    expected_changes.push_back(std::string(entity->entity_type) + "/" + id);
    // Checked before indexing, since a page with too few changes would otherwise be read past its
    // end. Walking both lists in step also checks the order.
    ASSERT_LT(at, a.changes.size()) << "seed " << seed;
    const auto& got = a.changes[at++];
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + id);
    EXPECT_EQ(text(got.entity_data.value), text((*row)->row));
    EXPECT_EQ(got.sync_version, (*row)->sync_version);
    auto stamps = read_entity_field_stamps(db, *entity, id);
    ASSERT_TRUE(stamps.has_value());
    std::vector<std::pair<std::string, FieldTimestamp>> want(stamps->begin(), stamps->end());
    EXPECT_EQ(got.field_timestamps.entries, want);
  }
  // Sets are compared because this test does not fix the order of deletions; it also merges the
  // two spellings of one row.
  std::set<std::string> deletions_wanted;
  for (const auto& [type, id] : all) {
    const auto* entity = find_catch_up_entity(type);
    auto removed = removed_here(db, entity->entity_type, id);
    ASSERT_TRUE(removed.has_value());
    // Every pair of the page is a candidate: a row not stored, or stored removed, is a deletion.
    if (!*removed || **removed) deletions_wanted.insert(std::string(entity->entity_type) + "/" + id);
  }
  std::set<std::string> deletions_got;
  for (const auto& d : a.deletions) deletions_got.insert(d.entity_type + "/" + d.entity_id);
  EXPECT_EQ(deletions_got, deletions_wanted) << "seed " << seed;
  for (const auto& [type, id] : restored) {
    const auto* entity = find_catch_up_entity(type);
    auto removed = removed_here(db, entity->entity_type, id);
    ASSERT_TRUE(removed.has_value());
    const std::string key = std::string(entity->entity_type) + "/" + id;
    // Only a row that is stored and not removed now is a restoration, whatever the log says. The
    // search drops the second spelling and keeps the order of the first.
    if (*removed && !**removed && std::find(expected_restorations.begin(), expected_restorations.end(), key) ==
                                      expected_restorations.end())
      expected_restorations.push_back(key);
  }
  EXPECT_EQ(ids_of(a, 'c'), expected_changes) << "seed " << seed;
  EXPECT_EQ(ids_of(a, 'r'), expected_restorations) << "seed " << seed;
}

TEST_F(CatchUp, OverBudgetPagesShrinkInProportionAtLeastByHalf) {
  struct Case {
    std::int64_t span;
    std::size_t budget, length;
    std::int64_t expected;
  };
  // The first case is 2048 * 1000 / 2386 = 858, already below half of 2048. In the last, span
  // times budget is 2^124, far beyond 64 bits, so a plain product would overflow; the page is just
  // one byte over, and half the span is the answer.
  const std::vector<Case> cases = {
      {2048, 1000, 2386, 858},   // in proportion, below half
      {2048, 1000, 1100, 1024},  // in proportion would be 1861: at most half
      {2048, 1, 1'000'000, 1},   // rounds to nothing: one position
      {2, 10, 11, 1},
      {std::int64_t{1} << 62, std::size_t{1} << 62, (std::size_t{1} << 62) + 1, (std::int64_t{1} << 61)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shrunk_page_span(c.span, c.budget, c.length), c.expected) << c.span << " " << c.budget << " " << c.length;
}

TEST_F(CatchUp, PagesWalkAnyLogToItsHeadWithinTheBudget) {
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // Between 200 and 2599 entries over 60 ids, so a row is usually logged many times and its
  // entries are spread over many pages.
  const int entries = 200 + static_cast<int>(rng() % 2400);
  std::map<std::string, int> alive;  // id -> 1 alive, 0 deleted
  for (int i = 0; i < entries; ++i) {
    const std::string id = "o" + std::to_string(rng() % 60);
    // An id is deleted only once it has been written. A deleted one may be written again; it is
    // then logged as an update and counts as alive.
    const bool remove = alive.contains(id) && rng() % 4 == 0;
    operatory(id, std::string(rng() % 200, 'n') + std::to_string(i), remove ? 1 : 0);
    log("operatory", id, remove ? "delete" : (alive.contains(id) ? "update" : "create"));
    alive[id] = remove ? 0 : 1;
  }
  const std::size_t budget = 2'000 + rng() % 60'000;
  std::map<std::string, char> last_seen;  // id -> 'c' or 'd' in the last page that carried it
  std::int64_t since = 0;
  std::string change_id;
  int pages = 0;
  for (;;) {
    // A walk that stops advancing would never end, so the number of pages is bounded.
    ASSERT_LT(++pages, 10'000) << "seed " << seed;
    const auto a = answer(from(since, change_id), budget);
    ASSERT_GE(a.current_version, since) << "seed " << seed;
    ASSERT_LE(a.current_version - since, kMaxPagePositions);
    // A page of a single position cannot shrink further and may exceed the budget, so the limit is
    // checked from two positions up.
    if (a.current_version - since >= 2) {
      auto measured = a;
      // The sender's id is emptied before measuring, so the budget is held against the page
      // without it.
      measured.sender_device_id.clear();
      EXPECT_LE(write_record(measured)->size(), budget) << "seed " << seed << " page from " << since;
      // The same request under the default budget shows how far the page could have reached. If
      // the smaller budget ended it earlier it was shrunk at least once, and each shrink takes
      // away at least half.
      const auto full = answer(from(since, change_id));
      if (full.current_version != a.current_version) {
        EXPECT_LE(a.current_version - since, (full.current_version - since) / 2) << "seed " << seed;
      }
    }
    for (const auto& c : a.changes) last_seen[c.entity_id] = 'c';
    for (const auto& d : a.deletions) last_seen[d.entity_id] = 'd';
    since = a.current_version;
    // Carried along with the position, so the next request is recognised as coming from this log
    // and is not answered from the start.
    change_id = a.current_change_id;
    if (!a.has_more) break;
  }
  EXPECT_EQ(since, entries) << "seed " << seed << ": the walk reaches the head";
  // All rows were written before the walk, so the last page that carries a row must show its final
  // state. A row that no page carried reads as a null character here and fails as well.
  for (const auto& [id, live] : alive)
    EXPECT_EQ(last_seen[id], live ? 'c' : 'd') << "seed " << seed << " row " << id;
}

TEST_F(CatchUp, OnePositionTooLargeForAFrameIsAnErrorNotAFrame) {
  operatory("o1", std::string(4000, 'x'));
  log("operatory", "o1", "update");
  auto s = source();
  // The 4000-character name cannot fit in 1000 bytes, and one position cannot be split, so the
  // build has to fail and name the position.
  s.frame_limit = 1000;
  auto r = build_catch_up_response(s, from(0), "me", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("at position 1"), std::string::npos) << r.error();
  // Same page, same budget of 10, but a frame limit it fits in: the budget only decides how many
  // positions to take, the frame limit decides whether one may be sent.
  s.frame_limit = kMaxFrameBytes;
  r = build_catch_up_response(s, from(0), "me", 10);
  ASSERT_TRUE(r.has_value()) << "one position is answered over the budget: " << r.error();
  EXPECT_EQ(r->changes.size(), 1u);
}

TEST_F(CatchUp, CursorsReadBackWhatWasWrittenAndNothingElse) {
  const std::string peer = "ffffffffffffffffffffffffffffffff";
  // A peer without a stored cursor reads as position 0 and an empty id, so its first request asks
  // for the whole log.
  EXPECT_EQ(read_peer_cursor(pool, peer), 0);
  EXPECT_EQ(read_cursor_change_id(pool, peer), "");
  write_peer_cursor(pool, *ctx->clock, peer, 42, "c42");
  EXPECT_EQ(read_peer_cursor(pool, peer), 42);
  EXPECT_EQ(read_cursor_change_id(pool, peer), "c42");
  EXPECT_EQ(one("SELECT updated_at FROM settings WHERE key = 'lan_sync_cursor_change:" + peer + "'"),
            utc_timestamp_now(*ctx->clock));
  // The two keys counted are the position and the change id of the peer above; a write for the
  // empty peer would add to them.
  write_peer_cursor(pool, *ctx->clock, "", 7, "x");
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key LIKE 'lan_sync%'"), "2") << "an empty peer writes nothing";

  // The whole text has to be one optional sign and digits. Anything else, a leading blank or a
  // fraction included, reads as 0. So does a number too large for 64 bits: it is not cut to the
  // maximum, while the maximum itself is read as it is.
  const std::vector<std::pair<std::string, std::int64_t>> values = {
      {"12", 12}, {"+5", 5}, {"-3", -3}, {"abc", 0}, {"+", 0}, {"-", 0}, {"", 0}, {"1.5", 0},
      {"99999999999999999999", 0}, {"9223372036854775807", 9223372036854775807}, {"+-1", 0}, {" 1", 0}};
  for (const auto& [text, expected] : values) {
    ASSERT_TRUE(t.db.execute("UPDATE settings SET value = ? WHERE key = ?", text, "lan_sync_last_version:" + peer));
    EXPECT_EQ(read_peer_cursor(pool, peer), expected) << "'" << text << "'";
  }
}

TEST_F(CatchUp, TheOldCursorMovesOnceAndAPerPeerOneWins) {
  const std::string host = "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";
  // The old key names no peer. Its position is given to the host that is asked and the key is
  // removed, so no second host can take it over.
  t.sql("INSERT INTO settings (key, value, updated_at) VALUES ('lan_sync_last_version', '9', 'x')");
  // The old cursor kept no change id, so the request carries the position 9 with an empty one.
  EXPECT_EQ(carry_catch_up_cursor(pool, *ctx->clock, host, 20), from(9));
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key = 'lan_sync_last_version'"), "0");

  t.sql("INSERT INTO settings (key, value, updated_at) VALUES ('lan_sync_last_version', '3', 'x')");
  write_peer_cursor(pool, *ctx->clock, host, 15, "c15");
  // The stored 15 is used and the old 3 is dropped, not kept for later; otherwise it could still
  // be taken up by another host.
  EXPECT_EQ(carry_catch_up_cursor(pool, *ctx->clock, host, 20), from(15, "c15")) << "the per-peer cursor wins";
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key = 'lan_sync_last_version'"), "0");

  // A head of 10 cannot have led to a cursor of 15, so the log is not the one the cursor was
  // counted on. Position and id are both cleared, as the id belongs to the old position.
  EXPECT_EQ(carry_catch_up_cursor(pool, *ctx->clock, host, 10), from(0)) << "the host's log is shorter";
  EXPECT_EQ(read_peer_cursor(pool, host), 0);
  EXPECT_EQ(read_cursor_change_id(pool, host), "");
}

TEST_F(CatchUp, TheNextRequestFollowsFromTheAnswerAndTheCursor) {
  const std::string peer = "pppppppppppppppppppppppppppppppp";
  // `since` and `current` describe the page just applied, while the stored cursor tells how much
  // of it landed; the next request follows from comparing the two.
  auto answered = [&](std::int64_t since, std::int64_t current, bool more, bool retry) {
    SyncResponsePayload a;
    a.sender_device_id = peer;
    a.since_version = since;
    a.current_version = current;
    a.has_more = more;
    a.retry_pass = retry;
    a.current_change_id = "c" + std::to_string(current);
    return a;
  };
  auto retry_from = [](std::int64_t since, std::string id) {
    auto r = from(since, std::move(id));
    r.retry_pass = true;
    return r;
  };
  // Every case below is judged against this one stored position of 10.
  write_peer_cursor(pool, *ctx->clock, peer, 10, "c10");
  struct Case {
    const char* name;
    SyncResponsePayload answer;
    std::optional<SyncRequestPayload> next;
  };
  // After a last page ending at 20, a cursor of 10 means something did not land, so a retry pass
  // starts at 10. During a retry, a page ending at 10 has been caught up and the pass goes on, but
  // one ending at 20 with the cursor still at 10 is stuck again. Asking once more would repeat it
  // without end, so nothing follows.
  const std::vector<Case> cases = {
      {"the log went back", answered(30, 20, false, false), from(0)},
      {"more to come", answered(10, 20, true, false), from(20, "c20")},
      {"all landed", answered(0, 10, false, false), std::nullopt},
      {"a change did not land", answered(10, 20, false, false), retry_from(10, "c10")},
      {"retry passed the stuck row", answered(5, 10, true, true), retry_from(10, "c10")},
      {"retry still stuck", answered(10, 20, true, true), std::nullopt},
      {"retry at the end", answered(5, 10, false, true), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_catch_up_cursor(pool, c.answer), c.next) << c.name;
}

// The bridge's catch-up side answers from the replica's log, counts a failed build for its marker and
// clears it once a build succeeds, and chooses the follow-up request from the cursor.
TEST_F(CatchUp, TheBridgesCatchUpSideAnswersCountsAndFollowsUp) {
  operatory("o1", "a");
  log("operatory", "o1", "create");
  const auto answers = catch_up_answers(replica, "me");
  auto built = answers.build_catch_up_response(from(0));
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto* payload = built->get<MessageKind::SyncResponse>();
  ASSERT_NE(payload, nullptr);
  // The wrapped answer must equal the one built directly for the same request and device name.
  EXPECT_EQ(*payload, answer(from(0)));

  answers.record_direction_failure("__changes_not_prepared__", "", true);
  EXPECT_EQ(one("SELECT failed_passes FROM sync_stuck_changes WHERE entity_type = '__changes_not_prepared__'"), "1");
  answers.record_direction_failure("__changes_not_prepared__", "", false);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_stuck_changes"), "0");

  // With more to come the next request continues at the page's end, 9, with its id, whatever the
  // cursor says. With nothing more to come the cursor decides: none is stored for "peer", so it
  // reads as 0, short of 9, and a retry pass from 0 follows.
  EXPECT_EQ(answers.read_catch_up_cursor(CatchUpPosition{"peer", "c9", 9, 0, true, false}), std::optional(from(9, "c9")));
  EXPECT_EQ(answers.read_catch_up_cursor(CatchUpPosition{"peer", "c9", 9, 0, false, false}),
            [] {
              auto r = from(0);
              r.retry_pass = true;
              return std::optional(r);
            }())
      << "nothing landed: the cursor stayed at 0";
}

}  // namespace
}  // namespace kalvoro::local_sync
