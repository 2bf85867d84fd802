// One peer message at a time: whole rows and their limits, echoes of this device's own writes, single
// fields, refused changes offered again, the undelivered report, and what the door refuses (stamps
// that are not times, aliases of entity types).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/frames.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using kalvoro::testing::entity_delete;
using kalvoro::testing::entity_sync;
using kalvoro::testing::field_change;
using kalvoro::testing::kHere;
using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using kalvoro::testing::stamps_of;
using kalvoro::testing::StampList;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

const std::string peer(kPeer), here(kHere);

class Frames : public kalvoro::testing::ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  }
};

TEST_F(Frames, ARowOfAtMost512FieldsAndStamps) {
  auto row_of = [](int n) {
    json row = json::object();
    row["first_name"] = "A";
    row["last_name"] = "B";
    for (int i = 2; i < n; ++i) row["x" + std::to_string(i)] = i;
    return row;
  };
  const auto full = row_of(512);
  EXPECT_TRUE(deliver(entity_sync("patient", "p2", full, stamps_of(full, stamp_at(1), peer))));
  EXPECT_EQ(one("SELECT first_name FROM patients WHERE id = 'p2'"), "A");
  const auto over = row_of(513);
  EXPECT_EQ(refused(entity_sync("patient", "p3", over, stamps_of(full, stamp_at(1), peer))),
            "refusing oversized entity payload for patient/p3 (limit 512 fields)");
  auto stamps = stamps_of(full, stamp_at(1), peer);
  stamps.emplace_back("extra", FieldTimestamp{stamp_at(1), peer});
  EXPECT_EQ(refused(entity_sync("patient", "p3", full, stamps)),
            "refusing oversized entity payload for patient/p3 (limit 512 fields)");
}

TEST_F(Frames, AnEchoOfThisDevicesOwnWriteWritesNothingUnlessItRaisesAnIntent) {
  t.sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('patient', "
        "'p1', 'first_name', '" + stamp_at(5) + "', '" + here + "')");
  const json row{{"first_name", "Someone else"}};
  EXPECT_FALSE(deliver(entity_sync("patient", "p1", row, stamps_of(row, stamp_at(5), here))));
  EXPECT_EQ(one("SELECT first_name FROM patients"), "Ana");
  EXPECT_EQ(applied(), Rows{});

  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status, derivation) VALUES ('inv', 'A-1', "
        "'p1', '2026-01-01', 'sent', 2)");
  t.sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('invoice', "
        "'inv', 'notes', '" + stamp_at(5) + "', '" + here + "')");
  const json raised{{"notes", nullptr}, {"withdrawal", 1}};
  EXPECT_FALSE(deliver(entity_sync("invoice", "inv", raised,
                                   {{"notes", FieldTimestamp{stamp_at(5), here}}})))
      << "applied, but not landed";
  EXPECT_EQ(rows("SELECT withdrawal, status FROM invoices"), (Rows{{"1", "cancelled"}}));
  EXPECT_EQ(applied(), (Rows{{"invoice", "inv", "update", here, "1"}}));
}

TEST_F(Frames, TheSenderIsTheDeviceOfTheFirstFieldByName) {
  const json row{{"phone", "1"}, {"city", "Lima"}};
  EXPECT_TRUE(deliver(entity_sync("patient", "p1", row,
                                  {{"phone", FieldTimestamp{stamp_at(9), peer}},
                                   {"city", FieldTimestamp{stamp_at(9), "cccccccccccccccccccccccccccccccc"}}})));
  EXPECT_EQ(one("SELECT last_modified_device FROM patients"), "cccccccccccccccccccccccccccccccc");
}

TEST_F(Frames, SingleFields) {
  t.sql("INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gauze')");
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a1', 'p1', '2026-12-20', "
        "'09:00', '09:30')");
  t.sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl', 'a1', "
        "'i1', 2)");
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity) VALUES ('mv', 'i1', 'add', 1)");

  // A row this device does not hold: nothing.
  deliver(field_change("patient", "p9", "phone", "1", stamp_at(1), peer));
  EXPECT_EQ(applied(), Rows{});
  // A field that wins is written with its stamp and logged.
  deliver(field_change("patient", "p1", "phone", "555", stamp_at(10), peer));
  EXPECT_EQ(rows("SELECT phone, last_modified_device FROM patients"), (Rows{{"555", peer}}));
  EXPECT_EQ(applied(), (Rows{{"patient", "p1", "update", peer, "0"}}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"sync://field-updated"}));
  // One that loses writes nothing and is not audited.
  deliver(field_change("patient", "p1", "phone", "666", stamp_at(9), peer));
  EXPECT_EQ(one("SELECT phone FROM patients"), "555");
  EXPECT_EQ(one("SELECT COUNT(*) FROM audit_log WHERE action = 'sync_lww_discarded'"), "0");
  // A count cannot go negative; zero is written.
  EXPECT_EQ(refused(field_change("appointment_material_planned", "pl", "quantity_planned", -1, stamp_at(11), peer)),
            "refusing appointment_materials_planned pl: quantity_planned is a count of things and cannot be negative, "
            "and device " + peer + " sent -1");
  deliver(field_change("appointment_material_planned", "pl", "quantity_planned", 0, stamp_at(12), peer));
  EXPECT_EQ(one("SELECT quantity_planned FROM appointment_materials_planned"), "0.0");
  // A recorded movement is never rewritten.
  deliver(field_change("inventory_transaction", "mv", "quantity", 9, stamp_at(13), peer));
  EXPECT_EQ(one("SELECT quantity FROM inventory_transactions"), "1.0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM audit_log WHERE action = 'sync_history_rewrite_refused'"), "1");
  // Metadata and intents are not written one by one.
  deliver(field_change("patient", "p1", "is_deleted", 1, stamp_at(14), peer));
  EXPECT_EQ(one("SELECT is_deleted FROM patients"), "0");
}

TEST_F(Frames, ARefusedChangeIsOfferedFourTimesAtMost) {
  auto offer = [&](int n) {
    for (int i = 0; i < n; ++i)
      t.sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
            "created_at, is_synced) VALUES ('c" + std::to_string(i) + "', 'patient', 'p1', 'update', '{}', 3, '" + here +
            "', '2023-11-14T22:00:0" + std::to_string(i) + "Z', 1)");
  };
  const auto rejected = SyncMessage::make<MessageKind::ChangeRejected>(ChangeRejectedPayload{"patients", "p1"});
  offer(3);
  deliver(rejected);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'p1'"), "4");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'p1' AND is_synced = 0"), "1")
      << "the fourth offer waits to be sent";
  deliver(rejected);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'p1'"), "4") << "no fifth offer";
  deliver(SyncMessage::make<MessageKind::ChangeRejected>(ChangeRejectedPayload{"patient", "nobody"}));
}

TEST_F(Frames, TheUndeliveredReportHoldsTheLatestCountsAlone) {
  auto report = [](std::vector<StuckCount> entries) {
    return SyncMessage::make<MessageKind::UndeliveredReport>(UndeliveredReportPayload{std::move(entries)});
  };
  deliver(report({{"patient", 2}, {"invoice", 0}, {"payment", 1}}));
  EXPECT_EQ(rows("SELECT entity_type, records FROM sync_undelivered_report ORDER BY entity_type"),
            (Rows{{"patient", "2"}, {"payment", "1"}}));
  deliver(report({{"patient", 0}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_undelivered_report"), "0");
}

TEST_F(Frames, ThisDevicesOwnDeleteComingBackChangesNothing) {
  EXPECT_FALSE(deliver(entity_delete("patient", "p1", here)));
  EXPECT_EQ(one("SELECT is_deleted FROM patients"), "0");
  EXPECT_TRUE(deliver(entity_delete("patient", "p1", peer)));
}

// A stamp that is no time would be ordered as text and win against every real write, freezing the
// field: it is refused (the change counts as stuck) and nothing of the frame is kept.
TEST_F(Frames, AStampThatIsNoTimeIsRefused) {
  const json row{{"phone", "garbage-phone"}};
  EXPECT_EQ(refused(entity_sync("patient", "p1", row, {{"phone", FieldTimestamp{"garbage", peer}}})),
            "refusing patient/p1: the stamp of phone is not an RFC 3339 time (got garbage)");
  EXPECT_EQ(refused(field_change("patient", "p1", "phone", "x", "garbage", peer)),
            "refusing patient/p1: the stamp of phone is not an RFC 3339 time (got garbage)");
  EXPECT_EQ(one("SELECT COALESCE(phone, '-') FROM patients"), "-");
  EXPECT_EQ(one("SELECT COUNT(*) FROM field_timestamps"), "0");
  // A later real write still lands.
  deliver(field_change("patient", "p1", "phone", "555", stamp_at(1), peer));
  EXPECT_EQ(one("SELECT phone FROM patients"), "555");
}

// A stamp further ahead of this device's clock than a day would be later than every edit made
// anywhere until then: the row, the field or the removed row carrying it is refused (it counts as
// stuck), whatever else it carries, and the clock is left alone. A day ahead is still taken.
TEST_F(Frames, AStampMoreThanADayAheadIsRefusedAndADayAheadIsTaken) {
  const std::string beyond = stamp_at(86'400'001);
  const std::string bound = stamp_at(86'400'000);
  const std::string refusal = "refusing patient/p1: the stamp of phone is 24 hours ahead of this device's clock (got " +
                              beyond + "); a stamp more than 24 hours ahead is not taken";
  const json row{{"first_name", "Eva"}, {"phone", "555"}};
  StampList stamps{{"first_name", FieldTimestamp{stamp_at(1), peer}}, {"phone", FieldTimestamp{beyond, peer}}};
  EntityDeleteBody body{AnyJson{kalvoro::json::Json::parse(row.dump())}, FieldTimestamps{stamps}};
  for (const auto& frame : {entity_sync("patient", "p1", row, stamps), field_change("patient", "p1", "phone", "555", beyond, peer),
                            entity_delete("patient", "p1", peer, 2, body)})
    EXPECT_EQ(refused(frame), refusal) << frame.kind_name();
  EXPECT_EQ(rows("SELECT first_name, COALESCE(phone, '-'), is_deleted FROM patients"), (Rows{{"Ana", "-", "0"}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM field_timestamps"), "0");
  EXPECT_LT(ctx->write_clock->state().last_millis, kalvoro::testing::kEpochMillis + 86'400'000);
  // A row this device lacks, removed elsewhere with such a stamp, is not taken in either.
  EXPECT_FALSE(refused(entity_delete("patient", "p9", peer, 2, body)).empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM patients WHERE id = 'p9'"), "0");

  deliver(field_change("patient", "p1", "phone", "556", bound, peer));
  EXPECT_EQ(one("SELECT phone FROM patients"), "556");
  EXPECT_EQ(one("SELECT updated_at FROM field_timestamps WHERE field_name = 'phone'"), bound);
}

TEST_F(Frames, EntityTypesAreTheRegistrysSingularTypes) {
  // A receipt and a plain movement named by their table: the receipt guard holds and the plain one
  // gives its stock back, as when named by the singular type.
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 10)");
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "receipt_id) VALUES ('rc', 'i1', 'add', 4, 'purchase_order', 'po', 'rc-1'), ('use', 'i1', 'use', 3, NULL, NULL, "
        "NULL)");
  t.sql("UPDATE inventory_items SET quantity_in_stock = 11");
  deliver(entity_delete("inventory_transactions", "rc", peer));
  deliver(entity_delete("inventory_transactions", "use", peer));
  EXPECT_EQ(rows("SELECT id, is_deleted FROM inventory_transactions ORDER BY id"), (Rows{{"rc", "0"}, {"use", "1"}}));
  EXPECT_EQ(one("SELECT quantity_in_stock FROM inventory_items"), "14.0");
  EXPECT_EQ(applied(), (Rows{{"inventory_transaction", "use", "delete", peer, "2"}}));
  // Stamps are kept under the singular type whatever name the frame used.
  const json row{{"phone", "1"}};
  deliver(entity_sync("patients", "p1", row, stamps_of(row, stamp_at(1), peer)));
  EXPECT_EQ(one("SELECT entity_type FROM field_timestamps WHERE field_name = 'phone'"), "patient");
  EXPECT_EQ(refused(entity_sync("Patients", "p1", row, stamps_of(row, stamp_at(2), peer))),
            "Unknown entity type: Patients");
}

TEST_F(Frames, ATypingNoticeIsToldToTheInterface) {
  deliver(SyncMessage::make<MessageKind::ChatTyping>(ChatTypingPayload{"room", "u1"}));
  ASSERT_EQ(ctx->recorded_events()->events().size(), 1u);
  EXPECT_EQ(ctx->recorded_events()->events()[0].payload.dump(), R"({"roomId":"room","userId":"u1"})");
}

}  // namespace
}  // namespace kalvoro::local_sync
