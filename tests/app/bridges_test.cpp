// The follow-ups replication reaches through the program's entity bridges, on a real database with
// rows as a peer's changes leave them: a payment that landed derives its invoice again and logs it
// as the peer's change, a removed invoice is withdrawn and stays while it holds a payment, a
// receipt movement moves its order, and material rows move the stock their visit reserves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "support/temp_database.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// GoogleTest builds a new fixture for each test, so every test starts from its own temporary
// database holding only the rows seeded in SetUp: one patient, one sent invoice of 100 and its
// single line. Rows a test adds are written with plain SQL, and then the bridge is called by hand
// with the table and id, which is the order the bridges expect: the row is in place first, the
// follow-up comes second.
class Bridges : public ::testing::Test {
 protected:
  void SetUp() override {
    // The invoice's sync_version of 4 matters later: the log entry of a derived invoice is
    // expected to carry that same 4, so changing it here breaks the payment test.
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    t.sql("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, tax_rate, tax_amount, "
          "total, amount_paid, derivation, sync_version) VALUES ('inv', 'INV-1', 'p1', 'sent', '2026-12-01', 100, 0, "
          "0, 100, 0, 2, 4)");
    t.sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total) VALUES ('line', 'inv', "
          "'Consult', 1, 100, 100)");
  }

  const db::BridgeRegistry& bridges() const { return program_modules().bridges(); }
  // The change-log rows of the peer's changes, oldest first.
  Rows applied() {
    // Filtering on is_synced = 1 leaves out changes logged as this device's own, so a derivation
    // logged the wrong way shows up as a missing row. The rowid order is the order of insertion.
    return t.rows("SELECT entity_type, entity_id, operation, device_id, sync_version FROM sync_changelog WHERE "
                  "is_synced = 1 ORDER BY rowid");
  }

  // Members are initialised in the order they are declared: ctx takes its directory from t, and
  // scope takes both the database and the context. Moving scope or ctx up would read members that
  // do not exist yet.
  kalvoro::testing::TempDatabase t;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(t.dir() / "app");
  // The third value is the peer's device id; it comes back in the device_id column of the rows
  // applied() reads.
  db::BridgeScope scope{t.db, *ctx, "peer-b"};

  // What the applying code hands a bridge after a peer's row landed or left.
  static db::RowChange change(db::PeerChange kind, std::string operation) {
    // Only kind and operation are filled in; the other fields of the change keep their defaults,
    // so a bridge that starts to read more of them needs more set here.
    db::RowChange c;
    c.kind = kind;
    c.operation = std::move(operation);
    return c;
  }
  db::RowChange landed = change(db::PeerChange::Created, "create");
  db::RowChange removed = change(db::PeerChange::Deleted, "delete");
};

TEST_F(Bridges, APaymentThatLandedDerivesItsInvoiceAndLogsItAsThePeersChange) {
  t.sql("INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date) VALUES ('pay', 'inv', 40, 'cash', "
        "'2026-12-02')");
  // The check is given the entity as "payment" and the derivation as "payments"; both spellings
  // must reach the same bridge.
  ASSERT_TRUE(bridges().check_remote_row(scope, "payment", "pay", nlohmann::json::object()).has_value());
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "payments", "pay", landed).has_value());
  // 40 of 100 is paid, so the status moves from sent to partial. The amount is compared as the
  // text "40.0" because rows() hands back strings.
  EXPECT_EQ(t.rows("SELECT amount_paid, status FROM invoices WHERE id = 'inv'"), (Rows{{"40.0", "partial"}}));
  EXPECT_EQ(applied(), (Rows{{"invoice", "inv", "update", "peer-b", "4"}}));

  // The payment is voided on the peer: the invoice goes back to unpaid.
  t.sql("UPDATE payments SET is_deleted = 1 WHERE id = 'pay'");
  // The voided payment is still in the table with is_deleted = 1, so the sum has to skip such
  // rows: 40 drops to 0 and the status returns to sent.
  ASSERT_TRUE(bridges().derive_after_remote_delete(scope, "payments", "pay", removed).has_value());
  EXPECT_EQ(t.rows("SELECT amount_paid, status FROM invoices WHERE id = 'inv'"), (Rows{{"0.0", "sent"}}));
  // Each derivation that changed the invoice adds its own log entry, so the void makes a second
  // one instead of rewriting the first.
  EXPECT_EQ(applied().size(), 2u);
}

TEST_F(Bridges, ARowOfAnInvoiceNotHeldHereWaitsForItsInvoice) {
  // The invoice "later" is in no table, and no payment row "early" is written either. Both calls
  // must still succeed, and the log must stay empty because there is no invoice to derive.
  const auto incoming = nlohmann::json{{"invoice_id", "later"}};
  EXPECT_TRUE(bridges().check_remote_row(scope, "payments", "early", incoming).has_value());
  EXPECT_TRUE(bridges().derive_after_remote_row(scope, "payments", "early", landed).has_value());
  EXPECT_EQ(applied(), Rows{});
}

TEST_F(Bridges, ARemovedInvoiceIsWithdrawnAndStaysWhileItHoldsAPayment) {
  struct Case {
    const char* what;
    bool paid;
    Rows after;  // status, is_deleted, withdrawal
  };
  // The unpaid and the paid case end with the same status and the same withdrawal of 2; only
  // is_deleted tells them apart, and the payment decides it.
  const Case cases[] = {
      {"unpaid: gone", false, {{"cancelled", "1", "2"}}},
      {"paid: kept on the books", true, {{"cancelled", "0", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases run on the same invoice, so the marks of the previous round are cleared first.
    // Without this the second round would meet an invoice already withdrawn, and its withdrawal
    // could not rise.
    t.sql("UPDATE invoices SET withdrawal = 0, status = 'sent', is_deleted = 0 WHERE id = 'inv'; DELETE FROM payments");
    if (c.paid)
      t.sql("INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date) VALUES ('pay', 'inv', 10, "
            "'cash', '2026-12-02')");
    // The answer has three layers: an error if the call failed, an empty optional if the entity
    // has no delete of its own, and otherwise a bool telling whether anything changed.
    auto took = bridges().apply_remote_delete(scope, "invoices", "inv");
    ASSERT_TRUE(took.has_value()) << took.error();
    ASSERT_TRUE(took->has_value()) << "the invoice takes a delete its own way";
    EXPECT_TRUE(**took) << "the withdrawal rose";
    ASSERT_TRUE(bridges().derive_after_remote_delete(scope, "invoices", "inv", removed).has_value());
    // The row is compared only after both the delete and its follow-up ran, since the pair
    // together gives the final state. COALESCE lets a NULL is_deleted count as 0.
    EXPECT_EQ(t.rows("SELECT status, COALESCE(is_deleted, 0), withdrawal FROM invoices WHERE id = 'inv'"), c.after);
  }
  // This relies on the state the last round left, an invoice with withdrawal 2 that still holds a
  // payment. A repeated delete succeeds but answers false, so a peer may send it twice.
  auto again = bridges().apply_remote_delete(scope, "invoices", "inv");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(**again) << "a withdrawn invoice is not withdrawn twice";
  auto plain = bridges().apply_remote_delete(scope, "patients", "p1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_value()) << "a patient is soft-deleted by the applying code";
}

TEST_F(Bridges, AReceiptMovementMovesItsOrder) {
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 10)");
  t.sql("INSERT INTO purchase_orders (id, vendor, status, lines, sync_version) VALUES ('po', 'Dental Supply', 'ordered', "
        "'[]', 3)");
  // 'rcv' points at the order through reference_type and reference_id, while 'adj' has NULL in
  // both. The two movements differ in that link, which is what leads from a movement to an order.
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "created_at) VALUES ('rcv', 'i1', 'add', 5, 'purchase_order', 'po', '2026-12-02T00:00:00Z'), ('adj', 'i1', "
        "'remove', 1, NULL, NULL, '2026-12-02T00:00:00Z')");
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "inventory_transaction", "rcv", landed).has_value());
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "inventory_transaction", "adj", landed).has_value());
  // Both derivations succeed, yet one entry is expected: 'adj' adds nothing. The 3 is the order's
  // own sync_version from the insert above.
  EXPECT_EQ(applied(), (Rows{{"purchase_order", "po", "update", "peer-b", "3"}})) << "only the receipt moves an order";
}

TEST_F(Bridges, MaterialRowsMoveTheStockTheirVisitReserves) {
  t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity) VALUES ('i1', 'Gauze', 10, 0)");
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('a1', 'p1', "
        "'2026-12-20', '09:00', '09:30', 'scheduled')");
  t.sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl', 'a1', "
        "'i1', 3)");
  // The lambda queries the item anew at each call, so each check sees the figure the latest
  // derivation wrote.
  auto reserved = [&] { return t.rows("SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'")[0][0]; };
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "appointment_materials_planned", "pl", landed).has_value());
  EXPECT_EQ(reserved(), "3.0");
  t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost) VALUES ('u', "
        "'a1', 'i1', 1, 0)");
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "appointment_material_used", "u", landed).has_value());
  // What is used no longer needs reserving: 3 planned less 1 used leaves 2.
  EXPECT_EQ(reserved(), "2.0");
  t.sql("UPDATE appointments SET status = 'cancelled' WHERE id = 'a1'");
  // No material row changed here, only the visit's status, so the appointment's own bridge has to
  // work out the reservation again.
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "appointments", "a1", landed).has_value());
  EXPECT_EQ(reserved(), "0.0") << "a cancelled visit holds no stock";
  // An other expense names no item and holds nothing.
  t.sql("INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost, is_other_expense) "
        "VALUES ('x', 'a1', 1, 5, 1)");
  // The row has no item_id, so there is no stock to look up; the derivation must accept that and
  // not fail.
  EXPECT_TRUE(bridges().derive_after_remote_row(scope, "appointment_materials_used", "x", landed).has_value());
}

// A team-room message that arrives as a row is found by search at once and leaves it when removed;
// a row of a sealed room is left to the page that opens it.
TEST_F(Bridges, AnOrganizationRoomMessageThatLandedIsSearchableAtOnceAndLeavesWhenRemoved) {
  // The rooms differ in kind, and that decides the outcome: 'org' messages are indexed here, while
  // those of the 'group' room are not.
  t.sql("INSERT INTO chat_rooms (id, kind, created_by) VALUES ('org', 'org', 'usr_a'), ('grp', 'group', 'usr_a')");
  t.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) VALUES ('m1', 'org', 'usr_a', "
        "'text', 'Reunión a las tres', '2026-12-19T10:00:00Z'), ('m2', 'grp', 'usr_a', 'text', 'c2VhbGVk', "
        "'2026-12-19T10:01:00Z')");
  auto hits = [&] { return t.rows("SELECT message_id FROM chat_messages_fts WHERE chat_messages_fts MATCH 'tres'"); };
  // Inserting into chat_messages alone leaves the index empty, which shows that the entries below
  // come from the bridge.
  ASSERT_EQ(hits(), Rows{});
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "chat_messages", "m1", landed).has_value());
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "chat_messages", "m2", landed).has_value());
  EXPECT_EQ(hits(), (Rows{{"m1"}}));
  // The count is needed beside the search, because m2's body does not contain "tres" and an entry
  // for it would go unseen by hits().
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM chat_messages_fts"), (Rows{{"1"}}));
  // An edit that arrives replaces the entry; it is not written twice.
  t.sql("UPDATE chat_messages SET body = 'Reunión a las cuatro' WHERE id = 'm1'");
  db::RowChange edited = change(db::PeerChange::Updated, "update");
  ASSERT_TRUE(bridges().derive_after_remote_row(scope, "chat_messages", "m1", edited).has_value());
  // The old word must stop matching as well as the new one start, so an edit has to remove the
  // earlier entry and not just add another.
  EXPECT_EQ(hits(), Rows{});
  EXPECT_EQ(t.rows("SELECT message_id FROM chat_messages_fts WHERE chat_messages_fts MATCH 'cuatro'"), (Rows{{"m1"}}));
  t.sql("UPDATE chat_messages SET is_deleted = 1 WHERE id = 'm1'");
  // The message row itself stays, marked as deleted; only its index entry goes.
  ASSERT_TRUE(bridges().derive_after_remote_delete(scope, "chat_messages", "m1", removed).has_value());
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM chat_messages_fts"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace kalvoro::main
