// The plans a practice's file gives the statements of every list the pages read. A practice's file
// carries no statistics (the program never runs ANALYZE), so the planner's choice is the same on a
// small file as on a ten-year one: each list command is called through the gateway, every statement
// it runs is taken from the connection as it runs, and its plan (EXPLAIN QUERY PLAN) is read. No
// statement may read a large table whole where the list does not need every row, and each list is
// answered by the index made for it.
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/gateway_fixture.hpp"

namespace kalvoro::testing {
namespace {

// The statements run on every connection opened while a test of this file runs.
std::mutex traced_mutex;
std::vector<std::string>* traced = nullptr;

int trace_statement(unsigned, void*, void*, void* text) {
  const std::string sql = static_cast<const char*>(text);
  if (sql.starts_with("--")) return 0;  // a trigger's body
  std::lock_guard lock(traced_mutex);
  if (traced) traced->push_back(sql);
  return 0;
}

int watch_connection(sqlite3* db, char**, const struct sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &trace_statement, nullptr);
  return SQLITE_OK;
}

using EntryPoint = void (*)();
const EntryPoint kWatch = reinterpret_cast<EntryPoint>(&watch_connection);

// The tables a ten-year practice holds hundreds of thousands of rows of.
const std::set<std::string> kLarge = {
    "patients",          "appointments",        "invoices",      "invoice_items",          "payments",
    "audit_log",         "sync_changelog",      "field_timestamps", "records",             "documents",
    "inventory_transactions", "appointment_materials_used", "appointment_services", "notifications",
    "patient_search",    "patient_followups",   "treatment_plan_items", "dental_images", "chat_messages",
};

struct Plan {
  std::string sql;
  std::vector<std::string> lines;
};

struct ListCase {
  std::string command;
  std::string args;
  // Indexes the list's own statement must be answered by (each named in some plan of the call).
  std::vector<std::string> uses;
  // Large tables the answer needs whole (a count of everything, a report over all time).
  std::set<std::string> whole = {};
};

class ListPlans : public GatewayFixture {
 protected:
  ListPlans() { sqlite3_auto_extension(kWatch); }
  ~ListPlans() override { sqlite3_cancel_auto_extension(kWatch); }

  void SetUp() override {
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    sign_in_owner();
    t.sql(R"(
      INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES
        ('p1', 'Ana', 'Ruiz', '2026-01-05T10:00:00+00:00', '2026-01-05T10:00:00+00:00'),
        ('p2', 'Eva', 'Sol', '2026-01-06T10:00:00+00:00', '2026-01-06T10:00:00+00:00');
      UPDATE patients SET is_deleted = 1 WHERE id = 'p2';
      INSERT INTO staff (id, first_name, last_name, role) VALUES ('s1', 'Luis', 'Paz', 'dentist');
      INSERT INTO services (id, name, base_price) VALUES ('svc1', 'Consulta', 100);
      INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, staff_id, service_id) VALUES
        ('a1', 'p1', '2026-02-10', '09:00', '09:30', 'completed', 's1', 'svc1'),
        ('a2', 'p1', '2026-12-20', '10:00', '10:30', 'scheduled', 's1', 'svc1');
      INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, total, amount_paid,
        currency, created_at, updated_at) VALUES
        ('i1', 'F-1', 'p1', 'a1', 'partial', '2026-02-10', 348, 100, 'MXN', '2026-02-10T10:00:00+00:00',
         '2026-02-10T10:00:00+00:00'),
        ('i2', 'F-2', 'p2', NULL, 'sent', '2026-02-11', 100, 0, 'MXN', '2026-02-11T10:00:00+00:00',
         '2026-02-11T10:00:00+00:00');
      INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, reference_id)
        VALUES ('l1', 'i1', 'Consulta', 1, 348, 348, 'service', 'a1');
      INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date) VALUES
        ('y1', 'i1', 100, 'cash', '2026-02-10');
      INSERT INTO records (id, patient_id, record_type, title, content) VALUES
        ('r1', 'p1', 'clinical_note', 'Nota', 'Control');
      INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, reserved_quantity) VALUES
        ('it1', 'Gasas', 'caja', 10, 2, 0);
      INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost) VALUES
        ('u1', 'a1', 'it1', 1, 2);
      INSERT INTO audit_log (id, action, entity_type, entity_id, created_at) VALUES
        ('au1', 'create', 'patient', 'p1', '2026-01-05T10:00:00+00:00'),
        ('au2', 'update', 'patient', 'p1', '2026-01-07T10:00:00+00:00'),
        ('au3', 'create', 'invoice', 'i1', '2026-02-10T10:00:00+00:00');
    )");
  }

  // Every statement the call ran, with its plan; none when the call failed.
  std::optional<std::vector<Plan>> plans_of(const ListCase& c) {
    std::vector<std::string> seen;
    {
      std::lock_guard lock(traced_mutex);
      traced = &seen;
    }
    auto answer = call(*gateway, c.command, c.args);
    {
      std::lock_guard lock(traced_mutex);
      traced = nullptr;
    }
    if (!answer) {
      ADD_FAILURE() << c.command << " " << c.args << ": " << answer.error();
      return std::nullopt;
    }
    std::vector<Plan> out;
    std::set<std::string> done;
    for (const auto& sql : seen) {
      if (!done.insert(sql).second) continue;
      std::string upper;
      for (char ch : sql.substr(sql.find_first_not_of(" \t\n("), 6)) upper += static_cast<char>(std::toupper(ch));
      if (upper != "SELECT" && !upper.starts_with("WITH")) continue;
      auto st = t.db.prepare("EXPLAIN QUERY PLAN " + sql);
      if (!st) continue;  // a statement of another file (an attached one) or a pragma
      Plan p{sql, {}};
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        p.lines.push_back(st->text(3));
      }
      out.push_back(std::move(p));
    }
    return out;
  }
};

// The tables named in a statement under their aliases ("invoices i": i -> invoices).
std::map<std::string, std::string> names_in(const std::string& sql) {
  std::map<std::string, std::string> out;
  static const std::regex from(R"((?:FROM|JOIN)\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s+(?:AS\s+)?([A-Za-z_][A-Za-z0-9_]*))?)",
                               std::regex::icase);
  static const std::set<std::string> words = {"where", "on", "join", "left", "inner", "cross", "group", "order",
                                              "limit", "union", "natural", "using", "indexed", "not", "as"};
  for (std::sregex_iterator it(sql.begin(), sql.end(), from), end; it != end; ++it) {
    const std::string table = (*it)[1];
    out[table] = table;
    std::string alias = (*it)[2];
    std::string lower;
    for (char ch : alias) lower += static_cast<char>(std::tolower(ch));
    if (!alias.empty() && !words.contains(lower)) out[alias] = table;
  }
  return out;
}

bool has_limit(const std::string& sql) {
  static const std::regex limit(R"(\bLIMIT\b)", std::regex::icase);
  return std::regex_search(sql, limit);
}

// A list's total: every entry of its index is counted, the rows themselves are not read.
bool is_count(const std::string& sql) {
  static const std::regex count(R"(^\s*SELECT\s+COUNT\(\*\)\s+FROM\s+[A-Za-z_]+(\s+[A-Za-z_]+)?(\s+INDEXED BY\s+\w+)?\s+WHERE)",
                                std::regex::icase);
  return std::regex_search(sql, count);
}

// A probe for whether the table holds any row at all: it stops at the first one.
bool only_probed(const std::string& sql, const std::string& table) {
  const std::regex probe("EXISTS \\(SELECT 1 FROM " + table + "\\b", std::regex::icase);
  return std::regex_search(sql, probe);
}

// A line reading a large table whole: a scan of it, or of one of its indexes (unless a partial one,
// which holds only the rows of its condition) where nothing stops the walk early.
std::optional<std::string> reads_whole(const Plan& p, const std::set<std::string>& allowed,
                                       const std::set<std::string>& partial) {
  static const std::regex scan(R"(^SCAN ([A-Za-z_][A-Za-z0-9_]*)( USING (COVERING )?INDEX (\w+).*)?$)");
  const auto names = names_in(p.sql);
  for (const auto& line : p.lines) {
    std::smatch m;
    if (!std::regex_match(line, m, scan)) continue;
    const auto it = names.find(m[1]);
    const std::string table = it == names.end() ? std::string(m[1]) : it->second;
    if (!kLarge.contains(table) || allowed.contains(table)) continue;
    if (m[4].matched && partial.contains(m[4])) continue;
    if (only_probed(p.sql, table)) continue;
    // Walking an index in the list's order stops at the page's end; a list's total counts its index.
    if (m[2].matched && (has_limit(p.sql) || is_count(p.sql))) continue;
    return table;
  }
  return std::nullopt;
}

std::string shown(const std::vector<Plan>& plans) {
  std::string out;
  for (const auto& p : plans) {
    out += "\n  " + p.sql + "\n";
    for (const auto& l : p.lines) out += "    " + l + "\n";
  }
  return out;
}

TEST_F(ListPlans, EveryListIsAnsweredByItsIndexWithoutReadingALargeTableWhole) {
  const std::string page = R"("page":{"offset":0,"limit":25})";
  const std::vector<ListCase> cases = {
      // The register.
      {"get_patients", "{" + page + "}", {"idx_patients_live_name"}},
      {"get_all_patients", "{" + page + "}", {"idx_patients_live_name"}},
      {"get_all_patients", R"({"query":"ruiz",)" + page + "}", {}},
      {"get_archived_patients", "{" + page + "}", {"idx_patients_archived_changed"}},
      {"search_patients", R"({"query":"ana",)" + page + "}", {}},
      {"get_patients_by_ids", R"({"ids":["p1","p2"]})", {}},
      // The book.
      {"get_appointments", R"({"from":"2026-02-01","to":"2026-02-28"})", {"idx_appointments_date_start"}},
      {"get_appointments_by_date", R"({"date":"2026-02-10"})", {"idx_appointments_date_start"}},
      {"get_appointments_by_patient", R"({"patientId":"p1",)" + page + "}", {"idx_appointments_patient_date"}},
      {"get_appointments_by_status", R"({"status":"scheduled",)" + page + "}", {"idx_appointments_status_date"}},
      {"get_appointments_by_staff", R"({"staffId":"s1","from":"2026-02-01","to":"2026-02-28"})",
       {"idx_appointments_staff_date"}},
      {"get_pending_assignments", R"({"staffId":"s1"})", {}},
      // Clinical records and documents.
      {"get_records", "{" + page + "}", {"idx_records_created_order"}},
      {"get_records_by_patient", R"({"patientId":"p1",)" + page + "}", {"idx_records_patient_created"}},
      {"get_documents", "{" + page + "}", {"idx_documents_uploaded_order"}},
      {"get_documents_by_patient", R"({"patientId":"p1",)" + page + "}", {"idx_documents_patient_uploaded"}},
      {"get_documents_by_category", R"({"category":"imaging",)" + page + "}", {"idx_documents_category_uploaded"}},
      // The ledger.
      {"get_invoices", "{" + page + "}", {"idx_invoices_created_order"}},
      {"get_invoices", R"({"status":"partial",)" + page + "}", {"idx_invoices_status_created"}},
      {"get_deleted_patient_invoices", "{" + page + "}", {}},
      {"get_invoices_by_status", R"({"status":"partial",)" + page + "}", {"idx_invoices_status_created"}},
      {"get_invoices_by_patient", R"({"patientId":"p1",)" + page + "}", {"idx_invoices_patient_created"}},
      {"get_invoice", R"({"id":"i1"})", {}},
      {"get_payments_by_invoice", R"({"invoiceId":"i1"})", {}},
      {"get_pending_billing_for_patient", R"({"patientId":"p1"})", {}},
      // A record's history and the audit trail.
      {"get_audit_logs_by_entity", R"({"entityType":"patient","entityId":"p1"})", {"idx_audit_log_entity_order"}},
      {"get_audit_logs", R"({"filter":{"limit":50,"offset":0}})", {"idx_audit_log_order"}},
      {"get_audit_logs", R"({"filter":{"entity_type":"invoice","limit":50,"offset":0}})", {"idx_audit_log_type_order"}},
      {"get_audit_logs", R"({"filter":{"entity_type":"patient","entity_id":"p1","limit":50,"offset":0}})",
       {"idx_audit_log_entity_order"}},
      {"get_audit_logs", R"({"filter":{"action":"update","limit":50,"offset":0}})", {"idx_audit_log_action_order"}},
      {"get_recent_activity", R"({"limit":20})", {"idx_audit_log_order"}},
      // Stock.
      {"get_item_transactions", R"({"itemId":"it1",)" + page + "}", {"idx_inv_trans_item_history"}},
      {"get_inventory_items", "{" + page + "}", {}},
      // Follow-ups and recalls.
      {"list_patient_followups", R"({"patientId":"p1"})", {}},
      {"list_upcoming_followups", R"({})", {}},
      {"get_patient_recare", R"({"patientId":"p1"})", {}},
      {"get_patient_history", R"({"patientId":"p1"})", {}},
      {"list_appointment_history", R"({"appointmentId":"a1"})", {}},
      // The reports over a range of dates.
      {"get_report_summary", R"({"dateFrom":"2026-01-01","dateTo":"2026-12-31"})", {}},
      {"get_top_services", R"({"dateFrom":"2026-01-01","dateTo":"2026-12-31"})", {}},
      {"get_monthly_material_usage", R"({"months":12})", {}},
      {"get_top_used_materials", R"({"limit":10,"dateFrom":"2026-01-01","dateTo":"2026-12-31"})", {}},
      {"get_material_usage_traceability", R"({"itemId":"it1","dateFrom":"2026-01-01","dateTo":"2026-12-31",)" + page + "}", {}},
      {"get_revenue_stats", "{}", {}},
      {"get_monthly_trends", "{}", {}},
      {"get_financial_trends", "{}", {}},
      {"get_dashboard_stats", "{}", {}, {"patients"}},
  };
  std::set<std::string> partial;
  for (const auto& row : t.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE '% WHERE %'"))
    partial.insert(row[0]);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const auto found = plans_of(c);
    if (!found) continue;
    const auto& plans = *found;
    if (std::getenv("DUMP_PLANS")) std::printf("== %s %s%s\n", c.command.c_str(), c.args.c_str(), shown(plans).c_str());
    for (const auto& p : plans)
      if (auto table = reads_whole(p, c.whole, partial))
        ADD_FAILURE() << c.command << " reads all of " << *table << ":" << shown({p});
    for (const auto& index : c.uses) {
      bool used = false;
      for (const auto& p : plans)
        for (const auto& l : p.lines) used = used || l.find(" INDEX " + index + " ") != std::string::npos ||
                                                  l.ends_with(" INDEX " + index);
      EXPECT_TRUE(used) << c.command << " is not answered by " << index << ":" << shown(plans);
    }
  }
}

}  // namespace
}  // namespace kalvoro::testing
