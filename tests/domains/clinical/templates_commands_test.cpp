// Treatment plan and prescription templates through the gateway with JSON arguments, on a real
// migrated database under a held clock: what each write stores, answers and records, the stock
// capacity of both kinds of template, the in-use guards, retiring versus deleting, and list order.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;
// The tests expect this exact text from an update or delete whose id matches no row. Reads behave
// differently: a capacity query for an unknown template answers -1, and fetching a deleted
// template answers null.
constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

// Stock, appointments and their links are written straight to the tables, while templates and
// their parts go through the gateway, so each test exercises the real commands against state it
// controls exactly.
class TemplateCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on to use a fixture that was not fully built.
    if (HasFatalFailure()) return;
    // This is 2025-03-10 12:00:00 UTC, the value the creation timestamps are compared with. The
    // clock stands still unless a test moves it, so rows made in one test share a timestamp and
    // cannot be told apart by time.
    ctx->manual_clock()->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{1'741'608'000}});
    sign_in_owner();
    // Every appointment made by appointment() belongs to this patient, so it has to exist first.
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  }
  // Free stock is stock minus reserved. Nothing here stops reserved from exceeding stock, which
  // the tests use to get negative free stock. The numbers pass through std::to_string, which keeps
  // six decimals, so smaller fractions would be lost.
  void item(const std::string& id, double stock, double reserved, int deleted = 0) {
    t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, is_deleted) VALUES ('" + id +
          "', 'Item " + id + "', 'box', " + std::to_string(stock) + ", " + std::to_string(reserved) + ", " +
          std::to_string(deleted) + ")");
  }
  // The extra text is pasted in right after the name's closing quote, so it must be empty or begin
  // with a comma, as in ,"expected_sessions":4. The name is not escaped, so it must not hold
  // quotes or backslashes.
  std::string plan(const std::string& name, const std::string& extra = "") {
    return ok_json("create_treatment_plan_template", R"({"input":{"name":")" + name + "\"" + extra + "}}")["id"];
  }
  // The quantity is raw JSON text rather than a double, so a literal such as 1e-300 reaches the
  // command's own parser exactly as written.
  std::string material(const std::string& tpl, const std::string& item_id, const std::string& qty) {
    return ok_json("add_template_material", R"({"input":{"template_id":")" + tpl + R"(","inventory_item_id":")" +
                                                item_id + R"(","planned_quantity":)" + qty + "}}")["id"];
  }
  std::string rx(const std::string& name) {
    return ok_json("create_prescription_template", R"({"input":{"name":")" + name + R"("}})")["id"];
  }
  // Fills in the three text fields that may not be blank. The extra fields follow the same leading
  // comma rule as in plan(); with none, the line has no stock item and takes the default quantity
  // of 1.
  std::string line(const std::string& tpl, const std::string& extra) {
    return ok_json("add_prescription_template_item", R"({"input":{"template_id":")" + tpl +
                                                         R"(","medication_name":"Amoxicillin","dosage":"500 mg","frequency":"8h")" +
                                                         extra + "}}")["id"];
  }
  // All appointments share one date and time slot, because the in-use guards are tested only
  // through the status, the deleted flags and the links.
  void appointment(const std::string& id, const std::string& status) {
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type) VALUES ('" + id +
          "', 'p1', '2025-03-11', '09:00', '10:00', '" + status + "', 'cleaning')");
  }
  // Answers how many whole times the template can be applied from free stock, or -1 when it has no
  // materials to limit it.
  std::int64_t capacity(const std::string& tpl) {
    return ok_json("get_template_capacity", R"({"templateId":")" + tpl + R"("})").get<std::int64_t>();
  }
  // The prescription counterpart of capacity(): only lines linked to a stock item count, and -1
  // means that no line is linked.
  std::int64_t fills(const std::string& tpl) {
    return ok_json("get_prescription_template_capacity", R"({"templateId":")" + tpl + R"("})").get<std::int64_t>();
  }
  // Gives the newest log entry as the operation, a space and the JSON data, for example: update
  // {"is_active":0}. Ordering by rowid follows insertion, which still works while the clock is
  // held. The result is empty when the entity has no entry.
  std::string last_change(const std::string& type, const std::string& id) {
    auto r = t.rows("SELECT operation || ' ' || data FROM sync_changelog WHERE entity_type = '" + type +
                    "' AND entity_id = '" + id + "' ORDER BY rowid DESC LIMIT 1");
    return r.empty() ? "" : r[0][0];
  }
};

TEST_F(TemplateCommands, PlanCapacityFollowsStockAndLiveMaterials) {
  // Free stock of the items below: gel 7, wire 5, over -2, half 3, tenth 1 and tenths 0.3. The
  // item named gone has 100 but is marked deleted.
  item("gel", 10, 3);
  item("wire", 5, 0);
  item("over", 4, 6);
  item("gone", 100, 0, 1);
  item("half", 3, 0);
  item("tenth", 1, 0);
  item("tenths", 0.7, 0.4);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> materials;  // item, planned quantity
    std::int64_t expected;
  };
  // Each material allows floor(free stock / planned quantity) applications and the smallest result
  // wins: gel gives 7 / 2 = 3 and wire 5 / 3 = 1, so together 1. Two materials on the same item
  // are not summed: gel at 2 and at 3 gives min(3, 2) = 2, where a summed 5 would give 1. Negative
  // free stock counts as 0, and a result too large for 64 bits stops at the maximum.
  const std::vector<Case> cases = {
      {"none", {}, -1},
      {"one", {{"gel", "2"}}, 3},
      {"two lowers it", {{"gel", "2"}, {"wire", "3"}}, 1},
      {"reserved above stock", {{"over", "1"}}, 0},
      {"only a deleted item", {{"gone", "1"}}, 0},
      {"fractions floor", {{"half", "0.5"}}, 6},
      {"floor not round", {{"tenth", "0.4"}}, 2},
      {"same item twice", {{"gel", "2"}, {"gel", "3"}}, 2},
      {"huge stock saturates", {{"gel", "1e-300"}}, 9223372036854775807},
      // 0.7 - 0.4 and 0.3 / 0.1 in floating point fall just short of 0.3 and 3.
      {"exact tenths", {{"tenths", "0.1"}}, 3},
  };
  // The capacity is checked through its own command and through the full template read, so the two
  // cannot drift apart.
  for (const auto& c : cases) {
    const auto id = plan(c.name);
    for (const auto& [it, q] : c.materials) material(id, it, q);
    EXPECT_EQ(capacity(id), c.expected) << c.name;
    auto got = ok_json("get_treatment_plan_template", R"({"templateId":")" + id + R"("})");
    EXPECT_EQ(got["capacity_applications"].get<std::int64_t>(), c.expected) << c.name;
    EXPECT_EQ(got["materials"].size(), c.materials.size()) << c.name;
  }
  // An unknown template is not an error here; it answers the same -1 as a template without
  // materials.
  EXPECT_EQ(capacity("no-such-template"), -1);
  const auto tenths = ok_json("get_treatment_plan_template", R"({"templateId":")" + plan("free tenths") + R"("})");
  const auto tenths_id = tenths["id"].get<std::string>();
  material(tenths_id, "tenths", "1");
  // Compared with the literal 0.3 exactly. A plain double subtraction of 0.4 from 0.7 gives
  // 0.29999999999999993 and would fail, so the listed stock has to be decimal-exact as well as the
  // capacity.
  EXPECT_EQ(ok_json("get_treatment_plan_template", R"({"templateId":")" + tenths_id + R"("})")["materials"][0]["available_stock"], 0.3);

  // The listed material shows free stock unclamped, and a deleted material leaves list and capacity.
  const auto id = plan("shown");
  const auto m = material(id, "over", "1");
  // Gel alone would allow 7 / 7 = 1 application, but the overdrawn item holds the template at 0
  // until its material is deleted.
  material(id, "gel", "7");
  // Both were added at the same held time: find the material by its item.
  const auto got = ok_json("get_treatment_plan_template", R"({"templateId":")" + id + R"("})");
  Json over;
  for (const auto& x : got["materials"])
    if (x["inventory_item_id"] == "over") over = x;
  // Free stock is shown as 4 - 6 = -2, while the capacity computed from the same item is clamped
  // to 0.
  EXPECT_EQ(over["available_stock"], -2.0);
  EXPECT_EQ(over["item_name"], "Item over");
  EXPECT_EQ(over["item_unit"], "box");
  EXPECT_EQ(capacity(id), 0);
  EXPECT_EQ(ok_text("delete_template_material", R"({"materialId":")" + m + R"("})"), "null");
  EXPECT_EQ(capacity(id), 1);
  EXPECT_EQ(ok_json("get_treatment_plan_template", R"({"templateId":")" + id + R"("})")["materials"].size(), 1u);
  // A stock adjustment changes the capacity at the next read.
  t.sql("UPDATE inventory_items SET quantity_in_stock = 15 WHERE id = 'gel'");
  // With 15 in stock and 3 reserved, 12 / 7 still floors to 1. At 17 the free 14 is exactly two
  // applications, so the pair of updates pins the boundary.
  EXPECT_EQ(capacity(id), 1);
  t.sql("UPDATE inventory_items SET quantity_in_stock = 17 WHERE id = 'gel'");
  EXPECT_EQ(capacity(id), 2);
}

TEST_F(TemplateCommands, PlanCreateUpdateStoresAndRecordsWhatWasSent) {
  auto created = ok_json("create_treatment_plan_template",
                         R"({"input":{"name":"","color":"not a color","expected_sessions":-3,"ignored":true}})");
  // A session count below 1 is raised to 1. The empty name and the malformed color are stored as
  // sent, and the unknown key is dropped without an error.
  EXPECT_EQ(created["expected_sessions"], 1);
  EXPECT_EQ(created["is_active"], 1);
  EXPECT_EQ(created["name"], "");
  EXPECT_EQ(created["color"], "not a color");
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  EXPECT_EQ(created["created_at"], "2025-03-10T12:00:00+00:00");
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  // The vectors compare order as well as content, so this pins the field order of the answer and
  // also that internal columns such as sync_version stay out of it.
  std::vector<std::string> keys;
  for (auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "diagnosis", "expected_sessions",
                                            "estimated_duration_days", "color", "is_active", "notes", "created_by",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(t.rows("SELECT sync_version, expected_sessions FROM treatment_plan_templates"), (Rows{{"1", "1"}}));
  EXPECT_EQ(plan("four", R"(,"expected_sessions":4)").size(), 36u);
  EXPECT_EQ(t.rows("SELECT expected_sessions FROM treatment_plan_templates WHERE name = 'four'"), (Rows{{"4"}}));

  // A missing name has a fixed message that callers can match. For the null name and the unknown
  // staff id only the fact of failure is pinned.
  EXPECT_EQ(error("create_treatment_plan_template", R"({"input":{"color":"#fff"}})"),
            "invalid args `input` for command `create_treatment_plan_template`: missing field `name`");
  EXPECT_NE(error("create_treatment_plan_template", R"({"input":{"name":null}})"), "");
  EXPECT_NE(error("create_treatment_plan_template", R"({"input":{"name":"x","created_by":"no-staff"}})"), "");
  // Only the two successful creates are stored; the three refused ones left no row behind.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM treatment_plan_templates"), (Rows{{"2"}}));

  // Gives the nullable columns values so that the cases can show them kept or cleared. This direct
  // write does not raise sync_version, so the first command below is expected to bring it to 2.
  t.sql("UPDATE treatment_plan_templates SET description = 'd', notes = 'n' WHERE id = '" + id + "'");
  struct Case {
    std::string input;
    std::string change;  // the change-log data
    std::string columns;  // name|description|expected_sessions|is_active|notes
  };
  // The cases run in turn on one row, so each expected column string builds on the case before it.
  // An absent field is kept. Null clears description and notes and is logged, but for name,
  // expected_sessions and is_active it counts as absent and is not logged. The log holds the
  // stored value, not the sent one: 0 sessions is recorded as 1. Reordering the cases breaks the
  // expectations.
  const std::vector<Case> cases = {
      {"{}", "{}", "|d|1|1|n"},
      {R"({"description":null})", R"({"description":null})", "||1|1|n"},
      {R"({"name":null,"expected_sessions":null,"is_active":null})", "{}", "||1|1|n"},
      {R"({"expected_sessions":0,"name":"Root canal"})", R"({"expected_sessions":1,"name":"Root canal"})",
       "Root canal||1|1|n"},
      {R"({"expected_sessions":5,"is_active":7,"notes":null})", R"({"expected_sessions":5,"is_active":7,"notes":null})",
       "Root canal||5|7|"},
  };
  int version = 1;
  for (const auto& c : cases) {
    auto r = ok_json("update_treatment_plan_template", R"({"templateId":")" + id + R"(","input":)" + c.input + "}");
    EXPECT_EQ(r["id"], id) << c.input;
    EXPECT_EQ(last_change("treatment_plan_template", id), "update " + c.change) << c.input;
    // Every update raises sync_version by one, even an empty one that changes no column. The
    // increment inside the macro is fine because EXPECT_EQ evaluates its arguments once.
    EXPECT_EQ(t.rows("SELECT name || '|' || COALESCE(description, '') || '|' || expected_sessions || '|' || is_active "
                     "|| '|' || COALESCE(notes, ''), sync_version FROM treatment_plan_templates WHERE id = '" + id + "'"),
              (Rows{{c.columns, std::to_string(++version)}}))
        << c.input;
  }
  EXPECT_EQ(error("update_treatment_plan_template", R"({"templateId":"nope","input":{"name":"x"}})"), kNoRows);
  // An update with an unknown id must not turn into an insert.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM treatment_plan_templates WHERE name = 'x'"), (Rows{{"0"}}));
}

TEST_F(TemplateCommands, PlanDeleteRetiresWhileUsedAndListsByNameWithoutCase) {
  // Created in reverse order and with mixed case on purpose: creation order would give gamma
  // first, and a plain byte comparison would put Beta before alpha.
  const auto gamma = plan("gamma");
  const auto beta = plan("Beta");
  const auto alpha = plan("alpha");
  auto names = [&](const std::string& args) {
    std::vector<std::string> out;
    for (const auto& t : ok_json("list_treatment_plan_templates", args)) out.push_back(t["name"]);
    return out;
  };
  EXPECT_EQ(names("{}"), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(ok_json("get_active_treatment_plan_templates_count").get<int>(), 3);

  // Used by a plan on a completed appointment: retired, not deleted.
  appointment("a1", "completed");
  // The link alone makes the template count as used. The appointment is already completed, so this
  // guard looks wider than the one on removing a material, which only minds open appointments.
  t.sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id) VALUES ('atp1', 'a1', '" + beta + "')");
  EXPECT_EQ(ok_text("delete_treatment_plan_template", R"({"templateId":")" + beta + R"("})"), "null");
  EXPECT_EQ(t.rows("SELECT is_active, is_deleted FROM treatment_plan_templates WHERE id = '" + beta + "'"),
            (Rows{{"0", "0"}}));
  // Retiring is logged as an update of is_active, not as a delete, so whoever replays the log
  // keeps the row.
  EXPECT_EQ(last_change("treatment_plan_template", beta), R"(update {"is_active":0})");
  // A retired template can still be fetched by id, so records that refer to it stay readable; it
  // only leaves the default list and the active count.
  EXPECT_EQ(ok_json("get_treatment_plan_template", R"({"templateId":")" + beta + R"("})")["is_active"], 0);
  EXPECT_EQ(names("{}"), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(names(R"({"includeInactive":true})"), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(ok_json("get_active_treatment_plan_templates_count").get<int>(), 2);

  // Unused: deleted; a second delete bumps again; an unknown id fails.
  EXPECT_EQ(ok_text("delete_treatment_plan_template", R"({"templateId":")" + gamma + R"("})"), "null");
  EXPECT_EQ(ok_text("get_treatment_plan_template", R"({"templateId":")" + gamma + R"("})"), "null");
  EXPECT_EQ(names(R"({"includeInactive":true})"), (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(ok_text("delete_treatment_plan_template", R"({"templateId":")" + gamma + R"("})"), "null");
  // Creation sets version 1 and the two deletes raise it to 2 and 3, so deleting an already
  // deleted template is a successful write, not a no-op.
  EXPECT_EQ(t.rows("SELECT sync_version FROM treatment_plan_templates WHERE id = '" + gamma + "'"), (Rows{{"3"}}));
  EXPECT_EQ(error("delete_treatment_plan_template", R"({"templateId":"nope"})"), kNoRows);
  (void)alpha;
}

TEST_F(TemplateCommands, MilestonesKeepAbsentFieldsAndClearNullOnes) {
  const auto id = plan("Implant");
  auto m = ok_json("add_template_milestone", R"({"input":{"template_id":")" + id + R"(","title":""}})");
  EXPECT_EQ(m["order_index"], 0);
  EXPECT_TRUE(m["description"].is_null());
  EXPECT_TRUE(m["day_offset"].is_null());
  EXPECT_FALSE(m.contains("updated_at"));
  const std::string mid = m["id"];
  // The create entry lists every stored field, including nulls and the defaulted order_index, with
  // keys in alphabetical order whatever order the input used.
  EXPECT_EQ(last_change("treatment_template_milestone", mid),
            R"(create {"day_offset":null,"description":null,"order_index":0,"template_id":")" + id + R"(","title":""})");
  // Negative positions and day offsets are accepted. With positions -1, 0 and 2 the list reads
  // first, the untitled one, last, whatever the order of creation.
  ok_json("add_template_milestone", R"({"input":{"template_id":")" + id + R"(","title":"first","order_index":-1,"day_offset":-5}})");
  ok_json("add_template_milestone", R"({"input":{"template_id":")" + id + R"(","title":"last","order_index":2}})");
  auto titles = [&] {
    std::vector<std::string> out;
    const auto got = ok_json("get_treatment_plan_template", R"({"templateId":")" + id + R"("})");
    for (const auto& x : got["milestones"]) out.push_back(x["title"]);
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"first", "", "last"}));

  // Sets every field, so the all-null update that follows shows which fields null clears and which
  // it leaves alone.
  auto r = ok_json("update_template_milestone", R"({"milestoneId":")" + mid +
                                                   R"(","input":{"title":"Healing","description":"check","day_offset":90,"order_index":5}})");
  EXPECT_EQ(r["day_offset"], 90);
  r = ok_json("update_template_milestone",
              R"({"milestoneId":")" + mid + R"(","input":{"title":null,"order_index":null,"description":null,"day_offset":null}})");
  EXPECT_EQ(r["title"], "Healing");
  EXPECT_EQ(r["order_index"], 5);
  EXPECT_TRUE(r["description"].is_null());
  EXPECT_TRUE(r["day_offset"].is_null());
  // The ignored nulls for title and order_index do not reach the log; only the two cleared fields
  // do.
  EXPECT_EQ(last_change("treatment_template_milestone", mid), R"(update {"day_offset":null,"description":null})");
  EXPECT_EQ(error("update_template_milestone", R"({"milestoneId":"nope","input":{}})"), kNoRows);
  // Comparing the position with 0 requires the message to begin with the database's foreign key
  // text, not merely to contain it.
  EXPECT_EQ(error("add_template_milestone", R"({"input":{"template_id":"nope","title":"x"}})").find("FOREIGN KEY"), 0u);

  EXPECT_EQ(ok_text("delete_template_milestone", R"({"milestoneId":")" + mid + R"("})"), "null");
  EXPECT_EQ(titles(), (std::vector<std::string>{"first", "last"}));
  // Repeating the delete succeeds because the row still exists with its deleted flag set; only an
  // id that was never stored fails.
  EXPECT_EQ(ok_text("delete_template_milestone", R"({"milestoneId":")" + mid + R"("})"), "null");
  EXPECT_EQ(error("delete_template_milestone", R"({"milestoneId":"nope"})"), kNoRows);
}

TEST_F(TemplateCommands, MaterialChecksAndTheOpenAppointmentGuard) {
  item("gel", 10, 0);
  const auto id = plan("Whitening");
  // Zero has to be refused along with negatives because the capacity divides by this quantity.
  for (std::string bad : {"0", "-1"})
    EXPECT_EQ(error("add_template_material", R"({"input":{"template_id":")" + id +
                                                 R"(","inventory_item_id":"gel","planned_quantity":)" + bad + "}}"),
              "planned_quantity must be greater than 0");
  EXPECT_EQ(error("add_template_material", R"({"input":{"template_id":")" + id + R"(","inventory_item_id":"gel"}})"),
            "invalid args `input` for command `add_template_material`: missing field `planned_quantity`");
  EXPECT_NE(error("add_template_material", R"({"input":{"template_id":")" + id +
                                               R"(","inventory_item_id":"none","planned_quantity":1}})"),
            "");
  auto added = ok_json("add_template_material", R"({"input":{"template_id":")" + id +
                                                    R"(","inventory_item_id":"gel","planned_quantity":0.001,"notes":"n"}})");
  EXPECT_EQ(added["available_stock"], 10.0);
  const std::string mat = added["id"];
  // One row remains from the accepted add, so none of the refused ones stored anything.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM treatment_template_materials"), (Rows{{"1"}}));

  // Unlike milestone updates, a material update answers null rather than the row, so the effect is
  // read from the table and the log.
  EXPECT_EQ(ok_text("update_template_material", R"({"materialId":")" + mat + R"(","input":{"notes":null}})"), "null");
  EXPECT_EQ(t.rows("SELECT planned_quantity, notes IS NULL FROM treatment_template_materials"), (Rows{{"0.001", "1"}}));
  EXPECT_EQ(last_change("treatment_template_material", mat), R"(update {"notes":null})");
  EXPECT_EQ(error("update_template_material", R"({"materialId":")" + mat + R"(","input":{"planned_quantity":0}})"),
            "planned_quantity must be greater than 0");
  // From here each application takes 2 of the 10 in stock, which gives the capacity of 5 checked
  // in the loop below.
  EXPECT_EQ(ok_text("update_template_material", R"({"materialId":")" + mat + R"(","input":{"planned_quantity":2}})"), "null");
  EXPECT_EQ(error("update_template_material", R"({"materialId":"nope","input":{}})"), kNoRows);

  // Open appointments keep the material; once each is closed or removed, it may go.
  const std::string in_use =
      "Cannot remove this material: its template is attached to 1 active appointment(s). Detach those treatment plans "
      "first so reservations release cleanly.";
  appointment("a1", "scheduled");
  t.sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id) VALUES ('atp1', 'a1', '" + id + "')");
  // Each statement takes the template out of use in a different way: three closing statuses, a
  // removed link and a removed appointment.
  for (std::string closing : {"UPDATE appointments SET status = 'completed'", "UPDATE appointments SET status = 'cancelled'",
                              "UPDATE appointments SET status = 'no-show'", "UPDATE appointment_treatment_plans SET is_deleted = 1",
                              "UPDATE appointments SET is_deleted = 1"}) {
    // Reopens the appointment and the link before each round, so a round does not inherit the
    // previous closing and the refusal is seen from a fully open state.
    t.sql("UPDATE appointments SET status = 'scheduled', is_deleted = 0");
    t.sql("UPDATE appointment_treatment_plans SET is_deleted = 0");
    EXPECT_EQ(error("delete_template_material", R"({"materialId":")" + mat + R"("})"), in_use);
    t.sql(closing);
    // 10 / 2 = 5 shows that the refused delete left the material in place; a removed one would
    // give -1.
    EXPECT_EQ(capacity(id), 5) << closing;  // still live
  }
  // A second link on the same appointment raises the number in the message to 2, so the guard
  // counts links and not distinct appointments. The in-progress status set next counts as open
  // too.
  t.sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id) VALUES ('atp2', 'a1', '" + id + "')");
  t.sql("UPDATE appointments SET status = 'in-progress', is_deleted = 0");
  t.sql("UPDATE appointment_treatment_plans SET is_deleted = 0");
  EXPECT_NE(error("delete_template_material", R"({"materialId":")" + mat + R"("})").find("attached to 2 active"),
            std::string::npos);
  // Both links are still live here; completing the appointment is enough to let the material go,
  // which leaves the template with nothing to limit it.
  t.sql("UPDATE appointments SET status = 'completed'");
  EXPECT_EQ(ok_text("delete_template_material", R"({"materialId":")" + mat + R"("})"), "null");
  EXPECT_EQ(capacity(id), -1);
  EXPECT_EQ(error("delete_template_material", R"({"materialId":"nope"})"), kNoRows);
}

TEST_F(TemplateCommands, PrescriptionTemplatesRetireWhileIssuedAndListByName) {
  auto created = ok_json("create_prescription_template", R"({"input":{"name":"  x  "}})");
  // Names are stored with their surrounding spaces, which also makes this one sort first in the
  // lists below.
  EXPECT_EQ(created["name"], "  x  ");
  EXPECT_EQ(created["is_active"], 1);
  EXPECT_FALSE(created.contains("items"));
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  const std::string x = created["id"];
  EXPECT_EQ(t.rows("SELECT sync_version, description IS NULL FROM prescription_templates"), (Rows{{"1", "1"}}));

  auto upd = [&](const std::string& input) {
    return ok_json("update_prescription_template", R"({"templateId":")" + x + R"(","input":)" + input + "}");
  };
  // Stores a description first so that the null in the next call has something to clear.
  upd(R"({"description":"d"})");
  EXPECT_TRUE(upd(R"({"description":null})")["description"].is_null());
  EXPECT_EQ(upd(R"({"name":null})")["name"], "  x  ");
  EXPECT_EQ(last_change("prescription_template", x), "update {}");
  // Version 1 from the create plus three updates, the last of which changed nothing but still
  // counts.
  EXPECT_EQ(t.rows("SELECT sync_version FROM prescription_templates"), (Rows{{"4"}}));
  // The flag is a number in the answers and the table, and a JSON true is refused rather than
  // converted.
  EXPECT_NE(error("update_prescription_template", R"({"templateId":")" + x + R"(","input":{"is_active":true}})"), "");
  EXPECT_EQ(error("update_prescription_template", R"({"templateId":"nope","input":{}})"), kNoRows);
  EXPECT_EQ(error("delete_prescription_template", R"({"templateId":"nope"})"), kNoRows);

  const auto beta = rx("beta");
  const auto alpha = rx("Alpha");
  rx("alpha2");
  auto names = [&](const std::string& args) {
    std::vector<std::string> out;
    for (const auto& t : ok_json("list_prescription_templates", args)) out.push_back(t["name"]);
    return out;
  };
  EXPECT_EQ(names("{}"), (std::vector<std::string>{"  x  ", "Alpha", "alpha2", "beta"}));
  auto got = ok_json("get_prescription_template", R"({"templateId":")" + alpha + R"("})");
  // A template without lines answers an empty array, not null, so a caller can loop over it
  // unconditionally.
  EXPECT_EQ(got["items"], Json::array());
  EXPECT_EQ(got["capacity_fills"], -1);

  appointment("a1", "completed");
  t.sql("INSERT INTO appointment_prescriptions (id, appointment_id, template_id) VALUES ('ap1', 'a1', '" + beta + "')");
  // The answer tells the caller which of the two outcomes happened: true means the template was
  // only retired, false means it was deleted.
  EXPECT_EQ(ok_text("delete_prescription_template", R"({"templateId":")" + beta + R"("})"), R"({"deactivated":true})");
  EXPECT_EQ(t.rows("SELECT is_active, is_deleted FROM prescription_templates WHERE id = '" + beta + "'"), (Rows{{"0", "0"}}));
  EXPECT_EQ(names("{}"), (std::vector<std::string>{"  x  ", "Alpha", "alpha2"}));
  EXPECT_EQ(names(R"({"includeInactive":true})").size(), 4u);
  EXPECT_EQ(ok_json("get_prescription_template", R"({"templateId":")" + beta + R"("})")["is_active"], 0);
  // Marking the link deleted is enough to free the template, so the same call that retired it
  // before now deletes it. Inactive templates then number 3 in the full list instead of 4.
  t.sql("UPDATE appointment_prescriptions SET is_deleted = 1");
  EXPECT_EQ(ok_text("delete_prescription_template", R"({"templateId":")" + beta + R"("})"), R"({"deactivated":false})");
  EXPECT_EQ(ok_text("get_prescription_template", R"({"templateId":")" + beta + R"("})"), "null");
  EXPECT_EQ(names(R"({"includeInactive":true})").size(), 3u);
}

TEST_F(TemplateCommands, MedicationLinesValidateStoreAndOrder) {
  const auto id = rx("Antibiotic");
  // Only the required fields are sent, which exposes the defaults: quantity 1, no refills,
  // position 0. The padded name is kept as typed, since trimming is used only to judge whether a
  // field is blank.
  auto first = ok_json("add_prescription_template_item", R"({"input":{"template_id":")" + id +
                                                             R"(","medication_name":" Amox ","dosage":"1","frequency":"2"}})");
  EXPECT_EQ(first["medication_name"], " Amox ");
  EXPECT_EQ(first["quantity_per_dispense"], 1.0);
  EXPECT_EQ(first["refills_allowed"], 0);
  EXPECT_EQ(first["order_index"], 0);
  // Optional fields that were not sent are present as null; reading a key that is absent
  // altogether is a different case, checked for updated_at below.
  for (const char* k : {"inventory_item_id", "item_name", "item_unit", "available_stock", "duration", "instructions"})
    EXPECT_TRUE(first[k].is_null()) << k;
  EXPECT_FALSE(first.contains("updated_at"));
  EXPECT_EQ(t.rows("SELECT sync_version FROM prescription_template_items"), (Rows{{"1"}}));

  struct Bad {
    std::string fields;
    std::string message;
  };
  const std::string base = R"("medication_name":"m","frequency":"f")";
  for (const auto& b : std::vector<Bad>{
           {base + R"(,"dosage":"d","quantity_per_dispense":0)", "quantity_per_dispense must be greater than 0"},
           {base + R"(,"dosage":"d","quantity_per_dispense":-1)", "quantity_per_dispense must be greater than 0"},
           {base + R"(,"dosage":"","quantity_per_dispense":0)", "quantity_per_dispense must be greater than 0"},
           {base + R"(,"dosage":"   ")", "dosage cannot be empty"},
           {base + R"(,"dosage":"\u00a0\u3000")", "dosage cannot be empty"},
           {R"("medication_name":"","dosage":"","frequency":"")", "medication_name cannot be empty"},
       })
    EXPECT_EQ(error("add_prescription_template_item", R"({"input":{"template_id":")" + id + R"(",)" + b.fields + "}}"),
              b.message)
        << b.fields;
  EXPECT_NE(error("add_prescription_template_item",
                  R"({"input":{"template_id":"nope","medication_name":"m","dosage":"d","frequency":"f"}})"),
            "");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM prescription_template_items"), (Rows{{"1"}}));

  // Negative refills are stored as 0, while a fractional quantity is kept. The lines are added at
  // positions 2, 1 and -2 after the first at 0, so the sorted result cannot come from insertion
  // order.
  const auto two = line(id, R"(,"order_index":2,"refills_allowed":-2,"quantity_per_dispense":0.5)");
  line(id, R"(,"order_index":1)");
  const auto neg = line(id, R"(,"order_index":-2)");
  EXPECT_EQ(t.rows("SELECT refills_allowed, quantity_per_dispense FROM prescription_template_items WHERE id = '" + two + "'"),
            (Rows{{"0", "0.5"}}));
  std::vector<std::int64_t> order;
  const auto listed = ok_json("get_prescription_template", R"({"templateId":")" + id + R"("})");
  for (const auto& l : listed["items"]) order.push_back(l["order_index"]);
  EXPECT_EQ(order, (std::vector<std::int64_t>{-2, 0, 1, 2}));

  auto edit = [&](const std::string& input) {
    return ok_text("update_prescription_template_item", R"({"itemId":")" + two + R"(","input":)" + input + "}");
  };
  EXPECT_EQ(edit(R"({"duration":"7 days","refills_allowed":-2})"), "null");
  // As with plan sessions, the log records the corrected refill count of 0, not the -2 that was
  // sent.
  EXPECT_EQ(last_change("prescription_template_item", two), R"(update {"duration":"7 days","refills_allowed":0})");
  // Null clears the optional duration but leaves the required medication_name as line() set it. An
  // empty string for that name is an error instead.
  EXPECT_EQ(edit(R"({"duration":null,"medication_name":null})"), "null");
  EXPECT_EQ(t.rows("SELECT duration IS NULL, medication_name FROM prescription_template_items WHERE id = '" + two + "'"),
            (Rows{{"1", "Amoxicillin"}}));
  EXPECT_EQ(error("update_prescription_template_item", R"({"itemId":")" + two + R"(","input":{"medication_name":""}})"),
            "medication_name cannot be empty");
  EXPECT_EQ(error("update_prescription_template_item", R"({"itemId":"nope","input":{}})"), kNoRows);

  // In use: not removable, with the count of issued prescriptions.
  appointment("a1", "scheduled");
  // Both links belong to one appointment, yet the message says 2, because it counts the issued
  // prescriptions.
  t.sql("INSERT INTO appointment_prescriptions (id, appointment_id, template_id) VALUES ('ap1', 'a1', '" + id +
        "'), ('ap2', 'a1', '" + id + "')");
  EXPECT_EQ(error("delete_prescription_template_item", R"({"itemId":")" + neg + R"("})"),
            "Cannot remove this medication: its template is attached to 2 active appointment(s). Detach those "
            "prescriptions first.");
  t.sql("UPDATE appointment_prescriptions SET is_deleted = 1");
  EXPECT_EQ(ok_text("delete_prescription_template_item", R"({"itemId":")" + neg + R"("})"), "null");
  EXPECT_EQ(last_change("prescription_template_item", neg), "delete {}");
  EXPECT_EQ(error("delete_prescription_template_item", R"({"itemId":"nope"})"), kNoRows);
}

TEST_F(TemplateCommands, FillCapacityFromLinkedLines) {
  item("amox", 10, 3);
  item("ibu", 5, 0);
  item("over", 2, 4);
  item("gone", 50, 0, 1);
  item("drops", 0.7, 0.4);
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // extra fields of each line
    std::int64_t expected;
  };
  // Each linked line allows floor(free stock / quantity per dispense) fills and the smallest wins:
  // amox gives 7 / 2 = 3 and ibu 5 / 1 = 5, so 3. Unlinked lines do not limit anything. A template
  // whose only linked item is deleted answers 0, not the -1 of a template with no links.
  const std::vector<Case> cases = {
      {"no lines", {}, -1},
      {"unlinked only", {""}, -1},
      {"min of two", {R"(,"inventory_item_id":"amox","quantity_per_dispense":2)", R"(,"inventory_item_id":"ibu")", ""}, 3},
      {"reserved above stock", {R"(,"inventory_item_id":"over")"}, 0},
      {"deleted stock item", {R"(,"inventory_item_id":"gone")"}, 0},
      {"exact tenths", {R"(,"inventory_item_id":"drops","quantity_per_dispense":0.1)"}, 3},
  };
  for (const auto& c : cases) {
    const auto id = rx(c.name);
    for (const auto& l : c.lines) line(id, l);
    EXPECT_EQ(fills(id), c.expected) << c.name;
    EXPECT_EQ(ok_json("get_prescription_template", R"({"templateId":")" + id + R"("})")["capacity_fills"], c.expected)
        << c.name;
  }
  const auto id = rx("shown");
  auto l = ok_json("add_prescription_template_item",
                   R"({"input":{"template_id":")" + id +
                       R"(","inventory_item_id":"gone","medication_name":"m","dosage":"d","frequency":"f"}})");
  EXPECT_EQ(l["item_name"], "Item gone");
  // A line linked to a deleted item still shows that item's name and free stock, even though the
  // stock adds no fills.
  EXPECT_EQ(l["available_stock"], 50.0);
  auto o = ok_json("add_prescription_template_item",
                   R"({"input":{"template_id":")" + id +
                       R"(","inventory_item_id":"over","medication_name":"m","dosage":"d","frequency":"f"}})");
  EXPECT_EQ(o["available_stock"], -2.0);
  EXPECT_EQ(fills(id), 0);
  t.sql("UPDATE inventory_items SET reserved_quantity = 0 WHERE id = 'over'");
  // The overdrawn item now has 2 free, which allows 2 fills. The line on the deleted item does not
  // pull this down to 0: it is left out of the minimum as long as another linked item is live.
  EXPECT_EQ(fills(id), 2);
  EXPECT_EQ(fills("no-such-template"), -1);
}

}  // namespace
}  // namespace kalvoro::main
