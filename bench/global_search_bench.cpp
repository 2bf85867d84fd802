// One keystroke of the search box over a ten-year practice: 200,000 patients, 500,000 appointments,
// 300,000 notes, 300,000 invoices, 2,000 stock items and 300 services (--scale=F multiplies every
// count). Each keystroke asks every source as the page does (search_patients for its first 15,
// without their count, then the appointments, notes, invoices, items and services for their first
// 5, with the label codes the page sends) through the gateway (JSON arguments, gate, pooled
// connection, decoding, JSON answer), one after the other and all at once as the page sends them,
// against the same indexed searches run in turn on a raw SQLCipher handle of the same file. Cases: one letter, two letters, a common surname,
// a word matching nothing, a year, part of an invoice number and a status label. Reports the
// medians, the ratio and whether a keystroke stays under 50 ms and within 1.5x of raw.
#include <algorithm>
#include <future>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "app/modules.hpp"
#include "domains/billing/billing.hpp"
#include "domains/billing/services.hpp"
#include "domains/clinical/records.hpp"
#include "domains/inventory/inventory.hpp"
#include "domains/patients/patients.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/connect.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"
#include "support/patient_data.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
namespace appts = kalvoro::db::appointments;

const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

struct Counts {
  int patients = 200'000, appointments = 500'000, records = 300'000, invoices = 300'000, items = 2'000,
      services = 300;
};

// Appointments over ten years of working days, notes and invoices of the visits, stock and services
// named as a practice names them.
Status generate(db::Connection& c, const Counts& n) {
  bench::PatientDataOptions o;
  o.count = n.patients;
  RETURN_IF_ERROR(bench::generate_patients(c, o));
  RETURN_IF_ERROR(c.exec("UPDATE patients SET id = printf('p%06d', rowid - 1)"));
  std::mt19937_64 rng(20261219);
  static constexpr const char* kStatus[] = {"completed", "completed", "completed", "completed", "completed",
                                            "completed", "cancelled", "no-show",   "scheduled", "confirmed"};
  static constexpr const char* kType[] = {"consultation", "consultation", "follow-up", "procedure", "checkup",
                                          "emergency"};
  static constexpr const char* kRecordType[] = {"consultation", "treatment", "prescription", "lab", "notes"};
  static constexpr const char* kTitle[] = {"Consulta general", "Control de presión", "Limpieza dental",
                                           "Revisión anual", "Resultados de laboratorio", "Receta de antibiótico"};
  static constexpr const char* kInvoiceStatus[] = {"paid", "paid", "paid", "paid", "sent", "partial", "draft",
                                                   "overdue", "cancelled"};
  auto date_of = [](int i, int total) {
    const int day = static_cast<int>(static_cast<long long>(i) * 3650 / std::max(total, 1));
    return fmt::format("{:04}-{:02}-{:02}", 2016 + day / 365, 1 + (day % 365) / 31 % 12, 1 + day % 28);
  };
  RETURN_IF_ERROR(c.exec("BEGIN"));
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, "
                                        "appointment_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                                        "'2016-01-01 00:00:00', '2016-01-01 00:00:00')"));
    for (int i = 0; i < n.appointments; ++i) {
      const int start = 8 * 60 + static_cast<int>(rng() % (12 * 60));
      st.bind_all(fmt::format("a{:07}", i), fmt::format("p{:06}", rng() % n.patients), date_of(i, n.appointments),
                  fmt::format("{:02}:{:02}", start / 60, start % 60),
                  fmt::format("{:02}:{:02}", (start + 30) / 60, (start + 30) % 60), std::string(kStatus[rng() % 10]),
                  std::string(kType[rng() % 6]));
      RETURN_IF_ERROR(st.run());
      st.reset();
    }
  }
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO records (id, patient_id, record_type, title, content, created_at, "
                                        "updated_at) VALUES (?, ?, ?, ?, '', ?, ?)"));
    for (int i = 0; i < n.records; ++i) {
      const std::string at = date_of(i, n.records) + " 10:00:00";
      st.bind_all(fmt::format("r{:07}", i), fmt::format("p{:06}", rng() % n.patients),
                  std::string(kRecordType[rng() % 5]), std::string(kTitle[rng() % 6]), at, at);
      RETURN_IF_ERROR(st.run());
      st.reset();
    }
  }
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, "
                                        "subtotal, total, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 100, 116, "
                                        "?, ?)"));
    for (int i = 0; i < n.invoices; ++i) {
      const std::string day = date_of(i, n.invoices);
      st.bind_all(fmt::format("i{:07}", i), fmt::format("INV-{}-{:06}", day.substr(0, 4), i),
                  fmt::format("p{:06}", rng() % n.patients), std::string(kInvoiceStatus[rng() % 9]), day,
                  day + " 12:00:00", day + " 12:00:00");
      RETURN_IF_ERROR(st.run());
      st.reset();
    }
  }
  {
    static constexpr const char* kItem[] = {"Guantes de látex", "Gasas estériles", "Jeringa", "Anestesia local",
                                            "Resina compuesta", "Algodón", "Cubrebocas", "Alcohol"};
    ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO inventory_items (id, name, quantity_in_stock, is_active) VALUES "
                                        "(?, ?, ?, 1)"));
    for (int i = 0; i < n.items; ++i) {
      st.bind_all(fmt::format("m{:05}", i), fmt::format("{} {}", kItem[i % 8], i), static_cast<double>(i % 90));
      RETURN_IF_ERROR(st.run());
      st.reset();
    }
    static constexpr const char* kService[] = {"Consulta", "Limpieza", "Extracción", "Resina", "Radiografía",
                                               "Valoración"};
    ASSIGN_OR_RETURN(auto sv, c.prepare("INSERT INTO services (id, name, category, base_price, is_active) VALUES "
                                        "(?, ?, ?, ?, 1)"));
    for (int i = 0; i < n.services; ++i) {
      sv.bind_all(fmt::format("s{:04}", i), fmt::format("{} {}", kService[i % 6], i), fmt::format("Cat {}", i % 12),
                  static_cast<double>(100 + i));
      RETURN_IF_ERROR(sv.run());
      sv.reset();
    }
  }
  return c.exec("COMMIT");
}

// What the page sends for one keystroke: the query and, per labelled source, the codes whose English
// label holds it.
struct Keystroke {
  std::string name;
  std::string query;
  std::vector<std::string> types, statuses, record_types, invoice_statuses;
};

std::string json_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += (out.size() > 1 ? "," : "") + fmt::format("\"{}\"", s);
  return out + "]";
}

// The keystroke's calls, in the page's order.
std::vector<std::pair<std::string, std::string>> calls_of(const Keystroke& k) {
  const std::string q = fmt::format("\"query\":\"{}\"", k.query);
  return {
      {"search_patients", fmt::format("{{{},\"limit\":15}}", q)},
      {"get_appointments", fmt::format("{{{},\"types\":{},\"statuses\":{},\"limit\":5}}", q, json_list(k.types),
                                       json_list(k.statuses))},
      {"get_records", fmt::format("{{{},\"types\":{},\"limit\":5}}", q, json_list(k.record_types))},
      {"get_invoices", fmt::format("{{{},\"statuses\":{},\"limit\":5}}", q, json_list(k.invoice_statuses))},
      {"get_inventory_items", fmt::format("{{{},\"limit\":5}}", q)},
      {"get_services", fmt::format("{{{},\"limit\":5}}", q)},
  };
}

void through_gateway(const bench::GatewayBench& s, const Keystroke& k) {
  for (const auto& [command, args] : calls_of(k)) s.call(command, args);
}

// As the page asks them: all six at once (its Promise.all), answered when the last one is.
void at_once(const bench::GatewayBench& s, const Keystroke& k) {
  std::vector<std::future<Result<std::string>>> answers;
  for (const auto& [command, args] : calls_of(k)) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    answers.push_back(answer->get_future());
    s.host->gateway->invoke(command, args, [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  }
  for (auto& a : answers)
    if (auto r = a.get(); !r) die(r.error());
}

// The same searches on the raw handle, with no gateway, pool or JSON between, one source each.
std::vector<std::function<void()>> raw_sources(db::Connection& c, const Keystroke& k) {
  auto must = [](auto r) {
    if (!r) die(r.error());
  };
  return {
      [&c, &k] {
        auto rows = db::patients::first_patient_rows(c, db::patients::PatientList::Active, k.query, 15);
        if (!rows) die(rows.error());
        testing::or_exit(testing::drain(rows->st));
      },
      [&c, &k, must] {
        must(appts::search_appointments(c, {appts::AppointmentList::All, {}, {}, {}}, {k.query, k.types, k.statuses}, 5));
      },
      [&c, &k, must] { must(db::records::search_records(c, {}, {k.query, k.record_types}, 5)); },
      [&c, &k, must] { must(db::billing::search_invoices(c, {}, {k.query, k.invoice_statuses}, 5)); },
      [&c, &k, must] { must(db::inventory::search_active_items(c, k.query, 5)); },
      [&c, &k, must] { must(db::services::search_services(c, k.query, 5)); },
  };
}

void raw(db::Connection& c, const Keystroke& k) {
  for (const auto& source : raw_sources(c, k)) source();
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  int reps = 15;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--scale=")) scale = std::atof(argv[i] + 8);
    if (a.starts_with("--reps=")) reps = std::max(1, std::atoi(argv[i] + 7));
    if (a.starts_with("--only=")) only = argv[i] + 7;  // one keystroke by name, for a profile
  }
  Counts n;
  for (int* v : {&n.patients, &n.appointments, &n.records, &n.invoices, &n.items, &n.services})
    *v = std::max(1, static_cast<int>(*v * scale));
  bench::GatewayBench s({.key = kKey,
                         .fill = [&n](db::Connection& c) { return generate(c, n); },
                         .finish = [](const db::PoolHandle& pool) -> Status {
                           // No ANALYZE: the program never runs one.
                           return main::program_modules().install_derived(pool);
                         }});
  auto conn = db::open_connection(s.options());
  if (!conn) die(conn.error());

  std::vector<Keystroke> keys = {
      {"one letter", "a", {"consultation"}, {"cancelled"}, {"consultation", "treatment", "lab", "imaging"},
       {"draft", "partial", "paid", "cancelled"}},
      {"two letters", "ma", {}, {}, {"imaging"}, {}},
      {"common surname", "garcía", {}, {}, {}, {}},
      {"nothing", "zqxjv", {}, {}, {}, {}},
      {"year", "2019", {}, {}, {}, {}},
      {"invoice number", "INV-2021-0012", {}, {}, {}, {}},
      {"status label", "compl", {}, {"completed"}, {}, {}},
  };
  if (!only.empty()) std::erase_if(keys, [&](const Keystroke& k) { return k.name != only; });
  std::cout << fmt::format(
      "{} patients, {} appointments, {} notes, {} invoices, {} items, {} services; {} rounds, medians in ms\n\n",
      n.patients, n.appointments, n.records, n.invoices, n.items, n.services, reps);
  // "one by one": the six calls in turn; "at once": all six in flight together, as the page sends
  // them. The raw side runs the same searches in turn on one handle. Ratios are per round, then
  // their median.
  std::cout << "| keystroke | one by one | at once | raw | one by one/raw | at once/raw | under 50 ms | within 1.5x "
               "|\n|---|---:|---:|---:|---:|---:|---|---|\n";
  for (const auto& k : keys) {
    through_gateway(s, k);
    at_once(s, k);
    raw(*conn, k);
    std::vector<double> serial, together, plain, serial_ratio, together_ratio;
    for (int r = 0; r < reps; ++r) {
      auto t = bench::Steady::now();
      through_gateway(s, k);
      serial.push_back(bench::ms_since(t));
      t = bench::Steady::now();
      at_once(s, k);
      together.push_back(bench::ms_since(t));
      t = bench::Steady::now();
      raw(*conn, k);
      plain.push_back(bench::ms_since(t));
      serial_ratio.push_back(serial.back() / plain.back());
      together_ratio.push_back(together.back() / plain.back());
    }
    const double page = bench::median(together), ratio = bench::median(together_ratio);
    std::cout << fmt::format("| {} (\"{}\") | {:.2f} | {:.2f} | {:.2f} | {:.2f} | {:.2f} | {} | {} |\n", k.name, k.query,
                             bench::median(serial), page, bench::median(plain), bench::median(serial_ratio), ratio,
                             page < 50 ? "yes" : "NO", ratio <= 1.5 ? "yes" : "NO");
  }
  // Where a keystroke's time goes: each source's median through the gateway / on the raw handle.
  std::cout << "\n| keystroke (gateway / raw) | patients | appointments | notes | invoices | items | services |\n"
               "|---|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& k : keys) {
    std::string row = fmt::format("| {} |", k.name);
    const auto calls = calls_of(k);
    const auto plain = raw_sources(*conn, k);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::vector<double> through, alone;
      for (int r = 0; r < std::max(5, reps / 2); ++r) {
        auto t = bench::Steady::now();
        s.call(calls[i].first, calls[i].second);
        through.push_back(bench::ms_since(t));
        t = bench::Steady::now();
        plain[i]();
        alone.push_back(bench::ms_since(t));
      }
      row += fmt::format(" {:.2f} / {:.2f} |", bench::median(through), bench::median(alone));
    }
    std::cout << row << "\n";
  }
  conn->close();
  return 0;
}
