// The searches the page's search box sends, through the gateway: each list command given a query,
// its label codes and a limit answers exactly what the lower-case substring rules computed over the
// whole list give (English and Spanish labels, accents and case, year fragments, invoice numbers, the
// caps), appointments carry their patient's name, and a member without a list's right is refused it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text_fold.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Ids = std::vector<std::string>;
using Labels = std::map<std::string, std::string>;

// The interface's labels of the coded values, per language.
struct Language {
  // Shown in the failure trace, so a failing query can be tied to the language whose labels were
  // in use.
  std::string name;
  // Each map goes from the stored code to the text on screen. A code without an entry, such as
  // "laser-custom", has no label in either language.
  Labels appointment_type, appointment_status, record_type, invoice_status;
};
// Built once on first use and shared by reference afterwards. English must stay at index 0,
// because the busy-book test takes languages()[0] as its English table.
const std::vector<Language>& languages() {
  static const std::vector<Language> all = {
      {"en",
       {{"consultation", "Consultation"}, {"follow-up", "Follow-up"}, {"procedure", "Procedure"},
        {"emergency", "Emergency"}, {"checkup", "Check-up"}, {"other", "Other"}},
       {{"scheduled", "Scheduled"}, {"confirmed", "Confirmed"}, {"completed", "Completed"},
        {"cancelled", "Cancelled"}, {"no-show", "No-show"}},
       {{"consultation", "Consultation"}, {"treatment", "Treatment"}, {"prescription", "Prescription"},
        {"lab", "Lab results"}, {"imaging", "Imaging"}, {"notes", "Notes"}},
       {{"draft", "Draft"}, {"sent", "Sent"}, {"partial", "Partially paid"}, {"paid", "Paid"},
        {"overdue", "Overdue"}, {"cancelled", "Cancelled"}}},
      {"es",
       {{"consultation", "Consulta"}, {"follow-up", "Seguimiento"}, {"procedure", "Procedimiento"},
        {"emergency", "Urgencia"}, {"checkup", "Revisión"}, {"other", "Otro"}},
       {{"scheduled", "Programada"}, {"confirmed", "Confirmada"}, {"completed", "Completada"},
        {"cancelled", "Cancelada"}, {"no-show", "Inasistencia"}},
       {{"consultation", "Consulta"}, {"treatment", "Tratamiento"}, {"prescription", "Receta"},
        {"lab", "Resultados de laboratorio"}, {"imaging", "Imagenología"}, {"notes", "Notas"}},
       {{"draft", "Borrador"}, {"sent", "Enviada"}, {"partial", "Pago parcial"}, {"paid", "Pagada"},
        {"overdue", "Vencida"}, {"cancelled", "Cancelada"}}},
  };
  return all;
}

// Only the text is lowered here, so the caller must pass a query that already went through
// db::lower_text; an upper-case query would match nothing. An empty query is held by any text,
// because find("") returns 0.
bool holds(const std::string& text, const std::string& lowered) {
  return db::lower_text(text).find(lowered) != std::string::npos;
}
// An unknown code stands as its own label. The rules therefore match "laser-custom" and
// "custom-form" by their raw text, whatever the language.
std::string label(const Labels& map, const std::string& code) {
  auto found = map.find(code);
  return found == map.end() ? code : found->second;
}
// What the page sends: the codes whose label holds the query.
Json codes(const Labels& map, const std::string& lowered) {
  // Starts as an array so that a query matching no label sends [] and not null. The map gives the
  // codes in sorted order: "pag" over the Spanish invoice labels gives ["paid", "partial"], from
  // "Pagada" and "Pago parcial".
  Json out = Json::array();
  for (const auto& [code, text] : map)
    if (holds(text, lowered)) out.push_back(code);
  return out;
}
// Null or any other non-string value reads as empty text, so an unset column neither throws in get
// nor matches a non-empty query.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Holds a small data set with known edge rows, plus a second implementation of the matching rules
// in plain C++. The tests read a list whole, apply those rules to it and compare the outcome with
// what the search commands return.
class GlobalSearch : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // sign-in and the inserts would run on a half-built fixture.
    if (HasFatalFailure()) return;
    sign_in_owner();
    // p6 is archived but still gets appointments below, which is how the tests reach an
    // appointment whose patient has no live name. p3's upper-case accented first name exercises
    // lower-casing beyond ASCII.
    t.sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p1', 'Ana', 'Álvarez', 0), "
          "('p2', 'Andrés', 'Peña', 0), ('p3', 'ÓSCAR', 'Núñez', 0), ('p4', 'María José', 'García López', 0), "
          "('p5', 'Zoë', 'Smith', 0), ('p6', 'Ana', 'Archivada', 1)");
    // "laser-custom" is in neither label table, so it can be found by its raw code alone.
    const std::vector<std::string> types = {"consultation", "follow-up", "procedure", "checkup", "laser-custom"};
    const std::vector<std::string> statuses = {"scheduled", "completed", "cancelled", "no-show", "confirmed"};
    std::string values;
    // The different cycle lengths mix patients, dates, statuses and types. Row 7, for example, is
    // a cancelled check-up of p2 on 2025-08-08, and it is the one marked deleted. Days stop at 27,
    // so the dates are valid in any month, and (i / 2) % 5 keeps the type from moving in step with
    // the status.
    for (int i = 0; i < 40; ++i) {
      const std::string date = fmt::format("{}-{:02}-{:02}", 2022 + i % 4, i % 12 + 1, i % 27 + 1);
      values += fmt::format("{}('a{}', 'p{}', '{}', '{:02}:00', '{:02}:30', '{}', '{}', {})", values.empty() ? "" : ", ",
                            i, i % 6 + 1, date, 8 + i % 9, 8 + i % 9, statuses[i % 5], types[(i / 2) % 5],
                            i == 7 ? 1 : 0);
    }
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
          "is_deleted) VALUES " + values);
    // r7 has a record type without a label and r8 is deleted, which leaves seven live rows. The
    // titles are the same under both languages, so a difference between languages can come from
    // the type labels alone.
    t.sql("INSERT INTO records (id, patient_id, record_type, title, content, created_at, is_deleted) VALUES "
          "('r1', 'p1', 'consultation', 'Control de presión', '', '2024-01-02 10:00:00', 0), "
          "('r2', 'p2', 'lab', 'Blood test 2024', '', '2024-02-02 10:00:00', 0), "
          "('r3', 'p3', 'notes', 'Revisión anual', '', '2023-05-02 10:00:00', 0), "
          "('r4', 'p1', 'treatment', 'Tratamiento de conducto', '', '2025-01-02 10:00:00', 0), "
          "('r5', 'p4', 'prescription', 'Receta de ibuprofeno', '', '2024-03-02 10:00:00', 0), "
          "('r6', 'p5', 'imaging', 'Radiografía panorámica', '', '2022-03-02 10:00:00', 0), "
          "('r7', 'p2', 'custom-form', 'Escala de dolor', '', '2024-04-02 10:00:00', 0), "
          "('r8', 'p2', 'notes', 'Nota borrada', '', '2024-04-03 10:00:00', 1)");
    const std::vector<std::string> invoice_statuses = {"draft", "sent", "partial", "paid", "overdue", "cancelled"};
    // The same buffer is reused, so the appointment rows must be cleared first or they would end
    // up in the invoice insert. Invoice 11 becomes INV-2025-0012, the one number the query "0012"
    // finds. The creation month wraps after twelve rows, so invoices 0 and 12 share a creation
    // time.
    values.clear();
    for (int i = 0; i < 14; ++i)
      values += fmt::format("{}('i{}', 'INV-{}-{:04}', 'p{}', '{}', '2024-01-01', {}, {}, '2024-{:02}-01 09:00:00')",
                            values.empty() ? "" : ", ", i, 2023 + i % 3, i + 1, i % 6 + 1, invoice_statuses[i % 6],
                            100 + i, 100 + i, i % 12 + 1);
    t.sql("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, total, created_at) "
          "VALUES " + values);
    // The two glove items differ in case, so "guantes" has to find both. m4 is inactive, as is
    // service s4 below; the expectation follows whatever the whole list returns for them.
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, is_active) VALUES ('m1', 'Guantes de látex', 10, "
          "1), ('m2', 'Gasas estériles', 5, 1), ('m3', 'Jeringa 5 ml', 3, 1), ('m4', 'Agujas', 8, 0), ('m5', "
          "'GUANTES nitrilo', 2, 1), ('m6', 'Anestesia local', 1, 1), ('m7', 'Algodón', 4, 1)");
    t.sql("INSERT INTO services (id, name, category, base_price, is_active) VALUES ('s1', 'Limpieza dental', "
          "'Prevención', 50, 1), ('s2', 'Consulta general', 'General', 30, 1), ('s3', 'Extracción', 'Cirugía', 80, "
          "1), ('s4', 'Blanqueamiento', 'Estética', 120, 0), ('s5', 'Consulta de urgencia', 'General', 60, 1)");
  }

  // The whole lists as the page would otherwise read them.
  Json all(const std::string& command) { return ok_json(command, "{}"); }

  // Keeps the order of the rows. The comparisons built on it therefore check the order of the
  // answer as well as its members.
  Ids ids(const Json& rows, const std::function<std::string(const Json&)>& id) {
    Ids out;
    for (const auto& r : rows) out.push_back(id(r));
    return out;
  }

  // Takes the list by value so it can be cut in place. No cap means the whole list, and a list
  // shorter than the cap is returned as it is.
  static Ids first(Ids all, std::optional<std::size_t> cap) {
    if (cap && all.size() > *cap) all.resize(*cap);
    return all;
  }

  // Appointments: patient name, type (raw or label), status label, date.
  static Ids appointment_rule(const Json& appointments, const std::map<std::string, std::string>& names,
                              const Language& lang, const std::string& low) {
    // Walks the appointments in the order of the whole list, so cutting the result with first()
    // gives the rows a capped search must answer. An appointment is added once even if several of
    // its fields match.
    Ids want;
    for (const auto& a : appointments) {
      const std::string type = text_of(a["appointment_type"]), status = text_of(a["status"]);
      // A patient who is not in the map contributes no name, but the appointment can still match
      // by type, status or date.
      const auto name = names.find(a["patient_id"].get<std::string>());
      if ((name != names.end() && holds(name->second, low)) || holds(type, low) ||
          holds(label(lang.appointment_type, type), low) || holds(label(lang.appointment_status, status), low) ||
          holds(text_of(a["date"]), low))
        want.push_back(a["id"].get<std::string>());
    }
    return want;
  }

  // Joins first and last name with one space, as the search must, so that "josé g" can match
  // across the boundary between them. A patient the list leaves out has no entry here, and
  // appointment_rule then treats the appointment as nameless.
  std::map<std::string, std::string> live_names() {
    std::map<std::string, std::string> names;
    for (const auto& p : all("get_all_patients"))
      names[p["id"].get<std::string>()] = p["first_name"].get<std::string>() + " " + p["last_name"].get<std::string>();
    return names;
  }

  // Takes the extra fields by value and adds to that copy. Without a cap the limit key is left out
  // entirely, not sent as null. Building the text with dump() escapes the query, which the query
  // consisting of a double quote depends on.
  std::string args(const std::string& query, std::optional<std::size_t> cap, Json extra = Json::object()) {
    extra["query"] = query;
    if (cap) extra["limit"] = *cap;
    return extra.dump();
  }
};

// The lists are read once with empty arguments and serve as the reference for all combinations of
// language, query and cap. Nothing in the loop writes, so that reference stays valid to the end.
TEST_F(GlobalSearch, EachSourceAnswersTheSubstringRulesOverItsWholeList) {
  const auto names = live_names();
  const Json appointments = all("get_appointments");
  const Json records = all("get_records");
  const Json invoices = all("get_invoices");
  const Json items = all("get_inventory_items");
  const Json services = all("get_services");
  // 40 rows less the deleted a7, and 8 records less r8 below. Appointments of the archived p6
  // count here. Fixed sizes stop a comparison between two empty lists from passing unnoticed.
  ASSERT_EQ(appointments.size(), 39u);
  ASSERT_EQ(records.size(), 7u);

  // Covers fragments that cross a date's dashes ("-01-", "023-1"), the LIKE wildcards "%" and "_"
  // that must count as plain characters, a lone quote, a query ending in a space, and queries such
  // as "zzz" and "2099" that find nothing.
  const std::vector<std::string> queries = {
      "a",      "A",      "an",      "Ana",   "ÁLV",       "álv",      "alv",         "peña",    "PENA",
      "ñ",      "ó",      "2024",    "2023-0", "-0",       "inv-2024", "0012",        "INV",     "pag",
      "paid",   "comp",   "cons",    "consulta", "revisión", "revision", "lab",       "zzz",     "ía ",
      "laser",  "5 ml",   "guantes", "urg",    "Seguim",    "no-",      "cancel",     "prog",    "-",
      "josé g", "parcial", "%",      "_",      "\"",        "0",        "1",          "e",       "x",
      "-01-",   "023-1",  "2099",    "2025-1", "024",       "---",
  };
  for (const auto& lang : languages()) {
    for (const auto& q : queries) {
      // The expectation folds text with the same db::lower_text, so how accents are treated is
      // decided there and not repeated in this test.
      const std::string low = db::lower_text(q);
      // Runs with a cap of 5 and with none, because a capped answer must be the beginning of the
      // uncapped one and not just any five matches.
      for (std::optional<std::size_t> cap : {std::optional<std::size_t>{5}, std::optional<std::size_t>{}}) {
        SCOPED_TRACE(lang.name + " \"" + q + "\" limit " + (cap ? std::to_string(*cap) : "none"));
        Ids want = appointment_rule(appointments, names, lang, low);
        // The codes depend on the language: "prog" sends ["scheduled"] in Spanish, from
        // "Programada", and an empty list in English, so the same text finds appointments in one
        // language and none in the other.
        const Json found = ok_json("get_appointments",
                                   args(q, cap, {{"types", codes(lang.appointment_type, low)},
                                                 {"statuses", codes(lang.appointment_status, low)}}));
        // A search wraps its rows as an appointment plus a patient name, while the whole list
        // holds bare appointments. That is why the id is read one level deeper here than in
        // appointment_rule.
        EXPECT_EQ(ids(found, [](const Json& m) { return m["appointment"]["id"].get<std::string>(); }),
                  first(want, cap))
            << "appointments";
        // The name comes back whichever field matched. For the archived patient's appointments it
        // must be empty; text_of lets null count as empty.
        for (const auto& m : found) {
          const auto name = names.find(m["appointment"]["patient_id"].get<std::string>());
          EXPECT_EQ(text_of(m["patient_name"]), name == names.end() ? "" : name->second);
        }

        // Notes: title, record type or its label.
        want.clear();
        for (const auto& r : records) {
          // The record's content is not part of the rule, so a search that also looked there would
          // return more than expected.
          const std::string type = text_of(r["record_type"]);
          if (holds(text_of(r["title"]), low) || holds(type, low) || holds(label(lang.record_type, type), low))
            want.push_back(r["id"].get<std::string>());
        }
        EXPECT_EQ(ids(ok_json("get_records", args(q, cap, {{"types", codes(lang.record_type, low)}})),
                      [](const Json& r) { return r["id"].get<std::string>(); }),
                  first(want, cap))
            << "records";

        // Invoices: number, status or its label.
        want.clear();
        for (const auto& d : invoices) {
          // The raw status counts next to its label. With Spanish labels "paid" is in none of
          // them, so no code is sent, yet invoices with the status "paid" must still be found.
          const std::string status = text_of(d["invoice"]["status"]);
          if (holds(text_of(d["invoice"]["invoice_number"]), low) || holds(status, low) ||
              holds(label(lang.invoice_status, status), low))
            want.push_back(d["invoice"]["id"].get<std::string>());
        }
        EXPECT_EQ(ids(ok_json("get_invoices", args(q, cap, {{"statuses", codes(lang.invoice_status, low)}})),
                      [](const Json& d) { return d["invoice"]["id"].get<std::string>(); }),
                  first(want, cap))
            << "invoices";

        // Stock items and services: the name.
        for (const auto& [command, rows] : {std::pair{"get_inventory_items", &items}, {"get_services", &services}}) {
          // The rows are held by pointer, so both lists share this block without being copied.
          // These commands take no codes, and a service's category is not matched.
          want.clear();
          for (const auto& r : *rows)
            if (holds(text_of(r["name"]), low)) want.push_back(r["id"].get<std::string>());
          EXPECT_EQ(ids(ok_json(command, args(q, cap)), [](const Json& r) { return r["id"].get<std::string>(); }),
                    first(want, cap))
              << command;
        }
      }
    }
  }
}

// Over a book large enough that a year's fragment is sought on the calendar's dates: the same rows,
// also where the fragment is in a patient's name or a type, on a removed patient's or removed
// appointment, or in a date no form check wrote.
TEST_F(GlobalSearch, ADateFragmentOverABusyBookAnswersTheSubstringRules) {
  // Both names contain year text. p7 is live, so its appointments match "2019-1" by name whatever
  // their date; p8 is removed, so its name must not count.
  t.sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p7', 'Lote', 'Dos 2019-1', 0), "
        "('p8', 'Borrada', 'De 2019', 1)");
  std::string values;
  for (int i = 0; i < 1400; ++i) {
    // Rows not divisible by 3 fall in 2019; the others take 2016, 2019 or 2022, since i % 9 is
    // then 0, 3 or 6. About seven rows in nine are thus in 2019, which makes that fragment common
    // and "2016-" rarer.
    const int year = i % 3 ? 2019 : 2016 + i % 9;
    const std::string date = fmt::format("{}-{:02}-{:02}", year, i % 12 + 1, i % 28 + 1);
    // Puts the year into a type as well. Row 1266 is live, dated 2022-07-07 and belongs to p3, so
    // it matches "2019" through this type alone.
    const std::string type = i % 211 == 0 ? "plan-2019" : "consultation";
    values += fmt::format("{}('b{}', 'p{}', '{}', '{:02}:{:02}', '23:00', 'completed', '{}', {})",
                          values.empty() ? "" : ", ", i, i % 8 + 1, date, 8 + i % 12, i % 4 * 15, type,
                          i % 17 == 0 ? 1 : 0);
  }
  // Neither value is a zero-padded date. "2019-7-4" must find odd1 although no calendar date is
  // written that way, and "x2019" holds the year without starting with it.
  values += ", ('odd1', 'p1', '2019-7-4', '09:00', '09:30', 'completed', 'consultation', 0), "
            "('odd2', 'p2', 'x2019', '09:00', '09:30', 'completed', 'consultation', 0)";
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
        "is_deleted) VALUES " + values);
  const auto names = live_names();
  const Json appointments = all("get_appointments");
  // 1400 rows less 83 deleted ones, plus the two odd dates and the 39 from SetUp, make 1358.
  ASSERT_GT(appointments.size(), 1300u);
  const auto& english = languages()[0];
  for (const std::string q : {"2019", "019", "201", "019-1", "2019-0", "2016-", "9-1", "2019-7-4"})
    for (std::size_t cap : {5u, 1u, 30u}) {
      SCOPED_TRACE("\"" + q + "\" limit " + std::to_string(cap));
      // The code lists are empty because no English label contains a digit, so the matches must
      // come from names, raw types and dates.
      const Json found = ok_json("get_appointments", args(q, cap, {{"types", Json::array()}, {"statuses", Json::array()}}));
      EXPECT_EQ(ids(found, [](const Json& m) { return m["appointment"]["id"].get<std::string>(); }),
                first(appointment_rule(appointments, names, english, db::lower_text(q)), cap));
    }
}

TEST_F(GlobalSearch, AppointmentsFollowTheirPatientsNameInsideTheRenamingWrite) {
  // Sends no label codes, so a hit on these words has to come from the patient's name. It returns
  // the names shown with the hits, not the appointment ids.
  auto names_found = [&](const std::string& q) {
    Ids out;
    for (const auto& m : ok_json("get_appointments", args(q, 5))) out.push_back(text_of(m["patient_name"]));
    return out;
  };
  EXPECT_TRUE(names_found("quintana").empty());
  // Only the patient is written; no appointment is touched and nothing runs between the rename and
  // the next search. The new name must be found at once and the old one must be gone.
  ok_text("update_patient", R"({"id":"p3","input":{"last_name":"Quintana"}})");
  const Ids renamed = names_found("quintana");
  // Without this check the loop below would pass on an empty answer.
  ASSERT_FALSE(renamed.empty());
  for (const auto& n : renamed) EXPECT_EQ(n, "ÓSCAR Quintana");
  EXPECT_TRUE(names_found("núñez").empty());
  // An archived patient's name is no patient name: neither matched nor shown.
  EXPECT_TRUE(names_found("archivada").empty());
}

TEST_F(GlobalSearch, BadSearchArgumentsAreRefusedWithTheirReason) {
  // The limits 0 and 101 lie just outside the accepted 1 to 100, and 201 characters is one more
  // than the longest query allowed. A limit or codes without a query are refused, not ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"query":"a","page":{"offset":0,"limit":5}})",
       "A search answers its first matches: give limit instead of page"},
      {R"({"limit":5})", "A limit narrows a search: give the query too"},
      {R"({"statuses":["paid"]})", "Codes narrow a search: give the query too"},
      {R"({"query":"a","limit":0})", "Search limit must be between 1 and 100 (got 0)"},
      {R"({"query":"a","limit":101})", "Search limit must be between 1 and 100 (got 101)"},
      {R"({"query":")" + std::string(201, 'x') + R"("})", "SEARCH_TOO_LONG: The search text is too long: 201 characters (limit 200)"},
  };
  for (const auto& [a, message] : cases) {
    EXPECT_NE(error("get_invoices", a).find(message), std::string::npos) << a << ": " << error("get_invoices", a);
  }
  // The same argument checks must hold for the other list commands, so one refusal is tried on
  // each of these two.
  EXPECT_NE(error("get_services", R"({"query":"a","limit":0})").find("Search limit"), std::string::npos);
  EXPECT_NE(error("get_inventory_items", R"({"query":"a","page":{"offset":0,"limit":5}})").find("limit instead"),
            std::string::npos);
}

TEST_F(GlobalSearch, EachSourceNeedsItsRightWhateverItIsAsked) {
  // The role grants two view rights. The staff row below refers to it by its name, 'desk', and
  // shares its email with the membership row.
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-desk', 'desk', "
        "'[\"patients:view\",\"appointments:view\"]')");
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'F', 'D', 'u-front@clinic.test', "
        "'desk')");
  t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES ('u-front', 'u-front@clinic.test', 'F', 'member', 'active', 'x')");
  // SetUp left the owner signed in; that session is cleared before the member signs in.
  app->try_state<session_state::SessionState>()->clear_session_value();
  sign_in("u-front");
  const std::string search = R"({"query":"a","limit":5})";
  // The arguments are valid, so the refusal can come only from the right, and its text names the
  // right that is lacking.
  EXPECT_EQ(error("get_invoices", search), "PERMISSION_DENIED: billing:view");
  EXPECT_EQ(error("get_records", search), "PERMISSION_DENIED: records:view");
  EXPECT_EQ(error("get_inventory_items", search), "PERMISSION_DENIED: inventory:view");
  // The same member and the same arguments succeed here, which shows that the refusals above are
  // not caused by a failed sign-in.
  EXPECT_FALSE(ok_json("get_appointments", search).empty());
  EXPECT_FALSE(ok_json("search_patients", R"({"query":"a"})").empty());
  EXPECT_FALSE(ok_json("get_services", search).empty()) << "services need no right";
}

}  // namespace
}  // namespace kalvoro::main
