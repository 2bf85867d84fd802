// Billing visits through the gateway on a real encrypted database: the draft invoice of an
// appointment (service lines or the visit's own fee, then its used materials), billed once while an
// invoice still bills it; the material divergence the readers flag and the reconciliation that
// rewrites material lines; and the CFDI pre-invoice documents, compared with golden files as parsed
// JSON and for the order of their keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "domains/billing/billing_visits.hpp"
#include "domains/billing/cfdi.hpp"
#include "store/pool.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class VisitBilling : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    sign_in_owner();
    t.sql("INSERT INTO patients (id, first_name, last_name, fiscal_rfc, fiscal_name, fiscal_postal_code, "
          "fiscal_regimen, fiscal_uso_cfdi) VALUES ('p1', 'Ana', 'Ruiz', 'RUAA800101AB1', 'Ana Ruiz & \"Hijos\" <SA>', "
          "'06600', '605', 'D01')");
    t.sql("DELETE FROM branding");
    t.sql("INSERT INTO branding (id, practice_name, primary_color, default_tax_rate, tax_base, tax_rounding, "
          "default_currency, tax_id, fiscal_name, regimen_fiscal, postal_code) VALUES ('singleton', 'Clínica Sol', "
          "'#0066CC', 16, 'post_discount', 'nearest', 'MXN', 'CSO010101AAA', 'Clínica Sol SC', '601', '06700')");
    t.sql("INSERT INTO services (id, name) VALUES ('s-clean', 'Cleaning'), ('s-xray', 'X-ray')");
    t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit) VALUES "
          "('i-glove', 'Glove', 'pcs', 100, 0.333), ('i-gauze', 'Gauze', 'pcs', 100, 0.1)");
  }

  Json ok(const std::string& name, const std::string& args = "{}") { return ok_json(name, args); }
  std::string one(const std::string& sql) { return t.rows(sql).at(0).at(0); }

  void visit(const std::string& id, const std::string& fee = "NULL") {
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
          "service_fee) VALUES ('" + id + "', 'p1', '2025-03-04', '09:00', '09:30', 'completed', 'checkup', " + fee +
          ")");
  }
  void service_line(const std::string& id, const std::string& appointment, const std::string& service, double fee,
                    int order) {
    t.sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at) "
          "VALUES ('" + id + "', '" + appointment + "', '" + service + "', " + std::to_string(fee) + ", " +
          std::to_string(order) + ", '2025-03-04T09:00:00Z')");
  }
  void used(const std::string& id, const std::string& appointment, const std::string& item, double qty, double cost,
            const std::string& created, const std::string& other = "NULL") {
    t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
          "other_expense_description, created_at) VALUES ('" + id + "', '" + appointment + "', " +
          (item.empty() ? std::string("NULL") : "'" + item + "'") + ", " + std::to_string(qty) + ", " +
          std::to_string(cost) + ", " + other + ", '" + created + "')");
  }
  Json bill(const std::string& appointment) {
    return ok("create_invoice_from_appointment", R"({"appointmentId":")" + appointment + R"("})");
  }
  Json reconcile(const std::string& invoice) {
    return ok("reconcile_invoice_materials", R"({"invoiceId":")" + invoice + R"("})");
  }
};

TEST_F(VisitBilling, AVisitBecomesServiceLinesThenMaterialLinesAndIsBilledOnce) {
  visit("a1", "50");
  service_line("sk-2025-01-01T00:00:00.000000000Z-2", "a1", "s-xray", 30, 2);
  service_line("sk-2025-01-01T00:00:00.000000000Z-1", "a1", "s-clean", 80, 1);
  // The same service added on another device: set aside, billed once.
  service_line("sk-2025-01-02T00:00:00.000000000Z-9", "a1", "s-clean", 99, 0);
  used("m2", "a1", "", 1, 12.5, "2025-03-04T09:20:00Z");
  used("m1", "a1", "i-glove", 3, 0.333, "2025-03-04T09:10:00Z");

  auto inv = bill("a1");
  const auto id = inv["id"].get<std::string>();
  EXPECT_EQ(inv["appointment_id"], "a1");
  EXPECT_EQ(inv["patient_id"], "p1");
  EXPECT_EQ(t.rows("SELECT description, quantity, unit_price, total, item_type, reference_id FROM invoice_items "
                   "WHERE invoice_id = '" + id + "' ORDER BY rowid"),
            (Rows{{"Cleaning - 2025-03-04", "1.0", "80.0", "80.0", "service", "a1"},
                  {"X-ray - 2025-03-04", "1.0", "30.0", "30.0", "service", "a1"},
                  {"Glove", "3.0", "0.333", "1.0", "material", "a1"},
                  {"Other expense", "1.0", "12.5", "12.5", "material", "a1"}}));
  EXPECT_EQ(inv["subtotal"].get<double>(), 123.5);

  EXPECT_EQ(error("create_invoice_from_appointment", R"({"appointmentId":"a1"})"),
            "This appointment already has an invoice. Cancel the existing invoice before billing it again.");
}

TEST_F(VisitBilling, TwoSimultaneousRequestsBillAVisitOnce) {
  visit("a1", "40");
  auto p = app->try_state<db::DatabasePool>()->take();
  ASSERT_TRUE(p.has_value());
  const db::PoolHandle pool = *p;
  // Both pass the first look before either writes; the check inside the creating transaction
  // lets only one through.
  for (int round = 0; round < 5; ++round) {
    t.sql("UPDATE invoices SET is_deleted = 1, withdrawal = 2");
    Result<db::billing::Invoice> a = fail(std::string()), b = fail(std::string());
    std::thread first([&] { a = db::billing::create_invoice_for_appointment(*ctx, pool, "a1"); });
    std::thread second([&] { b = db::billing::create_invoice_for_appointment(*ctx, pool, "a1"); });
    first.join();
    second.join();
    EXPECT_NE(a.has_value(), b.has_value()) << round;
    const auto& refused = a ? b : a;
    if (!refused) {
      EXPECT_EQ(refused.error(), db::billing::kAppointmentAlreadyBilled);
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM invoices WHERE COALESCE(is_deleted, 0) = 0"), "1");
  }
}

TEST_F(VisitBilling, TheRefusalHoldsUntilTheInvoiceNoLongerBills) {
  visit("a1", "40");
  auto first = bill("a1");
  const auto id = first["id"].get<std::string>();
  EXPECT_EQ(t.rows("SELECT description, unit_price FROM invoice_items WHERE invoice_id = '" + id + "'"),
            (Rows{{"checkup - 2025-03-04", "40.0"}}));
  const std::string refused =
      "This appointment already has an invoice. Cancel the existing invoice before billing it again.";
  EXPECT_EQ(error("create_invoice_from_appointment", R"({"appointmentId":"a1"})"), refused);

  // Cancelled while it still holds a live payment: still billing.
  ok("finalize_invoice", R"({"id":")" + id + R"("})");
  ok("add_payment", R"({"input":{"invoice_id":")" + id + R"(","amount":10,"payment_method":"cash"}})");
  t.sql("UPDATE invoices SET status = 'cancelled', withdrawal = 1 WHERE id = '" + id + "'");
  EXPECT_EQ(error("create_invoice_from_appointment", R"({"appointmentId":"a1"})"), refused);
  // Without the payment it no longer bills: the visit can be billed again.
  t.sql("UPDATE payments SET is_deleted = 1");
  EXPECT_EQ(bill("a1")["appointment_id"], "a1");

  // A hand-made invoice with a live service line pointing at the visit blocks it too.
  visit("a2", "0");
  ok("create_invoice", R"({"input":{"patient_id":"p1","items":[{"description":"x","quantity":1,"unit_price":5,)"
                       R"("item_type":"service","reference_id":"a2"}]}})");
  EXPECT_EQ(error("create_invoice_from_appointment", R"({"appointmentId":"a2"})"), refused);

  // No services, fee 0, no materials: an invoice without lines.
  visit("a3", "0");
  auto empty = bill("a3");
  EXPECT_EQ(empty["total"].get<double>(), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = '" + empty["id"].get<std::string>() + "'"), "0");

  visit("a4");
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a4'");
  EXPECT_EQ(error("create_invoice_from_appointment", R"({"appointmentId":"a4"})"), "Appointment not found");
  EXPECT_EQ(error("create_invoice_from_appointment", R"({"appointmentId":"none"})"), "Appointment not found");
}

TEST_F(VisitBilling, ReconciliationRewritesMaterialLinesOrSaysWhyNot) {
  visit("a1");
  service_line("sk-2025-01-01T00:00:00.000000000Z-1", "a1", "s-clean", 80, 1);
  used("m1", "a1", "i-gauze", 100, 0.1, "2025-03-04T09:10:00Z");
  auto inv = bill("a1");
  const auto id = inv["id"].get<std::string>();

  auto same = reconcile(id);
  EXPECT_EQ(same, Json::parse(R"({"invoice_id":")" + id +
                              R"(","diverged":false,"corrected":false,"recorded_total":10.0,"invoiced_total":10.0,)"
                              R"("previous_invoiced_total":10.0,"blocked_reason":null})"));
  EXPECT_EQ(ok("get_invoice", R"({"id":")" + id + R"("})")["materials_diverged"], false);

  // The visit's materials change: 12.50 recorded against 10.00 billed.
  t.sql("UPDATE appointment_materials_used SET quantity_used = 125 WHERE id = 'm1'");
  used("m0", "a1", "i-glove", 3, 0.1, "2025-03-04T09:05:00Z");
  EXPECT_EQ(ok("get_invoice", R"({"id":")" + id + R"("})")["materials_diverged"], true);
  // A material line of another visit is neither counted nor touched.
  t.sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, reference_id, "
        "created_at) VALUES ('foreign', '" + id + "', 'Other visit', 1, 2, 2, 'material', 'elsewhere', 'z')");

  // Paid: refused, nothing changes.
  ok("finalize_invoice", R"({"id":")" + id + R"("})");
  auto pay = ok("add_payment", R"({"input":{"invoice_id":")" + id + R"(","amount":0.01,"payment_method":"cash"}})");
  auto paid = reconcile(id);
  EXPECT_EQ(paid["blocked_reason"], "paid");
  EXPECT_EQ(paid["diverged"], true);
  EXPECT_EQ(paid["corrected"], false);
  EXPECT_EQ(paid["recorded_total"].get<double>(), 12.8);
  EXPECT_EQ(paid["invoiced_total"].get<double>(), 10);
  ok("void_payment", R"({"paymentId":")" + pay["id"].get<std::string>() + R"("})");

  auto fixed = reconcile(id);
  EXPECT_EQ(fixed["corrected"], true);
  EXPECT_EQ(fixed["previous_invoiced_total"].get<double>(), 10);
  EXPECT_EQ(fixed["recorded_total"].get<double>(), 12.8);
  EXPECT_EQ(fixed["invoiced_total"].get<double>(), 12.8);
  EXPECT_EQ(t.rows("SELECT description, total, reference_id FROM invoice_items WHERE invoice_id = '" + id +
                   "' AND COALESCE(is_deleted, 0) = 0 ORDER BY created_at, rowid"),
            (Rows{{"Cleaning - 2025-03-04", "80.0", "a1"},
                  {"Glove", "0.3", "a1"},
                  {"Gauze", "12.5", "a1"},
                  {"Other visit", "2.0", "elsewhere"}}));
  auto detail = ok("get_invoice", R"({"id":")" + id + R"("})");
  EXPECT_EQ(detail["invoice"]["subtotal"].get<double>(), 94.8);
  EXPECT_EQ(detail["materials_diverged"], false);
  EXPECT_EQ(one("SELECT derivation >= 1 FROM invoices WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'invoice_item' AND operation = 'delete'"), "1");

  // Every material removed from a visit whose invoice holds only material lines: would empty it.
  visit("a2");
  used("n1", "a2", "i-gauze", 10, 0.1, "2025-03-04T09:10:00Z");
  const auto only = bill("a2")["id"].get<std::string>();
  t.sql("UPDATE appointment_materials_used SET is_deleted = 1 WHERE id = 'n1'");
  EXPECT_EQ(reconcile(only)["blocked_reason"], "would_empty_invoice");
  // Cancelled: refused with its reason.
  ok("update_invoice", R"({"id":")" + only + R"(","input":{"status":"cancelled"}})");
  EXPECT_EQ(reconcile(only)["blocked_reason"], "cancelled");

  // A recorded material that cannot be billed stops the correction.
  visit("a3");
  used("k1", "a3", "i-gauze", 1, 1, "2025-03-04T09:10:00Z");
  const auto third = bill("a3")["id"].get<std::string>();
  t.sql("UPDATE appointment_materials_used SET unit_cost = -2 WHERE id = 'k1'");
  EXPECT_EQ(error("reconcile_invoice_materials", R"({"invoiceId":")" + third + R"("})"),
            "Item unit price must be a finite, non-negative number (got -2).");

  // An invoice of no visit has nothing to compare.
  auto plain = ok("create_invoice", R"({"input":{"patient_id":"p1","items":[{"description":"x","quantity":1,"unit_price":1}]}})");
  EXPECT_EQ(reconcile(plain["id"].get<std::string>())["recorded_total"].get<double>(), 0);
  EXPECT_EQ(error("reconcile_invoice_materials", R"({"invoiceId":"missing"})"), "Invoice not found");
}

TEST_F(VisitBilling, AServiceLineKeepsTheInvoiceWhenEveryMaterialIsGone) {
  visit("a1");
  service_line("sk-2025-01-01T00:00:00.000000000Z-1", "a1", "s-clean", 80, 1);
  used("m1", "a1", "i-gauze", 10, 0.1, "2025-03-04T09:10:00Z");
  const auto id = bill("a1")["id"].get<std::string>();
  t.sql("UPDATE appointment_materials_used SET is_deleted = 1");
  auto r = reconcile(id);
  EXPECT_EQ(r["corrected"], true);
  EXPECT_EQ(r["recorded_total"].get<double>(), 0);
  EXPECT_EQ(r["invoiced_total"].get<double>(), 0);
  EXPECT_EQ(r["previous_invoiced_total"].get<double>(), 1);
  EXPECT_EQ(t.rows("SELECT description FROM invoice_items WHERE invoice_id = '" + id +
                   "' AND COALESCE(is_deleted, 0) = 0"),
            (Rows{{"Cleaning - 2025-03-04"}}));
  EXPECT_EQ(one("SELECT subtotal || ' ' || total FROM invoices WHERE id = '" + id + "'"), "80.0 92.8");

  // A cancelled invoice without payments no longer bills its visit: never flagged, even when the
  // visit's materials change again.
  used("m2", "a1", "i-gauze", 5, 0.1, "2025-03-04T09:30:00Z");
  EXPECT_EQ(ok("get_invoice", R"({"id":")" + id + R"("})")["materials_diverged"], true);
  ok("update_invoice", R"({"id":")" + id + R"(","input":{"status":"cancelled"}})");
  EXPECT_EQ(ok("get_invoice", R"({"id":")" + id + R"("})")["materials_diverged"], false);
}

// ---- The pre-invoice documents ---------------------------------------------------------------

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every object's keys in ascending byte order, at every depth.
void expect_sorted_keys(const Json& j, const std::string& where) {
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) {
        EXPECT_LT(last, it.key()) << where;
      }
      last = it.key();
      first = false;
      expect_sorted_keys(it.value(), where + "." + it.key());
    }
  } else if (j.is_array()) {
    for (const auto& e : j) expect_sorted_keys(e, where + "[]");
  }
}

TEST_F(VisitBilling, PreInvoiceDocumentsMatchTheirGoldenFiles) {
  struct Case {
    const char* golden;
    const char* input;
  };
  const Case cases[] = {
      // A discount taxed after it, at 16 %.
      {"cfdi_discount.json",
       R"({"patient_id":"p1","issue_date":"2025-03-04","discount_amount":20,"items":[)"
       R"({"description":"Limpieza dental","quantity":1,"unit_price":100},)"
       R"({"description":"Materials used: Guantes, gasas","quantity":3,"unit_price":0.333}]})"},
      // Two rates across the practice's documents: 8 % on this one, with a rate of 0 whose tax the
      // effective rate recovers on the next.
      {"cfdi_border_rate.json",
       R"({"patient_id":"p1","issue_date":"2025-03-05","tax_rate":8,"tax_base":"pre_discount","items":[)"
       R"({"description":"Consulta","quantity":2,"unit_price":450.5},)"
       R"({"description":"Materials used:","quantity":1,"unit_price":0.1}]})"},
      // Another currency, no tax, a patient no longer on file.
      {"cfdi_foreign_currency.json",
       R"({"patient_id":"p-gone","issue_date":"2025-03-06","tax_rate":0,"currency":"usd","items":[)"
       R"({"description":"Ortodoncia, pago 1 de 12 &amp; <ajuste>","quantity":1,"unit_price":1250}]})"},
  };
  t.sql("INSERT INTO patients (id, first_name, last_name, is_deleted, fiscal_rfc) VALUES ('p-gone', 'Old', 'Patient', "
        "1, 'XAXX010101000')");
  const auto dir = std::filesystem::path(KALVORO_SOURCE_DIR) / "tests/data";
  for (const auto& c : cases) {
    auto inv = ok("create_invoice", std::string(R"({"input":)") + c.input + "}");
    // The golden files hold a fixed folio.
    t.sql("UPDATE invoices SET invoice_number = 'INV-TEST-" + std::string(c.golden).substr(5, 4) + "' WHERE id = '" +
          inv["id"].get<std::string>() + "'");
    auto doc = ok("export_invoice_prefactura", R"({"invoiceId":")" + inv["id"].get<std::string>() + R"("})");
    auto golden = Json::parse(read_file(dir / c.golden));
    EXPECT_EQ(doc, golden) << c.golden << "\n" << doc.dump(2);
    EXPECT_EQ(doc.dump(), golden.dump()) << c.golden << ": key order";
    expect_sorted_keys(doc, c.golden);
  }
}

TEST_F(VisitBilling, PreInvoiceFallbacks) {
  using db::billing::Invoice;
  using db::billing::InvoiceItem;
  Invoice inv;
  inv.invoice_number = "F-1";
  inv.issue_date = "2025-01-01";
  inv.subtotal = 100;
  inv.total = 116;
  inv.tax_rate = 0;
  inv.tax_amount = 16;
  inv.currency = "  ";
  db::branding::Branding none = db::branding::default_branding();
  const std::vector<InvoiceItem> lines = {
      InvoiceItem{"l1", "i", "Materials used: x", 1, 1, 1, std::nullopt, std::nullopt, "a"},
      InvoiceItem{"l2", "i", "Note: Materials used: y", 1, 1, 1, std::nullopt, std::nullopt, "b"},
  };
  auto doc = db::cfdi::build_cfdi_prefactura(inv, lines, none, std::nullopt);
  EXPECT_EQ(doc["impuestos"]["traslados"][0]["tasa_o_cuota"].get<double>(), 0.16);  // from the tax amount
  EXPECT_EQ(doc["moneda"], "USD");
  EXPECT_EQ(doc["descuento"].get<double>(), 0);
  EXPECT_EQ(doc["emisor"], Json::parse(R"({"lugar_expedicion":null,"nombre":"","regimen_fiscal":null,"rfc":null})"));
  EXPECT_EQ(doc["receptor"]["rfc"], nullptr);
  EXPECT_EQ(doc["conceptos"][0]["descripcion"], "Materiales utilizados: x");
  EXPECT_EQ(doc["conceptos"][1]["descripcion"], "Note: Materials used: y");

  inv.discount_amount = 500;
  inv.tax_amount.reset();
  inv.total = std::nan("");
  none.default_currency = "EUR";
  none.fiscal_name = " ";
  none.practice_name = "Sol";
  doc = db::cfdi::build_cfdi_prefactura(inv, {}, none, std::nullopt);
  EXPECT_EQ(doc["descuento"].get<double>(), 100);  // never above the subtotal
  EXPECT_EQ(doc["impuestos"], Json::parse(R"({"total_impuestos_trasladados":0.0,"traslados":[]})"));
  EXPECT_TRUE(doc["total"].is_null());
  EXPECT_EQ(doc["moneda"], "EUR");
  EXPECT_EQ(doc["emisor"]["nombre"], "Sol");

  EXPECT_EQ(error("export_invoice_prefactura", R"({"invoiceId":"missing"})"), "Invoice not found");
}

TEST(PreInvoiceCheck, TellsAWellFormedRfc) {
  const std::pair<Json, bool> cases[] = {
      {"CSO010101AAA", true},  {"RUAA800101AB1", true},  {"XAXX010101000", true}, {"ruaa800101ab1", false},
      {"RUAA801301AB1", false}, {"RUA800101AB", false},  {" RUAA800101AB1", false}, {"NUÑA800101AB1", true},
      {"RUAA800100AB1", false}, {"RUAA80010$AB1", false}, {nullptr, false},
  };
  for (const auto& [rfc, valid] : cases) {
    Json doc = Json::object();
    doc["emisor"] = Json::object();
    doc["emisor"]["rfc"] = rfc;
    bool named = false;
    for (const auto& p : db::cfdi::prefactura_problems(doc)) named = named || (p.party == "emisor" && p.field == "rfc");
    EXPECT_EQ(!named, valid) << rfc.dump();
  }
}

// Before a pre-invoice is saved, the page asks what a stamping provider would refuse in it: the
// issuer's RFC, name, tax regime and place of issue, and the receiver's five fiscal fields.
TEST_F(VisitBilling, PreInvoiceChecksTheFieldsStampingNeeds) {
  const auto problems = [&](const std::string& invoice) {
    std::vector<std::string> out;
    for (const auto& p : ok("check_invoice_prefactura", R"({"invoiceId":")" + invoice + R"("})"))
      out.push_back(p["party"].get<std::string>() + "." + p["field"].get<std::string>() + ":" + p["problem"].get<std::string>());
    return out;
  };
  const std::string id = ok("create_invoice", R"({"input":{"patient_id":"p1","items":[{"description":"Consulta","quantity":1,"unit_price":100}]}})")["id"];
  // A practice and a patient with every field the standard asks for.
  EXPECT_EQ(problems(id), std::vector<std::string>{});
  // A place of issue left blank, a regime never set, a lower-case RFC: each is named.
  t.sql("UPDATE branding SET postal_code = '', regimen_fiscal = NULL, tax_id = 'cso010101aaa'");
  EXPECT_EQ(problems(id), (std::vector<std::string>{"emisor.rfc:invalid", "emisor.regimen_fiscal:missing",
                                                     "emisor.lugar_expedicion:missing"}));
  t.sql("UPDATE branding SET postal_code = '6700', regimen_fiscal = '999', tax_id = 'CSO010101AAA', fiscal_name = ' ', "
        "practice_name = ''");
  EXPECT_EQ(problems(id), (std::vector<std::string>{"emisor.nombre:missing", "emisor.regimen_fiscal:invalid",
                                                     "emisor.lugar_expedicion:invalid"}));
  t.sql("UPDATE branding SET postal_code = '06700', regimen_fiscal = '612', practice_name = 'Clínica Sol'");
  // The receiver: an RFC with a thirteenth month, a use not in the catalogue, the rest absent.
  t.sql("UPDATE patients SET fiscal_rfc = 'RUAA801301AB1', fiscal_name = NULL, fiscal_postal_code = NULL, "
        "fiscal_regimen = NULL, fiscal_uso_cfdi = 'X99' WHERE id = 'p1'");
  EXPECT_EQ(problems(id), (std::vector<std::string>{"receptor.rfc:invalid", "receptor.nombre:missing",
                                                     "receptor.regimen_fiscal_receptor:missing",
                                                     "receptor.domicilio_fiscal_receptor:missing", "receptor.uso_cfdi:invalid"}));
  // An RFC with "Ñ", the generic one for the general public and the uses of the catalogue pass.
  t.sql("UPDATE patients SET fiscal_rfc = 'NUÑA800101AB1', fiscal_name = 'Ana Núñez', fiscal_postal_code = '06600', "
        "fiscal_regimen = '616', fiscal_uso_cfdi = 'S01' WHERE id = 'p1'");
  EXPECT_EQ(problems(id), std::vector<std::string>{});
  t.sql("UPDATE patients SET fiscal_rfc = 'XAXX010101000', fiscal_uso_cfdi = 'CP01' WHERE id = 'p1'");
  EXPECT_EQ(problems(id), std::vector<std::string>{});
  // Checking writes nothing and needs the invoice.
  EXPECT_EQ(error("check_invoice_prefactura", R"({"invoiceId":"missing"})"), "Invoice not found");
}

}  // namespace
}  // namespace kalvoro::main
