// The inventory commands through the gateway on a real migrated database: categories, locations,
// items and their stock status, manual movements and their void, placements at locations, lots with
// first expiry first out, the expiry window under a clock set back, the recall lookup, and two
// writers racing for the same stock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "domains/inventory/inventory.hpp"
#include "domains/inventory/stock_effects.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono;

// The helpers paste their arguments into JSON text without escaping, so names must hold no quotes
// or backslashes. Quantities are passed as text to keep the exact decimal spelling the command
// receives.
class InventoryCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp does not stop this function, so the sign-in is skipped
    // when the gateway was not set up.
    if (HasFatalFailure()) return;
    sign_in_owner();
  }

  Json ok(const std::string& name, const std::string& args = "{}") { return ok_json(name, args); }

  // Takes the input object as JSON text and returns the new item's id. A non-zero
  // quantity_in_stock also books an "initial" movement, which the tests counting movements have to
  // include.
  std::string item(const std::string& input) {
    return ok("create_inventory_item", R"({"input":)" + input + "}")["id"].get<std::string>();
  }
  std::string location(const std::string& name) {
    return ok("create_inventory_location", R"({"input":{"name":")" + name + R"("}})")["id"].get<std::string>();
  }
  // The expiry is raw JSON: a date with its quotes, or null for a lot that does not expire.
  // Creating a lot leaves the item's stock unchanged, so the tests give the item its stock
  // separately.
  std::string lot(const std::string& item_id, const std::string& number, const std::string& expiry_json,
                  const std::string& quantity) {
    return ok("create_inventory_lot", R"({"input":{"item_id":")" + item_id + R"(","lot_number":")" + number +
                                          R"(","expiry_date":)" + expiry_json + R"(,"quantity":)" + quantity + "}}")["id"]
        .get<std::string>();
  }
  Json adjust(const std::string& item_id, const std::string& type, const std::string& quantity) {
    return ok("adjust_stock", R"({"input":{"item_id":")" + item_id + R"(","transaction_type":")" + type +
                                  R"(","quantity":)" + quantity + "}}");
  }
  std::string adjust_error(const std::string& item_id, const std::string& type, const std::string& quantity) {
    return error("adjust_stock", R"({"input":{"item_id":")" + item_id + R"(","transaction_type":")" + type +
                                     R"(","quantity":)" + quantity + "}}");
  }
  // Returns "ok" or the refusal text, so accepted and refused placements can be compared in the
  // same way.
  std::string place(const std::string& item_id, const std::string& location_id, const std::string& quantity) {
    auto r = kalvoro::testing::call(*gateway, "set_item_stock_at_location",
                  R"({"input":{"item_id":")" + item_id + R"(","location_id":")" + location_id + R"(","quantity":)" +
                      quantity + "}}");
    return r ? "ok" : std::string(r.error());
  }
  // Sets the wall clock to noon UTC, which is the same calendar day in any zone less than twelve
  // hours from UTC.
  void set_today(int y, unsigned m, unsigned d) {
    ctx->manual_clock()->set_wall(sys_days{year{y} / month{m} / day{d}} + hours{12});
  }
  // Keeps the order of the list, so the comparisons check sorting too. The chosen key must hold a
  // string in each row.
  std::vector<std::string> names(const Json& list, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[key].get<std::string>());
    return out;
  }
};

// Available = stock - reserved (not below 0), alert = threshold or 10; inclusive bounds in order.
TEST_F(InventoryCommands, StockStatusFollowsTheBoundaryTable) {
  struct Case {
    const char* stock;
    const char* reserved;
    const char* alert;  // "null" for none
    const char* status;
  };
  // With 7 in stock and 2 reserved, 5 are available: CRITICAL against an alert of 20, LOW against
  // 10, GOOD against 4. Exactly a quarter of the alert (2.5 of 10) is still CRITICAL and 2.500001
  // is LOW; exactly the alert is OK and anything above it GOOD. An alert of 0 is a real threshold:
  // 3 available is GOOD there, not measured against the default 10.
  const Case cases[] = {
      {"0", "0", "null", "OUT"},       {"7", "2", "20", "CRITICAL"}, {"7", "2", "10", "LOW"},
      {"7", "2", "4", "GOOD"},         {"3", "0", "0", "GOOD"},      {"3", "0", "3", "OK"},
      {"1", "3", "null", "OUT"},       {"10", "8", "null", "CRITICAL"}, {"10", "5", "null", "LOW"},
      {"10", "0", "null", "OK"},       {"10.5", "0", "null", "GOOD"}, {"3", "3", "null", "OUT"},
      {"2.5", "0", "10", "CRITICAL"}, {"2.500001", "0", "10", "LOW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stock) + "/" + c.reserved + "/" + c.alert);
    const auto id = item(std::string(R"({"name":"S","quantity_in_stock":)") + c.stock + R"(,"min_stock_alert":)" +
                         c.alert + "}");
    // The reservation is written straight to the table after creation, so the status read next
    // must take the current reservation into account.
    t.sql("UPDATE inventory_items SET reserved_quantity = " + std::string(c.reserved) + " WHERE id = '" + id + "'");
    EXPECT_EQ(ok("get_inventory_item", R"({"id":")" + id + R"("})")["stock_status"], c.status);
  }
}

TEST_F(InventoryCommands, LowStockListsByWhatIsLeftAndShowsTheLiveCategory) {
  const auto cat = ok("create_inventory_category", R"({"input":{"name":"Gloves","color":"#6366f1"}})");
  const auto cat_id = cat["id"].get<std::string>();
  const auto a = item(R"({"name":"Nitrile","quantity_in_stock":1,"category_id":")" + cat_id + R"("})");
  item(R"({"name":"Latex","quantity_in_stock":0})");
  item(R"({"name":"Masks","quantity_in_stock":50})");
  t.sql("UPDATE inventory_items SET reserved_quantity = 3 WHERE id = '" + a + "'");
  // Nitrile has 1 - 3 = -2 left and comes before Latex with 0. The shortfall is not cut off at 0
  // for sorting; by stock or by name Latex would come first. Masks, at 50, is above the default
  // threshold of 10.
  EXPECT_EQ(names(ok("get_low_stock_items")), (std::vector<std::string>{"Nitrile", "Latex"}));
  EXPECT_EQ(names(ok("get_inventory_items")), (std::vector<std::string>{"Latex", "Masks", "Nitrile"}));
  EXPECT_EQ(ok("get_inventory_items")[2]["category_name"], "Gloves");

  t.sql("UPDATE inventory_items SET reserved_quantity = 0 WHERE id = '" + a + "'");
  t.sql("UPDATE inventory_categories SET is_deleted = 1 WHERE id = '" + cat_id + "'");
  // The list shows the name of a live category only, while reading the single item still gives the
  // name of the deleted one.
  EXPECT_EQ(ok("get_inventory_items")[2]["category_name"], nullptr);
  EXPECT_EQ(ok("get_inventory_item", R"({"id":")" + a + R"("})")["category_name"], "Gloves");

  // The total counts the three items of the list, not the one row on the page. In name order,
  // offset 1 skips Latex.
  auto page = ok("get_inventory_items", R"({"page":{"offset":1,"limit":1}})");
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(names(page["items"]), (std::vector<std::string>{"Masks"}));
  EXPECT_EQ(error("get_inventory_items", R"({"page":{"offset":0,"limit":501}})").empty(), false);
}

TEST_F(InventoryCommands, SearchMatchesWildcardsLiterallyAndCodesAreTrimmed) {
  item(R"({"name":"Gel 50% strength","sku":"G-50"})");
  // Contains "50" without a percent sign. If "%" acted as a wildcard the query "50%" would find it
  // too, just as "_" would let "a_b" find "axb".
  item(R"({"name":"Gel 500 ml"})");
  item(R"({"name":"a_b"})");
  item(R"({"name":"axb","description":"plain"})");
  const auto inactive = item(R"({"name":"Old","sku":"OLD-1"})");
  ok("update_inventory_item", R"({"id":")" + inactive + R"(","input":{"is_active":0}})");

  EXPECT_EQ(names(ok("search_inventory_items", R"({"query":"50%"})")), (std::vector<std::string>{"Gel 50% strength"}));
  EXPECT_EQ(names(ok("search_inventory_items", R"({"query":"a_b"})")), (std::vector<std::string>{"a_b"}));
  // Finds "axb" through its description and regardless of case.
  EXPECT_EQ(names(ok("search_inventory_items", R"({"query":"PLAIN"})")), (std::vector<std::string>{"axb"}));
  // An empty query lists the four active items and leaves out the deactivated one.
  EXPECT_EQ(ok("search_inventory_items", R"({"query":""})").size(), 4u);
  EXPECT_EQ(ok("get_inventory_item_by_sku", R"({"sku":"  G-50 "})")["name"], "Gel 50% strength");
  // The lookup by code passes over an inactive item, while the lookup by id still returns it.
  EXPECT_EQ(ok("get_inventory_item_by_sku", R"({"sku":"OLD-1"})"), nullptr);
  EXPECT_EQ(ok("get_inventory_item", R"({"id":")" + inactive + R"("})")["is_active"], 0);
  // Percent, underscore and the backslash itself each get a backslash in front: 5%_\x becomes
  // 5\%\_\\x. If the backslash were left alone, one typed by the user would escape the character
  // after it.
  EXPECT_EQ(db::inventory::escape_like_pattern("5%_\\x"), "5\\%\\_\\\\x");
}

TEST_F(InventoryCommands, CreatingAnItemBooksTheOpeningStockAndUpdatesNeverTouchIt) {
  // The smallest valid input shows the defaults. The threshold stays null here; the default of 10
  // is applied when the status is worked out and is not stored.
  auto plain = ok("create_inventory_item", R"({"input":{"name":"Swabs"}})");
  EXPECT_EQ(plain["unit"], "unit");
  EXPECT_EQ(plain["quantity_in_stock"], 0.0);
  EXPECT_EQ(plain["min_stock_alert"], nullptr);
  EXPECT_EQ(plain["is_active"], 1);
  const auto id = item(R"({"name":"Gauze","quantity_in_stock":12.5,"sku":"GZ"})");
  EXPECT_EQ(t.rows("SELECT transaction_type, quantity, notes FROM inventory_transactions WHERE item_id = '" + id + "'"),
            (Rows{{"initial", "12.5", "Initial stock"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM inventory_transactions"), (Rows{{"1"}})) << "no movement for no stock";

  // Null means different things per field: it clears the sku but leaves the required name as it
  // was. The quantity is ignored, because stock changes go through movements that leave a trace.
  auto r = ok("update_inventory_item", R"({"id":")" + id + R"(","input":{"sku":null,"name":null,"quantity_in_stock":99}})");
  EXPECT_EQ(r["sku"], nullptr);
  EXPECT_EQ(r["name"], "Gauze");
  EXPECT_EQ(r["quantity_in_stock"], 12.5);
  EXPECT_EQ(error("update_inventory_item", R"({"id":"nope","input":{}})"), "Item not found");

  struct Bad {
    const char* input;
    const char* message;
  };
  // The refusals quote the number in its shortest form, so -1 has no decimals and 0.0000001, with
  // seven decimal places, appears as 1e-07. A name made of spaces counts as no name.
  const Bad bad[] = {
      {R"({"name":"X","quantity_in_stock":-1})", "Initial quantity must be zero or positive (got -1)."},
      {R"({"name":"X","cost_per_unit":-2.5})", "Cost per unit must be zero or positive (got -2.5)."},
      {R"({"name":"X","min_stock_alert":-1})", "Low-stock threshold must be zero or positive (got -1)."},
      {R"({"name":"X","quantity_in_stock":0.0000001})",
       "Initial quantity can have at most six decimal places (got 1e-07)."},
      {R"({"name":"  "})", "Item name is required"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.input);
    EXPECT_EQ(error("create_inventory_item", std::string(R"({"input":)") + b.input + "}"), b.message);
  }
  // The two are Swabs and Gauze from above.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM inventory_items"), (Rows{{"2"}})) << "refusals store nothing";
}

TEST_F(InventoryCommands, DeletingAnItemIsRefusedWhileReservedOrUsedByALiveService) {
  const auto id = item(R"({"name":"Anesthetic"})");
  const std::string args = R"({"id":")" + id + R"("})";
  t.sql("UPDATE inventory_items SET reserved_quantity = 2.5 WHERE id = '" + id + "'");
  EXPECT_EQ(error("delete_inventory_item", args),
            "Cannot delete inventory item with active reservations. 2.5 units are reserved for upcoming appointments. "
            "Please cancel or complete those appointments first.");
  // A whole reservation is printed as "2", not "2.0", while 2.5 above keeps its fraction.
  t.sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = '" + id + "'");
  EXPECT_NE(error("delete_inventory_item", args).find(" 2 units are reserved"), std::string::npos);
  t.sql("UPDATE inventory_items SET reserved_quantity = 0 WHERE id = '" + id + "'");

  // s2 is inactive but not deleted, so it still blocks the deletion; s3 is deleted and does not.
  // The message sorts without regard to case, since byte order would put "B-Service" before
  // "a-Service".
  t.sql("INSERT INTO services (id, name, is_active, is_deleted) VALUES ('s1', 'B-Service', 1, 0), "
        "('s2', 'a-Service', 0, 0), ('s3', 'Gone', 1, 1)");
  t.sql("INSERT INTO service_materials (id, service_id, item_id) VALUES ('m1', 's1', '" + id + "'), ('m2', 's2', '" +
        id + "'), ('m3', 's3', '" + id + "')");
  EXPECT_EQ(error("delete_inventory_item", args),
            "Cannot delete inventory item. These services still use it as a material: a-Service, B-Service. Remove it "
            "from each of them and try again.");
  // The link m3 stays live, but it belongs to the deleted service s3, so the item can now be
  // deleted.
  t.sql("UPDATE service_materials SET is_deleted = 1 WHERE id IN ('m1', 'm2')");
  EXPECT_EQ(ok_text("delete_inventory_item", args), "null");
  // Deleting again succeeds without doing anything, and the audit log checked below keeps a single
  // entry.
  EXPECT_EQ(ok_text("delete_inventory_item", args), "null");
  EXPECT_EQ(ok_text("get_inventory_item", args), "null");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + id + "'"), (Rows{{"1"}}));
}

TEST_F(InventoryCommands, CategoriesListByBytesMergeByAbsentNullOrValueAndRefuseDeleteWhileUsed) {
  t.sql("DELETE FROM inventory_categories");  // the seeded ones
  for (const char* n : {"b", "A", "a"}) ok("create_inventory_category", std::string(R"({"input":{"name":")") + n + "\"}}");
  // Byte order puts capitals before small letters, whatever the order of creation.
  EXPECT_EQ(names(ok("get_inventory_categories")), (std::vector<std::string>{"A", "a", "b"}));
  const auto cat = ok("create_inventory_category",
                      R"({"input":{"name":"Tools","description":"D","color":"#111111","image_url":"i.png"}})");
  const auto id = cat["id"].get<std::string>();
  // Three cases in one update: null clears the optional color, null leaves the required name
  // alone, and the absent description and image keep their values.
  auto r = ok("update_inventory_category", R"({"id":")" + id + R"(","input":{"color":null,"name":null}})");
  EXPECT_EQ(r["color"], nullptr);
  EXPECT_EQ(r["name"], "Tools");
  EXPECT_EQ(r["description"], "D");
  EXPECT_EQ(r["image_url"], "i.png");
  ok("update_inventory_category", R"({"id":")" + id + R"(","input":{"is_active":0}})");
  // The three are b, A and a; the deactivated Tools has left the list but can still be read by id.
  EXPECT_EQ(ok("get_inventory_categories").size(), 3u);
  EXPECT_EQ(ok("get_inventory_category", R"({"id":")" + id + R"("})")["is_active"], 0);
  // The active flag is the number 0 or 1. The JSON value true is refused, not converted.
  EXPECT_FALSE(error("update_inventory_category", R"({"id":")" + id + R"(","input":{"is_active":true}})").empty());
  EXPECT_EQ(error("update_inventory_category", R"({"id":"none","input":{}})"), "Category not found");

  const auto used = item(R"({"name":"Pliers","category_id":")" + id + R"("})");
  // Deactivating the item does not free the category: the refusal still counts it, although the
  // text says "active". Only deleting the item does.
  ok("update_inventory_item", R"({"id":")" + used + R"(","input":{"is_active":0}})");
  EXPECT_EQ(error("delete_inventory_category", R"({"id":")" + id + R"("})"),
            "Cannot delete category with 1 active item(s). Please delete or reassign all items in this category first.");
  ok("delete_inventory_item", R"({"id":")" + used + R"("})");
  EXPECT_EQ(ok_text("delete_inventory_category", R"({"id":")" + id + R"("})"), "null");
  EXPECT_EQ(ok_text("get_inventory_category", R"({"id":")" + id + R"("})"), "null");
}

TEST_F(InventoryCommands, LocationsKeepTheirFieldsListActiveOnesAndRefuseLoops) {
  auto created = ok("create_inventory_location", R"({"input":{"name":"b-Room"}})");
  EXPECT_EQ(created["kind"], "storage");
  EXPECT_EQ(created["color"], nullptr);
  EXPECT_EQ(created["is_active"], 1);
  const auto room = created["id"].get<std::string>();
  const auto store = location("A-Store");
  const auto cart = location("C-Cart");
  // Sorted by bytes, so "b-Room" comes after "C-Cart".
  EXPECT_EQ(names(ok("get_inventory_locations")), (std::vector<std::string>{"A-Store", "C-Cart", "b-Room"}));
  // A location stands at sync_version 2 right after its creation, so a fresh row cannot be
  // recognised by version 1.
  EXPECT_EQ(t.rows("SELECT sync_version FROM inventory_locations WHERE id = '" + room + "'"), (Rows{{"2"}}));

  ok("update_inventory_location", R"({"id":")" + cart + R"(","input":{"parent_id":")" + room + R"("}})");
  // A null parent leaves the cart where it is, unlike a category's color, which null clears.
  auto kept = ok("update_inventory_location", R"({"id":")" + cart + R"(","input":{"parent_id":null,"kind":"cart"}})");
  EXPECT_EQ(kept["parent_id"], room);
  EXPECT_EQ(kept["kind"], "cart");
  // The cart already lies in the room, so moving the room into the cart would close a loop. The
  // location itself is refused as its own parent with a separate text.
  EXPECT_EQ(error("update_inventory_location", R"({"id":")" + room + R"(","input":{"parent_id":")" + cart + R"("}})"),
            "A location cannot be placed inside one of the places it holds.");
  EXPECT_EQ(error("update_inventory_location", R"({"id":")" + room + R"(","input":{"parent_id":")" + room + R"("}})"),
            "A location cannot be placed inside itself.");
  EXPECT_EQ(error("update_inventory_location", R"({"id":"never","input":{}})"), "Location not found");

  // Deactivating hides a location and can be undone, which the next update does; deleting then
  // takes it off the list again.
  ok("update_inventory_location", R"({"id":")" + store + R"(","input":{"is_active":0}})");
  EXPECT_EQ(names(ok("get_inventory_locations")), (std::vector<std::string>{"C-Cart", "b-Room"}));
  ok("update_inventory_location", R"({"id":")" + store + R"(","input":{"is_active":1}})");
  EXPECT_EQ(ok_text("delete_inventory_location", R"({"id":")" + store + R"("})"), "null");
  EXPECT_EQ(names(ok("get_inventory_locations")), (std::vector<std::string>{"C-Cart", "b-Room"}));
}

TEST_F(InventoryCommands, ManualMovementsGuardTheReservationAndCheckTheirInput) {
  const auto id = item(R"({"name":"Gloves","quantity_in_stock":10,"unit":"box"})");
  t.sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = '" + id + "'");
  // Stock 10 less 2 reserved leaves 8, so 8.5 is refused and exactly 8 is accepted below, which
  // takes the stock down to the reservation.
  EXPECT_EQ(adjust_error(id, "remove", "8.5"),
            "Cannot remove 8.5 box of Gloves. Total: 10, Reserved for upcoming appointments: 2, Available to remove: 8");
  EXPECT_EQ(adjust(id, "remove", "8")["quantity_in_stock"], 2.0);
  // An adjustment states the new total, not a difference. A total of 1 would fall below the 2
  // reserved; a total of 2 is accepted.
  EXPECT_EQ(adjust_error(id, "adjustment", "1"),
            "Cannot set Gloves stock to 1 box: 2 is currently reserved for upcoming appointments.");
  EXPECT_EQ(adjust(id, "adjustment", "2")["quantity_in_stock"], 2.0);
  // "initial" exists as a movement type but is booked only when an item is created. Asked for by
  // hand, it is refused just like an unknown type.
  EXPECT_EQ(adjust_error(id, "initial", "1"), "Invalid transaction type");
  EXPECT_EQ(adjust_error(id, "gift", "1"), "Invalid transaction type");
  EXPECT_EQ(adjust_error(id, "add", "-1"),
            "Quantity must be zero or positive (got -1). Use the correct transaction type to add or remove.");
  EXPECT_EQ(adjust_error("nobody", "add", "1"), "Item not found");

  // Exact arithmetic: a tenth and two tenths make three tenths, not a hair more.
  adjust(id, "add", "0.1");
  // Plain doubles added in these steps would give 2.3000000000000003 instead of 2.3, and the
  // comparison is exact.
  EXPECT_EQ(adjust(id, "add", "0.2")["quantity_in_stock"], 2.3);
  EXPECT_EQ(adjust(id, "remove", "0.3")["quantity_in_stock"], 2.0);
  // A movement of 0 is accepted and recorded, which is why it appears in the history below.
  EXPECT_EQ(adjust(id, "use", "0")["quantity_in_stock"], 2.0);

  auto history = ok("get_item_transactions", R"({"itemId":")" + id + R"("})");
  // Initial, remove 8, adjustment 2, add 0.1, add 0.2, remove 0.3 and use 0 make seven. The
  // refused attempts left no row. The newest comes first.
  ASSERT_EQ(history.size(), 7u);
  EXPECT_EQ(history[0]["transaction_type"], "use");
  EXPECT_EQ(history[6]["transaction_type"], "initial");
  // Offset 5 of seven rows leaves two, although the page could hold five.
  auto page = ok("get_item_transactions", R"({"itemId":")" + id + R"(","page":{"offset":5,"limit":5}})");
  EXPECT_EQ(page["total"], 7);
  EXPECT_EQ(page["transactions"].size(), 2u);
  // A limit of 0 means no rows, not an unlimited list.
  EXPECT_EQ(ok("get_item_transactions", R"({"itemId":")" + id + R"(","limit":0})").size(), 0u);
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'inventory_transaction'"), (Rows{{"7"}}));

  // Movements are facts: the table refuses a rewrite.
  t.db.exec("UPDATE inventory_transactions SET quantity = 99");
  // The result of the update is not looked at; the unchanged rows are the proof that it had no
  // effect.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM inventory_transactions WHERE quantity = 99"), (Rows{{"0"}}));
}

TEST_F(InventoryCommands, VoidingTakesTheEffectBackAndAsksForARecountAfterTheLastAdjustment) {
  const auto id = item(R"({"name":"Floss","quantity_in_stock":20})");
  adjust(id, "remove", "5");
  auto history = ok("get_item_transactions", R"({"itemId":")" + id + R"("})");
  const auto removal = history[0]["id"].get<std::string>();
  const std::string args = R"({"movementId":")" + removal + R"("})";
  // Moves the clock so that the time of the void can be told from the time of the removal:
  // updated_at below is five minutes past the starting 22:13:20.
  ctx->manual_clock()->set_wall(ctx->clock->wall() + minutes{5});
  auto voided = ok("void_inventory_movement", args);
  // 20 less 5 was 15, and voiding the removal gives the 5 back. No adjustment is involved, so no
  // recount is needed.
  EXPECT_EQ(voided["item"]["quantity_in_stock"], 20.0);
  EXPECT_EQ(voided["requires_recount"], false);
  EXPECT_EQ(voided["item"]["updated_at"], "2023-11-14T22:18:20+00:00");
  EXPECT_EQ(error("void_inventory_movement", args), "Movement not found or already voided");
  // The voided removal has left the history, and the initial booking remains.
  EXPECT_EQ(ok("get_item_transactions", R"({"itemId":")" + id + R"("})").size(), 1u);

  // Written directly to the table, so the item's stock does not include them. The date in 2000
  // keeps them older than the other movements, so history[0] below is still the newest adjustment.
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, created_at) "
        "VALUES ('po-move', '" + id + "', 'add', 3, 'purchase_order', '2000-01-01'), ('ap-move', '" + id +
        "', 'use', 1, 'appointment', '2000-01-01')");
  EXPECT_EQ(error("void_inventory_movement", R"({"movementId":"po-move"})"),
            "This movement was recorded by another record (purchase_order), so it has to be corrected there. Removing "
            "it here would restore the same stock twice.");
  EXPECT_NE(error("void_inventory_movement", R"({"movementId":"ap-move"})").find("(appointment)"), std::string::npos);

  adjust(id, "adjustment", "7");
  const auto adjustment = ok("get_item_transactions", R"({"itemId":")" + id + R"("})")[0]["id"].get<std::string>();
  auto recount = ok("void_inventory_movement", R"({"movementId":")" + adjustment + R"("})");
  // The voided adjustment was the only one, so there is no earlier count to go back to. The stock
  // stays at 7 and the caller is told to count again.
  EXPECT_EQ(recount["requires_recount"], true);
  EXPECT_EQ(recount["item"]["quantity_in_stock"], 7.0);

  // Voiding an addition below the reservation leaves the reservation as it is.
  adjust(id, "add", "10");
  t.sql("UPDATE inventory_items SET reserved_quantity = 15 WHERE id = '" + id + "'");
  const auto addition = ok("get_item_transactions", R"({"itemId":")" + id + R"("})")[0]["id"].get<std::string>();
  auto below = ok("void_inventory_movement", R"({"movementId":")" + addition + R"("})");
  // 7 + 10 = 17, and taking the addition back gives 7 again, below the 15 reserved. A void is not
  // held to the reservation the way a manual "remove" is.
  EXPECT_EQ(below["item"]["quantity_in_stock"], 7.0);
  EXPECT_EQ(below["item"]["reserved_quantity"], 15.0);
}

// A void while a count is live recomputes the stock from the latest live count and what came after it.
TEST_F(InventoryCommands, VoidingUnwindsFromTheLatestLiveCount) {
  struct Case {
    const char* name;
    // The opening stock, booked as an "initial" movement before the moves and not counted as one
    // of them.
    double start;
    std::vector<std::pair<std::string, double>> moves;  // type, quantity
    std::size_t voided;                                  // index into moves
    double stock;
    bool recount;
  };
  // An adjustment replaces the total, so what came before the latest live one no longer matters:
  // voiding the use before the count of 300 leaves 300 + 5 = 305. Voiding the last count in "a
  // count between movements" returns to 50 + 5 = 55. Without a count the effect is simply
  // reversed: 100 + 4 - 1 = 103, less the voided 4 is 99.
  const Case cases[] = {
      {"an addition before a count", 100, {{"add", 4}, {"adjustment", 300}}, 0, 300, false},
      {"the later of two counts", 100, {{"adjustment", 300}, {"adjustment", 250}}, 1, 300, false},
      {"the earlier of two counts", 100, {{"adjustment", 300}, {"adjustment", 250}}, 0, 250, false},
      {"a count between movements", 100, {{"adjustment", 50}, {"add", 5}, {"adjustment", 300}}, 2, 55, false},
      {"a use before a count, an addition after", 100, {{"use", 10}, {"adjustment", 300}, {"add", 5}}, 0, 305, false},
      {"an addition after a count", 100, {{"adjustment", 300}, {"add", 5}}, 1, 300, false},
      {"a use after a count", 100, {{"adjustment", 300}, {"remove", 20}}, 1, 300, false},
      {"the only count", 100, {{"add", 4}, {"adjustment", 300}}, 1, 300, true},
      {"an addition, no count", 100, {{"add", 4}, {"use", 1}}, 0, 99, false},
      {"a use, no count", 100, {{"add", 4}, {"use", 1}}, 1, 104, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = item(fmt::format(R"({{"name":"Gauze","quantity_in_stock":{}}})", c.start));
    std::vector<std::string> ids;
    for (const auto& [type, quantity] : c.moves) {
      // Gives each movement its own second, so their order is clear and the newest is at index 0
      // of the history when its id is taken.
      ctx->manual_clock()->set_wall(ctx->clock->wall() + seconds{1});
      adjust(id, type, fmt::format("{}", quantity));
      ids.push_back(ok("get_item_transactions", R"({"itemId":")" + id + R"("})")[0]["id"].get<std::string>());
    }
    ctx->manual_clock()->set_wall(ctx->clock->wall() + seconds{1});
    auto voided = ok("void_inventory_movement", R"({"movementId":")" + ids[c.voided] + R"("})");
    EXPECT_EQ(voided["item"]["quantity_in_stock"], c.stock);
    EXPECT_EQ(voided["requires_recount"], c.recount);
  }
}

// A movement drawn from a lot gives the lot back what it took, and a void stays refused for a live row.
TEST_F(InventoryCommands, UnwindingGivesALotBackAndRefusesALiveMovement) {
  const auto id = item(R"({"name":"Anaesthetic","quantity_in_stock":10})");
  const auto l = lot(id, "L1", R"("2099-01-01")", "10");
  adjust(id, "use", "4");
  const auto use = ok("get_item_transactions", R"({"itemId":")" + id + R"("})")[0]["id"].get<std::string>();
  EXPECT_EQ(t.rows("SELECT quantity FROM inventory_lots WHERE id = '" + l + "'"), (Rows{{"6.0"}}));
  // Empties and deletes the lot before the void, to show that the returned 4 units bring it back
  // to life: 0 + 4 = 4 and the deleted mark is gone. Otherwise the units would sit on a lot nobody
  // can see.
  t.sql("UPDATE inventory_lots SET quantity = 0, is_deleted = 1 WHERE id = '" + l + "'");
  ok("void_inventory_movement", R"({"movementId":")" + use + R"("})");
  EXPECT_EQ(t.rows("SELECT quantity, is_deleted FROM inventory_lots WHERE id = '" + l + "'"), (Rows{{"4.0", "0"}}));

  adjust(id, "add", "1");
  const auto live = ok("get_item_transactions", R"({"itemId":")" + id + R"("})")[0]["id"].get<std::string>();
  t.sql("BEGIN IMMEDIATE");
  // Called directly, below the command that voids. The movement must already be marked deleted,
  // because the recomputation works from the surviving rows and would otherwise count it again.
  // The rollback leaves the data as it was.
  auto refused = db::inventory::unwind_movement(t.db, live, "2026-01-01T00:00:00+00:00");
  t.sql("ROLLBACK");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to unwind inventory movement " + live +
                                 ": it is not tombstoned, so the surviving ledger still contains it");
  // An unknown movement is not an error: the call succeeds and returns false.
  auto missing = db::inventory::unwind_movement(t.db, "no-such-movement", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(InventoryCommands, PlacementsNeverClaimMoreThanTheStock) {
  const auto id = item(R"({"name":"Syringes","quantity_in_stock":20})");
  const auto a = location("A");
  const auto b = location("B");
  const auto c = location("C");
  EXPECT_EQ(place(id, a, "8"), "ok");
  EXPECT_EQ(place(id, b, "7"), "ok");
  // 8 and 7 are placed, so 20 - 15 = 5 are free; 6 is refused and 5 fits exactly.
  EXPECT_EQ(place(id, c, "6"), "Cannot place 6 here: only 5 unassigned (total 20, 15 already placed elsewhere).");
  EXPECT_EQ(place(id, c, "5"), "ok");
  EXPECT_EQ(place(id, a, "-0.5"), "Quantity cannot be negative");
  // The quantity is checked before the item is looked up, so an unknown item with a negative
  // quantity gets the quantity message.
  EXPECT_EQ(place("ghost", a, "-0.5"), "Quantity cannot be negative");
  EXPECT_EQ(place("ghost", a, "1"), "Item not found");

  // Over-assigned after a withdrawal: shrinking or keeping a placement is accepted, growing it is not.
  const auto over = item(R"({"name":"Tips","quantity_in_stock":22})");
  // 12 + 10 use up the 22 exactly. The removal below takes the total to 20 and leaves the
  // placements alone, so 22 are placed out of 20.
  EXPECT_EQ(place(over, a, "12"), "ok");
  EXPECT_EQ(place(over, b, "10"), "ok");
  adjust(over, "remove", "2");
  EXPECT_EQ(ok("get_item_stock_by_location", R"({"itemId":")" + over + R"("})")["over_assigned"], true);
  // 11 + 10 = 21 is still more than 20, but it is accepted because the placement shrinks.
  // Otherwise an over-assigned item could not be corrected step by step. Growing it to 13 is held
  // to the 20 - 10 = 10 left by the other location.
  EXPECT_EQ(place(over, a, "11"), "ok");
  EXPECT_EQ(place(over, a, "13"), "Cannot place 13 here: only 10 unassigned (total 20, 10 already placed elsewhere).");
  EXPECT_EQ(place(over, a, "11"), "ok");

  // Exact tenths: 0.1 + 0.2 fill a total of 0.3 exactly.
  const auto tenth = item(R"({"name":"Paste","quantity_in_stock":0.3})");
  EXPECT_EQ(place(tenth, a, "0.1"), "ok");
  // In doubles 0.1 + 0.2 is 0.30000000000000004, more than 0.3, so a plain comparison would refuse
  // this placement.
  EXPECT_EQ(place(tenth, b, "0.2"), "ok");
  auto spread = ok("get_item_stock_by_location", R"({"itemId":")" + tenth + R"("})");
  EXPECT_EQ(spread["assigned"], 0.3);
  EXPECT_EQ(spread["unassigned"], 0.0);
  EXPECT_EQ(spread["over_assigned"], false);

  ok("update_inventory_location", R"({"id":")" + b + R"(","input":{"is_active":0}})");
  spread = ok("get_item_stock_by_location", R"({"itemId":")" + id + R"("})");
  // The 7 units placed at the deactivated location B drop out: 8 + 5 = 13 are assigned and those 7
  // count as unassigned.
  EXPECT_EQ(names(spread["by_location"], "location_name"), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(spread["assigned"], 13.0);
  EXPECT_EQ(spread["unassigned"], 7.0);
  // An unknown item gives zeros and an empty list, not an error. The text comparison also fixes
  // the order of the fields and the form 0.0.
  EXPECT_EQ(json::dump(ok("get_item_stock_by_location", R"({"itemId":"ghost"})")),
            R"({"item_id":"ghost","total":0.0,"assigned":0.0,"unassigned":0.0,"over_assigned":false,"by_location":[]})");
}

TEST_F(InventoryCommands, LotsListByExpiryAndWithdrawalsDrawFirstExpiryFirst) {
  set_today(2026, 1, 10);
  const auto id = item(R"({"name":"Vaccine","quantity_in_stock":10})");
  lot(id, "B", R"("2026-03-01")", "0");
  lot(id, "Z", R"("2026-01-15")", "0");
  lot(id, "A", "null", "0");
  lot(id, "C", R"("2026-01-15")", "0");
  // Sorted by expiry, then by lot number where the dates are equal (C before Z). The lot without
  // an expiry comes last.
  EXPECT_EQ(names(ok("get_item_lots", R"({"itemId":")" + id + R"("})"), "lot_number"),
            (std::vector<std::string>{"C", "Z", "B", "A"}));

  const auto other = item(R"({"name":"Serum","quantity_in_stock":10})");
  const auto first = lot(other, "F1", R"("2026-02-01")", "3");
  const auto second = lot(other, "F2", R"("2026-03-01")", "4");
  // Expired the day before the set date, so a use must pass over it although its expiry is the
  // earliest.
  const auto expired = lot(other, "OLD", R"("2026-01-09")", "5");
  adjust(other, "use", "5");
  // The use of 5 is split: all 3 from F1, which expires first, then 2 from F2. Each lot gets its
  // own movement row.
  EXPECT_EQ(t.rows("SELECT l.lot_number, t.quantity FROM inventory_transactions t JOIN inventory_lots l ON l.id = "
                   "t.lot_id WHERE t.item_id = '" + other + "' AND t.transaction_type = 'use' ORDER BY l.lot_number"),
            (Rows{{"F1", "3.0"}, {"F2", "2.0"}}));
  // The rows of one split share a timestamp, which is what still ties them together as one
  // withdrawal.
  EXPECT_EQ(t.rows("SELECT COUNT(DISTINCT created_at) FROM inventory_transactions WHERE transaction_type = 'use'"),
            (Rows{{"1"}}));
  // More than the unexpired lots hold: the rest is booked without a lot.
  adjust(other, "use", "4");
  // F2 had 2 left, so the second use takes those and books the other 2 without a lot, instead of
  // failing or drawing on the expired one. Together 9 of 10 units are gone.
  EXPECT_EQ(t.rows("SELECT quantity, lot_id IS NULL FROM inventory_transactions WHERE item_id = '" + other +
                   "' AND transaction_type = 'use' ORDER BY quantity"),
            (Rows{{"2.0", "0"}, {"2.0", "0"}, {"2.0", "1"}, {"3.0", "0"}}));
  EXPECT_EQ(ok("get_inventory_item", R"({"id":")" + other + R"("})")["quantity_in_stock"], 1.0);
  // Expired stock written off draws on the expired lot; an addition goes to the latest unexpired lot.
  adjust(other, "expired", "1");
  adjust(other, "add", "6");
  // The write-off takes OLD from 5 to 4. The 6 added go to F2, which expires later than F1, while
  // OLD is expired and gets none.
  EXPECT_EQ(t.rows("SELECT lot_number, quantity FROM inventory_lots WHERE item_id = '" + other + "' ORDER BY lot_number"),
            (Rows{{"F1", "0.0"}, {"F2", "6.0"}, {"OLD", "4.0"}}));
  (void)first;
  (void)second;
  (void)expired;
}

TEST_F(InventoryCommands, LotInputIsCheckedAndEditsBookTheirDifferenceAsMovements) {
  const auto id = item(R"({"name":"Resin","quantity_in_stock":10})");
  auto created = ok("create_inventory_lot", R"({"input":{"item_id":")" + id + R"(","lot_number":" ABC-1 "}})");
  EXPECT_EQ(created["lot_number"], "ABC-1");
  EXPECT_EQ(created["quantity"], 0.0);
  // As with locations, a row has sync_version 2 directly after creation.
  EXPECT_EQ(t.rows("SELECT sync_version FROM inventory_lots"), (Rows{{"2"}}));
  EXPECT_EQ(error("create_inventory_lot", R"({"input":{"item_id":")" + id + R"(","lot_number":"   "}})"),
            "Lot number is required");
  EXPECT_EQ(error("create_inventory_lot",
                  R"({"input":{"item_id":")" + id + R"(","lot_number":"X","expiry_date":"next spring"}})"),
            "Expiry date must be a calendar date written YYYY-MM-DD (got \"next spring\").");
  EXPECT_EQ(error("create_inventory_lot", R"({"input":{"item_id":")" + id + R"(","lot_number":"X","quantity":-1}})"),
            "Quantity must be zero or positive (got -1).");
  EXPECT_EQ(error("create_inventory_lot", R"({"input":{"item_id":"ghost","lot_number":"X"}})"), "Item not found");
  // None of the refused inputs left a lot behind. The single movement counted next is the item's
  // initial stock.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM inventory_lots"), (Rows{{"1"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM inventory_transactions"), (Rows{{"1"}})) << "a lot books no movement";

  const auto lot_id = created["id"].get<std::string>();
  // The change is the new quantity less what the form showed: 4 - 0 = +4. It is booked on the item
  // too, which goes from 10 to 14.
  auto edited = ok("update_inventory_lot", R"({"id":")" + lot_id + R"(","input":{"quantity":4,"expected_quantity":0}})");
  EXPECT_EQ(edited["quantity"], 4.0);
  EXPECT_EQ(ok("get_inventory_item", R"({"id":")" + id + R"("})")["quantity_in_stock"], 14.0);
  // The form showed 4 and the user left it: a use recorded meanwhile stays.
  adjust(id, "use", "1");
  // The use took the lot from 4 to 3 after the form was opened. The form sends 4 and expected 4, a
  // difference of 0, so the quantity stays 3 while the note is saved. Writing the 4 would silently
  // undo the use.
  auto kept = ok("update_inventory_lot",
                 R"({"id":")" + lot_id + R"(","input":{"quantity":4,"expected_quantity":4,"note":"shelf 2"}})");
  EXPECT_EQ(kept["quantity"], 3.0);
  EXPECT_EQ(kept["note"], "shelf 2");
  EXPECT_EQ(error("update_inventory_lot", R"({"id":"ghost","input":{}})"), "Lot not found");

  EXPECT_EQ(error("delete_inventory_lot", R"({"id":")" + lot_id + R"("})"),
            "This batch still holds 3 units. Record it as waste or expired stock so the" + std::string(14, ' ') +
                "movement is on file, then it can be removed.");
  // Without expected_quantity the lot ends at the quantity given. Half a unit is still enough to
  // block the deletion; the lot must be at 0.
  ok("update_inventory_lot", R"({"id":")" + lot_id + R"(","input":{"quantity":0.5}})");
  EXPECT_NE(error("delete_inventory_lot", R"({"id":")" + lot_id + R"("})").find("holds 0.5 units"), std::string::npos);
  ok("update_inventory_lot", R"({"id":")" + lot_id + R"(","input":{"quantity":0}})");
  EXPECT_EQ(ok_text("delete_inventory_lot", R"({"id":")" + lot_id + R"("})"), "null");
  // Repeating the deletion is accepted and does nothing.
  EXPECT_EQ(ok_text("delete_inventory_lot", R"({"id":")" + lot_id + R"("})"), "null");
  EXPECT_EQ(ok("get_item_lots", R"({"itemId":")" + id + R"("})").size(), 0u);
}

TEST_F(InventoryCommands, TheExpiryWindowNeverMovesBackWhenTheClockIsSetBack) {
  set_today(2026, 5, 10);
  const auto id = item(R"({"name":"Lidocaine","quantity_in_stock":10})");
  lot(id, "PAST", R"("2026-04-01")", "2");
  // The default window is 30 days, and 2026-05-10 plus 30 days is 2026-06-09. That day is
  // included; LATE, one day further, is not.
  lot(id, "EDGE", R"("2026-06-09")", "1");
  lot(id, "LATE", R"("2026-06-10")", "1");
  // An empty lot and a lot without an expiry stay out of the list, as does the lot of the deleted
  // item below. PAST, already expired but still in stock, is listed.
  lot(id, "EMPTY", R"("2026-05-20")", "0");
  lot(id, "NONE", "null", "4");
  const auto gone = item(R"({"name":"Gone"})");
  lot(gone, "DEL", R"("2026-05-12")", "1");
  ok("delete_inventory_item", R"({"id":")" + gone + R"("})");
  EXPECT_EQ(names(ok("get_expiring_lots"), "lot_number"), (std::vector<std::string>{"PAST", "EDGE"}));
  // The latest day seen is kept in the settings with the scope "device", and later calls measure
  // the window from it.
  EXPECT_EQ(t.rows("SELECT value, scope FROM settings WHERE key = 'inventory_expiry_high_water'"),
            (Rows{{"2026-05-10", "device"}}));

  set_today(2026, 5, 9);  // the device clock set back a day
  // Counted from 9 May the window would end on 8 June and lose EDGE. The stored 10 May is used
  // instead, so the list stays the same.
  EXPECT_EQ(names(ok("get_expiring_lots"), "lot_number"), (std::vector<std::string>{"PAST", "EDGE"}));
  // 31 days from the stored 10 May reach 10 June and bring in LATE; from the set-back clock they
  // would end on 9 June.
  EXPECT_EQ(names(ok("get_expiring_lots", R"({"daysAhead":31})"), "lot_number"),
            (std::vector<std::string>{"PAST", "EDGE", "LATE"}));
  EXPECT_EQ(t.rows("SELECT value FROM settings WHERE key = 'inventory_expiry_high_water'"), (Rows{{"2026-05-10"}}));
  auto page = ok("get_expiring_lots", R"({"daysAhead":31,"page":{"offset":0,"limit":2}})");
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["lots"].size(), 2u);
  EXPECT_EQ(error("get_expiring_lots", R"({"daysAhead":100000})"),
            "The expiry window must be between -36500 and 36500 days (got 100000).");

  // A stored mark that is not a date counts as none.
  t.sql("UPDATE settings SET value = 'soon' WHERE key = 'inventory_expiry_high_water'");
  EXPECT_EQ(names(ok("get_expiring_lots", R"({"daysAhead":0})"), "lot_number"), (std::vector<std::string>{"PAST"}));
  // The unreadable mark is replaced by the current day, here the set-back 9 May, so one bad value
  // does not block the window for good.
  EXPECT_EQ(t.rows("SELECT value FROM settings WHERE key = 'inventory_expiry_high_water'"), (Rows{{"2026-05-09"}}));
}

TEST_F(InventoryCommands, TheRecallLookupFindsEveryPatientWhoReceivedALot) {
  const auto id = item(R"({"name":"Implant","quantity_in_stock":10})");
  const auto lot_id = lot(id, "ABC-1234 ", "null", "5");
  // Creation trims the number, so the trailing space is put back directly in the table. The lookup
  // has to ignore that space and the case of the letters to find this lot.
  t.sql("UPDATE inventory_lots SET lot_number = 'ABC-1234 ' WHERE id = '" + lot_id + "'");
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  t.sql("INSERT INTO appointments (id, patient_id, start_time, end_time, date) VALUES "
        "('ap1', 'p1', '10:00', '11:00', '2026-01-05')");
  // Three movements of the same lot: one use in an appointment, one purchase and one use that is
  // voided below.
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "created_at, lot_id) VALUES ('use1', '" + id + "', 'use', 2, 'appointment', 'ap1', '2026-01-05T11:00:00', '" +
        lot_id + "'), ('in1', '" + id + "', 'add', 5, 'purchase_order', 'po1', '2026-01-01T09:00:00', '" + lot_id +
        "'), ('void1', '" + id + "', 'use', 1, NULL, NULL, '2026-01-06T09:00:00', '" + lot_id + "')");
  t.sql("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = 'void1'");

  auto found = ok("get_lot_exposures", R"({"lotNumber":"abc-1234"})");
  // The voided use is left out. The other two come newest first, 5 January before 1 January.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["transaction_id"], "use1");
  EXPECT_EQ(found[0]["patient_first_name"], "Ana");
  EXPECT_EQ(found[0]["appointment_date"], "2026-01-05");
  EXPECT_EQ(found[1]["transaction_id"], "in1");
  // The purchase has no patient but is still listed, with null in the patient's fields.
  EXPECT_EQ(found[1]["patient_id"], nullptr);

  // A deleted lot keeps its recall trail; paging tells whether more follows.
  t.sql("UPDATE inventory_lots SET quantity = 0, is_deleted = 1 WHERE id = '" + lot_id + "'");
  // Two movements match and the page holds one, so has_more must be true.
  auto page = ok("get_lot_exposures", R"({"lotNumber":"ABC-1234","page":{"offset":0,"limit":1}})");
  EXPECT_EQ(page["exposures"].size(), 1u);
  EXPECT_EQ(page["has_more"], true);
}

// Two writers take the last free units at once: the write lock serves them one after the other,
// the second is refused with the reservation text, and the stock never falls below what is reserved.
TEST_F(InventoryCommands, TwoWritersRacingForTheSameStockNeverGoBelowTheReservation) {
  const auto id = item(R"({"name":"Crowns","quantity_in_stock":10,"unit":"piece"})");
  t.sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = '" + id + "'");
  // The writers use the app's pool, apart from the connection in t that holds the lock, so they
  // really have to wait for it.
  auto pool = app->try_state<db::DatabasePool>()->take();
  ASSERT_TRUE(pool.has_value());

  // A third connection holds the write lock until both writers are waiting on it.
  ASSERT_TRUE(t.db.exec("BEGIN IMMEDIATE").has_value());
  // Starts with failures, so a writer that did not run would not be taken for a success. The size
  // is fixed before the threads start, because growing the vector would move the elements they
  // write to.
  std::vector<Result<db::inventory::InventoryItem>> results(2, fail(std::string("not run")));
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, since the loop changes it while the threads run. Each thread
    // writes to its own element, so the results need no lock.
    writers.emplace_back([&, i] {
      results[i] = db::inventory::adjust_stock(*ctx, *pool, db::inventory::AdjustStockInput{id, 6, "remove", {}},
                                               "2026-01-01T00:00:00+00:00");
    });
  }
  // Gives both threads time to reach the lock. The sleep only makes the collision likely: if one
  // came late, the expected outcome would be the same.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(t.db.exec("COMMIT").has_value());
  // Joined before the results are read, so both writes are finished and visible here.
  for (auto& w : writers) w.join();

  const int succeeded = (results[0].has_value() ? 1 : 0) + (results[1].has_value() ? 1 : 0);
  EXPECT_EQ(succeeded, 1);
  // Either thread may win, so the refused result is picked by its outcome and not by its index.
  const auto& refused = results[0].has_value() ? results[1] : results[0];
  ASSERT_FALSE(refused.has_value());
  // The winner left 10 - 6 = 4. The loser must see that new total, with 4 - 2 = 2 available; a
  // stock read before waiting for the lock would still show 10 and let it through.
  EXPECT_EQ(refused.error(),
            "Cannot remove 6 piece of Crowns. Total: 4, Reserved for upcoming appointments: 2, Available to remove: 2");
  EXPECT_EQ(t.rows("SELECT quantity_in_stock, reserved_quantity FROM inventory_items WHERE id = '" + id + "'"),
            (Rows{{"4.0", "2.0"}}));
  // The refused writer booked no movement, so the history agrees with the stock.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'remove'"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace kalvoro::main
