// Applying a peer's created or updated row on a real database: the column rules, the stamps and their
// hashes, the change log, refused rewrites, device-key vouching, the owners' follow-ups and repairs,
// and a local edit that lands between the merge and the write.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "domains/reports/audit_queries.hpp"
#include "replication/apply.hpp"
#include "replication/frames.hpp"
#include "support/replica_fixture.hpp"
#include "support/test_platform.hpp"
#include "sync/peer_writes.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::local_sync {
namespace {

using kalvoro::testing::entity_sync;
using kalvoro::testing::field_change;
using kalvoro::testing::kHere;
using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using kalvoro::testing::stamps_of;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// Held as a std::string so the tests can join it with + into SQL, JSON and expected rows.
const std::string peer(kPeer);

// The tests compare whole result sets as Rows of text, so numbers appear as the database renders
// them: a real column shows 5 as "5.0", an integer one shows 2 as "2".
class Apply : public kalvoro::testing::ReplicaFixture {
 protected:
  // The base set-up must run first, because it prepares the database that `t` writes to. Patient
  // p1 is the one that the invoices, appointments and recalls of later tests refer to.
  void SetUp() override {
    ReplicaFixture::SetUp();
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  }
  // A row from the peer with every field stamped at `ms`.
  bool send(const std::string& type, const std::string& id, const json& row, std::int64_t ms = 1000,
            const std::string& device = peer, std::int64_t version = 2) {
    // `device` goes into the stamps and nowhere else in this call, so a test can let a different
    // device than the peer have written the fields. The default version 2 is what later shows up
    // as sync_version and in the applied log.
    return deliver(entity_sync(type, id, row, stamps_of(row, stamp_at(ms), device), version));
  }
  // Ordered by field name so that the expected rows don't depend on the order in which the stamps
  // were written.
  Rows stamps(const std::string& type, const std::string& id) {
    return rows("SELECT field_name, updated_at, device_id, value_hash FROM field_timestamps WHERE entity_type = '" +
                type + "' AND entity_id = '" + id + "' ORDER BY field_name");
  }
  // Ordered by rowid, so when one action is audited several times the expected rows also state
  // which came first.
  Rows audits(const std::string& action) {
    return rows("SELECT entity_type, entity_id, new_values FROM audit_log WHERE action = '" + action + "' ORDER BY rowid");
  }
};

TEST_F(Apply, ANewRowLandsWithThePeersStampsAndIsLoggedAsAlreadySent) {
  EXPECT_TRUE(send("patient", "p2", json{{"first_name", "Luz"}, {"last_name", "Paz"}, {"created_at", 7}}));
  EXPECT_EQ(rows("SELECT first_name, last_name, sync_version, last_modified_device, is_deleted FROM patients WHERE id = "
                 "'p2'"),
            (Rows{{"Luz", "Paz", "2", peer, "0"}}));
  EXPECT_EQ(one("SELECT created_at = updated_at FROM patients WHERE id = 'p2'"), "1")
      << "a created_at that is no text is replaced by the apply time";
  // created_at was stamped in the frame like the two names, but no stamp is kept for it. The hash
  // is taken over the value that was written, which is why it can be computed here from the plain
  // name.
  EXPECT_EQ(stamps("patient", "p2"),
            (Rows{{"first_name", stamp_at(1000), peer, hash_field_value("Luz")},
                  {"last_name", stamp_at(1000), peer, hash_field_value("Paz")}}));
  EXPECT_EQ(applied(), (Rows{{"patient", "p2", "create", peer, "2"}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_field_capture WHERE entity_id = 'p2'"), "0") << "the apply's own captures are gone";
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0"), "0") << "nothing to send back";
  ASSERT_EQ(ctx->recorded_events()->events().size(), 1u);
  // Compared as dumped text, so the order of the keys in the payload is checked along with their
  // values.
  EXPECT_EQ(ctx->recorded_events()->events()[0].payload.dump(),
            R"({"entityType":"patient","entityId":"p2","operation":"create","fromDevice":")" + peer + "\"}");

  // The same frame again wins nothing and writes nothing.
  deliver(entity_sync("patient", "p2", json{{"first_name", "Luz"}, {"last_name", "Paz"}},
                      stamps_of(json{{"first_name", 1}, {"last_name", 1}}, stamp_at(1000), peer)));
  // The stamps and the device equal those already stored, and a full tie is no win. Both counts
  // therefore stay at the 1 they had before the second delivery.
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(ctx->recorded_events()->events().size(), 1u);
}

TEST_F(Apply, OnlyAcceptedColumnsTheTableHasAreWritten) {
  struct Case {
    const char* what;
    std::string type, id;
    json row;
    std::string check;  // a query answering the row as text, or "" for none
    std::string want;
  };
  // The lot in the last case belongs to this item.
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 4)");
  const Case cases[] = {
      {"nothing but metadata, intents and unknown columns: no row", "invoice", "inv9",
       json{{"withdrawal", 2}, {"no_such_column", 1}, {"sync_version", 5}}, "SELECT COUNT(*) FROM invoices", "0"},
      {"an item's totals are never taken", "inventory_item", "i2",
       json{{"name", "Mask"}, {"quantity_in_stock", 99}, {"reserved_quantity", 3}},
       "SELECT name || '/' || quantity_in_stock || '/' || reserved_quantity FROM inventory_items WHERE id = 'i2'",
       "Mask/0.0/0.0"},
      {"a lot's quantity comes with a lot this device lacks", "inventory_lot", "l1",
       json{{"item_id", "i1"}, {"lot_number", "A"}, {"quantity", 6}}, "SELECT quantity FROM inventory_lots WHERE id = 'l1'",
       "6.0"},
  };
  // The cases share one database and build on each other: the lot created by the last one is the
  // row updated after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    send(c.type, c.id, c.row);
    EXPECT_EQ(one(c.check), c.want);
  }
  EXPECT_EQ(applied().size(), 2u) << "the first row was never created, so it was not logged";
  // On update the lot's quantity is this device's own.
  send("inventory_lot", "l1", json{{"quantity", 1}, {"note", "moved"}}, 2000);
  // The quantity of 1 is stamped 2000, later than the 1000 of the lot's creation, and still isn't
  // taken. The column rule decides here and not the stamps; the note from the same frame is
  // written.
  EXPECT_EQ(rows("SELECT quantity, note FROM inventory_lots WHERE id = 'l1'"), (Rows{{"6.0", "moved"}}));
}

TEST_F(Apply, ANegativeCountRefusesTheWholeRow) {
  // The name in this row is acceptable by itself. It is sent along to show that one bad count
  // refuses the row as a whole and not just its own column.
  auto error = refused(entity_sync("inventory_item", "i3", json{{"name", "X"}, {"quantity_in_stock", -1}},
                                   stamps_of(json{{"name", 1}, {"quantity_in_stock", 1}}, stamp_at(1), peer)));
  // The message is compared in full: it must name the table, the row, the column, the sending
  // device and the value, so that the bad row can be found on the device it came from.
  EXPECT_EQ(error, "refusing inventory_items i3: quantity_in_stock is a count of things and cannot be negative, and "
                   "this row from device " + peer + " carries -1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM inventory_items"), "0");
}

TEST_F(Apply, ARecordedLinkOrMovementIsNeverRewrittenAndAnotherValueIsAudited) {
  // Two invoices of the same patient, so that the payment has a real second invoice to be moved
  // to. A refusal then can't be mistaken for a missing target.
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, derivation) VALUES ('inv1', 'A-1', 'p1', "
        "'2026-01-01', 2), ('inv2', 'A-2', 'p1', '2026-01-01', 2)");
  t.sql("INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay', 'inv1', 5.0, '2026-01-02')");
  // The same invoice and an amount of 5 (stored as 5.0): nothing to audit.
  send("payment", "pay", json{{"invoice_id", "inv1"}, {"amount", 5}});
  EXPECT_EQ(audits("sync_history_rewrite_refused"), Rows{});
  send("payment", "pay", json{{"invoice_id", "inv2"}, {"amount", 7}}, 2000);
  // Both fields carry the later stamp 2000. The amount follows it and becomes 7.0, while the link
  // to the invoice stays as first recorded. The refusal applies to the field, and the rest of the
  // row is still applied.
  EXPECT_EQ(rows("SELECT invoice_id, amount FROM payments WHERE id = 'pay'"), (Rows{{"inv1", "7.0"}}));
  // One row for the link alone: the amount was accepted and leaves no refusal. The details hold
  // the refused value and its stamp, since the value is stored nowhere else in the payment.
  EXPECT_EQ(audits("sync_history_rewrite_refused"),
            (Rows{{"payment", "pay",
                   R"({"field":"invoice_id","fromDevice":")" + peer + R"(","refusedUpdatedAt":")" + stamp_at(2000) +
                       R"(","refusedValue":"inv2"})"}}));
}

// The same idempotency key recorded on two devices (an answer lost, the payment entered again on the
// other) is one payment on every device: the one whose id sorts first. Whichever arrives where, the
// other goes (with its stamps), the invoice follows, and nothing fails or stays behind.
TEST_F(Apply, OnePaymentPerIdempotencyKeyTheOneWhoseIdSortsFirst) {
  // pay-b gets a stamp of its own so that the test can later see the stamps go together with the
  // payment. Each invoice has one line of 100, more than any payment here, so neither is ever
  // overpaid.
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, derivation) VALUES ('inv1', 'A-1', 'p1', "
        "'2026-01-01', 2), ('inv2', 'A-2', 'p1', '2026-01-01', 2);"
        "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total) VALUES ('l1', 'inv1', "
        "'Visit', 1, 100, 100), ('l2', 'inv2', 'Visit', 1, 100, 100);"
        "INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, idempotency_key) VALUES ('pay-b', "
        "'inv1', 60, 'cash', '2026-01-02', 'key-1');"
        "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('payment', "
        "'pay-b', 'amount', '" + stamp_at(5) + "', '" + std::string(kHere) + "')");
  // Every payment built here carries key-1. The invoice and the amount may differ, because the key
  // alone makes two payments duplicates.
  const auto payment = [](const std::string& invoice, int amount) {
    return json{{"invoice_id", invoice}, {"amount", amount}, {"payment_method", "cash"},
                {"payment_date", "2026-01-02"}, {"idempotency_key", "key-1"}};
  };
  const auto held = [&] { return rows("SELECT id, invoice_id, amount FROM payments ORDER BY id"); };
  const auto paid = [&] { return rows("SELECT id, amount_paid FROM invoices ORDER BY id"); };
  ::testing::internal::CaptureStderr();
  // Sorts after the one held: dropped as its duplicate, nothing of it kept.
  EXPECT_TRUE(send("payment", "pay-c", payment("inv1", 60)));
  // send() answered true although nothing was kept: dropping a duplicate is a settled outcome and
  // not an error.
  EXPECT_EQ(held(), (Rows{{"pay-b", "inv1", "60.0"}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'pay-c'"), "0");
  // Sorts before it, on another invoice and with another amount: it takes the held one's place and
  // both invoices derive again.
  t.sql("UPDATE invoices SET amount_paid = 60 WHERE id = 'inv1'");
  // pay-a sorts before pay-b, so this time the arriving payment stays and the held one goes. The
  // 60 set by hand just above gives inv1 a paid amount to lose; without it a final 0.0 would prove
  // nothing.
  EXPECT_TRUE(send("payment", "pay-a", payment("inv2", 50)));
  // Ends the capture begun before the first duplicate, so the text holds the messages of both
  // drops.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held(), (Rows{{"pay-a", "inv2", "50.0"}}));
  // inv1 lost its payment of 60 and inv2 gained one of 50. The displaced payment's invoice must be
  // derived again too, although the arriving row doesn't mention it.
  EXPECT_EQ(paid(), (Rows{{"inv1", "0.0"}, {"inv2", "50.0"}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'pay-b'"), "0");
  EXPECT_NE(err.find("[sync] payment pay-c dropped as a duplicate of pay-b: both carry idempotency_key key-1"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[sync] payment pay-b dropped as a duplicate of pay-a"), std::string::npos) << err;
  // In both rows the kept id sorts before the dropped one, whichever of the two was already here:
  // pay-b before pay-c, then pay-a before pay-b.
  EXPECT_EQ(audits("sync_duplicate_dropped"),
            (Rows{{"payment", "pay-c", R"({"droppedId":"pay-c","keptId":"pay-b","key":"key-1","keyColumn":"idempotency_key"})"},
                  {"payment", "pay-b", R"({"droppedId":"pay-b","keptId":"pay-a","key":"key-1","keyColumn":"idempotency_key"})"}}));
  // Voided on the device that recorded it first: its removed row still wins over a live duplicate.
  EntityDeleteBody removed{AnyJson{kalvoro::json::Json::parse(payment("inv2", 50).dump())}, FieldTimestamps{}};
  // '0' sorts before 'a', so pay-0 wins over pay-a by the same rule. The delete carries the whole
  // row, which lets a payment this device never held be stored as removed.
  EXPECT_TRUE(deliver(kalvoro::testing::entity_delete("payment", "pay-0", peer, 3, removed)));
  EXPECT_EQ(rows("SELECT id, is_deleted FROM payments"), (Rows{{"pay-0", "1"}}));
  // A removed payment counts for nothing, so inv2 falls from 50.0 back to 0.0 when pay-0 replaces
  // pay-a.
  EXPECT_EQ(paid(), (Rows{{"inv1", "0.0"}, {"inv2", "0.0"}}));
}

TEST_F(Apply, ALocalEditBetweenTheMergeAndTheWriteKeepsItsValue) {
  // The phone is stamped 10 here, so at merge time the peer's 1000 beats it. The local value can
  // survive only if the stamps are looked at again when the row is written.
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p2', 'Luz', 'Paz')");
  t.sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('patient', "
        "'p2', 'phone', '" + stamp_at(10) + "', '" + std::string(kHere) + "')");
  // While the peer's row is merged, a member edits the phone here, stamped later than the peer's write.
  replica->before_write = [&] {
    // The edit is committed before the hook returns, so the peer's write finds it in the database.
    // An ASSERT in here leaves the lambda and not the test; the checks after the delivery catch an
    // edit that didn't happen.
    auto tx = db::WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx.has_value()) << tx.error();
    // Moves the clock on before the edit so that its stamp is later than the peer's. With an
    // earlier one the peer would rightly win the phone.
    ctx->manual_clock()->advance(std::chrono::seconds(5));
    ASSERT_TRUE(tx->update_fields("patients", "p2", json{{"phone", "555-local"}}).has_value());
    ASSERT_TRUE(tx->commit().has_value());
  };
  send("patient", "p2", json{{"phone", "555-peer"}, {"city", "Lima"}}, 1000);
  // Cleared so that a further delivery wouldn't repeat the edit.
  replica->before_write = nullptr;
  // The outcome is decided field by field: losing the phone doesn't cost the peer its city.
  EXPECT_EQ(rows("SELECT phone, city FROM patients WHERE id = 'p2'"), (Rows{{"555-local", "Lima"}}));
  EXPECT_EQ(one("SELECT device_id FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = 'p2' AND "
                "field_name = 'phone'"),
            kHere)
      << "the local stamp is not overwritten";
  EXPECT_EQ(one("SELECT device_id FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = 'p2' AND "
                "field_name = 'city'"),
            peer);
  // Exactly one unsent entry: the member's edit is queued, and the city that came from the peer
  // isn't queued back to the network.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0 AND entity_id = 'p2'"), "1")
      << "the local edit still travels";
}

TEST_F(Apply, EqualStampsGoToTheGreaterDevice) {
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p2', 'Luz', 'Paz')");
  t.sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('patient', "
        "'p2', 'city', '" + stamp_at(1000) + "', '" + peer + "')");
  // The stamp ties with the stored one, so the device ids are compared. This id sorts after the
  // peer's and takes the field.
  send("patient", "p2", json{{"city", "Quito"}}, 1000, "cccccccccccccccccccccccccccccccc");
  EXPECT_EQ(one("SELECT city FROM patients WHERE id = 'p2'"), "Quito");
  // The holder to beat is now the device of the previous send, whose id starts with c. This one
  // starts with 0, sorts before it and loses the tie.
  send("patient", "p2", json{{"city", "Cusco"}}, 1000, "0000000000000000000000000000000a");
  EXPECT_EQ(one("SELECT city FROM patients WHERE id = 'p2'"), "Quito");
  // The refused Cusco is the one discard. Quito won its tie, and replacing a value by winning
  // isn't audited as a loss.
  EXPECT_EQ(audits("sync_lww_discarded").size(), 1u);
}

// A peer's write that loses several fields of a record is one audit row of that record naming every
// lost field with both sides' devices and stamps; the record's history shows it.
TEST_F(Apply, AWriteThatLosesSeveralFieldsIsOneAuditRowNamingEachOfThem) {
  // Only phone and city get a stamp here, at 9000. The names have none, so the peer's write at
  // 1000 wins first_name and loses the two stamped fields.
  t.sql("INSERT INTO patients (id, first_name, last_name, phone, city) VALUES ('p3', 'Luz', 'Paz', '555-here', "
        "'Lima')");
  for (const char* field : {"phone", "city"})
    t.sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('patient', "
          "'p3', '" + std::string(field) + "', '" + stamp_at(9000) + "', '" + std::string(kHere) + "')");
  send("patient", "p3", json{{"first_name", "Eva"}, {"phone", "555-peer"}, {"city", "Quito"}, {"last_name", "Paz"}},
       1000);
  EXPECT_EQ(rows("SELECT first_name, phone, city FROM patients WHERE id = 'p3'"), (Rows{{"Eva", "555-here", "Lima"}}));
  // Builds the expected entry for one lost field. Its keys come out in alphabetical order when
  // dumped, because a nlohmann json object keeps them sorted.
  const auto lost = [&](const char* field) {
    return json{{"discardedFromDevice", peer}, {"discardedUpdatedAt", stamp_at(1000)}, {"field", field},
                {"keptFromDevice", kHere}, {"keptUpdatedAt", stamp_at(9000)}};
  };
  // City comes before phone although the frame was written the other way round: the fields are
  // listed by name. first_name won, and last_name didn't lose either, so neither is listed.
  EXPECT_EQ(audits("sync_lww_discarded"),
            (Rows{{"patient", "p3", json{{"discarded", json::array({lost("city"), lost("phone")})}}.dump()}}));
  auto history = db::audit::audit_logs_by_entity(t.db, "patient", "p3");
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].action, "sync_lww_discarded");
  // When new_values is absent, the fallback "{}" gives a size of 0, so the test fails on the count
  // and not on a missing value.
  EXPECT_EQ(json::parse((*history)[0].new_values.value_or("{}"))["discarded"].size(), 2u);
}

TEST_F(Apply, ADeviceKeyChangesOnlyUnderASignedIdentity) {
  kalvoro::testing::TestPlatform platform;
  const std::string old_key = platform.device_key(), new_key = platform.device_key();
  // The stored key starts as verified, so that a later 0 shows that the flag was reset and not
  // that it had never been set.
  t.sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES ('" + peer +
        "', 'u1', '" + old_key + "', 1)");
  // Unvouched: the key stays and the refused value is audited.
  send("org_device_key", peer, json{{"public_key_b64", new_key}, {"user_id", "u2"}}, 1000);
  EXPECT_EQ(rows("SELECT user_id, public_key_b64, identity_verified FROM org_device_keys"),
            (Rows{{"u1", old_key, "1"}}));
  // One refusal for the key and one for the user: a row without an identity can't move the device
  // to another member either.
  EXPECT_EQ(audits("sync_history_rewrite_refused").size(), 2u);
  // An identity for another key vouches for nothing.
  send("org_device_key", peer,
       json{{"public_key_b64", new_key}, {"identity_assertion", platform.assertion(peer, "u1", old_key)}}, 2000);
  // The assertion is signed for the right device and member but names the old key, while the row
  // carries the new one. The key in the assertion must match the key being written.
  EXPECT_EQ(one("SELECT public_key_b64 FROM org_device_keys"), old_key);
  // Signed for this device, its member and the new key: written, and to be verified here again.
  send("org_device_key", peer,
       json{{"public_key_b64", new_key}, {"identity_assertion", platform.assertion(peer, "u1", new_key)}}, 3000);
  // The flag goes from 1 to 0 because the earlier verification was of the old key. Stamps rise
  // from 1000 to 3000 over the three sends, so no refusal above was a matter of age.
  EXPECT_EQ(rows("SELECT user_id, public_key_b64, identity_verified FROM org_device_keys"),
            (Rows{{"u1", new_key, "0"}}));
}

TEST_F(Apply, ARemotePasswordChangeEndsThatUsersSessionsHere) {
  // Two users with one session each, so the test can tell ending one user's sessions from ending
  // them all.
  t.sql("INSERT INTO users (id, username, password_hash) VALUES ('u1', 'ana', 'h1'), ('u2', 'bob', 'h2')");
  t.sql("INSERT INTO sessions (id, user_id, token, expires_at) VALUES ('s1', 'u1', 't1', 'x'), ('s2', 'u2', 't2', 'x')");
  send("user", "u1", json{{"email", "ana@clinic.test"}}, 1000);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sessions"), "2") << "another column ends nothing";
  // The row does carry a password_hash, but as part of a new user: a first password isn't a change
  // of one.
  send("user", "u3", json{{"username", "cy"}, {"password_hash", "h3"}}, 1000);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sessions"), "2") << "a created user had no sessions";
  send("user", "u1", json{{"password_hash", "h1b"}}, 2000);
  EXPECT_EQ(rows("SELECT id FROM sessions"), (Rows{{"s2"}}));
  // The same rule has to hold when the password arrives as a single changed field and not within a
  // whole row, since that is a separate kind of frame.
  deliver(field_change("user", "u2", "password_hash", "h2b", stamp_at(3000), peer));
  EXPECT_EQ(one("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(Apply, AnInvoiceThatCountsAsDeletedIsLoggedAsADelete) {
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status, derivation, sync_version) VALUES "
        "('inv1', 'A-1', 'p1', '2026-01-01', 'sent', 2, 4)");
  // The row names neither status nor is_deleted. Both are derived here from the withdrawal of 2,
  // which is what turns an ordinary update into a delete in the log.
  send("invoice", "inv1", json{{"withdrawal", 2}, {"notes", "void"}}, 1000, peer, 5);
  EXPECT_EQ(rows("SELECT status, is_deleted, withdrawal, notes FROM invoices WHERE id = 'inv1'"),
            (Rows{{"cancelled", "1", "2", "void"}}));
  EXPECT_EQ(applied(), (Rows{{"invoice", "inv1", "delete", peer, "5"}}));
  EXPECT_EQ(ctx->recorded_events()->events().back().payload["operation"], "update") << "the event still says update";

  // A row that only raises the intent of an invoice held here is applied for it alone.
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status, derivation) VALUES ('inv2', 'A-2', "
        "'p1', '2026-01-01', 'sent', 2)");
  send("invoice", "inv2", json{{"withdrawal", 1}}, 1000);
  // A withdrawal of 1 cancels the invoice but leaves it undeleted, where 2 did both. For an
  // invoice that isn't held, such a row creates nothing; here there is one to act on.
  EXPECT_EQ(rows("SELECT status, is_deleted, withdrawal FROM invoices WHERE id = 'inv2'"), (Rows{{"cancelled", "0", "1"}}));
}

TEST_F(Apply, FollowUpsOfEachType) {
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 10), ('i2', 'Mask', 10)");
  // The order has version 3, different from the default 2 of send(), so the log shows whose
  // version was recorded.
  t.sql("INSERT INTO purchase_orders (id, vendor, status, lines, sync_version) VALUES ('po', 'Supply', 'ordered', '[]', 3)");
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('a1', 'p1', "
        "'2026-12-20', '09:00', '09:30', 'scheduled')");
  auto reserved = [&](const char* item) {
    return one(std::string("SELECT reserved_quantity FROM inventory_items WHERE id = '") + item + "'");
  };

  // A movement moves the stock once, on arrival; a receipt moves its order, which is logged again.
  send("inventory_transaction", "rcv",
       json{{"item_id", "i1"}, {"transaction_type", "add"}, {"quantity", 5}, {"reference_type", "purchase_order"},
            {"reference_id", "po"}, {"created_at", stamp_at(0)}});
  // The 10 in stock plus the 5 received.
  EXPECT_EQ(one("SELECT quantity_in_stock FROM inventory_items WHERE id = 'i1'"), "15.0");
  EXPECT_EQ(one("SELECT status FROM purchase_orders WHERE id = 'po'"), "received");
  EXPECT_EQ(applied().back(), (std::vector<std::string>{"inventory_transaction", "rcv", "create", peer, "2"}));
  // The order is logged under its own version 3 and as an update, while the receipt that moved it
  // is logged as a create with version 2.
  EXPECT_EQ(applied()[0], (std::vector<std::string>{"purchase_order", "po", "update", peer, "3"}));
  send("inventory_transaction", "rcv", json{{"notes", "late note"}}, 2000);
  EXPECT_EQ(one("SELECT quantity_in_stock FROM inventory_items WHERE id = 'i1'"), "15.0") << "an update moves nothing";

  // A plan derives the reservation; its item changing frees the old one.
  send("appointment_material_planned", "pl", json{{"appointment_id", "a1"}, {"item_id", "i1"}, {"quantity_planned", 3}});
  EXPECT_EQ(reserved("i1"), "3.0");
  send("appointment_material_planned", "pl", json{{"item_id", "i2"}}, 2000);
  // The second frame names only the new item i2. To free i1, the item the plan pointed to before
  // the write has to be derived again as well, or its 3 would stay reserved.
  EXPECT_EQ(reserved("i1"), "0.0");
  EXPECT_EQ(reserved("i2"), "3.0");
  deliver(field_change("appointment_material_planned", "pl", "quantity_planned", 2, stamp_at(3000), peer));
  EXPECT_EQ(reserved("i2"), "2.0") << "a single changed quantity moves the reservation too";

  // A completion of the visit arriving completes it, and its status stamp hashes the derived value.
  send("visit_completion", "vc-1", json{{"appointment_id", "a1"}});
  // The completion row carries nothing but the appointment; the status is worked out here from the
  // completion's presence.
  EXPECT_EQ(one("SELECT status FROM appointments WHERE id = 'a1'"), "completed");
  // No peer sent a status in this test. The hash must still be that of the stored "completed", or
  // the stamp would describe a value the row doesn't have.
  EXPECT_EQ(one("SELECT value_hash FROM field_timestamps WHERE entity_type = 'appointment' AND entity_id = 'a1' AND "
                "field_name = 'status'"),
            hash_field_value("completed"));
  EXPECT_EQ(reserved("i2"), "0.0") << "a completed visit holds no stock";
}

TEST_F(Apply, TheFourRepairs) {
  t.sql("INSERT INTO staff (id, first_name, last_name) VALUES ('s1', 'A', 'B'), ('s2', 'C', 'D')");
  t.sql("INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gauze')");
  // The visit starts out consistent: it was accepted by its assigned member s1, and reminded_for
  // equals its date and start time. The repairs must leave it alone until a case changes one side.
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, staff_id, assignment_status, "
        "accepted_by_staff_id, reminded_at, reminded_for) VALUES ('a1', 'p1', '2026-12-20', '09:00', '09:30', 's1', "
        "'accepted', 's1', 'r', '2026-12-20 09:00')");
  // Likewise reminded_for equals next_due_at, so the reminder counts as sent for the current date.
  t.sql("INSERT INTO patient_recare (id, patient_id, recare_type, next_due_at, reminded_at, reminded_for) VALUES "
        "('rc', 'p1', 'cleaning', '2027-01-01', 'r', '2027-01-01')");
  struct Case {
    const char* what;
    std::string type, id;
    json row;
    std::string check, want;
  };
  // The cases run in this order on the same visit a1, so each finds what the earlier ones left.
  // COALESCE is needed because joining text with NULL gives NULL in SQL, which would hide which of
  // the two columns was cleared.
  const Case cases[] = {
      {"an assignment accepted by the assigned member stays", "appointment", "a1", json{{"notes", "x"}},
       "SELECT assignment_status || '/' || accepted_by_staff_id FROM appointments WHERE id = 'a1'", "accepted/s1"},
      {"a reassigned visit waits for its new member's answer", "appointment", "a1", json{{"staff_id", "s2"}},
       "SELECT assignment_status || '/' || COALESCE(accepted_by_staff_id, '-') FROM appointments WHERE id = 'a1'",
       "pending/-"},
      {"a reminder for the old time may be sent again", "appointment", "a1", json{{"start_time", "10:00"}},
       "SELECT COALESCE(reminded_at, '-') || '/' || COALESCE(reminded_for, '-') FROM appointments WHERE id = 'a1'",
       "-/-"},
      {"a recall reminder for the old due date may be sent again", "patient_recare", "rc",
       json{{"next_due_at", "2027-02-01"}},
       "SELECT COALESCE(reminded_at, '-') || '/' || COALESCE(reminded_for, '-') FROM patient_recare WHERE id = 'rc'",
       "-/-"},
      {"an other expense never points at an item", "appointment_material_used", "x",
       json{{"appointment_id", "a1"}, {"item_id", "i1"}, {"is_other_expense", 1}, {"quantity_used", 1}},
       "SELECT COALESCE(item_id, '-') FROM appointment_materials_used WHERE id = 'x'", "-"},
  };
  std::int64_t ms = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // ms is raised before it is passed, so the five cases are stamped 2000, 3000 and so on up to
    // 6000, each later than the one before.
    send(c.type, c.id, c.row, ms += 1000);
    EXPECT_EQ(one(c.check), c.want);
  }
}

TEST_F(Apply, WithoutAnApplicationHandleNothingIsEmitted) {
  const json row{{"first_name", "Luz"}, {"last_name", "Paz"}};
  // Calls the handler directly, so that the test can pass its own FrameOptions. Turning the option
  // off silences the event, but the row is still written.
  auto r = handle_sync_message(*replica, kHere, entity_sync("patient", "p9", row, stamps_of(row, stamp_at(1), peer)),
                               FrameOptions{false});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(one("SELECT first_name FROM patients WHERE id = 'p9'"), "Luz");
  EXPECT_TRUE(ctx->recorded_events()->events().empty());
}

TEST_F(Apply, ACatchUpGroupAppliesEachRowInASavepointAndTellsAfterTheCommit) {
  t.sql("INSERT INTO users (id, username, password_hash) VALUES ('u1', 'ana', 'h1')");
  auto group = ApplyGroup::begin(*replica);
  ASSERT_TRUE(group.has_value()) << group.error();
  // The scope carries the group, so both applies below write into its one transaction and not into
  // transactions of their own.
  const ApplyScope scope{*replica, true, &*group};
  // The first argument is empty, as for a row this device doesn't hold yet, so the incoming fields
  // have nothing to lose against.
  auto merged = [&](const json& row) {
    return merge_entity_fields({}, row, stamp_map(FieldTimestamps{stamps_of(row, stamp_at(1), peer)}), peer, nullptr);
  };
  const json good{{"first_name", "Luz"}, {"last_name", "Paz"}};
  const auto good_merge = merged(good);
  ASSERT_TRUE(apply_entity_change(scope, EntityChange{"patient", "p5", peer, 2, good, good_merge}).has_value());
  // A user whose name another user here already holds: an error to count as stuck, nothing of it kept,
  // and the group goes on.
  const json clash{{"username", "ana"}, {"password_hash", "h7"}};
  const auto clash_merge = merged(clash);
  // The name "ana" belongs to u1 already, so the insert breaks the unique rule on user names. This
  // comes after p5 was applied, to show that the failure undoes its own row and not the one before
  // it.
  auto failed = apply_entity_change(scope, EntityChange{"user", "u7", peer, 2, clash, clash_merge});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to insert entity: ")) << failed.error();
  // The kind is carried beside the message, so a caller can recognise a uniqueness clash without
  // parsing text.
  EXPECT_TRUE(failed.error().is(ErrorKind::Unique));
  EXPECT_TRUE(ctx->recorded_events()->events().empty()) << "nothing is told before the commit";
  ASSERT_TRUE(group->commit().has_value());
  // p5 survives the failure of u7, and u7 leaves neither a log entry nor, as checked next, any
  // stamps.
  EXPECT_EQ(applied(), (Rows{{"patient", "p5", "create", peer, "2"}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'u7'"), "0");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"sync://data-updated"}));
}

// Applies run in a group without savepoints; one that settles by taking back what it wrote, or
// fails after writing, is undone by running the group again without it: what it kept before its
// write began stays only when it settled, never when it failed.
TEST_F(Apply, AGroupUndoesAnApplyThatTakesBackWhatItWroteAndKeepsTheOthers) {
  t.sql("CREATE TABLE scratch (v TEXT)");
  auto group = ApplyGroup::begin(*replica);
  ASSERT_TRUE(group.has_value()) << group.error();
  // Counts how often each step's body runs, which makes the reruns visible that the results alone
  // don't show.
  std::map<std::string, int> runs;
  // Writes through the group's own connection, so the text is part of the group's transaction and
  // goes when that is undone.
  auto write = [](const ApplyScope& s, const std::string& v) {
    return s.group->db().exec("INSERT INTO scratch (v) VALUES ('" + v + "')");
  };
  // Writes `before` on the group's connection, then `inside` in its own write, which it keeps or not.
  auto step = [&](std::string name, std::string before, std::string inside, bool keep, bool failing) {
    // The name, texts and flags are copied into the step because the group calls it again during
    // later runs, long after the arguments of this call are gone. `runs` is shared by reference so
    // that the counts add up.
    return [&, name, before, inside, keep, failing](const ApplyScope& s) -> Result<bool> {
      ++runs[name];
      // This write comes before the step opens its own, so taking back the inner write in a
      // savepoint doesn't remove it.
      if (!before.empty()) RETURN_IF_ERROR(write(s, before));
      // With an undo flag there is no savepoint to roll back to: the inner write is undone by the
      // caller, which is the group. Without the flag the step can take back its own write, as it
      // does when it is run again.
      auto tx = s.group->undo_flag()
                    ? db::PeerTransaction::within_undone_by_caller(*ctx, s.group->db(), s.group->undo_flag())
                    : db::PeerTransaction::within(*ctx, s.group->db());
      if (!tx) return fail(tx.error());
      RETURN_IF_ERROR(tx->take_capture_mark());
      RETURN_IF_ERROR(write(s, inside));
      if (failing) return fail("failed half-way");
      if (!keep) {
        // Taking the write back is a regular outcome: the step returns false and no error, which
        // is how the group tells "settled" from "failed".
        RETURN_IF_ERROR(tx->rollback());
        return false;
      }
      RETURN_IF_ERROR(tx->commit("discard: ", "commit: "));
      return true;
    };
  };
  EXPECT_EQ(group->run(false, step("kept", "", "k", true, false)), Result<bool>(true));
  EXPECT_EQ(runs["kept"], 1) << "nothing to undo yet";
  EXPECT_EQ(group->run(false, step("settled", "s-before", "s-inside", false, false)), Result<bool>(false));
  EXPECT_EQ(runs["settled"], 2) << "run again in a savepoint of its own";
  // The rollback also took "k" with it, so "kept" had to be replayed before "settled" ran a second
  // time.
  EXPECT_EQ(runs["kept"], 2) << "the group ran again under it";
  auto failed = group->run(false, step("failed", "f-before", "f-inside", true, true));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed half-way");
  // Its two writes are undone by replaying the others without it, so "kept" and "settled" both go
  // from 2 runs to 3 while this one stays at 1.
  EXPECT_EQ(runs["failed"], 1) << "a failed apply is not run again";
  EXPECT_EQ(runs["kept"], 3);
  EXPECT_EQ(runs["settled"], 3);
  // Fails without opening a write, so there is nothing in the transaction to remove and no reason
  // to replay the steps before it.
  auto early = group->run(false, [&](const ApplyScope&) -> Result<bool> {
    ++runs["early"];
    return fail("failed before writing");
  });
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(runs["kept"], 3) << "an apply that failed before writing leaves nothing to undo";
  EXPECT_EQ(group->run(false, step("last", "", "l", true, false)), Result<bool>(true));
  ASSERT_TRUE(group->commit().has_value());
  // "s-before" stays because its step settled, while "s-inside" was taken back. Neither "f-before"
  // nor "f-inside" stays, since a failed step keeps nothing. Despite three runs "k" appears once
  // and still comes first, because the replays keep the order of the steps.
  EXPECT_EQ(rows("SELECT v FROM scratch ORDER BY rowid"), (Rows{{"k"}, {"s-before"}, {"l"}}));
}

}  // namespace
}  // namespace kalvoro::local_sync
