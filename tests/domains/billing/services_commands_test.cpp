// The service catalogue through the gateway on a real encrypted database: categories and the rename
// that reaches their services in one transaction, services with their checks and partial updates,
// recipes kept under natural keys (rows another device created for the same item, crafted here as
// "sk-" and legacy ids), the conflict report, removal of a whole pair, and the capacity from the
// stock that open appointments have not reserved.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "domains/billing/services.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Each test starts signed in as the owner. Writes under test go through gateway commands, while
// t.sql builds states the commands refuse or cannot produce, such as a stored duration of 0 or
// rows from another device. The helpers splice their arguments straight into JSON and SQL text, so
// ids and names must hold no quotes or backslashes.
class ServiceCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the sign-in would run on a fixture that was never fully built.
    if (HasFatalFailure()) return;
    sign_in_owner();
  }

  Json ok(const std::string& name, const std::string& args = "{}") { return ok_json(name, args); }
  // Reads the first column of the first row as text, which is why counts are compared with strings
  // such as "3". A query without rows makes at() throw, and the test fails there.
  std::string one(const std::string& sql) { return t.rows(sql).at(0).at(0); }

  // The input is a complete JSON object as text, and the answer is the new service's id.
  std::string service(const std::string& input) {
    return ok("create_service", R"({"input":)" + input + "}")["id"].get<std::string>();
  }
  // std::to_string writes six decimals, so a cost of 0.5 goes in as 0.500000, and an amount below
  // half a millionth would be stored as 0.
  void item(const std::string& id, const std::string& name, double stock, double reserved, double cost = 1) {
    t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, cost_per_unit) VALUES ('" +
          id + "', '" + name + "', 'pcs', " + std::to_string(stock) + ", " + std::to_string(reserved) + ", " +
          std::to_string(cost) + ")");
  }
  // The quantity is passed as text, so the JSON carries the number exactly as the test wrote it.
  // Extra is appended inside the input object and must begin with its own comma, as in
  // ,"notes":"left hand".
  Json add(const std::string& service_id, const std::string& item_id, const std::string& qty,
           const std::string& extra = "") {
    return ok("add_service_material", R"({"input":{"service_id":")" + service_id + R"(","item_id":")" + item_id +
                                          R"(","quantity_needed":)" + qty + extra + "}}");
  }
  // The answer is a pair: the capacity and the name of the item that limits it, or two nulls when
  // no item does.
  Json capacity(const std::string& service_id) {
    return ok("calculate_service_capacity", R"({"serviceId":")" + service_id + R"("})");
  }
};

TEST_F(ServiceCommands, CategoriesKeepTheirColourAndOrderAndARenameReachesTheirServices) {
  auto plain = ok("create_service_category", R"({"input":{"name":"Zeta"}})");
  EXPECT_EQ(plain["color"], "#6366f1");
  EXPECT_EQ(plain["is_active"], 1);
  // On creation a null colour counts as left out and takes the default. On update, further down,
  // null clears the colour instead.
  EXPECT_EQ(ok("create_service_category", R"({"input":{"name":"alpha","color":null}})")["color"], "#6366f1");
  EXPECT_EQ(ok("create_service_category", R"({"input":{"name":"Empty","color":""}})")["color"], "");
  auto listed = ok("get_service_categories");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "Empty");
  EXPECT_EQ(listed[1]["name"], "Zeta");  // byte order: upper case first
  EXPECT_EQ(listed[2]["name"], "alpha");

  auto cat = ok("create_service_category", R"({"input":{"name":"Dental","description":"Teeth"}})");
  const auto cid = cat["id"].get<std::string>();
  // Four services, one for each side of the rename: active and inactive ones must follow it, while
  // the deleted one and the one whose category starts with a space must not.
  const auto active = service(R"({"name":"Cleaning","category":"Dental"})");
  const auto inactive = service(R"({"name":"Whitening","category":"Dental"})");
  const auto removed = service(R"({"name":"Old","category":"Dental"})");
  const auto spaced = service(R"({"name":"Spaced","category":" Dental"})");
  ok("update_service", R"({"id":")" + inactive + R"(","input":{"is_active":0}})");
  ok("delete_service", R"({"id":")" + removed + R"("})");

  // A name left out and the same name touch no service.
  ok("update_service_category", R"({"id":")" + cid + R"(","input":{"description":null}})");
  ok("update_service_category", R"({"id":")" + cid + R"(","input":{"name":"Dental"}})");
  // The three are Cleaning, Whitening and Old: a deleted service keeps its row and its category,
  // so a raw count still sees it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM services WHERE category = 'Dental'"), "3");

  // A change of letter case counts as a rename; exact matches only, deleted services untouched.
  auto renamed = ok("update_service_category", R"({"id":")" + cid + R"(","input":{"name":"DENTAL","color":null}})");
  EXPECT_EQ(renamed["name"], "DENTAL");
  EXPECT_TRUE(renamed["color"].is_null());
  EXPECT_TRUE(renamed["description"].is_null());
  // Sorted by name the rows are Cleaning, Old, Spaced, Whitening. The query reads the table
  // directly because the list commands would hide the deleted and inactive ones.
  EXPECT_EQ(t.rows("SELECT id, category FROM services ORDER BY name"),
            (Rows{{active, "DENTAL"}, {removed, "Dental"}, {spaced, " Dental"}, {inactive, "DENTAL"}}));
  // The services carried along are stamped in the same write: the deactivation, then the rename.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'service' AND entity_id IN ('" + active +
                "', '" + inactive + "') AND operation = 'update'"),
            "3");

  EXPECT_EQ(error("update_service_category", R"({"id":"nope","input":{"name":"x"}})"), "Service category not found");
  ok("delete_service_category", R"({"id":")" + cid + R"("})");
  ok("delete_service_category", R"({"id":")" + cid + R"("})");  // again: raises its version again
  // Services hold the category as text, and deleting the category leaves that text in place.
  EXPECT_EQ(one("SELECT category FROM services WHERE id = '" + active + "'"), "DENTAL");
  EXPECT_TRUE(ok("get_service_category", R"({"id":")" + cid + R"("})").is_null());
  EXPECT_NE(error("create_service_category", R"({"input":{"color":"#000"}})").find("name"), std::string::npos);
}

TEST_F(ServiceCommands, ServiceFieldsAreCheckedAndPartialUpdatesKeepTheRest) {
  auto s = ok("create_service", R"({"input":{"name":"Consult"}})");
  EXPECT_EQ(s["base_price"].get<double>(), 0);
  EXPECT_TRUE(s["default_duration"].is_null());
  EXPECT_TRUE(s["description"].is_null());
  EXPECT_TRUE(s["category"].is_null());
  EXPECT_EQ(s["is_active"], 1);
  // Checks the column itself, since a null in the answer would not show what was stored. Consult
  // is the one service so far, so the query needs no WHERE.
  EXPECT_EQ(one("SELECT default_duration IS NULL FROM services"), "1");

  struct Case {
    const char* input;
    const char* message;
  };
  // Zero is refused for a duration but is the default for a price. The last case breaks both rules
  // and fixes the order of the checks: the price is reported first.
  const Case refused[] = {
      {R"({"name":"a","base_price":-1})", "Base price must be a finite, non-negative number (got -1)."},
      {R"({"name":"a","base_price":-0.25})", "Base price must be a finite, non-negative number (got -0.25)."},
      {R"({"name":"a","default_duration":0})", "Default duration must be a positive number of minutes (got 0)."},
      {R"({"name":"a","default_duration":-15})", "Default duration must be a positive number of minutes (got -15)."},
      {R"({"name":"a","default_duration":0,"base_price":-5})",
       "Base price must be a finite, non-negative number (got -5)."},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error("create_service", std::string(R"({"input":)") + c.input + "}"), c.message) << c.input;
  // The one row is Consult, so none of the refused creations left anything behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM services"), "1");
  // Values no page can send still get the message.
  EXPECT_EQ(*db::services::validate_service_fields(std::nullopt, std::nan("")),
            "Base price must be a finite, non-negative number (got NaN).");
  EXPECT_EQ(*db::services::validate_service_fields(std::nullopt, std::numeric_limits<double>::infinity()),
            "Base price must be a finite, non-negative number (got inf).");
  // Negative zero compares equal to zero, so it is not taken for a negative price.
  EXPECT_FALSE(db::services::validate_service_fields(std::nullopt, -0.0));

  const auto id = s["id"].get<std::string>();
  ok("update_service", R"({"id":")" + id +
                           R"(","input":{"description":"Full","category":"Gen","default_duration":45,"base_price":80}})");
  // Null means two things here: it clears the optional description, but for the required name it
  // counts as left out, so Consult stays.
  auto cleared = ok("update_service", R"({"id":")" + id + R"(","input":{"description":null,"name":null}})");
  EXPECT_TRUE(cleared["description"].is_null());
  EXPECT_EQ(cleared["name"], "Consult");
  EXPECT_EQ(cleared["category"], "Gen");
  EXPECT_EQ(cleared["default_duration"], 45);
  EXPECT_EQ(cleared["base_price"].get<double>(), 80);
  EXPECT_EQ(ok("update_service", R"({"id":")" + id + R"(","input":{"description":""}})")["description"], "");
  EXPECT_EQ(error("update_service", R"({"id":"missing","input":{}})"), "Service not found");

  // A stored duration of 0 (from another device) fails any update that keeps it.
  t.sql("UPDATE services SET default_duration = 0 WHERE id = '" + id + "'");
  // The check covers the row as it would be after the update, not just the fields sent: a new name
  // alone is refused because the stored 0 would remain.
  EXPECT_EQ(error("update_service", R"({"id":")" + id + R"(","input":{"name":"x"}})"),
            "Default duration must be a positive number of minutes (got 0).");
  // Sending null replaces the stored 0, so the resulting row passes and the service can be edited
  // again.
  EXPECT_TRUE(ok("update_service", R"({"id":")" + id + R"(","input":{"default_duration":null}})")["default_duration"]
                  .is_null());

  // Inactive: out of both lists, still readable by id.
  ok("update_service", R"({"id":")" + id + R"(","input":{"is_active":0}})");
  EXPECT_TRUE(ok("get_services").empty());
  EXPECT_TRUE(ok("get_services_with_materials").empty());
  EXPECT_EQ(ok("get_service", R"({"id":")" + id + R"("})")["id"], id);
}

// The services are created out of order on purpose. A null category sorts first in SQLite, and
// names compare by byte, which puts Zeta before alpha.
TEST_F(ServiceCommands, ListsOrderByCategoryThenNameWithUncategorisedFirst) {
  service(R"({"name":"Consult","category":"A"})");
  service(R"({"name":"Cleaning","category":"A"})");
  service(R"({"name":"alpha","category":"B"})");
  service(R"({"name":"Zeta","category":"B"})");
  service(R"({"name":"Loose"})");
  auto list = ok("get_services");
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Loose", "Cleaning", "Consult", "Zeta", "alpha"}));
  auto with = ok("get_services_with_materials");
  ASSERT_EQ(with.size(), 5u);
  EXPECT_EQ(with[0]["materials"], Json::array());
  EXPECT_EQ(with[0]["total_material_cost"].get<double>(), 0);
  EXPECT_TRUE(with[0]["capacity"].is_null());
  EXPECT_TRUE(with[0]["limiting_factor"].is_null());
  // The expected list is not alphabetical, so it also pins the order in which the fields are
  // written. Adding or moving a field in the answer means changing it here.
  std::vector<std::string> keys;
  for (auto it = with[0].begin(); it != with[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "category", "default_duration", "base_price",
                                            "is_active", "materials", "total_material_cost", "capacity",
                                            "limiting_factor", "created_at", "updated_at"}));
}

TEST_F(ServiceCommands, CapacityComesFromUnreservedStockOfTheFirstLimitingItem) {
  struct Case {
    const char* name;
    double a_stock, a_reserved, b_stock;
    Json expected;
  };
  // Capacity is the smallest floored value of (stock - reserved) / quantity needed. With 2 Gloves
  // and 1 Gauze per service, the first case gives 7 / 2 = 3.5, so 3, against 5. The second gives
  // 10 / 2 = 5 against 5, and the earlier recipe row is named. The third gives -2 / 2 = -1, which
  // is raised to 0.
  const Case cases[] = {
      {"A limits: 3.5 floored", 10, 3, 5, Json::array({3, "Glove"})},
      {"tie: the one listed first", 13, 3, 5, Json::array({5, "Glove"})},
      {"reserved above stock", 10, 12, 5, Json::array({0, "Glove"})},
  };
  std::string sid;
  for (const auto& c : cases) {
    // Every round inserts items a and b again, so the old rows must go first. Services from
    // earlier rounds stay, but capacity is asked for by the new id.
    t.sql("DELETE FROM service_materials");
    t.sql("DELETE FROM inventory_items");
    item("a", "Glove", c.a_stock, c.a_reserved, 0.5);
    item("b", "Gauze", c.b_stock, 0, 2);
    sid = service(R"({"name":"Cure"})");
    add(sid, "a", "2");
    add(sid, "b", "1");
    EXPECT_EQ(capacity(sid), c.expected) << c.name;
  }
  // The readers show the recipe with its costs.
  auto full = ok("get_service", R"({"id":")" + sid + R"("})");
  ASSERT_EQ(full["materials"].size(), 2u);
  // These figures come from the last case, hence the 12 reserved. The line cost is 2 x 0.5 = 1 for
  // Glove and 1 x 2 = 2 for Gauze, 3 in total.
  EXPECT_EQ(full["materials"][0]["line_cost"].get<double>(), 1);
  EXPECT_EQ(full["materials"][0]["item_reserved_quantity"].get<double>(), 12);
  EXPECT_EQ(full["total_material_cost"].get<double>(), 3);
  EXPECT_EQ(full["limiting_factor"], "Glove");

  // A deleted item leaves the recipe and no longer limits; only zero-quantity rows give no capacity.
  t.sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = 'a'");
  // With Glove gone, Gauze alone decides: 5 in stock / 1 needed = 5.
  EXPECT_EQ(capacity(sid), Json::array({5, "Gauze"}));
  // Written by SQL because the add and update commands refuse a quantity of 0.
  t.sql("UPDATE service_materials SET quantity_needed = 0 WHERE item_id = 'b'");
  EXPECT_EQ(capacity(sid), Json::array({nullptr, nullptr}));
  // An unknown service answers like one with nothing to limit it, not with an error.
  EXPECT_EQ(capacity("no-such-service"), Json::array({nullptr, nullptr}));
}

// Calls the calculation directly, which allows stock and quantities that the recipe commands would
// refuse or that JSON cannot carry.
TEST_F(ServiceCommands, ServiceCapacitySaturatesAndSkipsNonPositiveQuantities) {
  using db::services::ServiceCapacity;
  using db::services::ServiceMaterialView;
  auto view = [](const char* name, double stock, double reserved, double qty) {
    ServiceMaterialView v;
    v.item_name = name;
    v.item_quantity_in_stock = stock;
    v.item_reserved_quantity = reserved;
    v.quantity_needed = qty;
    return v;
  };
  // The result is capped at the largest 32-bit signed integer, since 1e12 / 1 would not fit in
  // one.
  EXPECT_EQ(db::services::service_capacity({view("a", 1e12, 0, 1)}), (ServiceCapacity{2147483647, "a"}));
  // The row needing -1 is skipped. If it counted, 10 / -1 = -10 would be the minimum and would
  // hide the true limit, 4 / 2 = 2 from b.
  EXPECT_EQ(db::services::service_capacity({view("a", 10, 0, -1), view("b", 4, 0, 2)}), (ServiceCapacity{2, "b"}));
  // A stock that is not a number counts as none: the capacity is 0 and the item is still named as
  // the limit.
  EXPECT_EQ(db::services::service_capacity({view("a", std::nan(""), 0, 1)}), (ServiceCapacity{0, "a"}));
  EXPECT_EQ(db::services::service_capacity({}), (ServiceCapacity{}));
}

TEST_F(ServiceCommands, RecipeRowsAreCheckedAndAPairIsAddedOnce) {
  item("a", "Glove", 10, 0);
  const auto sid = service(R"({"name":"Cure"})");
  const struct {
    const char* qty;
    const char* shown;
  } bad[] = {{"0", "0"}, {"-1", "-1"}, {"-2.5", "-2.5"}};
  for (const auto& b : bad)
    EXPECT_EQ(error("add_service_material",
                    R"({"input":{"service_id":")" + sid + R"(","item_id":"a","quantity_needed":)" + b.qty + "}}"),
              std::string("Quantity needed must be a finite, positive number (got ") + b.shown + ").");
  EXPECT_EQ(*db::services::validate_quantity_needed(std::nan("")),
            "Quantity needed must be a finite, positive number (got NaN).");
  EXPECT_EQ(*db::services::validate_quantity_needed(std::numeric_limits<double>::infinity()),
            "Quantity needed must be a finite, positive number (got inf).");
  EXPECT_EQ(one("SELECT COUNT(*) FROM service_materials"), "0");

  auto m = add(sid, "a", "2", R"(,"notes":"left hand")");
  const auto mid = m["id"].get<std::string>();
  // Rows added by the command carry the "sk-" prefix, which sets them apart from legacy rows when
  // two rows for one item compete.
  EXPECT_TRUE(mid.starts_with("sk-"));
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "service_id", "item_id", "quantity_needed", "notes", "created_at"}));
  EXPECT_EQ(error("add_service_material",
                  R"({"input":{"service_id":")" + sid + R"(","item_id":"a","quantity_needed":1}})"),
            "This item is already added to the service");
  // The single entry is the first addition: neither the refused quantities nor the refused
  // duplicate reached the changelog.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'service_material'"), "1");

  // Only the notes: the quantity stays.
  auto u = ok("update_service_material", R"({"id":")" + mid + R"(","input":{"notes":"both"}})");
  EXPECT_EQ(u["quantity_needed"].get<double>(), 2);
  EXPECT_EQ(u["notes"], "both");
  EXPECT_EQ(error("update_service_material", R"({"id":")" + mid + R"(","input":{"quantity_needed":0}})"),
            "Quantity needed must be a finite, positive number (got 0).");

  ok("remove_service_material", R"({"id":")" + mid + R"("})");
  EXPECT_EQ(error("update_service_material", R"({"id":")" + mid + R"(","input":{"notes":"x"}})"),
            "Service material not found");
  // Removing again, or an unknown id, answers null and writes nothing.
  const auto changes = one("SELECT COUNT(*) FROM sync_changelog");
  EXPECT_TRUE(ok("remove_service_material", R"({"id":")" + mid + R"("})").is_null());
  EXPECT_TRUE(ok("remove_service_material", R"({"id":"nothing"})").is_null());
  // Counts the whole changelog, not one entity type, so a stray write of another kind would show
  // too.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog"), changes);
  // Once removed, the item can be added again.
  add(sid, "a", "3");
}

TEST_F(ServiceCommands, AnotherDevicesDuplicateIsSetAsideReportedAndRemovedWithItsPair) {
  item("a", "Glove", 10, 0);
  item("b", "Gauze", 10, 0);
  item("c", "Swab", 10, 0);
  const auto sid = service(R"({"name":"Cure"})");
  // Two devices added Glove while apart: the older "sk-" row shows, the newer is set aside.
  // Gauze: a legacy row from before natural keys beats any "sk-" row. Swab: identical twins.
  t.sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed, notes, created_at) VALUES "
        "('sk-2024-01-01T10:00:00.000000000Z-aaaa', '" + sid + "', 'a', 2, 'std', '2024-01-01'),"
        "('sk-2024-01-02T10:00:00.000000000Z-bbbb', '" + sid + "', 'a', 3, 'std', '2024-01-02'),"
        "('legacy-gauze', '" + sid + "', 'b', 1, NULL, '2024-01-03'),"
        "('sk-2024-01-01T09:00:00.000000000Z-cccc', '" + sid + "', 'b', 1, 'other', '2024-01-01'),"
        "('sk-2024-01-01T08:00:00.000000000Z-dddd', '" + sid + "', 'c', 1, ' x ', '2024-01-01'),"
        "('sk-2024-01-05T08:00:00.000000000Z-eeee', '" + sid + "', 'c', 1.0000000001, 'x', '2024-01-05')");

  auto shown = ok("get_service_materials", R"({"serviceId":")" + sid + R"("})");
  std::vector<std::string> ids;
  for (const auto& m : shown) ids.push_back(m["id"]);
  // The expected order fits created_at and then id: Swab and Glove share 2024-01-01, and the 08:00
  // key sorts before the 10:00 one. Gauze is last because its legacy row is dated 2024-01-03.
  EXPECT_EQ(ids, (std::vector<std::string>{"sk-2024-01-01T08:00:00.000000000Z-dddd",
                                           "sk-2024-01-01T10:00:00.000000000Z-aaaa", "legacy-gauze"}));

  auto conflicts = ok("get_service_material_conflicts", R"({"serviceId":")" + sid + R"("})");
  // The Swab rows count as identical although their notes are ' x ' and 'x' and their quantities 1
  // and 1.0000000001: outer spaces and tiny differences in quantity are ignored.
  ASSERT_EQ(conflicts.size(), 2u);  // the identical Swab twin adds nothing
  // Conflicts come in item name order here, unlike the recipe above. Both Gauze rows need 1, so
  // the pair is reported for its notes alone, null against 'other'.
  EXPECT_EQ(conflicts[0]["item_name"], "Gauze");
  EXPECT_EQ(conflicts[0]["kept_is_legacy"], true);
  EXPECT_EQ(conflicts[0]["notes_differ"], true);
  EXPECT_EQ(conflicts[0]["kept_quantities"], Json::array({1.0}));
  EXPECT_EQ(conflicts[1]["item_name"], "Glove");
  EXPECT_EQ(conflicts[1]["set_aside_id"], "sk-2024-01-02T10:00:00.000000000Z-bbbb");
  // The reverse of Gauze: both Glove notes are 'std', and the quantities 2 and 3 make the
  // conflict.
  EXPECT_EQ(conflicts[1]["set_aside_quantity"].get<double>(), 3);
  EXPECT_EQ(conflicts[1]["kept_is_legacy"], false);
  EXPECT_EQ(conflicts[1]["notes_differ"], false);

  // A set-aside row cannot be edited, and blocks a new addition of its item.
  EXPECT_EQ(error("update_service_material",
                  R"({"id":"sk-2024-01-02T10:00:00.000000000Z-bbbb","input":{"quantity_needed":4}})"),
            "This item was also added to this service on another device. Refresh to see the current materials.");
  EXPECT_EQ(error("add_service_material",
                  R"({"input":{"service_id":")" + sid + R"(","item_id":"a","quantity_needed":1}})"),
            "This item is already added to the service");

  // Removing the shown row removes its twin too, so nothing set aside resurfaces.
  ok("remove_service_material", R"({"id":"sk-2024-01-01T10:00:00.000000000Z-aaaa"})");
  // COALESCE is needed because the rows inserted by SQL above never set is_deleted, and a null
  // there must count as live.
  EXPECT_EQ(one("SELECT COUNT(*) FROM service_materials WHERE item_id = 'a' AND COALESCE(is_deleted, 0) = 0"), "0");
  // One delete entry for the shown Glove row and one for its twin, so other devices learn of both
  // removals.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'service_material' AND operation = 'delete'"),
            "2");

  // Deleting the service retires every live recipe row, set-aside ones included, with it.
  ok("delete_service", R"({"id":")" + sid + R"("})");
  // Four rows were still live before this, two of Gauze and two of Swab, and each pair included
  // one set aside.
  EXPECT_EQ(one("SELECT COUNT(*) FROM service_materials WHERE COALESCE(is_deleted, 0) = 0"), "0");
  EXPECT_EQ(one("SELECT is_deleted FROM services WHERE id = '" + sid + "'"), "1");
  const auto changes = one("SELECT COUNT(*) FROM sync_changelog");
  EXPECT_TRUE(ok("delete_service", R"({"id":")" + sid + R"("})").is_null());
  // Deleting a service twice writes nothing the second time, whereas deleting a category again
  // raises its version.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog"), changes);
  // An id that never existed is an error here, while remove_service_material answers null for one.
  EXPECT_FALSE(error("delete_service", R"({"id":"never"})").empty());
}

}  // namespace
}  // namespace kalvoro::main
