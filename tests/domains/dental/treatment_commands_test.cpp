// Dental treatment through the gateway on a real encrypted database: the procedure catalogue, the
// plan items with their billed state (the billed rule over invoice state, live payments and removed
// lines), billing items into one invoice in exact cents (all or nothing, also from two threads on
// two connections), the treatment report, and linking a charted finding to a plan item.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"
#include "domains/dental/treatment.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;
namespace treatment = db::treatment;

// Compared whole, not searched for: deleting an unknown procedure or plan item, or setting the
// status of an unknown item, must answer with exactly this text.
const std::string kNoRows = "no rows returned by a query that expected to return at least one row";

// Each test starts signed in as the owner, with patients p1 and p2 and no branding row. The
// helpers send JSON text pasted together from their arguments, so names and ids go in unescaped
// and must not contain quotes or backslashes.
class TreatmentCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    sign_in_owner();
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), ('p2', 'Luis', 'Paz')");
    // With no branding row, billing falls back on rate 0, no currency and nearest rounding. A test
    // that needs practice defaults calls branding() itself.
    t.sql("DELETE FROM branding");
    // The pool is for the tests that bill from their own threads or hold a write transaction open;
    // the others go through the gateway.
    auto p = app->try_state<db::DatabasePool>()->take();
    ASSERT_TRUE(p.has_value());
    pool = *p;
  }

  // The arguments are SQL fragments, not values: a number as 16, a text with its own quotes as
  // 'eur', or NULL. The old row goes first because the new one has a fixed id.
  void branding(const std::string& rate, const std::string& currency, const std::string& rounding = "NULL") {
    t.sql("DELETE FROM branding");
    t.sql("INSERT INTO branding (id, practice_name, primary_color, default_tax_rate, tax_base, tax_rounding, "
          "default_currency) VALUES ('singleton', 'Clinic', '#0066CC', " +
          rate + ", 'pre_discount', " + rounding + ", " + currency + ")");
  }

  // extra continues the JSON object right after the name, so it must be empty or start with a
  // comma: "amalgam" with ,"sort_order":1 sends {"name":"amalgam","sort_order":1}. No id is sent,
  // so each call creates a new entry.
  std::string procedure(const std::string& name, const std::string& extra = "") {
    return ok_json("upsert_dental_procedure", R"({"input":{"name":")" + name + "\"" + extra + "}}")["id"]
        .get<std::string>();
  }
  // fields follows the patient id and must be empty or start with a comma. An empty string sends
  // the patient alone, which is a valid item without procedure, cost or sequence.
  std::string item(const std::string& fields, const std::string& patient = "p1") {
    return ok_json("add_treatment_item", R"({"input":{"patient_id":")" + patient + "\"" + fields + "}}")["id"]
        .get<std::string>();
  }
  void set_status(const std::string& id, const std::string& status) {
    ok_text("update_treatment_item_status", R"({"id":")" + id + R"(","status":")" + status + "\"}");
  }
  Json items(const std::string& patient = "p1") {
    return ok_json("get_treatment_items", R"({"patientId":")" + patient + "\"}");
  }
  // Reads the item through the list command, so invoice_item_id is the billed state as a user sees
  // it and not necessarily the stored column. Gives JSON null when the patient's list does not
  // hold the id.
  Json listed(const std::string& id, const std::string& patient = "p1") {
    for (const auto& i : items(patient))
      if (i["id"] == id) return i;
    return nullptr;
  }
  static std::string ids_json(const std::vector<std::string>& ids) {
    std::string out = "[";
    // A size above 1 means an id already follows the bracket, so a comma is due: a and b give
    // ["a","b"]. No ids give [], which the empty-selection case relies on.
    for (const auto& id : ids) out += (out.size() > 1 ? ",\"" : "\"") + id + "\"";
    return out + "]";
  }
  // Expects success and returns the invoice. extra comes after the id array, still inside input,
  // so it too starts with a comma.
  Json bill(const std::vector<std::string>& ids, const std::string& extra = "", const std::string& patient = "p1") {
    return ok_json("bill_treatment_items",
                   R"({"input":{"patient_id":")" + patient + R"(","item_ids":)" + ids_json(ids) + extra + "}}");
  }
  // Sends the same request as bill() but expects a refusal and returns its message.
  std::string bill_error(const std::vector<std::string>& ids, const std::string& extra = "",
                         const std::string& patient = "p1") {
    return error("bill_treatment_items",
                 R"({"input":{"patient_id":")" + patient + R"(","item_ids":)" + ids_json(ids) + extra + "}}");
  }
  // Returns the first cell of the first row as text, so it also serves for single values such as
  // is_deleted. at() throws when the query finds no row.
  std::string count(const std::string& sql) { return t.rows(sql).at(0).at(0); }
  // The expected start of an invoice number, from the local year and month of the fixture's clock:
  // in March 2026 it is INV-202603-0123-, and the tests append the four-digit counter.
  std::string prefix() const {
    const auto local = to_local(ctx->clock->wall());
    return fmt::format("INV-{:04}{:02}-0123-", local.date.year, local.date.month);
  }

  db::PoolHandle pool;
};

TEST_F(TreatmentCommands, CatalogueListsLiveEntriesInOrderAndAnUpsertReplacesEveryField) {
  // Checked before anything is added: the catalogue starts empty, so the positions and counts
  // below come from this test alone.
  EXPECT_EQ(ok_text("list_dental_procedures"), "[]");
  const auto crown = procedure("Crown", R"(,"code":"D2740","category":"restorative","default_cost":450.5,)"
                                        R"("default_duration_min":60,"is_active":false,"sort_order":2)");
  // The same name again makes a second entry: only an id in the input turns an upsert into an
  // update.
  const auto other_crown = procedure("Crown");
  EXPECT_NE(crown, other_crown);
  procedure("amalgam", R"(,"sort_order":1)");
  procedure("Bridge", R"(,"sort_order":1)");
  const auto gone = procedure("Veneer");
  ok_text("delete_dental_procedure", R"({"id":")" + gone + "\"}");

  auto list = ok_json("list_dental_procedures");
  std::vector<std::string> names;
  // Joining name and sort order tells the two Crown entries apart; the one created without a sort
  // order shows its default of 0.
  for (const auto& p : list) names.push_back(p["name"].get<std::string>() + "/" + std::to_string(p["sort_order"].get<int>()));
  // Sort order first, then the name in byte order (capitals first); the deleted one is gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Crown/0", "Bridge/1", "amalgam/1", "Crown/2"}));
  // Comparing the whole dump also fixes the key order and the number forms: is_active was sent as
  // false and comes back as 0.
  EXPECT_EQ(list[3].dump(),
            R"({"id":")" + crown +
                R"(","code":"D2740","name":"Crown","category":"restorative","default_cost":450.5,"default_duration_min":60,"is_active":0,"sort_order":2})");

  // An update with only the name clears the rest and puts the flags back to their defaults.
  auto again = ok_json("upsert_dental_procedure", R"({"input":{"id":")" + crown + R"(","name":"Crown zirconia"}})");
  EXPECT_EQ(again.dump(), R"({"id":")" + crown +
                              R"(","code":null,"name":"Crown zirconia","category":null,"default_cost":null,"default_duration_min":null,"is_active":1,"sort_order":0})");
  // Upserting a deleted entry changes it but leaves it out of the catalogue.
  ok_json("upsert_dental_procedure", R"({"input":{"id":")" + gone + R"(","name":"Veneer 2"}})");
  // Five entries were created and Veneer was deleted; had the upsert revived it, there would be
  // five here.
  EXPECT_EQ(ok_json("list_dental_procedures").size(), 4u);
  EXPECT_EQ(count("SELECT is_deleted FROM dental_procedures WHERE id = '" + gone + "'"), "1");

  // Every write carries its change-log row and audit row in its own transaction.
  EXPECT_EQ(t.rows("SELECT operation, COUNT(*) FROM sync_changelog WHERE entity_type = 'dental_procedure' "
                   "GROUP BY operation ORDER BY operation"),
            (Rows{{"create", "5"}, {"delete", "1"}, {"update", "2"}}));
  // This entry was created once and updated once, yet its version is 3: sync_version is not a
  // count of its change-log rows.
  EXPECT_EQ(count("SELECT sync_version FROM dental_procedures WHERE id = '" + crown + "'"), "3");

  EXPECT_EQ(error("delete_dental_procedure", R"({"id":"nope"})"), kNoRows);
  EXPECT_NE(error("upsert_dental_procedure", R"({"input":{"code":"x"}})").find("missing field `name`"),
            std::string::npos);
  // A string where an object belongs is refused while the input is being parsed, and the message
  // names the expected type.
  EXPECT_NE(error("upsert_dental_procedure", R"({"input":"Crown"})").find("struct UpsertProcedureInput"),
            std::string::npos);
}

TEST_F(TreatmentCommands, PlanItemsKeepWhatWasSentAndListInPlanOrder) {
  const auto filling = procedure("Filling", R"(,"default_cost":80)");
  // Tooth 99 and surface XYZ are deliberately odd values: both are stored and listed unchanged, so
  // the plan does not check them.
  const auto first = item(R"(,"procedure_id":")" + filling + R"(","tooth_fdi":99,"surface":"XYZ","sequence":2,"cost":80,"note":"n")");
  // Called directly and not through item(), because the whole reply is examined. It has 11 keys,
  // while a listed item below has 13, among them procedure_name and procedure_retired.
  auto added = ok_json("add_treatment_item", R"({"input":{"patient_id":"p1","sequence":1}})");
  EXPECT_EQ(added.size(), 11u);
  EXPECT_EQ(added["status"], "planned");
  EXPECT_TRUE(added["invoice_item_id"].is_null());
  // Created last but expected first, and the item with sequence 2 was created first but is
  // expected last, so creation order cannot pass for plan order.
  const auto unsequenced = item("");

  auto list = items();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], unsequenced);  // no sequence sorts first
  EXPECT_EQ(list[1]["id"], added["id"]);
  EXPECT_EQ(list[2].dump(), R"({"id":")" + first + R"(","patient_id":"p1","procedure_id":")" + filling +
                                R"(","tooth_fdi":99,"surface":"XYZ","status":"planned","sequence":2,"cost":80.0,"appointment_id":null,"invoice_item_id":null,"note":"n","procedure_name":"Filling","procedure_retired":false})");
  // Without a procedure the name is null, but the retired flag is still a plain false.
  EXPECT_TRUE(list[0]["procedure_name"].is_null());
  EXPECT_EQ(list[0]["procedure_retired"], false);

  // A procedure taken out of the catalogue still names its items.
  ok_text("delete_dental_procedure", R"({"id":")" + filling + "\"}");
  EXPECT_EQ(listed(first)["procedure_name"], "Filling");
  EXPECT_EQ(listed(first)["procedure_retired"], true);

  // Any word seems to do as a status: "done" is accepted and read back, although the report counts
  // it under none of its headings.
  set_status(first, "done");
  EXPECT_EQ(listed(first)["status"], "done");
  // Reading the plan of an unknown patient gives an empty list, while adding an item for one is
  // refused below.
  EXPECT_EQ(ok_text("get_treatment_items", R"({"patientId":"nobody"})"), "[]");

  struct Refusal {
    std::string command, args, message;
  };
  // Each call names a patient, procedure or item that does not exist. The two adds are stopped by
  // the database's foreign keys, the other two by finding no row to change.
  const Refusal refusals[] = {
      {"add_treatment_item", R"({"input":{"patient_id":"nobody"}})", "FOREIGN KEY constraint failed"},
      {"add_treatment_item", R"({"input":{"patient_id":"p1","procedure_id":"nope"}})", "FOREIGN KEY constraint failed"},
      {"update_treatment_item_status", R"({"id":"nope","status":"approved"})", kNoRows},
      {"delete_treatment_item", R"({"id":"nope"})", kNoRows},
  };
  // Taken before the refused calls so that the comparison afterwards shows they left no change-log
  // row behind.
  const auto before = count("SELECT COUNT(*) FROM sync_changelog");
  for (const auto& r : refusals) EXPECT_EQ(error(r.command, r.args), r.message) << r.args;
  EXPECT_EQ(count("SELECT COUNT(*) FROM dental_treatment_items"), "3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), before);

  // The deleted item leaves the list, and its delete is logged next to the three creates and the
  // single status update.
  ok_text("delete_treatment_item", R"({"id":")" + first + "\"}");
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(t.rows("SELECT operation, COUNT(*) FROM sync_changelog WHERE entity_type = 'dental_treatment_item' "
                   "GROUP BY operation ORDER BY operation"),
            (Rows{{"create", "3"}, {"delete", "1"}, {"update", "1"}}));
}

// Whether an item reads as billed, over the state of the invoice that holds its line.
TEST_F(TreatmentCommands, BilledRuleFollowsInvoiceStatePaymentsAndRemovedLines) {
  // One invoice state and the expected answer. The steps apply in field order: first the invoice
  // SQL, then the payment, then the removal of the line.
  struct Case {
    const char* name;
    const char* invoice_sql;  // applied to the invoice, {} = its id
    const char* payment;      // none, live or deleted
    bool line_removed;
    bool billed;
  };
  // Draft and sent invoices bill the item without a payment. Cancelled and withdrawn ones bill it
  // only while a live payment exists. A deleted invoice or a removed line never does, paid or not.
  const Case cases[] = {
      {"draft", "", "none", false, true},
      {"sent", "UPDATE invoices SET status = 'sent' WHERE id = '{}'", "none", false, true},
      {"cancelled", "UPDATE invoices SET status = 'cancelled' WHERE id = '{}'", "none", false, false},
      {"cancelled, paid", "UPDATE invoices SET status = 'cancelled' WHERE id = '{}'", "live", false, true},
      {"cancelled, payment voided", "UPDATE invoices SET status = 'cancelled' WHERE id = '{}'", "deleted", false, false},
      {"withdrawn", "UPDATE invoices SET withdrawal = 1 WHERE id = '{}'", "none", false, false},
      {"withdrawn, paid", "UPDATE invoices SET withdrawal = 1 WHERE id = '{}'", "live", false, true},
      {"deleted", "UPDATE invoices SET is_deleted = 1 WHERE id = '{}'", "none", false, false},
      {"deleted, paid", "UPDATE invoices SET is_deleted = 1 WHERE id = '{}'", "live", false, false},
      {"line removed", "", "none", true, false},
      {"line removed, paid", "", "live", true, false},
  };
  // Makes the payment ids unique, since all cases share one database.
  int n = 0;
  for (const auto& c : cases) {
    const auto id = item(",\"cost\":10");
    auto inv = bill({id});
    const auto invoice = inv["id"].get<std::string>();
    // Read before the invoice is changed: afterwards the list may answer null, and the line's id
    // is still needed to remove it and to compare with.
    const auto line = listed(id)["invoice_item_id"].get<std::string>();
    // An empty statement means the invoice stays a draft. fmt::runtime is needed because the
    // format string comes from the table and cannot be checked at compile time.
    if (*c.invoice_sql) t.sql(fmt::format(fmt::runtime(c.invoice_sql), invoice));
    // The payment is 1 on an invoice of 10, so a part payment is enough to keep a cancelled or
    // withdrawn invoice's item billed.
    if (std::string(c.payment) != "none")
      t.sql(fmt::format("INSERT INTO payments (id, invoice_id, amount, payment_date, is_deleted) VALUES "
                        "('pay{}', '{}', 1, '2026-01-01', {})",
                        n, invoice, std::string(c.payment) == "deleted" ? 1 : 0));
    if (c.line_removed) t.sql("UPDATE invoice_items SET is_deleted = 1 WHERE id = '" + line + "'");
    auto got = listed(id)["invoice_item_id"];
    EXPECT_EQ(!got.is_null(), c.billed) << c.name;
    if (c.billed) {
      EXPECT_EQ(got, line) << c.name;
    }
    // An unbilled item can be billed again, on a new invoice with a new line.
    if (!c.billed) {
      // Billing again shows that the bill command follows the same rule as the list: what the list
      // shows as unbilled must be accepted, and what it shows as billed must be refused.
      auto next = bill({id});
      EXPECT_NE(next["id"], inv["id"]) << c.name;
      EXPECT_NE(listed(id)["invoice_item_id"], line) << c.name;
    } else {
      EXPECT_EQ(bill_error({id}), treatment::kNothingBillable) << c.name;
    }
    ++n;
  }
}

// The item's own column and lines that arrived from another device before (or without) the item's update.
TEST_F(TreatmentCommands, BilledRuleReadsLinesNotYetArrivedAndLinesFromOtherDevices) {
  const auto a = item(",\"cost\":10");
  // Its line has not reached this device: the column is the only word on it.
  t.sql("UPDATE dental_treatment_items SET invoice_item_id = 'line-elsewhere' WHERE id = '" + a + "'");
  // The column names a line that has no row here. That counts as billed, so the work is not
  // charged a second time while the line is on its way.
  EXPECT_EQ(listed(a)["invoice_item_id"], "line-elsewhere");
  EXPECT_EQ(bill_error({a}), treatment::kNothingBillable);
  // Then the line arrives, removed: unbilled.
  const auto inv = bill({item(",\"cost\":1")})["id"].get<std::string>();
  // The row gets the id the column already holds, on a live invoice. Only its is_deleted flag can
  // therefore turn the item back to unbilled.
  t.sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, "
        "reference_id, is_deleted) VALUES ('line-elsewhere', '" + inv + "', 'x', 1, 10, 10, 'dental_treatment', '" + a + "', 1)");
  EXPECT_TRUE(listed(a)["invoice_item_id"].is_null());

  // A line naming the item on a live invoice bills it although the item's column is still empty.
  const auto b = item(",\"cost\":10");
  // The item row itself is not touched: item_type and reference_id on the line are all that tie
  // the two together.
  t.sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, "
        "reference_id, created_at) VALUES ('line-peer', '" + inv + "', 'x', 1, 10, 10, 'dental_treatment', '" + b +
        "', '2020-01-01T00:00:00+00:00')");
  EXPECT_EQ(listed(b)["invoice_item_id"], "line-peer");
  // Lines of another type never bill an item.
  const auto c = item(",\"cost\":10");
  // Same reference_id and same live invoice as a billing line would have; only item_type differs,
  // so it alone decides this case.
  t.sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, "
        "reference_id) VALUES ('line-service', '" + inv + "', 'x', 1, 10, 10, 'service', '" + c + "')");
  EXPECT_TRUE(listed(c)["invoice_item_id"].is_null());
}

TEST_F(TreatmentCommands, PricesEachLineInWholeCentsRoundingUpAndDescribesIt) {
  const auto with_default = procedure("Sealant", R"(,"default_cost":80)");
  const auto no_default = procedure("Exam");
  // The item's own cost comes first (12.5 beats the default of 80), then the procedure's default,
  // then 0. An item priced at 0 still gets its line.
  struct Case {
    std::string fields;
    double unit_price;
    std::string description;
  };
  const Case cases[] = {
      {R"(,"cost":10.001)", 10.01, "Dental procedure"},
      {R"(,"cost":10.004,"tooth_fdi":36)", 10.01, "Dental procedure (tooth 36)"},
      {R"(,"cost":10.005)", 10.01, "Dental procedure"},
      {R"(,"cost":10.0000000001)", 10.0, "Dental procedure"},  // within a millionth of a cent
      {R"(,"cost":0.1)", 0.1, "Dental procedure"},
      {R"(,"procedure_id":")" + with_default + R"(","tooth_fdi":11)", 80.0, "Sealant (tooth 11)"},
      {R"(,"procedure_id":")" + with_default + R"(","cost":12.5)", 12.5, "Sealant"},
      {R"(,"procedure_id":")" + no_default + "\"", 0.0, "Exam"},
      {"", 0.0, "Dental procedure"},
  };
  for (const auto& c : cases) {
    const auto id = item(c.fields);
    // Each item is billed alone and without tax, so the invoice's subtotal must equal the one
    // line's price.
    auto inv = bill({id}, R"(,"tax_rate":0)");
    auto rows = t.rows("SELECT description, unit_price, total, quantity, item_type, reference_id FROM invoice_items "
                       "WHERE invoice_id = '" + inv["id"].get<std::string>() + "'");
    ASSERT_EQ(rows.size(), 1u) << c.fields;
    EXPECT_EQ(rows[0][0], c.description) << c.fields;
    EXPECT_DOUBLE_EQ(std::stod(rows[0][1]), c.unit_price) << c.fields;
    // Compared as text: with a quantity of 1, the line's total must be stored exactly like its
    // unit price.
    EXPECT_EQ(rows[0][1], rows[0][2]) << c.fields;
    EXPECT_EQ(rows[0][3], "1.0") << c.fields;
    EXPECT_EQ(rows[0][4], "dental_treatment") << c.fields;
    EXPECT_EQ(rows[0][5], id) << c.fields;
    EXPECT_DOUBLE_EQ(inv["subtotal"].get<double>(), c.unit_price) << c.fields;
  }
  // A negative price means nothing: refused when the item is added, and one stored earlier (by an
  // older version or another device) is refused when billed, before anything is written.
  EXPECT_EQ(error("add_treatment_item", R"({"input":{"patient_id":"p1","cost":-10}})"),
            "Cost must be zero or positive (got -10).");
  // Added with a valid cost and then changed by SQL, because the add command would refuse the
  // negative one.
  const auto negative = item(R"(,"cost":10)");
  t.sql("UPDATE dental_treatment_items SET cost = -10 WHERE id = '" + negative + "'");
  const auto before = count("SELECT COUNT(*) FROM invoices");
  EXPECT_EQ(bill_error({negative}), "Item unit price must be a finite, non-negative number (got -10).");
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before);
}

TEST_F(TreatmentCommands, BillsOneDraftInvoiceWithThePracticeDefaultsAndMarksTheItems) {
  // The currency is stored in lower case with spaces around it; the invoice must show it trimmed
  // and upper-cased as MXN.
  branding("16", "' mxn '", "'up'");
  const auto crown = procedure("Crown", R"(,"default_cost":333.33)");
  const auto a = item(R"(,"procedure_id":")" + crown + R"(","tooth_fdi":16)");
  const auto b = item(R"(,"cost":0.1)");
  const auto planned = item(R"(,"cost":0.2)");
  // With the third item left as planned, one bill covers planned, approved and completed items:
  // none of these statuses keeps an item off an invoice.
  set_status(a, "approved");
  set_status(b, "completed");
  // b is named twice and the order differs from the order of creation, so both the dropping of
  // repeats and the kept order show in the lines below.
  auto inv = bill({planned, b, a, b}, R"(,"due_date":"2030-01-31","notes":"plan")");
  EXPECT_EQ(inv["invoice_number"], prefix() + "0001");
  EXPECT_EQ(inv["status"], "draft");
  // 0.20 + 0.10 + 333.33, with b counted once; counting it twice would give 333.73.
  EXPECT_DOUBLE_EQ(inv["subtotal"].get<double>(), 333.63);
  EXPECT_EQ(inv["tax_rate"].get<double>(), 16);
  // 16 % of 333.63 is 53.3808. Rounding to the nearest cent would give 53.38, so this value proves
  // that the practice's "up" was used.
  EXPECT_DOUBLE_EQ(inv["tax_amount"].get<double>(), 53.39);  // 16 % of 333.63 rounded up
  EXPECT_DOUBLE_EQ(inv["total"].get<double>(), 387.02);
  EXPECT_EQ(inv["currency"], "MXN");
  EXPECT_EQ(inv["tax_rounding"], "up");
  EXPECT_EQ(inv["tax_base"], "pre_discount");
  EXPECT_EQ(inv["due_date"], "2030-01-31");
  EXPECT_EQ(inv["notes"], "plan");
  EXPECT_EQ(inv["discount_amount"].get<double>(), 0);
  EXPECT_EQ(inv["amount_paid"].get<double>(), 0);
  EXPECT_TRUE(inv["appointment_id"].is_null());

  const auto id = inv["id"].get<std::string>();
  // One line per item, in the order chosen, a repeated id once.
  EXPECT_EQ(t.rows("SELECT reference_id, description FROM invoice_items WHERE invoice_id = '" + id + "' ORDER BY rowid"),
            (Rows{{planned, "Dental procedure"}, {b, "Dental procedure"}, {a, "Crown (tooth 16)"}}));
  for (const auto& i : {a, b, planned}) EXPECT_FALSE(listed(i)["invoice_item_id"].is_null());
  auto detail = ok_json("get_invoice", R"({"id":")" + id + "\"}");
  // The reply to the bill must match what a later read returns, field for field.
  EXPECT_EQ(detail["invoice"], inv);
  EXPECT_EQ(t.rows("SELECT derivation FROM invoices"), (Rows{{"2"}}));
  // Row order is write order: the invoice, then its lines, then the items that point to those
  // lines. The LIKE filter keeps out the two status updates made earlier in this test, which would
  // otherwise add to the three item updates.
  EXPECT_EQ(t.rows("SELECT entity_type, operation FROM sync_changelog WHERE entity_type IN ('invoice', "
                   "'invoice_item') OR (entity_type = 'dental_treatment_item' AND operation = 'update' AND "
                   "data LIKE '%invoice_item_id%') ORDER BY rowid"),
            (Rows{{"invoice", "create"},
                  {"invoice_item", "create"},
                  {"invoice_item", "create"},
                  {"invoice_item", "create"},
                  {"dental_treatment_item", "update"},
                  {"dental_treatment_item", "update"},
                  {"dental_treatment_item", "update"}}));

  // Removing a line through billing frees its item for the next bill.
  ok_text("remove_invoice_item", R"({"id":")" + listed(b)["invoice_item_id"].get<std::string>() +
                                     R"(","invoiceId":")" + id + "\"}");
  EXPECT_TRUE(listed(b)["invoice_item_id"].is_null());
  // The first invoice still exists without b's line and keeps its number, so the new bill takes
  // the next one.
  EXPECT_EQ(bill({b})["invoice_number"], prefix() + "0002");
}

TEST_F(TreatmentCommands, BillingSettingsAndRefusals) {
  // extra is the billing input under test. A currency counts only if it is three letters once
  // trimmed; otherwise the practice's is used, here none. The rounding word must match exactly:
  // "down" is taken, while "UP" falls back to nearest. A tax rate out of range is refused, not
  // corrected.
  struct Case {
    std::string extra;
    std::string rate, currency, rounding;  // expected, "-" for an error case
    std::string error;
  };
  // No branding row: rate 0, no currency, nearest.
  const Case cases[] = {
      {"", "0.0", "null", "nearest", ""},
      {R"(,"tax_rate":100)", "100.0", "null", "nearest", ""},
      {R"(,"tax_rate":100.5)", "-", "-", "-", "Tax rate must be between 0 and 100 (got 100.5)."},
      {R"(,"tax_rate":-1)", "-", "-", "-", "Tax rate must be between 0 and 100 (got -1)."},
      {R"(,"currency":" usd ")", "0.0", "\"USD\"", "nearest", ""},
      {R"(,"currency":"US")", "0.0", "null", "nearest", ""},
      {R"(,"currency":"U5D")", "0.0", "null", "nearest", ""},
      {R"(,"tax_rounding":"UP")", "0.0", "null", "nearest", ""},
      {R"(,"tax_rounding":"down")", "0.0", "null", "down", ""},
  };
  for (const auto& c : cases) {
    // A fresh item for each case, since one that has been billed could not be billed again.
    const auto id = item(R"(,"cost":10)");
    if (!c.error.empty()) {
      EXPECT_EQ(bill_error({id}, c.extra), c.error) << c.extra;
      continue;
    }
    auto inv = bill({id}, c.extra);
    // Comparing the dumps keeps a missing currency (null) apart from a text, which would carry
    // quotes.
    EXPECT_EQ(inv["tax_rate"].dump(), c.rate) << c.extra;
    EXPECT_EQ(inv["currency"].dump(), c.currency) << c.extra;
    EXPECT_EQ(inv["tax_rounding"], c.rounding) << c.extra;
  }
  // A malformed currency falls back on the practice's.
  branding("NULL", "'eur'");
  // The branding row gives the code in lower case, so the fallback value is upper-cased too.
  EXPECT_EQ(bill({item(R"(,"cost":10)")}, R"(,"currency":"E")")["currency"], "EUR");

  // What cannot be billed is left out silently; nothing left gives the refusal.
  const auto theirs = item(R"(,"cost":10)", "p2");
  const auto cancelled = item(R"(,"cost":10)");
  set_status(cancelled, "cancelled");
  const auto removed = item(R"(,"cost":10)");
  ok_text("delete_treatment_item", R"({"id":")" + removed + "\"}");
  const auto billed = item(R"(,"cost":10)");
  bill({billed});
  const auto invoices = count("SELECT COUNT(*) FROM invoices");
  // Choosing nothing and choosing only items that cannot be billed are two different refusals.
  EXPECT_EQ(bill_error({}), treatment::kNothingSelected);
  // One id for each reason to be left out: another patient's item, a cancelled, a deleted and an
  // already billed one, and an id that does not exist.
  EXPECT_EQ(bill_error({theirs, cancelled, removed, billed, "unknown"}), treatment::kNothingBillable);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), invoices);
  const auto fine = item(R"(,"cost":7)");
  // The same leftovers around one good item: the bill goes through and holds a single line, for
  // the item that costs 7.
  auto one = bill({theirs, cancelled, fine, removed, billed});
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = '" + one["id"].get<std::string>() + "'"), "1");

  // More ids than one statement can bind are refused before any read.
  std::vector<std::string> many(treatment::kMaxBillItems + 1, "x");
  // The ids are made distinct because a repeated id counts once when billing; the limit is thus
  // exceeded by one whether or not repeats are dropped before the check.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "x" + std::to_string(i);
  EXPECT_EQ(bill_error(many), fmt::format("At most {} treatment items can be billed at once (got {}).",
                                          treatment::kMaxBillItems, many.size()));
  EXPECT_NE(bill_error({}, "", "p1").size(), 0u);
  EXPECT_NE(error("bill_treatment_items", R"({"input":{"patient_id":"p1"}})").find("missing field `item_ids`"),
            std::string::npos);
}

TEST_F(TreatmentCommands, TakesTheNextFreeNumberWhenTheSeriesHoldsAHigherOne) {
  const auto first = bill({item(R"(,"cost":10)")});
  // The series' next count-based number is already taken by an invoice made elsewhere.
  t.sql("UPDATE invoices SET invoice_number = '" + prefix() + "0002'");
  // One invoice exists, so counting proposes 0002, which that invoice now holds; the bill moves on
  // to 0003. Number 0001 is free again but is not reused.
  auto inv = bill({item(R"(,"cost":10)")});
  EXPECT_EQ(inv["invoice_number"], prefix() + "0003");
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), "2");
}

// Two windows billing the same items at once: exactly one invoice, and the other caller is told why.
TEST_F(TreatmentCommands, TwoThreadsBillingTheSameItemsMakeOneInvoice) {
  // How the two threads interleave differs from run to run, so the race is repeated, each round
  // with two new items.
  for (int round = 0; round < 12; ++round) {
    const auto x = item(R"(,"cost":1)");
    const auto y = item(R"(,"cost":2)");
    treatment::BillTreatmentItemsInput both;
    both.patient_id = "p1";
    both.item_ids = {x, y};
    // Both start as failures, so a thread that never stored its result cannot pass for a success.
    Result<db::billing::Invoice> r1 = fail(std::string()), r2 = fail(std::string());
    // Each thread writes only its own result, and both are joined before either is read, so the
    // results need no lock. The calls go straight to the billing function with the shared pool.
    std::thread t1([&] { r1 = treatment::bill_treatment_items(*ctx, pool, both); });
    std::thread t2([&] { r2 = treatment::bill_treatment_items(*ctx, pool, both); });
    t1.join();
    t2.join();
    EXPECT_NE(r1.has_value(), r2.has_value()) << round;
    // Picks the failed result. Should both succeed, it holds a value, and the check below keeps
    // error() from being called on it.
    const auto& lost = r1 ? r2 : r1;
    if (!lost) {
      // Either message is right, depending on timing: a loser that reads the items after the
      // winner's commit finds nothing billable, and one that read them earlier learns at its own
      // turn that they were billed.
      EXPECT_TRUE(lost.error() == treatment::kNothingBillable || lost.error() == treatment::kBilledMeanwhile)
          << lost.error();
    }
    // One line for each item. Two invoices would have made four.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items WHERE reference_id IN ('" + x + "', '" + y + "')"), "2");
  }
}

// A bill that chose its items before another writer committed a change to one of them is refused whole.
TEST_F(TreatmentCommands, ABillThatChoseItsItemsBeforeAnotherWriterCommittedChargesNothing) {
  // What the other writer commits while the bill waits, and the refusal expected for it. An empty
  // sql stands for billing the second item on another invoice, which takes the two inserts below.
  struct Meanwhile {
    const char* name;
    std::string sql;  // run by the other writer while the bill waits for the lock; {} = the second item
    std::string_view error;
  };
  const Meanwhile cases[] = {
      {"billed", "", treatment::kBilledMeanwhile},
      {"cancelled", "UPDATE dental_treatment_items SET status = 'cancelled' WHERE id = '{}'", treatment::kChangedMeanwhile},
      {"deleted", "UPDATE dental_treatment_items SET is_deleted = 1 WHERE id = '{}'", treatment::kChangedMeanwhile},
      {"moved", "UPDATE dental_treatment_items SET patient_id = 'p2' WHERE id = '{}'", treatment::kChangedMeanwhile},
  };
  for (const auto& c : cases) {
    const auto x = item(R"(,"cost":10)");
    // Only y is changed by the other writer. x stays billable throughout, so it shows whether the
    // bill is refused as a whole or charges what is left.
    const auto y = item(R"(,"cost":20)");
    const auto invoices = count("SELECT COUNT(*) FROM invoices");
    // Held in an optional: the writer's turn is given back only when the transaction goes.
    std::optional<Result<db::WriteTransaction>> held(db::WriteTransaction::begin(*ctx, pool));
    auto& tx = *held;
    ASSERT_TRUE(tx.has_value()) << tx.error();
    if (c.sql.empty()) {
      // Runs on the transaction's own connection, so the change becomes visible to the biller only
      // with the commit below. The item's column stays empty: the line alone must count as billing
      // it.
      ASSERT_TRUE(tx->db().execute("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, "
                                   "total) VALUES ('other-" + y + "', 'OTHER-" + y + "', 'p1', 'draft', '2026-01-01', 20, 20)"));
      ASSERT_TRUE(tx->db().execute("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, "
                                   "total, item_type, reference_id) VALUES ('l-" + y + "', 'other-" + y +
                                   "', 'x', 1, 20, 20, 'dental_treatment', '" + y + "')"));
    } else {
      ASSERT_TRUE(tx->db().execute(fmt::format(fmt::runtime(c.sql), y)));
    }
    treatment::BillTreatmentItemsInput input;
    input.patient_id = "p1";
    input.item_ids = {x, y};
    // The placeholder text matches none of the expected errors, so a biller that stored nothing
    // fails the comparison below.
    Result<db::billing::Invoice> r = fail(std::string("not run"));
    std::thread biller([&] { r = treatment::bill_treatment_items(*ctx, pool, input); });
    // Give the biller time to read its candidates and queue for the lock, then commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(tx->commit());
    // Must come before the join: the biller waits for the turn this transaction holds, so joining
    // first would block both forever.
    held.reset();
    biller.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // In the "billed" case the other writer's own invoice adds one to the count; in the other
    // cases the number must not change.
    const auto expected = std::to_string(std::stoi(invoices) + (c.sql.empty() ? 1 : 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), expected) << c.name;
    // The untouched item must not have been charged on its own.
    EXPECT_TRUE(listed(x)["invoice_item_id"].is_null()) << c.name;
  }
}

TEST_F(TreatmentCommands, ReportCountsLiveItemsOfLivePatientsAndTotalsCurrentInvoices) {
  // Without any items the report still gives every field: counts and values are zero, the rate is
  // 0.0 with nothing to divide, and the totals are an empty list.
  EXPECT_EQ(ok_text("get_dental_report"),
            R"({"planned_count":0,"approved_count":0,"completed_count":0,"cancelled_count":0,"planned_value":0.0,)"
            R"("approved_value":0.0,"completed_value":0.0,"acceptance_rate":0.0,"billed_totals":[]})");
  // Only cancelled items: no acceptance.
  set_status(item(R"(,"cost":5)"), "cancelled");
  auto r = ok_json("get_dental_report");
  EXPECT_EQ(r["cancelled_count"], 1);
  EXPECT_EQ(r["acceptance_rate"].get<double>(), 0.0);

  item(R"(,"cost":100)");
  // An item without a cost is counted but adds nothing to the value: two planned items, planned
  // value 100.
  item("");
  set_status(item(R"(,"cost":40.5)"), "approved");
  const auto done = item(R"(,"cost":60)");
  set_status(done, "completed");
  set_status(item(R"(,"cost":1)"), "done");                       // counted nowhere
  ok_text("delete_treatment_item", R"({"id":")" + item(R"(,"cost":9)") + "\"}");  // deleted
  // The patient is inserted already deleted, and the item is still accepted for them; only the
  // report leaves it out.
  t.sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('gone', 'G', 'G', 1)");
  item(R"(,"cost":1000)", "gone");                                 // patient deleted
  r = ok_json("get_dental_report");
  EXPECT_EQ(r["planned_count"], 2);
  EXPECT_EQ(r["approved_count"], 1);
  EXPECT_EQ(r["completed_count"], 1);
  EXPECT_EQ(r["planned_value"].get<double>(), 100.0);
  EXPECT_EQ(r["approved_value"].get<double>(), 40.5);
  EXPECT_EQ(r["completed_value"].get<double>(), 60.0);
  // Approved and completed over planned, approved and completed: (1 + 1) / (2 + 1 + 1) = 0.5. The
  // cancelled item is left out, as counting it would give 2 / 5 = 0.4.
  EXPECT_EQ(r["acceptance_rate"].get<double>(), 0.5);

  // Billed totals per currency as the invoices store it, upper-cased; none last; cancelled out.
  struct Bill {
    // currency_sql is a SQL fragment with its own quotes, so that NULL can be stored as well as
    // blank or lower-case text.
    std::string currency_sql, status;
    double cost;
    bool paid;
  };
  // The cancelled EUR invoice also has a payment. That would keep its item billed, but its 100
  // must still stay out of the totals.
  const Bill bills[] = {
      {"'usd'", "draft", 10, false},   {"'USD'", "sent", 5.25, false}, {"NULL", "draft", 3, false},
      {"'  '", "draft", 4, false},     {"'EUR'", "draft", 7, false},   {"'EUR'", "cancelled", 100, true},
  };
  int n = 0;
  for (const auto& b : bills) {
    const auto id = item(fmt::format(",\"cost\":{}", b.cost));
    set_status(id, "completed");
    const auto inv = bill({id})["id"].get<std::string>();
    // Set by SQL after billing, because billing itself would trim and upper-case the currency and
    // the report has to cope with raw values.
    t.sql("UPDATE invoices SET currency = " + b.currency_sql + ", status = '" + b.status + "' WHERE id = '" + inv + "'");
    if (b.paid)
      t.sql(fmt::format("INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('rp{}', '{}', 1, '2026-01-01')",
                        n++, inv));
  }
  // USD joins "usd" and "USD": 10 + 5.25 = 15.25. The NULL and the blank currency fall together
  // under null: 3 + 4 = 7. With no branding row the tax rate is 0, so the amounts are the plain
  // costs.
  r = ok_json("get_dental_report");
  EXPECT_EQ(r["billed_totals"].dump(),
            R"([{"currency":"EUR","amount":7.0},{"currency":"USD","amount":15.25},{"currency":null,"amount":7.0}])");
}

TEST_F(TreatmentCommands, LinksAFindingToAPlanItemOfTheSamePatient) {
  const auto finding =
      ok_json("set_dental_condition", R"({"input":{"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":"O"}})")["id"]
          .get<std::string>();
  const auto mine = item(R"(,"tooth_fdi":16)");
  const auto theirs = item("", "p2");
  const auto removed = item("");
  ok_text("delete_treatment_item", R"({"id":")" + removed + "\"}");

  struct Refusal {
    std::string condition, item, message;
  };
  // A deleted item gets the same answer as an unknown one, while another patient's item gets a
  // refusal of its own.
  const Refusal refusals[] = {
      {"nope", mine, "no charted finding with id nope"},
      {finding, "nope", "no treatment item with id nope"},
      {finding, removed, "no treatment item with id " + removed},
      {finding, theirs, "a finding can only be linked to a treatment item for the same patient"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(error("link_dental_condition_treatment",
                    R"({"conditionId":")" + r.condition + R"(","treatmentItemId":")" + r.item + "\"}"),
              r.message);
  // Checked before the first valid link, so any link found here could only come from a refused
  // call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dental_conditions WHERE treatment_item_id IS NOT NULL"), "0");

  auto linked = ok_json("link_dental_condition_treatment",
                        R"({"conditionId":")" + finding + R"(","treatmentItemId":")" + mine + "\"}");
  EXPECT_EQ(linked["treatment_item_id"], mine);
  EXPECT_EQ(linked["id"], finding);
  // Leaving out treatmentItemId is how a link is removed; the finding itself stays.
  auto unlinked = ok_json("link_dental_condition_treatment", R"({"conditionId":")" + finding + "\"}");
  EXPECT_TRUE(unlinked["treatment_item_id"].is_null());
  // One update for the link and one for the unlink; the four refused calls logged nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'dental_condition' AND operation = 'update'"),
            "2");
}

}  // namespace
}  // namespace kalvoro::main
