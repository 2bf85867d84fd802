// Service lines and planned materials through the gateway with JSON arguments: the argument keys the
// page sends, who is recorded as having added a line, and the answers' shapes.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Seeds one signed-in owner, one appointment and one service that needs three packs at a cost of 2
// each; the quantities and costs expected below follow from these rows.
class AppointmentServiceCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    // The member row is inserted first, so the account signed in here already exists in the
    // mirror.
    sign_in("u-owner");
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES "
          "('a1', 'p1', '2026-12-20', '09:00', '09:30', 'scheduled')");
    t.sql("INSERT INTO inventory_items (id, name, unit, cost_per_unit, quantity_in_stock) VALUES "
          "('i1', 'Gauze', 'pack', 2, 40)");
    t.sql("INSERT INTO services (id, name, base_price) VALUES ('s1', 'Cleaning', 50)");
    t.sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('m1', 's1', 'i1', 3)");
  }
  // Takes only the inner object and wraps it under "input", the key the command expects.
  Json add(const std::string& input) {
    return ok_json("add_service_to_appointment", R"({"input":)" + input + "}");
  }
};

TEST_F(AppointmentServiceCommands, AddListRemoveAndTheirAnswers) {
  // The page may not name someone else as the one who added the line.
  auto line = add(R"({"appointment_id":"a1","service_id":"s1","service_fee":55.5,"added_by":"u-someone-else"})");
  const auto id = line["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("sk-")) << id;
  EXPECT_EQ(line["added_by"], "u-owner");
  EXPECT_EQ(line["service_name"], "Cleaning");
  EXPECT_EQ(line["order_index"], 0);
  // The order is part of the check. It is not alphabetical, so the comparison holds only while the
  // JSON type keeps keys in the order they were added.
  const std::vector<std::string> keys = {"id", "appointment_id", "service_id", "service_name", "service_fee",
                                         "order_index", "added_at", "added_by"};
  std::vector<std::string> got;
  for (auto it = line.begin(); it != line.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);

  auto listed = ok_json("get_appointment_services", R"({"appointmentId":"a1"})");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], line);

  // Adding the service planned its material: 3 packs at 2 each give a line cost of 6, and the
  // item's reservation rises to 3.
  auto planned = ok_json("get_planned_materials", R"({"appointmentId":"a1"})");
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0]["item_name"], "Gauze");
  EXPECT_EQ(planned[0]["quantity_planned"], 3.0);
  EXPECT_EQ(planned[0]["line_cost"], 6.0);
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items"), (Rows{{"3.0"}}));

  // Compared as text, which fixes the key order and shows that no conflicts means two empty arrays
  // rather than nulls or absent keys.
  EXPECT_EQ(json::dump(ok_json("get_service_line_conflicts", R"({"appointmentId":"a1"})")),
            R"({"invoices_to_review":[],"items":[]})");

  // Removing the line undoes its planning as well: the one source gives back its 3 packs, and the
  // reservation returns to 0.
  EXPECT_EQ(json::dump(ok_json("remove_service_from_appointment", R"({"appointmentServiceId":")" + id + R"("})")),
            R"({"sources_consumed":1,"quantity_released":3.0,"provenance_rows":1})");
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items"), (Rows{{"0.0"}}));
  EXPECT_EQ(ok_json("get_appointment_services", R"({"appointmentId":"a1"})").size(), 0u);
}

TEST_F(AppointmentServiceCommands, BadArgumentsAreRefusedBeforeAnythingIsRead) {
  // Each case pairs the arguments with a part of the expected message. A repeated key is refused
  // instead of the last value winning, and a number sent as text is not converted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"input":{"appointment_id":"a1","service_id":"s1"}})", "missing field `service_fee`"},
      {R"({"input":{"appointment_id":"a1","service_id":"s1","service_fee":1,"service_fee":2}})", "service_fee"},
      {R"({"input":{"appointment_id":"a1","service_id":"s1","service_fee":"10"}})", "invalid type: string \"10\""},
  };
  for (const auto& [args, part] : cases) {
    const auto e = error("add_service_to_appointment", args);
    EXPECT_NE(e.find(part), std::string::npos) << args << " -> " << e;
  }
  // Checked once after all cases, so a line written by any one of them would be found here.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM appointment_services"), (Rows{{"0"}}));
}

TEST_F(AppointmentServiceCommands, PlannedMaterialsAreReleasedOneByOneOrAllAtOnce) {
  add(R"({"appointment_id":"a1","service_id":"s1","service_fee":50})");
  auto planned = ok_json("get_planned_materials", R"({"appointmentId":"a1"})");
  ASSERT_EQ(planned.size(), 1u);
  ok_json("remove_planned_material", R"({"id":")" + planned[0]["id"].get<std::string>() + R"("})");
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items"), (Rows{{"0.0"}}));
  // A second removal of the same id is an error and not a silent success, so the packs cannot be
  // released twice.
  EXPECT_EQ(error("remove_planned_material", R"({"id":")" + planned[0]["id"].get<std::string>() + R"("})"),
            "Planned material not found");
  // Clearing is different: with nothing left to clear it still succeeds, and its answer is null.
  EXPECT_EQ(ok_json("clear_planned_materials", R"({"appointmentId":"a1"})"), nullptr);
}

}  // namespace
}  // namespace kalvoro::main
