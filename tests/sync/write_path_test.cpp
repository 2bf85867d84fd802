/*
 * Checks that a local write and its bookkeeping stand or fall together. Within a WriteTransaction
 * the data statement is followed by a raised row version, field stamps, a change-log row and an
 * audit row, and nothing lasts without commit(). The tests drive this through the fixture's
 * context, pool and clock, then read the tables back and compare them with literal lines.
 * Connections and transactions sit in inner blocks or are released by hand, so that one is
 * finished before the next step reads or writes.
 */
#include "sync/write_path.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "core/record.hpp"
#include "core/ids.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/field_capture.hpp"
#include "support/write_path_support.hpp"

namespace kalvoro::db {
namespace {

using testing::WritePathFixture;
using nlohmann::json;

// Row counts for one id: the data row, its field stamps, its change-log rows and its audit rows.
// The defaulted equality compares all four at once, so {1, 3, 1, 1} means one row, three stamps,
// one log entry and one audit entry.
struct Bookkeeping {
  std::int64_t rows, stamps, log, audit;
  bool operator==(const Bookkeeping&) const = default;
};

// Adds one-shot writes and readers that turn bookkeeping rows into strings, so expectations can be
// literals. The log and audit readers use a connection from conn() and not the transaction under
// test, which therefore has to be committed first.
struct WriteTest : WritePathFixture {
  // One update or soft delete in a write transaction of its own, committed when it succeeded.
  Result<std::int64_t> update_in_tx(std::string_view name, std::string_view id, const json& data) {
    ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(*ctx, pool));
    // On an error the macro returns before commit(), and the abandoned transaction leaves nothing
    // behind. On success the value handed back is the row's new version.
    ASSIGN_OR_RETURN(auto v, tx.updated(name, id, data));
    RETURN_IF_ERROR(tx.commit());
    return v;
  }
  Result<std::int64_t> delete_in_tx(std::string_view name, std::string_view id) {
    ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(*ctx, pool));
    ASSIGN_OR_RETURN(auto v, tx.deleted(name, id));
    RETURN_IF_ERROR(tx.commit());
    return v;
  }
  // The id is spliced into the SQL as text, so it must contain no quote. Bookkeeping is counted by
  // entity_id alone: an id used in two tables would have both tables' entries added up.
  Bookkeeping bookkeeping(const std::string& table, const std::string& id) {
    return {count("SELECT count(*) FROM " + table + " WHERE id = '" + id + "'"),
            count("SELECT count(*) FROM field_timestamps WHERE entity_id = '" + id + "'"),
            count("SELECT count(*) FROM sync_changelog WHERE entity_id = '" + id + "'"),
            count("SELECT count(*) FROM audit_log WHERE entity_id = '" + id + "'")};
  }
  // operation, data, version of the row's change-log rows in order
  std::vector<std::string> log_of(const std::string& id) {
    std::vector<std::string> out;
    auto c = conn();
    // Ordering by rowid gives the rows in the order they were logged. Each becomes "type operation
    // data vN device", for example "invoice_item delete {} v1" followed by the device id.
    auto st = c->prepare(
        "SELECT entity_type, operation, data, sync_version, device_id FROM sync_changelog WHERE entity_id = ? "
        "ORDER BY rowid");
    st->bind(1, id);
    while (*st->step())
      out.push_back(st->text(0) + " " + st->text(1) + " " + st->text(2) + " v" + st->text(3) + " " + st->text(4));
    return out;
  }
  std::vector<std::string> audit_of(const std::string& id) {
    std::vector<std::string> out;
    auto c = conn();
    // A missing actor is turned into "-", since a NULL has no text to compare.
    auto st = c->prepare(
        "SELECT action, entity_type, COALESCE(actor_account_id, '-'), id FROM audit_log WHERE entity_id = ? ORDER BY "
        "rowid");
    st->bind(1, id);
    while (*st->step()) {
      // Each audit id is "audit-" and a random (version 4) UUID: the fixed 4 is the version digit
      // and [89ab] the variant. Ids differ on each run, so the shape is checked and the id left
      // out of the returned line.
      EXPECT_TRUE(std::regex_match(st->text(3), std::regex("audit-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
      out.push_back(st->text(0) + " " + st->text(1) + " " + st->text(2));
    }
    return out;
  }
};

// Device id expected on written rows and in log lines. It has to equal the one carried by the
// fixture's context.
const std::string kDev = "0123456789abcdef0123456789abcdef";

TEST_F(WriteTest, AWriteAndItsBookkeepingCommitTogether) {
  auto tx = WriteTransaction::begin(*ctx, pool);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->db().execute("INSERT INTO patients (id, name, phone) VALUES (?, ?, ?)", "p1", "Ana", "555"));
  // created() does the bookkeeping only; the caller has already inserted the row through tx->db(),
  // inside the same transaction. The record passed here becomes the data of the change-log row.
  auto v = tx->created("patients", "p1", {{"id", "p1"}, {"name", "Ana"}, {"phone", "555"}});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, 1);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(bookkeeping("patients", "p1"), (Bookkeeping{1, 3, 1, 1}));
  EXPECT_EQ(text("SELECT last_modified_device FROM patients WHERE id = 'p1'"), kDev);
  EXPECT_EQ(log_of("p1"), std::vector<std::string>{"patient create {\"id\":\"p1\",\"name\":\"Ana\",\"phone\":\"555\"} v1 " + kDev});
  EXPECT_EQ(audit_of("p1"), std::vector<std::string>{"mutate patient -"});
}

TEST_F(WriteTest, AFailureAfterTheDataWriteLeavesNothing) {
  // The change-log insert fails for this one row, after the row, its version and its stamps were written.
  {
    auto c = conn();
    // RAISE(ABORT) undoes just the failing statement and keeps the transaction open. The patient
    // row is therefore still pending when created() fails, and only the rollback at the end of the
    // next block removes it.
    ASSERT_TRUE(c->exec("CREATE TRIGGER refuse_log BEFORE INSERT ON sync_changelog WHEN NEW.entity_id = 'p9' "
                        "BEGIN SELECT RAISE(ABORT, 'log refused'); END"));
  }
  {
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx->db().execute("INSERT INTO patients (id, name) VALUES ('p9', 'Zed')"));
    auto v = tx->created("patients", "p9", {{"name", "Zed"}});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "log refused");
  }  // not committed
  EXPECT_EQ(bookkeeping("patients", "p9"), (Bookkeeping{0, 0, 0, 0}));
  // The capture table is checked too, since rows left there would outlive the write they belonged
  // to.
  EXPECT_EQ(count("SELECT count(*) FROM sync_field_capture"), 0);

  // A write transaction of its own rolls back the same way.
  {
    auto c = conn();
    // Seeded directly at version 4, with no bookkeeping. If the failed update kept its bump, the
    // version read below would be 5.
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name, sync_version) VALUES ('p9', 'Zed', 4)"));
  }
  auto v = update_in_tx("patients", "p9", {{"name", "Zed"}});
  ASSERT_FALSE(v);
  EXPECT_EQ(count("SELECT sync_version FROM patients WHERE id = 'p9'"), 4);
  // The seeded row itself remains, while the stamps, log and audit rows of the failed update are
  // gone.
  EXPECT_EQ(bookkeeping("patients", "p9"), (Bookkeeping{1, 0, 0, 0}));
}

TEST_F(WriteTest, EveryReplicatedTypeIsLoggedLinesAndOthersAlike) {
  {
    auto c = conn();
    // The invoice item starts with a NULL version, yet its delete must return 1 like the others,
    // so NULL counts as zero when the version is raised.
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('p1', 'Ana');"
                        "INSERT INTO payments (id, amount) VALUES ('pay1', 10);"
                        "INSERT INTO invoice_items (id, description, sync_version) VALUES ('ii1', 'Cleaning', NULL);"
                        "INSERT INTO settings (id, value) VALUES ('s1', 'x');"
                        "INSERT INTO backup_settings (id, value) VALUES ('b1', 'y');"));
  }
  struct Case {
    std::string name, id;
    bool remove;
    std::vector<std::string> log, audit;
  };
  // Names are given as a table ("payments") or as an entity type ("invoice_item"); the log and
  // audit rows carry the entity type either way.
  const Case cases[] = {
      {"payments", "pay1", false, {"payment update {\"amount\":12.5} v1 " + kDev}, {"mutate payment -"}},
      {"patients", "p1", false, {"patient update {\"amount\":12.5} v1 " + kDev}, {"mutate patient -"}},
      {"invoice_item", "ii1", true, {"invoice_item delete {} v1 " + kDev}, {"delete invoice_item -"}},
      {"settings", "s1", false, {}, {"mutate settings -"}},  // local: written and audited, never logged
      {"backup_settings", "b1", false, {}, {}},              // local and never audited
  };
  for (const auto& c : cases) {
    auto v = c.remove ? delete_in_tx(c.name, c.id)
                      : update_in_tx(c.name, c.id, {{"amount", 12.5}});
    ASSERT_TRUE(v) << c.name << ": " << v.error();
    // Local tables have their version raised as well, even though no change-log row is written for
    // them.
    EXPECT_EQ(*v, 1) << c.name;
    EXPECT_EQ(log_of(c.id), c.log) << c.name;
    EXPECT_EQ(audit_of(c.id), c.audit) << c.name;
  }
  // The delete marks the row and keeps it, so the flag can still be read.
  EXPECT_EQ(count("SELECT is_deleted FROM invoice_items WHERE id = 'ii1'"), 1);

  // Names outside the registry never reach SQL.
  for (std::string bad : {"notes", "patients; DROP TABLE patients", "Patients"}) {
    auto v = update_in_tx(bad, "p1", json::object());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "Unknown entity type: " + bad);
  }
}

TEST_F(WriteTest, RecordsInDeclarationOrderAreLoggedByName) {
  auto tx = WriteTransaction::begin(*ctx, pool);
  ASSERT_TRUE(tx->db().execute("INSERT INTO payments (id, amount) VALUES ('pay1', 3)"));
  // ordered_json keeps id before amount, but the log line below has the keys sorted by name. A
  // record thus logs the same text whatever order its fields are declared in, and 3.0 stays a
  // decimal.
  nlohmann::ordered_json record{{"id", "pay1"}, {"amount", 3.0}};
  ASSERT_TRUE(tx->created("payments", "pay1", record));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(log_of("pay1"), std::vector<std::string>{"payment create {\"amount\":3.0,\"id\":\"pay1\"} v1 " + kDev});
}

TEST_F(WriteTest, SoftDeletesAndMissingRows) {
  {
    auto c = conn();
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('p1', 'Ana')"));
  }
  ASSERT_EQ(*delete_in_tx("patient", "p1"), 1);
  auto first = text("SELECT updated_at FROM patients WHERE id = 'p1'");
  // Moves the fixture's clock so that the second delete gets a later updated_at. Both times have
  // the same format and offset, which lets them be compared as text.
  clock().advance(std::chrono::milliseconds(1500));
  ASSERT_EQ(*delete_in_tx("patient", "p1"), 2) << "deleting again bumps again";
  EXPECT_EQ(count("SELECT is_deleted FROM patients WHERE id = 'p1'"), 1);
  EXPECT_GT(text("SELECT updated_at FROM patients WHERE id = 'p1'"), first);
  EXPECT_TRUE(text("SELECT updated_at FROM patients WHERE id = 'p1'").ends_with("+00:00"));

  // The row must exist even when there is no field to record. A missing one is an error for both
  // updates and deletes, and leaves no stamps, log or audit rows.
  auto missing = update_in_tx("patients", "nobody", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoRowsError);
  EXPECT_FALSE(delete_in_tx("patients", "nobody"));
  EXPECT_EQ(bookkeeping("patients", "nobody"), (Bookkeeping{0, 0, 0, 0}));
}

TEST_F(WriteTest, GuardedDeletesRemovalsOfTheCallersOwnAndAppendOnlyRows) {
  {
    auto c = conn();
    // The row 'gone' is already removed at version 5, so any write to it would show as a higher
    // version or a new bookkeeping row.
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name, sync_version) VALUES ('live', 'Ana', 3), ('gone', 'Bo', 5);"
                        "UPDATE patients SET is_deleted = 1 WHERE id = 'gone';"
                        "INSERT INTO invoices (id, status, sync_version) VALUES ('inv', 'draft', 2);"
                        "INSERT INTO services (id, name) VALUES ('svc', 'Cleaning')"));
  }
  auto tx = WriteTransaction::begin(*ctx, pool);
  ASSERT_TRUE(tx.has_value()) << tx.error();
  // Only a live row goes; a removed or unknown one writes nothing at all.
  EXPECT_EQ(tx->delete_live("patients", "live", "2026-12-19T10:00:00+00:00"), Result<bool>(true));
  // Nothing to delete is a successful result holding false, not an error. That differs from
  // deleted(), which fails on a missing row.
  EXPECT_EQ(tx->delete_live("patients", "gone"), Result<bool>(false));
  EXPECT_EQ(tx->delete_live("patients", "nobody"), Result<bool>(false));
  // A withdrawal that stands for the delete, raised or not.
  ASSERT_TRUE(tx->log_delete("invoices", "inv", /*raise=*/true));
  // Raising needs a row whose version can go up, so an unknown id fails here. Without raise,
  // log_delete accepts a missing row and logs version 0.
  EXPECT_FALSE(tx->log_delete("invoices", "nobody", /*raise=*/true));
  // An append-only row keeps its first version and is logged as created, with no stamps or audit.
  ASSERT_TRUE(tx->appended("services", "svc"));
  // Audit rows with their values; a strict one fails the write when it cannot be written.
  ASSERT_TRUE(tx->audit(AuditEntry{.action = "reserve_material", .entity_type = "inventory_items",
                                   .entity_id = std::string("svc"), .old_values = "{\"q\":1}",
                                   .new_values = "{\"q\":2}"}));
  ASSERT_TRUE(tx->commit());

  // The version was 3 and the delete raised it, so the log carries v4, the number the row now has.
  EXPECT_EQ(log_of("live"), std::vector<std::string>{"patient delete {} v4 " + kDev});
  EXPECT_EQ(audit_of("live"), std::vector<std::string>{"delete patient -"});
  // The time passed to delete_live became updated_at, in place of the clock's time.
  EXPECT_EQ(text("SELECT updated_at || ' ' || is_deleted || ' ' || last_modified_device FROM patients WHERE id = 'live'"),
            "2026-12-19T10:00:00+00:00 1 " + kDev);
  EXPECT_EQ(bookkeeping("patients", "gone"), (Bookkeeping{1, 0, 0, 0}));
  EXPECT_EQ(count("SELECT sync_version FROM patients WHERE id = 'gone'"), 5);
  EXPECT_EQ(log_of("inv"), std::vector<std::string>{"invoice delete {} v3 " + kDev});
  EXPECT_EQ(audit_of("inv"), std::vector<std::string>{"delete invoice -"});
  EXPECT_EQ(log_of("svc"), std::vector<std::string>{"service create {} v1 " + kDev});
  EXPECT_EQ(count("SELECT count(*) FROM field_timestamps WHERE entity_id = 'svc'"), 0);
  // An AuditEntry keeps its entity type as given, here the table name "inventory_items". Joining
  // with || gives NULL if a part is NULL, so this line also shows that both values were stored.
  EXPECT_EQ(text("SELECT action || ' ' || entity_type || ' ' || old_values || ' ' || new_values FROM audit_log "
                 "WHERE entity_id = 'svc'"),
            "reserve_material inventory_items {\"q\":1} {\"q\":2}");

  auto strict = WriteTransaction::begin(*ctx, pool);
  ASSERT_TRUE(strict.has_value());
  // Dropped inside a transaction that is never committed, so the table comes back when it ends.
  // Until then each audit insert in it fails, which tells the two modes apart.
  ASSERT_TRUE(strict->db().exec("DROP TABLE audit_log"));
  EXPECT_TRUE(strict->audit(AuditEntry{.action = "note", .entity_type = "patients"})) << "a record, not part of it";
  EXPECT_FALSE(strict->audit(AuditEntry{.action = "note", .entity_type = "patients"}, /*strict=*/true));
}

// Every local delete and restore stamps the row's removal flag, which peers order removals by: each
// after the last, also when the one held came from a peer whose clock runs ahead of this one.
TEST_F(WriteTest, DeletesAndRestoresStampTheRemovalFlagEachAfterTheLast) {
  {
    auto c = conn();
    ASSERT_TRUE(c->exec("INSERT INTO patients (id, name) VALUES ('p1', 'Ana'), ('p2', 'Bo')"));
  }
  // Reads the one stamp kept for the removal flag as "time device hash". The hash tells a delete
  // (value 1) from a restore (value 0).
  const auto removal = [&](const std::string& id) {
    return text("SELECT updated_at || ' ' || device_id || ' ' || value_hash FROM field_timestamps WHERE entity_id = '" +
                id + "' AND field_name = 'is_deleted'");
  };
  // Read once and reused, since the fixture's clock stands still here. Later stamps can then
  // differ from earlier ones only by their counter.
  const std::int64_t now = clock().wall_millis();
  const std::string removed = " " + kDev + " " + value_hash(json(1)), live = " " + kDev + " " + value_hash(json(0));
  ASSERT_TRUE(delete_in_tx("patient", "p1"));
  EXPECT_EQ(removal("p1"), format_write_stamp(now, 0, now) + removed);
  {
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx.has_value());
    // The counterpart of delete_live: true means that a removed row was brought back. It falls in
    // the same millisecond as the delete, so the counter goes from 0 to 1 to put it later.
    EXPECT_EQ(tx->restore_deleted("patients", "p1", "2026-12-19T10:00:00+00:00"), Result<bool>(true));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(removal("p1"), format_write_stamp(now, 1, now) + live);
  // A peer's delete stamped an hour ahead of this clock: the restore made here comes after it.
  {
    auto c = conn();
    ASSERT_TRUE(c->execute("UPDATE patients SET is_deleted = 1 WHERE id = 'p2'; "));
    // The peer's stamp is 3,600,000 ms ahead with counter 7. A restore stamped with the local time
    // would sort before it, and the peer's delete would win.
    ASSERT_TRUE(c->execute("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
                           "VALUES ('patient', 'p2', 'is_deleted', ?, 'peer')",
                           format_write_stamp(now + 3'600'000, 7, now)));
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx.has_value());
    // An empty object restores the row without changing other fields; the removal flag is still
    // stamped.
    ASSERT_TRUE(tx->restore("patients", "p2", json::object()));
    ASSERT_TRUE(tx->commit());
  }
  // The later time is kept and its counter raised from 7 to 8, now under this device's id.
  EXPECT_EQ(removal("p2"), format_write_stamp(now + 3'600'000, 8, now) + live);
  {
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(tx->delete_live("patients", "p2"), Result<bool>(true));
    ASSERT_TRUE(tx->log_delete("patients", "p1", /*raise=*/true));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(removal("p2"), format_write_stamp(now + 3'600'000, 9, now) + removed);
  // p1 goes from counter 1 to 4, which fits the local counter also advancing for the two p2 writes
  // in between, although their stamps followed the peer's later time.
  EXPECT_EQ(removal("p1"), format_write_stamp(now, 4, now) + removed);
}

TEST_F(WriteTest, LoggingWithoutABump) {
  auto c = conn();
  ASSERT_TRUE(c->exec("INSERT INTO invoice_items (id, sync_version) VALUES ('ii1', 7)"));
  // Begins on a connection the test already holds instead of taking one from the pool. The
  // connection must outlive the transaction, so it is released only after commit().
  auto tx = WriteTransaction::begin(*ctx, c.get());
  // Logs the version as it stands, so the row at 7 gives v7. A row that does not exist is logged
  // as v0 and is no error.
  ASSERT_TRUE(log_sync_change(tx->db(), *ctx, "invoice_items", "ii1", "update"));
  ASSERT_TRUE(log_sync_change(tx->db(), *ctx, "invoice_items", "gone", "update"));
  ASSERT_TRUE(tx->log_delete("patients", "p1"));
  // Succeeds but writes no log row, because settings is a local table.
  ASSERT_TRUE(tx->log_delete("settings", "s1"));
  // This form takes a table name and stores the entity type, so "invoice_items" is read back as
  // "invoice_item".
  tx->audit("delete", "invoice_items", "ii1");
  ASSERT_TRUE(tx->commit());
  c.release();
  EXPECT_EQ(log_of("ii1"), std::vector<std::string>{"invoice_item update {} v7 " + kDev});
  EXPECT_EQ(log_of("gone"), std::vector<std::string>{"invoice_item update {} v0 " + kDev});
  EXPECT_EQ(log_of("p1"), std::vector<std::string>{"patient delete {} v0 " + kDev});
  EXPECT_TRUE(log_of("s1").empty());
  EXPECT_EQ(audit_of("ii1"), std::vector<std::string>{"delete invoice_item -"});
}

TEST_F(WriteTest, AuditRowsNameTheActorAndSkipBookkeepingTables) {
  auto c = conn();
  // Runs on a bare connection with no transaction, so each audit row is committed on its own. No
  // actor is set yet, hence the "-" in the first expected line.
  log_audit_event(c.get(), *ctx, "mutate", "patient", "x");
  ASSERT_TRUE(set_active_actor(*ctx, std::string("u-1"), std::string("u-1")));
  log_audit_event(c.get(), *ctx, "mutate", "patient", "x");
  for (std::string_view skipped : {"sessions", "audit_log", "audit_logs", "sync_state", "migrations", "notifications",
                                   "sync_changelog", "backup_settings", "field_timestamps"}) {
    EXPECT_FALSE(is_audited_table(skipped));
    // log_audit_event does the skipping itself, so callers need not ask is_audited_table first.
    // The id "x" is reused on purpose: one stray row would lengthen the two-line list below.
    log_audit_event(c.get(), *ctx, "mutate", skipped, "x");
  }
  c.release();
  EXPECT_EQ(audit_of("x"), (std::vector<std::string>{"mutate patient -", "mutate patient u-1"}));

  // A failed insert is printed, and the write goes on.
  auto d = conn();
  ASSERT_TRUE(d->exec("DROP TABLE audit_log"));
  ::testing::internal::CaptureStderr();
  // Returns nothing, so a failure cannot stop the caller; the message on stderr is the sole trace
  // of it.
  log_audit_event(d.get(), *ctx, "delete", "patient", "y");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[audit_log] Failed to record delete for patient/y: no such table: audit_log")) << err;
}

TEST(ActiveActor, OnlyNobodyOrTheSignedInMember) {
  testing::TempDir dir;
  auto ctx = AppContext::for_tests(dir.path());
  struct Case {
    std::optional<std::string> user, session;
    bool accepted;
    std::optional<std::string> actor;
  };
  // A user is accepted when blank, absent or the same text as the session's user. Blank counts as
  // nobody, but " u1 " is not trimmed, neither for the comparison nor when stored.
  const Case cases[] = {
      {"u1", "u1", true, "u1"},
      {std::nullopt, "u1", true, std::nullopt},
      {"   ", std::nullopt, true, std::nullopt},
      {" u1 ", " u1 ", true, " u1 "},  // stored exactly as given
      {"u2", "u1", false, std::nullopt},
      {"u1", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a refused one must leave the actor unset and cannot pass or fail
    // on what the case before it stored.
    ctx->active_actor->set(std::nullopt);
    auto r = set_active_actor(*ctx, c.user, c.session);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (r) {
      EXPECT_TRUE(r->is_null());
    } else {
      EXPECT_EQ(r.error(), kActorMismatch);
    }
    EXPECT_EQ(ctx->active_actor->get(), c.actor);
  }
}

TEST(WriteHelpers, Classifications) {
  // Line types are recognised by entity type alone; the table name "payments" is not one.
  EXPECT_TRUE(is_line_entity_type("payment"));
  EXPECT_TRUE(is_line_entity_type("treatment_template_milestone"));
  EXPECT_FALSE(is_line_entity_type("payments"));
  EXPECT_FALSE(is_line_entity_type("patient"));
  EXPECT_TRUE(is_audited_table("patient"));
  EXPECT_TRUE(is_audited_table("settings"));
  auto r = entity_type_for_table("invoice_item");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->table, "invoice_items");
  EXPECT_EQ(r->entity_type, "invoice_item");
  EXPECT_FALSE(entity_type_for_table("notifications"));

  // Nulls are dropped at the top level only, so the nested null under "o" stays.
  json obj = json::parse(R"({"a":null,"n":3,"o":{"x":null}})");
  drop_null_fields(obj);
  EXPECT_EQ(obj.dump(), R"({"n":3,"o":{"x":null}})");
}


// Each entry gives F a role, a C++ type and a name that serves as both member and column. The role
// decides how a column is written: the tests below show that a Created one is set on insert and
// left alone by updates.
#define TEST_PATIENT_FIELDS(F)       \
  F(Key, std::string, id)            \
  F(Required, std::string, name)     \
  F(Optional, std::string, phone)    \
  F(Optional, double, balance)       \
  F(Created, std::string, created_at) \
  F(Stamp, std::string, updated_at)
struct TestPatient {
  KALVORO_ROW(TestPatient, "patients", TEST_PATIENT_FIELDS)
};

TEST_F(WriteTest, TypedWritesDoTheStatementAndItsBookkeepingInOneCall) {
  // Values are positional and follow the field list: id, name, phone, balance, created_at,
  // updated_at. Reordering the list means reordering them here.
  TestPatient ana{"p1", "Ana", std::string("555"), 10.5, "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"};
  {
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx);
    // Unlike created(), this runs the INSERT itself and then the bookkeeping, with the record
    // built from the struct's fields.
    auto v = tx->insert(ana);
    ASSERT_TRUE(v) << std::string(v.error());
    EXPECT_EQ(*v, 1);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(text("SELECT name || '/' || phone || '/' || balance FROM patients WHERE id = 'p1'"), "Ana/555/10.5");
  // Only what differs is written, stamped and logged; the key and the insert-only columns never.
  TestPatient edited = ana;
  edited.phone = "777";
  // Differs from the stored row but is insert-only, so it must appear neither in the table nor in
  // the log.
  edited.created_at = "changed";
  {
    auto tx = WriteTransaction::begin(*ctx, pool);
    // Takes the old and the new state and works out the difference between them, here phone alone.
    auto v = tx->update(ana, edited);
    ASSERT_TRUE(v) << std::string(v.error());
    EXPECT_EQ(*v, 2);
    // Nothing changed: no statement, no bookkeeping, the version as it is.
    auto same = tx->update(edited, edited);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, 2);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(text("SELECT phone || '/' || created_at FROM patients WHERE id = 'p1'"), "777/2026-01-01T00:00:00+00:00");
  {
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx->deleted("patients", "p1"));
    // Clears the removal flag and writes the given fields in one step. The version is 4 after
    // insert 1, update 2 and delete 3; the update that changed nothing used up no number.
    auto back = tx->restore("patients", "p1", {{"name", "Ana B"}});
    ASSERT_TRUE(back) << std::string(back.error());
    EXPECT_EQ(*back, 4);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(text("SELECT name || '/' || is_deleted FROM patients WHERE id = 'p1'"), "Ana B/0");
  // The restore's data holds is_deleted as well as the caller's name field, so the log entry
  // itself says that the row is live again.
  EXPECT_EQ(log_of("p1"),
            (std::vector<std::string>{
                "patient create {\"balance\":10.5,\"created_at\":\"2026-01-01T00:00:00+00:00\",\"id\":\"p1\","
                "\"name\":\"Ana\",\"phone\":\"555\",\"updated_at\":\"2026-01-01T00:00:00+00:00\"} v1 " + kDev,
                "patient update {\"phone\":\"777\"} v2 " + kDev, "patient delete {} v3 " + kDev,
                "patient restore {\"is_deleted\":0,\"name\":\"Ana B\"} v4 " + kDev}));
  // A restore is audited as "mutate", like an insert or an update; only the delete has an action
  // of its own.
  EXPECT_EQ(audit_of("p1"), (std::vector<std::string>{"mutate patient -", "mutate patient -", "delete patient -",
                                                      "mutate patient -"}));
}

TEST_F(WriteTest, FieldWritesRefuseMissingRowsAndNamesThatAreNotColumns) {
  auto tx = WriteTransaction::begin(*ctx, pool);
  auto missing = tx->update_fields("patients", "nobody", {{"phone", "1"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  // Column names cannot be bound as parameters and become part of the statement, so they must be
  // plain identifiers. An object with no fields and a value that is not an object are refused too.
  for (const auto& bad : {json{{"phone = 1; --", "x"}}, json{{"", 1}}, json::object(), json::array()}) {
    auto r = tx->update_fields("patients", "nobody", bad);
    EXPECT_FALSE(r) << bad.dump();
  }
  auto table = tx->update_fields("sqlite_master", "x", {{"sql", ""}});
  ASSERT_FALSE(table);
  EXPECT_EQ(std::string(table.error()), "Unknown entity type: sqlite_master");
  // The refusals leave the transaction usable, so commit() still succeeds. The counts below cover
  // the whole tables and show that it had no bookkeeping to save.
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("SELECT count(*) FROM sync_changelog"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
}

}  // namespace
}  // namespace kalvoro::db
