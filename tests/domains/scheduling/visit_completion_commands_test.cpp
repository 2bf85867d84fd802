// Used materials and visit completion through the gateway with JSON arguments, on a real migrated
// database: the argument decoding, the answer's keys in their order, and the line commands.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

// Sends JSON arguments through the gateway and checks the decoded input, the answer and the stored
// rows. SetUp gives each test a signed-in owner, one scheduled visit a1 and 10 boxes of gauze at
// 2.5. One test sends faulty input and expects the visit to stay scheduled. The other completes
// the visit, then reads its lines, adds one and removes it, so its steps build on each other and
// must keep their order.
class VisitCompletionCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion inside the base SetUp leaves only that function, so without this check the
    // inserts would run on a half-built fixture.
    if (HasFatalFailure()) return;
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    sign_in("u-owner");
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit) VALUES "
          "('gauze', 'Gauze', 'box', 10, 2.5)");
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
          "service_fee) VALUES ('a1', 'p1', '2026-12-18', '09:00', '09:30', 'scheduled', 'checkup', 80)");
  }
};

TEST_F(VisitCompletionCommands, InputIsDecodedAndCheckedBeforeAnythingRuns) {
  // The second text is a fragment searched for in the error. The last case decodes well and is
  // refused on stock instead, as 11 is more than the 10 on hand.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"materials":[]})", "missing field `appointment_id`"},
      {R"({"appointment_id":"a1","materials":[{"item_id":"gauze"}]})", "missing field `quantity_used`"},
      {R"({"appointment_id":"a1","other_expenses":[{"description":" ","amount":1}]})",
       "Every other expense needs a description"},
      {R"({"appointment_id":"a1","materials":[{"item_id":"gauze","quantity_used":11}]})",
       "Insufficient stock for Gauze. Total: 10 box, Reserved: 0, Available: 10, Requested: 11"},
  };
  for (const auto& [input, part] : cases) {
    const auto e = error("complete_visit", R"({"input":)" + input + "}");
    EXPECT_NE(e.find(part), std::string::npos) << input << " -> " << e;
  }
  // The cases share one database, so this single look at the end covers all four refusals.
  EXPECT_EQ(t.rows("SELECT status FROM appointments"), (std::vector<std::vector<std::string>>{{"scheduled"}}));
}

TEST_F(VisitCompletionCommands, TheAnswerCarriesTheVisitTheCountsAndTheInvoice) {
  auto done = ok_json("complete_visit", R"({"input":{"appointment_id":"a1","materials":[{"item_id":"gauze",)"
                                         R"("quantity_used":2}],"other_expenses":[{"description":"Lab","amount":5}],)"
                                         R"("invoice":{}}})");
  // The expected order is not alphabetical, so this holds only while the JSON type keeps keys in
  // the order they were written.
  std::vector<std::string> keys;
  for (auto it = done.begin(); it != done.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appointment", "materials_recorded", "expenses_recorded", "unattributed",
                                            "invoice", "invoice_error"}));
  EXPECT_EQ(done["appointment"]["status"], "completed");
  EXPECT_EQ(done["materials_recorded"], 1);
  EXPECT_EQ(done["expenses_recorded"], 1);
  EXPECT_TRUE(done["invoice"].is_object());
  EXPECT_TRUE(done["invoice_error"].is_null());

  auto listed = ok_json("get_used_materials", R"({"appointmentId":"a1"})");
  ASSERT_EQ(listed.size(), 2u);
  // The lines are told apart by kind, so the test does not depend on the order of the list. Gauze
  // costs 2 x 2.5 = 5.
  for (const auto& line : listed) {
    if (line["is_other_expense"].get<bool>()) {
      EXPECT_EQ(line["item_name"], "Lab");
      EXPECT_EQ(line["item_unit"], "expense");
    } else {
      EXPECT_EQ(line["item_name"], "Gauze");
      EXPECT_EQ(line["total_cost"], 5.0);
    }
  }
  EXPECT_TRUE(ok_json("get_visit_completion_conflict", R"({"appointmentId":"a1"})").is_null());

  // A line added after the completion, then removed, gives its stock back once.
  auto added = ok_json("add_used_material", R"({"input":{"appointment_id":"a1","item_id":"gauze","quantity_used":1}})");
  // The request names no cost, so the item's 2.5 is filled in.
  EXPECT_EQ(added["unit_cost"], 2.5);
  EXPECT_TRUE(added["completion_id"].is_string());
  const std::string id = added["id"].get<std::string>();
  ok_json("remove_used_material", R"({"id":")" + id + R"("})");
  EXPECT_EQ(error("remove_used_material", R"({"id":")" + id + R"("})"),
            "This material was already removed. Refresh and try again.");
  // 10 - 2 for the completion - 1 added + 1 returned = 8. A second return would show 9.
  EXPECT_EQ(t.rows("SELECT printf('%g', quantity_in_stock) FROM inventory_items"),
            (std::vector<std::vector<std::string>>{{"8"}}));
}

}  // namespace
}  // namespace kalvoro::main
