/*
 * Pins how a local row edit becomes per-field sync stamps. SQLite triggers note the changed column
 * names in sync_field_capture, then capture_field_changes reads that note together with the JSON
 * of the write, stamps the fields that really changed in field_timestamps, and removes the note.
 * The merge later compares those stamps with a peer's, field by field. The tests therefore issue
 * the SQL write first and the capture after it, because a capture without a note has just the
 * stored value hashes to go by. Exact texts are checked where two devices, or two installations,
 * must agree byte for byte.
 */
#include "sync/field_capture.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "replication/merge.hpp"
#include "support/write_path_support.hpp"

namespace kalvoro::db {
namespace {

using testing::WritePathFixture;
using nlohmann::json;

// Value hashes are taken over this text, so a change in number format, key order or escaping would
// make equal values hash differently on two devices. 5 and 5.0 have different texts on purpose.
// Treating them as the same value is the job of the capture step, which the stamp tests below
// check.
TEST(CanonicalJson, TextsAreTheSameOnEveryDevice) {
  struct Case {
    json value;
    std::string text;
  };
  // The doubles come out as the shortest digits that read back to the same value, so 0.1 + 0.2
  // keeps all 17 digits. The integer -9007199254740993 lies just beyond 2^53 in size, where a
  // double would lose the last digit, so integers must not pass through double.
  const Case cases[] = {
      {"abc", "\"abc\""},
      {5.0, "5.0"},
      {5, "5"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {1e21, "1e+21"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {std::int64_t{-9007199254740993}, "-9007199254740993"},
      {true, "true"},
      {nullptr, "null"},
      {json::parse(R"({"b":1,"a":{"d":[1,2.0],"c":null}})"), R"({"a":{"c":null,"d":[1,2.0]},"b":1})"},
      {"line\nbreak \"q\"", R"("line\nbreak \"q\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.text);
  // An ordered_json keeps the order of its input, so here the sorting has to come from
  // canonical_json itself and not from the container.
  EXPECT_EQ(canonical_json(nlohmann::ordered_json::parse(R"({"z":1,"a":2})")), R"({"a":2,"z":1})");
  // The quotes belong to the hashed text, which keeps the string "5" apart from the number 5.
  EXPECT_EQ(value_hash("abc"), sha256_hex("\"abc\""));
  EXPECT_EQ(quote_sql_identifier("a\"b"), "\"a\"\"b\"");
}

// The trigger texts are compared with what the database holds when triggers are installed, so they
// must come out identical for the same schema. Any change in wording here makes existing databases
// rebuild their triggers.
TEST_F(WritePathFixture, TriggerTextsComeFromTheRegistryAndTheSchema) {
  auto c = conn();
  auto wanted = wanted_capture_triggers(c.get());
  ASSERT_TRUE(wanted);
  std::vector<std::string> names;
  for (const auto& t : *wanted) names.push_back(t.name);
  // Registry order, update trigger first; branding (no id) and operatories (bookkeeping only) have none.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "sync_capture_update_patients", "sync_capture_insert_patients",
                       "sync_capture_update_appointments", "sync_capture_insert_appointments",
                       "sync_capture_update_purchase_orders", "sync_capture_insert_purchase_orders",
                       "sync_capture_update_inventory_items", "sync_capture_insert_inventory_items",
                       "sync_capture_update_services", "sync_capture_insert_services",
                       "sync_capture_update_invoices", "sync_capture_insert_invoices",
                       "sync_capture_update_invoice_items", "sync_capture_insert_invoice_items",
                       "sync_capture_update_payments", "sync_capture_insert_payments",
                       "sync_capture_update_appointment_services", "sync_capture_insert_appointment_services",
                       "sync_capture_update_service_materials", "sync_capture_insert_service_materials"}));
  // The changed list has a comma at both ends so that a name can be found as ',name,' without
  // matching part of a longer one. On conflict the leading comma of the new list is cut: ',phone,'
  // followed by ',balance,' becomes ',phone,balance,'. IS NOT compares NULL as a value, so a
  // change to or from NULL is noted.
  EXPECT_EQ((*wanted)[0].sql,
            "CREATE TRIGGER sync_capture_update_patients AFTER UPDATE OF \"name\", \"phone\", \"balance\", "
            "\"is_active\" ON \"patients\" WHEN NEW.id IS NOT NULL BEGIN INSERT INTO sync_field_capture "
            "(entity_type, entity_id, tracked, changed) VALUES ('patient', NEW.id, ',name,phone,balance,is_active,', "
            "',' || CASE WHEN OLD.\"name\" IS NOT NEW.\"name\" THEN 'name,' ELSE '' END || CASE WHEN OLD.\"phone\" "
            "IS NOT NEW.\"phone\" THEN 'phone,' ELSE '' END || CASE WHEN OLD.\"balance\" IS NOT NEW.\"balance\" THEN "
            "'balance,' ELSE '' END || CASE WHEN OLD.\"is_active\" IS NOT NEW.\"is_active\" THEN 'is_active,' ELSE "
            "'' END) ON CONFLICT (entity_type, entity_id) DO UPDATE SET changed = CASE WHEN changed = '*' THEN '*' "
            "ELSE changed || substr(excluded.changed, 2) END; END");
  // An insert has no old row to compare with, so it writes '*' for every field. It also overwrites
  // an existing list, since the star covers whatever was named there.
  EXPECT_EQ((*wanted)[1].sql,
            "CREATE TRIGGER sync_capture_insert_patients AFTER INSERT ON \"patients\" WHEN NEW.id IS NOT NULL BEGIN "
            "INSERT INTO sync_field_capture (entity_type, entity_id, tracked, changed) VALUES ('patient', NEW.id, "
            "',name,phone,balance,is_active,', '*') ON CONFLICT (entity_type, entity_id) DO UPDATE SET changed = "
            "'*'; END");
  // inventory_items tracks only columns of its merge list: not quantity_in_stock.
  EXPECT_NE((*wanted)[6].sql.find("',name,locked_by,locked_at,'"), std::string::npos) << (*wanted)[6].sql;
}

// Installation must be cheap to repeat: it compares the wanted texts with sqlite_master and
// touches what differs. The two counters complement each other, as schema_version moves when a
// trigger is created or dropped and the total change count moves when rows are written.
TEST_F(WritePathFixture, ReinstallingWritesNothingAndASchemaChangeRebuildsOnlyItsTable) {
  auto c = conn();
  // Reads the live trigger texts from the schema table, so the comparisons see what SQLite will
  // run and not what the installer reports.
  auto triggers = [&] {
    std::map<std::string, std::string> out;
    auto st = c->prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
    while (*st->step()) out[st->text(0)] = st->text(1);
    return out;
  };
  const auto before = triggers();
  // Ten captured tables with an update and an insert trigger each.
  ASSERT_EQ(before.size(), 20u);
  const auto schema = testing::query_int(c.get(), "PRAGMA schema_version");
  const auto changes = sqlite3_total_changes64(c->handle());
  ASSERT_TRUE(install_capture_triggers(c.get()));
  EXPECT_EQ(testing::query_int(c.get(), "PRAGMA schema_version"), schema);
  EXPECT_EQ(sqlite3_total_changes64(c->handle()), changes);

  // A pending note makes the next installation write (and drop the note).
  ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('p1', 'Ana')"));
  ASSERT_TRUE(install_capture_triggers(c.get()));
  EXPECT_EQ(testing::query_int(c.get(), "SELECT count(*) FROM sync_field_capture"), 0);
  EXPECT_EQ(triggers(), before);

  ASSERT_TRUE(c->exec("ALTER TABLE services ADD COLUMN duration INTEGER"));
  // Leaves a note behind, so the check further down shows that an installation which rebuilds
  // triggers clears pending notes as well.
  ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('p2', 'Bo')"));
  ASSERT_TRUE(install_capture_triggers(c.get()));
  auto after = triggers();
  for (const auto& [name, sql] : after) {
    // The second condition is needed because the appointment_services triggers also end in
    // "_services". Both triggers of services change, since each one embeds the list of tracked
    // columns.
    if (name.ends_with("_services") && !name.ends_with("appointment_services"))
      EXPECT_NE(sql, before.at(name)) << name;
    else
      EXPECT_EQ(sql, before.at(name)) << name;
  }
  EXPECT_EQ(testing::query_int(c.get(), "SELECT count(*) FROM sync_field_capture"), 0);

  ASSERT_TRUE(drop_capture_triggers(c.get()));
  EXPECT_TRUE(triggers().empty());
}

// Follows the text of one note through a series of updates. A note is one row per entity, and each
// firing extends that row instead of adding another.
TEST_F(WritePathFixture, NotesRecordWhatChanged) {
  auto c = conn();
  auto changed = [&](const std::string& id) {
    auto v = c->query_value("SELECT changed FROM sync_field_capture WHERE entity_id = ?", id);
    return v && *v ? std::get<std::string>(**v) : std::string("<none>");
  };
  ASSERT_TRUE(c->exec("INSERT INTO patients (id, name, phone) VALUES ('p1', 'Ana', '1')"));
  ASSERT_TRUE(c->exec("UPDATE patients SET phone = '2' WHERE id = 'p1'"));
  EXPECT_EQ(changed("p1"), "*") << "an insert keeps its star through later updates";

  ASSERT_TRUE(c->exec("DELETE FROM sync_field_capture"));
  // AFTER UPDATE OF fires because the columns are named in SET, whatever their values. Each CASE
  // then yields an empty string, which leaves the lone opening comma.
  ASSERT_TRUE(c->exec("UPDATE patients SET phone = '2', name = 'Ana' WHERE id = 'p1'"));
  EXPECT_EQ(changed("p1"), ",") << "same values: the trigger fires but names nothing";
  // The step from '2' to NULL is a change, while the NULL to NULL in the next statement is none.
  // With <> in place of IS NOT, the first would compare as NULL and go unnoted.
  ASSERT_TRUE(c->exec("UPDATE patients SET phone = NULL WHERE id = 'p1'"));
  ASSERT_TRUE(c->exec("UPDATE patients SET balance = 1.5, phone = NULL WHERE id = 'p1'"));
  EXPECT_EQ(changed("p1"), ",phone,balance,");
  ASSERT_TRUE(c->exec("UPDATE patients SET sync_version = 9 WHERE id = 'p1'"));
  EXPECT_EQ(changed("p1"), ",phone,balance,") << "bookkeeping columns are not tracked";

  // The mark separates notes that existed before a piece of work from those it creates. Here p1
  // already has a note and p2 gets its first one after the mark. The upsert alters the row of p1
  // in place, so discarding leaves that row alone, including the name appended since.
  auto mark = read_capture_mark(c.get());
  ASSERT_TRUE(mark);
  ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('p2', 'Bo')"));
  ASSERT_TRUE(c->exec("UPDATE patients SET name = 'Ann' WHERE id = 'p1'"));
  ASSERT_TRUE(discard_captures_after(c.get(), *mark));
  EXPECT_EQ(changed("p2"), "<none>");
  EXPECT_EQ(changed("p1"), ",phone,balance,name,") << "an older note keeps its place and what was appended";
}

// Walks through the ways a field gets a new stamp, keeps its old one or gets the epoch stamp,
// which marks a value whose time of change is not known and lets a real edit win over it.
TEST_F(WritePathFixture, StampsFollowTheNoteAndTheStoredHashes) {
  auto c = conn();
  // ASSERT_TRUE returns from the lambda alone, so a failed capture is reported but the test body
  // goes on.
  auto capture = [&](const std::string& id, const json& data) {
    ASSERT_TRUE(capture_field_changes(c.get(), *ctx, "patient", id, data, ctx->device_id));
  };
  // Inserted, then updated before its capture step: every member gets the new stamp.
  ASSERT_TRUE(c->exec("INSERT INTO patients (id, name, phone) VALUES ('p1', 'Ana', '1')"));
  ASSERT_TRUE(c->exec("UPDATE patients SET phone = '2' WHERE id = 'p1'"));
  capture("p1", {{"name", "Ana"}, {"phone", "2"}, {"is_active", 1}, {"balance", 5.0}});
  auto first = stamps("patient", "p1");
  ASSERT_EQ(first.size(), 4u);
  for (const auto& [f, s] : first) EXPECT_NE(s, kEpochStamp) << f;
  EXPECT_EQ(count("SELECT count(*) FROM sync_field_capture"), 0) << "the note is consumed";

  // Unchanged values, also in their other spellings, write no stamp.
  clock().advance(std::chrono::seconds(5));
  // The clock has moved five seconds, so any stamp written now would differ from the first set.
  // The JSON spells 1 as true and 5.0 as 5, and neither counts as an edit.
  ASSERT_TRUE(c->exec("UPDATE patients SET name = 'Ana', is_active = 1, balance = 5 WHERE id = 'p1'"));
  capture("p1", {{"name", "Ana"}, {"is_active", true}, {"balance", 5}});
  EXPECT_EQ(stamps("patient", "p1"), first);

  // A real change gets a new stamp; the untouched field keeps its own.
  ASSERT_TRUE(c->exec("UPDATE patients SET is_active = 2 WHERE id = 'p1'"));
  capture("p1", {{"is_active", 2}});
  auto third = stamps("patient", "p1");
  EXPECT_GT(third["is_active"], first["is_active"]);
  EXPECT_EQ(third["name"], first["name"]);

  // No stamp yet: a tracked field the update did not change gets the epoch stamp, one it did change
  // and a member the note does not track get a real one.
  ASSERT_TRUE(c->exec("INSERT INTO patients (id, name, phone) VALUES ('p2', 'Bo', '7')"));
  ASSERT_TRUE(c->exec("DELETE FROM sync_field_capture"));
  ASSERT_TRUE(c->exec("UPDATE patients SET name = 'Bob', phone = '7' WHERE id = 'p2'"));
  // Three cases in one call: NAME is noted as changed, phone is tracked but kept its value '7',
  // and nickname is no tracked column, so nothing vouches for it being unchanged. The stamp is
  // stored under the member's own spelling, NAME.
  capture("p2", {{"NAME", "Bob"}, {"phone", "7"}, {"nickname", "B"}});
  auto p2 = stamps("patient", "p2");
  EXPECT_NE(p2["NAME"], kEpochStamp) << "names match the note ignoring case";
  EXPECT_EQ(p2["phone"], kEpochStamp);
  EXPECT_NE(p2["nickname"], kEpochStamp);

  // A value that is no object only consumes the note.
  ASSERT_TRUE(c->exec("UPDATE patients SET name = 'Bobby' WHERE id = 'p2'"));
  capture("p2", json::array({1, 2}));
  EXPECT_EQ(count("SELECT count(*) FROM sync_field_capture"), 0);
  EXPECT_EQ(stamps("patient", "p2"), p2);
}

// A field a peer stamped ahead of this device's clock (its clock runs ahead, within the day taken):
// an edit made here afterwards is stamped after that stamp, never below it, so it is the later
// write on every device. Fields whose stamp the clock has passed take the clock's stamp.
TEST_F(WritePathFixture, AnEditAfterAPeersStampAheadOfTheClockIsStampedAfterIt) {
  auto c = conn();
  ASSERT_TRUE(c->exec("INSERT INTO patients (id, name, phone) VALUES ('p1', 'Ana', '1')"));
  // The two planted stamps lie two hours ahead of the clock and one minute behind it. Their value
  // hashes are NULL, so there is no earlier value to compare the edits with.
  const std::int64_t now = clock().wall_millis();
  const std::string ahead = format_write_stamp(now + 2 * 3'600'000, 41, now);
  const std::string behind = format_write_stamp(now - 60'000, 0, now);
  ASSERT_TRUE(c->execute("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
                         "value_hash) VALUES ('patient', 'p1', 'phone', ?, 'peer', NULL), ('patient', 'p1', 'name', ?, "
                         "'peer', NULL)",
                         ahead, behind));
  ASSERT_TRUE(c->exec("UPDATE patients SET phone = '2', name = 'Eva' WHERE id = 'p1'"));
  ASSERT_TRUE(capture_field_changes(c.get(), *ctx, "patient", "p1", {{"phone", "2"}, {"name", "Eva"}}, ctx->device_id));
  auto held = stamps("patient", "p1");
  // The same millisecond as the peer's stamp with the counter raised from 41 to 42, the smallest
  // step that sorts after it.
  EXPECT_EQ(held["phone"], format_write_stamp(now + 2 * 3'600'000, 42, now));
  EXPECT_EQ(held["name"], format_write_stamp(now, 0, now)) << "the clock's own stamp";
  EXPECT_EQ(text("SELECT device_id FROM field_timestamps WHERE field_name = 'phone'"), ctx->device_id);
  // The clock itself stays where it was: only the field moved past the peer's stamp.
  EXPECT_EQ(ctx->write_clock->state().last_millis, now);
}

// The caller passes assignment_status alone, yet accepted_by_staff_id gets a row too. With the
// same stamp and device on both, a merge decides them alike, and a status cannot win while the
// staff member from another write stays.
TEST_F(WritePathFixture, TheAcceptedStaffMemberTravelsWithTheAssignment) {
  auto c = conn();
  ASSERT_TRUE(c->exec("INSERT INTO appointments (id, assignment_status) VALUES ('a1', 'pending')"));
  ASSERT_TRUE(capture_field_changes(c.get(), *ctx, "appointment", "a1", {{"assignment_status", "pending"}},
                                    ctx->device_id));
  auto st = c->prepare(
      "SELECT updated_at, device_id, value_hash FROM field_timestamps WHERE entity_id = 'a1' ORDER BY field_name");
  std::vector<std::vector<std::string>> rows;
  while (*st->step()) rows.push_back({st->text(0), st->text(1), st->text(2)});
  ASSERT_EQ(rows.size(), 2u);  // accepted_by_staff_id, assignment_status
  EXPECT_EQ(rows[0][0], rows[1][0]);
  EXPECT_EQ(rows[0][1], rows[1][1]);
  // The insert set no staff member, so the hash is that of the column's NULL, not of a value in
  // the JSON.
  EXPECT_EQ(rows[0][2], sha256_hex("null"));
}

// Rows of every width around the statement's batch of stamps: what is written is what is stored, and
// what is stored decides the merge with a peer's edit made between the two local writes.
TEST_F(WritePathFixture, StampsOfRowsOfAnyWidthAreStoredAndMergedFieldByField) {
  auto c = conn();
  const std::string peer = "peer-device";
  // The widths sit just below, at and above multiples of 32, where a batched statement could drop
  // or repeat a row, plus 1 and 2 for the smallest rows.
  for (int width : {1, 2, 31, 32, 33, 64, 65, 70}) {
    SCOPED_TRACE(width);
    const std::string id = "w" + std::to_string(width);
    auto field = [](int i) { return "f" + std::to_string(i); };
    json first = json::object(), second = json::object();
    for (int i = 0; i < width; ++i) {
      // Numbers, texts and nulls; the second write changes every third field only (5.0 for 5 is
      // the same value).
      first[field(i)] = i % 3 == 0 ? json(i) : i % 3 == 1 ? json("v" + std::to_string(i)) : json(nullptr);
      // Odd multiples of three gain a half, so 3 becomes 3.5, a real edit. Even ones change just
      // their type, so 6 becomes 6.0 and must keep its stamp. At width 1 the sole field goes from
      // 0 to 0.0 and nothing is rewritten.
      second[field(i)] = i % 3 == 0 ? json(static_cast<double>(i) + (i % 2 ? 0.5 : 0.0)) : first[field(i)];
    }
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('" + id + "', 'x')"));
    ASSERT_TRUE(capture_field_changes(c.get(), *ctx, "patient", id, first, ctx->device_id));

    auto st = c->prepare(
        "SELECT field_name, updated_at, device_id, value_hash FROM field_timestamps WHERE entity_type = 'patient' "
        "AND entity_id = ?");
    ASSERT_TRUE(st);
    st->bind(1, id);
    std::map<std::string, std::string> at;
    while (*st->step()) {
      EXPECT_EQ(st->text(2), ctx->device_id);
      EXPECT_EQ(st->text(3), value_hash(first[st->text(0)])) << st->text(0);
      at[st->text(0)] = st->text(1);
    }
    ASSERT_EQ(at.size(), static_cast<std::size_t>(width));
    const std::string first_stamp = at.begin()->second;
    for (const auto& [f, stamp] : at) EXPECT_EQ(stamp, first_stamp) << f << ": one write, one stamp";

    clock().advance(std::chrono::seconds(5));
    // Drawn between the two local captures with five seconds on either side, so the order is first
    // write, peer, second write.
    const std::string peer_stamp = next_write_stamp(*ctx);
    clock().advance(std::chrono::seconds(5));
    // No UPDATE ran since the first capture consumed the note, so the stored hashes alone decide
    // which fields changed.
    ASSERT_TRUE(capture_field_changes(c.get(), *ctx, "patient", id, second, ctx->device_id));
    auto local = local_sync::read_field_timestamps(c.get(), "patient", id);
    ASSERT_TRUE(local);
    ASSERT_EQ(local->size(), static_cast<std::size_t>(width));

    // The peer edited every field between the two local writes.
    json incoming = json::object();
    local_sync::StampMap incoming_stamps;
    for (int i = 0; i < width; ++i) {
      incoming[field(i)] = "peer";
      incoming_stamps[field(i)] = local_sync::FieldTimestamp{peer_stamp, peer};
    }
    const auto merged = local_sync::merge_entity_fields(*local, incoming, incoming_stamps, peer, nullptr);
    for (int i = 0; i < width; ++i) {
      // Matches the fields that gained a half above. Those carry the latest stamp and hold against
      // the peer, while the rest still have the first stamp and lose to it.
      const bool rewritten = i % 3 == 0 && i % 2 == 1;
      const auto& stored = local->at(field(i));
      if (rewritten)
        EXPECT_GT(stored.updated_at, peer_stamp) << field(i);
      else
        EXPECT_EQ(stored.updated_at, first_stamp) << field(i);
      ASSERT_TRUE(merged.taken.contains(field(i))) << field(i);
      EXPECT_EQ(merged.taken.at(field(i)).wins, !rewritten) << field(i) << ": the later write keeps the field";
    }
  }
}

}  // namespace
}  // namespace kalvoro::db
