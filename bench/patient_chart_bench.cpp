// The patient chart's reads over a ten-year practice: 5,000 patients, 100,000 visits with their
// service lines (some duplicated by a second device), materials, notes and invoices, and 20,000
// follow-ups; one long-standing patient has 150 visits and 200 follow-ups (--visits=N for another
// count of visits). Each read goes through the gateway (JSON arguments, gate, pooled connection,
// records, JSON answer) against, on a raw SQLCipher handle of the same encrypted file, the plain way
// of reading the same rows: the visit query and then each of the six lists for all its visits in
// one statement, every column read as text.
//
// Warm: each case runs --reps times (default 15), gateway and raw side by side in every round, and
// the medians are compared. Cold: a fresh pool and a fresh handle, so SQLite's page cache starts
// empty; the system's file cache stays warm. Memory: the peak resident growth while the longest
// history is answered, against its size.
#include <algorithm>
#include <functional>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domains/scheduling/appointments.hpp"
#include "store/connect.hpp"
#include "sync/natural_key.hpp"
#include "domains/patients/patient_followups.hpp"
#include "support/gateway_host.hpp"
#include "support/patient_data.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;

// The host is created with this raw SQLCipher key, and the raw handle takes its options from the
// host, so both sides decrypt the same file.
const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

// Runs one generating statement or ends the program, with the first 80 characters of the SQL as
// the label, enough to tell which step failed.
void sql(db::Connection& c, const std::string& text) { testing::or_exit(c.exec(text), text.substr(0, 80)); }

// Ten years of visits spread over the patients, each with what a visit leaves behind.
void generate(db::Connection& c, int chart_visits) {
  // The whole generation is one transaction, which spares a commit for each statement. A failure
  // ends the program, so there is no rollback path.
  sql(c, "BEGIN");
  // The recursive query counts from 1 to 60 and gives svc-1 to svc-60. Visits pick a service with
  // 1 + rowid % 60, so this count and that modulus must change together; the same holds for the
  // 120 items and the 12 templates of each kind.
  sql(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
         "INSERT INTO services (id, name, base_price) SELECT 'svc-' || i, 'Service ' || i, 100 + i FROM n");
  sql(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
         "INSERT INTO inventory_items (id, name, unit) SELECT 'item-' || i, 'Item ' || i, 'unit' FROM n");
  sql(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
         "INSERT INTO treatment_plan_templates (id, name, expected_sessions) SELECT 'tp-' || i, 'Plan ' || i, 6 FROM n");
  sql(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
         "INSERT INTO prescription_templates (id, name) SELECT 'rx-' || i, 'Rx ' || i FROM n");
  // Holds one row, the first patient that is not deleted, since the history queries drop deleted
  // patients. A temporary table is visible on this connection only, so the statements that read it
  // must run here too.
  sql(c, "CREATE TEMP TABLE chart_patient AS SELECT id FROM patients WHERE is_deleted = 0 ORDER BY rowid LIMIT 1");
  // 100,000 visits over 3,650 days; the chart's patient gets the first `chart_visits` of them.
  sql(c, fmt::format(
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999), "
             "p AS (SELECT id, ROW_NUMBER() OVER (ORDER BY rowid) - 1 AS k FROM patients), pc AS (SELECT COUNT(*) AS c FROM p) "
             "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, notes, created_at) "
             "SELECT printf('apt-%06d', i), CASE WHEN i < {0} THEN (SELECT id FROM chart_patient) "
             "ELSE (SELECT id FROM p WHERE k = (i * 7919) % (SELECT c FROM pc)) END, "
             "date('2016-01-01', '+' || (i * 3650 / 100000) || ' days'), printf('%02d:%02d', 8 + i % 10, (i % 2) * 30), "
             "printf('%02d:%02d', 8 + i % 10, (i % 2) * 30 + 29), CASE i % 20 WHEN 0 THEN 'cancelled' WHEN 1 THEN 'scheduled' "
             "ELSE 'completed' END, 'consultation', 'Visit ' || i, datetime('2016-01-01', '+' || i || ' minutes') FROM n",
             chart_visits));
  // Every visit gets one service line, whose id is derived from the visit's id and so cannot
  // repeat.
  sql(c, "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) "
         "SELECT 'line-' || a.id, a.id, 'svc-' || (1 + a.rowid % 60), 120, a.created_at FROM appointments a");
  // Visits with an even rowid get a second service. The shift by 7 makes it differ from the first:
  // rowid 2 has svc-3 from the statement above and svc-10 from this one.
  sql(c, "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) "
         "SELECT 'line2-' || a.id, a.id, 'svc-' || (1 + (a.rowid + 7) % 60), 80, a.created_at FROM appointments a WHERE a.rowid % 2 = 0");
  // A second device added the same service to one visit in five.
  sql(c, "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) "
         "SELECT printf('sk-%020d', a.rowid), a.id, 'svc-' || (1 + a.rowid % 60), 120, a.created_at FROM appointments a "
         "WHERE a.rowid % 5 = 0");
  // Eighteen of every twenty visits are completed, so this adds 90,000 rows, as the invoices and
  // the notes do below.
  sql(c, "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, created_at) "
         "SELECT 'mu-' || a.id, a.id, 'item-' || (1 + a.rowid % 120), 2, a.created_at FROM appointments a WHERE a.status = 'completed'");
  // Since the rowids taken here are multiples of 4, rowid % 12 can be 0, 4 or 8, and the plans in
  // use are tp-1, tp-5 and tp-9, with session numbers 1, 3 or 5.
  sql(c, "INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number) "
         "SELECT 'atp-' || a.id, a.id, 'tp-' || (1 + a.rowid % 12), 1 + a.rowid % 6 FROM appointments a WHERE a.rowid % 4 = 0");
  // Multiples of 6 leave 0 or 6 modulo 12, so the prescriptions use rx-1 and rx-7.
  sql(c, "INSERT INTO appointment_prescriptions (id, appointment_id, template_id, dosage_override) "
         "SELECT 'ap-' || a.id, a.id, 'rx-' || (1 + a.rowid % 12), '1 tablet' FROM appointments a WHERE a.rowid % 6 = 0");
  // Each invoice is paid in full, so the balance that the chart computes from total and
  // amount_paid is 0.
  sql(c, "INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, total, amount_paid, currency, created_at) "
         "SELECT 'inv-' || a.id, 'F-' || a.rowid, a.patient_id, a.id, 'paid', a.date, 200, 200, 'MXN', a.created_at "
         "FROM appointments a WHERE a.status = 'completed'");
  sql(c, "INSERT INTO records (id, patient_id, appointment_id, record_type, title, content, created_at) "
         "SELECT 'rec-' || a.id, a.patient_id, a.id, 'consultation', 'Note', 'Findings and plan for the visit, a few lines long.', "
         "a.created_at FROM appointments a WHERE a.status = 'completed'");
  // Follow-ups: 200 for the chart's patient, the rest spread, one in three completed.
  sql(c, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999), "
         "p AS (SELECT id, ROW_NUMBER() OVER (ORDER BY rowid) - 1 AS k FROM patients), pc AS (SELECT COUNT(*) AS c FROM p) "
         "INSERT INTO patient_followups (id, patient_id, reason, channel, due_at, completed_at, created_at, updated_at) "
         "SELECT printf('fu-%06d', i), CASE WHEN i < 200 THEN (SELECT id FROM chart_patient) "
         "ELSE (SELECT id FROM p WHERE k = (i * 104729) % (SELECT c FROM pc)) END, 'Call back ' || i, 'phone', "
         "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2016-01-01', '+' || (i * 5) || ' hours'), "
         "CASE WHEN i % 3 = 0 THEN '2026-01-01T00:00:00+00:00' END, '2016-01-01', '2016-01-01' FROM n");
  sql(c, "COMMIT");
}

// Reads a statement to its end and returns the number of bytes read, ending the program on an
// error.
std::size_t drain(db::Statement& st) { return testing::or_exit(testing::drain(st)).bytes; }

// The visit history read the plain way: the visits, then each of the six lists for all of them at
// once (one statement per list, the visits' ids as one array looked up by the list's visit index).
std::size_t raw_history(db::Connection& c, const std::string& visits_sql, const std::string& bind) {
  // Built once and kept for later calls. The alias passed in has to be the one the first list
  // statement gives to appointment_services.
  static const std::string visible = db::natural_key_visible_predicate(db::kAppointmentServicesKey, "aps");
  // All visit ids travel in one JSON parameter. The SQL text therefore stays the same for any
  // number of visits, which lets the prepared statement be reused and keeps clear of SQLite's
  // limit on bound parameters.
  const std::string in_visits = " IN (SELECT value FROM json_each(?1)) AND ";
  // The lists do not select the visit's id, and their rows are ordered across all visits instead
  // of by visit. This side measures reading alone and does not assemble lines under their visits.
  const std::string per_visit[] = {
      "SELECT aps.id, aps.service_id, s.name, 1, aps.service_fee FROM appointment_services aps JOIN services s ON s.id = "
      "aps.service_id WHERE aps.appointment_id" + in_visits + visible + " ORDER BY aps.added_at, aps.id",
      "SELECT amu.id, amu.item_id, ii.name, ii.unit, amu.quantity_used FROM appointment_materials_used amu JOIN inventory_items "
      "ii ON ii.id = amu.item_id WHERE amu.appointment_id" + in_visits + "(amu.is_deleted = 0 OR amu.is_deleted IS NULL) "
      "ORDER BY amu.created_at",
      "SELECT atp.id, atp.template_id, tpt.name, atp.session_number, tpt.expected_sessions, atp.is_final_session, "
      "atp.clinician_notes FROM appointment_treatment_plans atp JOIN treatment_plan_templates tpt ON tpt.id = atp.template_id "
      "WHERE atp.appointment_id" + in_visits + "(atp.is_deleted = 0 OR atp.is_deleted IS NULL) ORDER BY atp.created_at",
      "SELECT ap.id, ap.template_id, pt.name, ap.dosage_override, ap.frequency_override, ap.duration_override, "
      "ap.dispensed_quantity, ap.clinician_notes, ap.issued_at FROM appointment_prescriptions ap JOIN prescription_templates pt "
      "ON pt.id = ap.template_id WHERE ap.appointment_id" + in_visits + "(ap.is_deleted = 0 OR ap.is_deleted IS NULL) "
      "ORDER BY ap.created_at",
      "SELECT id, invoice_number, status, total, total - COALESCE(amount_paid, 0), issue_date, currency FROM invoices WHERE "
      "appointment_id" + in_visits + "(is_deleted = 0 OR is_deleted IS NULL) ORDER BY created_at",
      "SELECT id, record_type, title, content, created_at FROM records WHERE appointment_id" + in_visits +
      "(is_deleted = 0 OR is_deleted IS NULL) ORDER BY created_at",
  };

  auto visits = testing::or_exit(c.prepare(visits_sql));
  // The statement for one patient has a placeholder, while those across patients have none, and
  // SQLite reports a range error for a binding without one.
  if (!bind.empty()) visits.bind(1, bind);
  std::vector<std::string> ids;
  std::size_t bytes = 0;
  for (;;) {
    auto row = testing::or_exit(visits.step());
    if (!row) break;
    // The first column must be the visit's id, since the six list statements are driven by what is
    // collected here.
    ids.push_back(visits.text(0));
    for (int i = 0; i < visits.column_count(); ++i) bytes += visits.text(i).size();
  }
  // Gives text such as ["apt-000149","apt-000148"]. With no visits it is [], and each list
  // statement then returns no rows.
  const std::string visit_ids = nlohmann::json(ids).dump();
  for (const auto& q : per_visit) {
    auto st = testing::or_exit(c.prepare_cached(q));
    // A cached statement may come back already stepped by an earlier round, and it must be reset
    // before it can take a new binding.
    st.reset();
    st.bind(1, visit_ids);
    bytes += drain(st);
  }
  return bytes;
}

// The deleted-patient test sits in the join condition, so each caller can append its own WHERE
// clause. The trailing space keeps the two pieces apart.
constexpr const char* kVisitHead =
    "SELECT a.id, a.patient_id, (p.first_name || ' ' || p.last_name), a.date, a.start_time, a.status, a.appointment_type, "
    "a.notes, a.cancellation_reason FROM appointments a JOIN patients p ON p.id = a.patient_id AND (p.is_deleted = 0 OR "
    "p.is_deleted IS NULL) ";

// Pairs a gateway command and its JSON arguments with a raw function that reads the same rows. A
// filter or limit changed on one side has to be changed on the other for the ratio to keep its
// meaning.
struct Case {
  std::string name;
  std::string command;
  std::string args;
  std::function<void(db::Connection&)> raw;
};

}  // namespace

int main(int argc, char** argv) {
  int reps = 15, chart_visits = 150;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--reps=")) reps = std::max(1, std::atoi(argv[i] + 7));
    // Values above 100,000 change nothing further, because by then every generated visit already
    // belongs to the chart's patient.
    if (a.starts_with("--visits=")) chart_visits = std::max(1, std::atoi(argv[i] + 9));
  }
  auto host = testing::or_exit(testing::GatewayHost::create({.key = kKey}), "gateway");
  std::string patient;
  {
    auto c = testing::or_exit(host->pool()->acquire());
    kalvoro::bench::PatientDataOptions o;
    o.count = 5'000;
    // Patients come first, because the visits are spread with a remainder by the number of
    // patients.
    testing::or_exit(kalvoro::bench::generate_patients(c.get(), o), "patients");
    // This commits before the index steps run. One of those works through the pool rather than
    // this connection, and a write transaction still open here could block it.
    generate(c.get(), chart_visits);
    // The indexes an opening installs beside the versioned schema.
    testing::or_exit(db::patient_followups::install_followup_indexes(host->pool()), "indexes");
    testing::or_exit(db::appointments::install_appointment_indexes(c.get()), "indexes");
    // No ANALYZE: the program never runs one.
    auto id = testing::or_exit(c->query_value("SELECT patient_id FROM appointments WHERE id = 'apt-000000'"));
    // Visit 0 belongs to the chart's patient, because chart_visits is at least 1, so its row leads
    // to the patient without reading the temporary table.
    if (!id) die("no chart patient");
    patient = std::get<std::string>(*id);
  }
  // A failing command ends the program under its own name, so an error reply can't be timed as if
  // it were a quick answer.
  auto call = [&](const std::string& name, const std::string& args) { return testing::or_exit(host->call(name, args), name); };

  // Ends inside the WHERE clause, so the cases append conditions with AND. The template join is a
  // LEFT JOIN because the generated follow-ups have no template, and an inner join would drop them
  // all.
  const std::string pf_select =
      "SELECT pf.id, pf.patient_id, (p.first_name || ' ' || p.last_name), p.phone, p.email, pf.appointment_id, "
      "pf.treatment_template_id, tpt.name, pf.reason, pf.notes, pf.channel, pf.contact_snapshot, pf.due_at, "
      "pf.assigned_to_staff_id, pf.completed_at, pf.completed_by_staff_id, pf.outcome, pf.created_at, pf.updated_at FROM "
      "patient_followups pf JOIN patients p ON p.id = pf.patient_id LEFT JOIN treatment_plan_templates tpt ON tpt.id = "
      "pf.treatment_template_id WHERE (pf.is_deleted = 0 OR pf.is_deleted IS NULL) AND (p.is_deleted = 0 OR p.is_deleted IS NULL) ";
  // The longest history has to stay first: the cold case and the memory measurement both take
  // cases.front(). The raw functions capture patient and pf_select by reference, which works
  // because both live until main returns.
  const std::vector<Case> cases = {
      {"history of the long-standing patient", "get_patient_history", fmt::format(R"({{"patientId":"{}"}})", patient),
       [&](db::Connection& c) {
         // Besides its first chart_visits visits, this patient also takes its turn in the spread
         // over all patients, which adds about twenty more.
         raw_history(c, std::string(kVisitHead) + "WHERE a.patient_id = ? AND (a.is_deleted = 0 OR a.is_deleted IS NULL) "
                                                  "ORDER BY a.date DESC, a.start_time DESC", patient);
       }},
      {"history across patients, 100 newest", "list_appointment_history", "{}",
       [&](db::Connection& c) {
         raw_history(c, std::string(kVisitHead) + "WHERE (a.is_deleted = 0 OR a.is_deleted IS NULL) "
                                                  "ORDER BY a.date DESC, a.start_time DESC LIMIT 100", "");
       }},
      {"history across patients, one month", "list_appointment_history",
       R"({"dateFrom":"2020-03-01","dateTo":"2020-03-31","limit":500})",
       [&](db::Connection& c) {
         // At about 27 visits a day some 850 are generated for this month, more than the limit, so
         // the 500 in the arguments and the one in this SQL must stay equal.
         raw_history(c, std::string(kVisitHead) + "WHERE (a.is_deleted = 0 OR a.is_deleted IS NULL) AND a.date >= '2020-03-01' "
                                                  "AND a.date <= '2020-03-31' ORDER BY a.date DESC, a.start_time DESC LIMIT 500", "");
       }},
      {"follow-ups of the patient, completed too", "list_patient_followups",
       fmt::format(R"({{"patientId":"{}","includeCompleted":true}})", patient),
       [&](db::Connection& c) {
         auto st = testing::or_exit(c.prepare(pf_select + "AND pf.patient_id = ? ORDER BY pf.due_at"));
         st.bind(1, patient);
         drain(st);
       }},
      {"follow-ups due up to a day", "list_upcoming_followups", R"({"untilDate":"2016-03-01T00:00:00+00:00"})",
       [&](db::Connection& c) {
         // Follow-up i is due 5 * i hours after the start of 2016, and this bound lies 1,440 hours
         // in, so i runs from 0 to 288. The 97 divisible by 3 are completed, which leaves at most
         // 192 rows.
         auto st = testing::or_exit(c.prepare(pf_select + "AND pf.completed_at IS NULL AND pf.due_at <= ? ORDER BY pf.due_at"));
         st.bind(1, "2016-03-01T00:00:00+00:00");
         drain(st);
       }},
  };

  // Opened after the data is committed and kept for all warm cases, so its page cache and cached
  // statements carry over from round to round.
  auto conn = db::open_connection(host->connect_options());
  if (!conn) die(conn.error());
  std::cout << fmt::format("5,000 patients, 100,000 visits, {} visits for the chart's patient; {} rounds, medians in ms\n\n",
                           chart_visits, reps);
  namespace bench = kalvoro::bench;
  bench::print_table_head("case");
  for (const auto& c : cases)
    bench::print_row(c.name, bench::time_warm(reps, {[&] { call(c.command, c.args); }, [&] { c.raw(*conn); }}));

  std::cout << "\n";
  bench::print_table_head("cold");
  {
    const auto& c = cases.front();
    // The raw function is handed over unbound, so it runs on the connection it is given and not on
    // conn, whose page cache is already filled.
    bench::print_row(c.name, bench::time_cold(std::min(reps, 7), *host, [&] { call(c.command, c.args); }, c.raw));
  }

  std::size_t reply = 0;
  // The reply's size is carried out through the captured variable, since the call's result is just
  // the memory growth. The ratio below divides by at least 1, so an empty reply cannot cause a
  // division by zero.
  const std::size_t peak = bench::peak_growth([&] { reply = call(cases.front().command, cases.front().args).size(); });
  std::cout << fmt::format("\nlongest history: reply {:.2f} MB, peak growth {:.2f} MB = {:.2f}x the reply\n", reply / 1e6,
                           peak / 1e6, static_cast<double>(peak) / static_cast<double>(std::max<std::size_t>(reply, 1)));
  conn->close();
  return 0;
}
