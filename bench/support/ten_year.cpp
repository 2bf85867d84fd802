/*
 * Builds a large synthetic practice database once, keeps it in a cache folder and copies it out
 * for bench runs. Real commands first run against a throwaway template file, and the JSON they
 * leave in the change log and the audit log is turned into SQL expressions, so that the
 * bulk-inserted rows of both logs carry the same keys. The build happens in a side folder that is
 * renamed into place and then marked ready, under a file lock. Each request also refreshes the
 * cached file's derived structures and checkpoints it before the path is returned.
 */
#include "support/ten_year.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "database/encryption.hpp"
#include "database/migrations/runner.hpp"
#include "store/connect.hpp"
#include "store/pool.hpp"
#include "support/gateway_host.hpp"
#include "sync/field_capture.hpp"

namespace kalvoro::bench {

namespace fs = std::filesystem;

namespace {

// Raised whenever the rows generated change, so that a cached file of an older build is set aside.
constexpr std::string_view kGeneration = "ten-year-v1";

// It never returns, so callers go on to use the value they have just checked without an else
// branch.
[[noreturn]] void die(const std::string& what) { testing::exit_with("ten-year fixture: " + what); }

// The first variable that is set and not empty wins. KALVORO_BENCH_FIXTURES is taken as the root
// itself, while the others get a subfolder: XDG_CACHE_HOME=/var/c gives /var/c/kalvoro-bench. With
// none of them the fixture lands in the temporary folder, and if that is emptied the next run has
// to build again.
fs::path cache_root() {
  if (const char* set = std::getenv("KALVORO_BENCH_FIXTURES"); set && *set) return set;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) return fs::path(cache) / "kalvoro-bench";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "kalvoro-bench";
  return fs::temp_directory_path() / "kalvoro-bench";
}

// Held while the cache is built or refreshed: one program at a time.
class CacheLock {
 public:
  // Blocks until another holder lets go. A failed create_directories is not reported by itself,
  // because the open below then fails too and names the path.
  explicit CacheLock(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) die("cannot lock " + (root / ".lock").string());
  }
  // Closing the descriptor gives up the flock, and the kernel does the same when the process dies,
  // so an aborted build leaves no stale lock. The .lock file stays behind and means nothing on its
  // own.
  ~CacheLock() { ::close(fd_); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  int fd_ = -1;
};

// The template, the new file and the cached file are all opened with the same fixed key, so a
// later program can open what an earlier one cached.
db::ConnectOptions options_for(const fs::path& file, db::OpenMode mode) {
  db::ConnectOptions o{file, mode, ten_year_key()};
  return o;
}

// Reads a single text value. An empty result, or a value that is not text, comes back as an empty
// string, which json_like turns into SQL NULL; a query that fails ends the program.
std::string text_of(db::Connection& c, const std::string& sql) {
  auto v = c.query_value(sql);
  if (!v) die(sql + ": " + v.error());
  if (!*v || !std::holds_alternative<std::string>(**v)) return {};
  return std::get<std::string>(**v);
}

// A JSON object of the same keys as `sample` (an object written by the program), each value taken
// from the generated row's column of that name where the table has one, else the sample's value.
std::string json_like(const std::string& sample, const std::set<std::string>& columns, std::string_view alias) {
  // The `false` turns a parse error into a discarded value instead of an exception. Anything but
  // an object, the empty string included, becomes the SQL word NULL, which still fits where the
  // caller pastes the expression.
  auto parsed = nlohmann::json::parse(sample, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "NULL";
  std::vector<std::string> args;
  // nlohmann::json keeps object keys sorted, so the generated objects list their keys
  // alphabetically, whatever order the sample had.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    args.push_back(db::quote_literal(it.key()));
    // With the alias `t`, a key first_name that is also a column yields the pair 'first_name',
    // t.first_name and so varies by row. A key without a column repeats the sample's value in
    // every row. Values other than strings go through json(), because a plain quoted literal would
    // put the number 1 into the object as the text "1".
    if (columns.contains(it.key()))
      args.push_back(fmt::format("{}.{}", alias, db::quote_identifier(it.key())));
    else if (it->is_string())
      args.push_back(db::quote_literal(it->get<std::string>()));
    else
      args.push_back(fmt::format("json({})", db::quote_literal(it->dump())));
  }
  if (args.empty()) return "'{}'";
  return fmt::format("json_object({})", fmt::join(args, ", "));
}

std::set<std::string> columns_of(db::Connection& c, std::string_view table) {
  auto st = c.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  if (!st) die(st.error());
  std::set<std::string> out;
  for (;;) {
    // A step has three outcomes: an error, true with a row to read, and false once the rows are
    // used up.
    auto row = st->step();
    if (!row) die(row.error());
    if (!*row) break;
    out.insert(st->text(0));
  }
  return out;
}

// What one write of each kind leaves behind, written by the real commands on the empty file.
struct Shapes {
  std::vector<std::string> patient_fields;  // the stamped fields of a new patient
  // JSON texts as the commands stored them: the `_change` ones come from sync_changelog.data, the
  // `_audit` ones from audit_log.new_values. An empty string means that there was no text to read.
  std::string patient_change, patient_audit, appointment_change, appointment_audit, invoice_change, invoice_audit,
      update_change, update_audit;
};

// Runs four commands and reads back what they wrote. The patient comes first because the other
// three need its id. The pool must already hold the migrated schema, on a file that can be thrown
// away, as the rows stay in it.
Shapes template_writes(const fs::path& folder, const db::PoolHandle& pool) {
  auto ctx = AppContext::for_tests(folder / "ctx");
  // Pins this context's clock, so that against it the appointment below, on 2026-12-20, lies five
  // days ahead on whatever day the build runs.
  ctx->manual_clock()->set_wall(ten_year_now());
  auto app = std::make_shared<main::AppHandle>();
  auto runtime = std::make_shared<main::Runtime>(main::RuntimeOptions{2, 1});
  auto gateway = testing::or_exit(testing::start_gateway(app, runtime, ctx, pool, testing::GatewayAccess::Everything),
                                  "gateway");
  // A refused command ends the build, since its missing rows would leave some of the shapes empty.
  auto call = [&](const std::string& name, const std::string& args) {
    auto answer = testing::call(*gateway, name, args);
    if (!answer) die(name + ": " + answer.error());
    return nlohmann::json::parse(*answer);
  };
  // Many fields get a value so that the sample can show stamps and JSON keys for them; build
  // rejects a sample with fewer than 20 stamps. `identifiers` is itself a string that holds JSON,
  // hence the second level of escaping, and the generated patients store it as text in the same
  // way.
  const auto patient = call(
      "create_patient",
      R"({"input":{"first_name":"María José","last_name":"Hernández Gómez","email":"paciente@correo.mx",)"
      R"("phone":"55 1234 5678","date_of_birth":"1984-03-12","gender":"Female","address":"Calle 5 #120",)"
      R"("city":"Puebla","postal_code":"72000","country":"MX","id_type":"RFC","id_number":"HEGM840312ABC",)"
      R"("blood_type":"O+","allergies":"Penicilina","emergency_contact_name":"José Hernández",)"
      R"("emergency_contact_phone":"55 8765 4321","insurance_provider":"IMSS","insurance_number":"12345678901",)"
      R"("notes":"Control anual","identifiers":"[{\"type\":\"CURP\",\"value\":\"HEGM840312MPLRMR09\"}]"}})")["id"]
                                .get<std::string>();
  const auto appointment = call("create_appointment", R"({"input":{"patient_id":")" + patient +
                                                          R"(","date":"2026-12-20","start_time":"10:00",)"
                                                          R"("end_time":"10:30","appointment_type":"consultation"}})")["id"]
                               .get<std::string>();
  const auto invoice = call("create_invoice", R"({"input":{"patient_id":")" + patient +
                                                  R"(","items":[{"description":"Consulta","quantity":1,"unit_price":100}]}})")["id"]
                           .get<std::string>();
  // Runs after the create, so that in rowid order the patient's audit rows are the create at
  // offset 0 and this edit at offset 1. The reads below count on that.
  call("update_patient", R"({"id":")" + patient + R"(","input":{"phone":"55 0000 1111"}})");
  Shapes s;
  auto conn = testing::or_exit(pool->acquire());
  db::Connection& c = conn.get();
  // The stamps are read after the update, so the list covers fields stamped by either write. These
  // names later become the temporary `fields` table.
  auto st = testing::or_exit(c.prepare(
      "SELECT field_name FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = ? ORDER BY field_name"));
  st.bind(1, patient);
  for (;;) {
    if (!testing::or_exit(st.step())) break;
    s.patient_fields.push_back(st.text(0));
  }
  // A prepared statement belongs to its connection, so it is let go well before the connection is
  // released.
  st = db::Statement{};
  // The oldest matching row is taken, so a command that logs several changes of one kind for an
  // entity is represented by its first. Types and operations are fixed words pasted as they are,
  // while the id is quoted.
  auto change = [&](std::string_view type, const std::string& id, std::string_view op) {
    return text_of(c, fmt::format("SELECT data FROM sync_changelog WHERE entity_type = '{}' AND entity_id = {} AND "
                                  "operation = '{}' ORDER BY rowid LIMIT 1",
                                  type, db::quote_literal(id), op));
  };
  // Picks by position, as the query does not filter on the action: `nth` counts the entity's audit
  // rows from 0 in rowid order.
  auto audit = [&](std::string_view type, const std::string& id, int nth) {
    return text_of(c, fmt::format("SELECT new_values FROM audit_log WHERE entity_type = '{}' AND entity_id = {} ORDER "
                                  "BY rowid LIMIT 1 OFFSET {}",
                                  type, db::quote_literal(id), nth));
  };
  s.patient_change = change("patient", patient, "create");
  s.patient_audit = audit("patient", patient, 0);
  s.update_change = change("patient", patient, "update");
  s.update_audit = audit("patient", patient, 1);
  s.appointment_change = change("appointment", appointment, "create");
  s.appointment_audit = audit("appointment", appointment, 0);
  s.invoice_change = change("invoice", invoice, "create");
  s.invoice_audit = audit("invoice", invoice, 0);
  // The caller closes this pool and deletes its file soon after the return, so the connection and
  // the gateway that uses the pool are let go first.
  conn.release();
  gateway.reset();
  return s;
}

// The generated rows. Every id is UUID-shaped and unrelated to the row's place, as the program's are;
// the temporary tables map a row's number to its id for the rows that refer to it.
constexpr const char* kRows = R"(
CREATE TEMP TABLE firsts (k INTEGER PRIMARY KEY, v TEXT);
INSERT INTO firsts (v) VALUES ('María'),('José'),('Juan'),('Guadalupe'),('Ana'),('Luis'),('Carlos'),('Fernanda'),
  ('Sofía'),('Miguel'),('Valentina'),('Diego'),('Ximena'),('Alejandro'),('Camila'),('Jorge'),('Regina'),('Ricardo'),
  ('Daniela'),('Fernando'),('Lucía'),('Héctor'),('Paola'),('Andrés'),('Mariana');
CREATE TEMP TABLE lasts (k INTEGER PRIMARY KEY, v TEXT);
INSERT INTO lasts (v) VALUES ('Hernández'),('García'),('Martínez'),('López'),('González'),('Pérez'),('Rodríguez'),
  ('Sánchez'),('Ramírez'),('Cruz'),('Flores'),('Gómez'),('Morales'),('Vázquez'),('Reyes'),('Jiménez'),('Torres'),
  ('Díaz'),('Gutiérrez'),('Ruiz'),('Mendoza'),('Aguilar'),('Ortiz'),('Moreno'),('Castillo'),('Romero'),('Álvarez'),
  ('Chávez'),('Rivera'),('Juárez'),('de la Cruz'),('Ibarra');
CREATE TEMP TABLE cities (k INTEGER PRIMARY KEY, v TEXT);
INSERT INTO cities (v) VALUES ('Ciudad de México'),('Guadalajara'),('Monterrey'),('Puebla'),('Querétaro'),('Mérida'),
  ('León'),('Toluca'),('Oaxaca'),('Morelia');
CREATE TEMP TABLE n (i INTEGER PRIMARY KEY);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) INSERT INTO n SELECT i FROM c;

INSERT INTO users (id, username, email, password_hash, role, is_active, created_at, updated_at)
VALUES ('user-owner-0001', 'owner', 'owner@practice.test', 'x', 'admin', 1, '2017-01-01T00:00:00+00:00',
  '2017-01-01T00:00:00+00:00');
INSERT INTO staff (id, first_name, last_name, role, is_active, created_at, updated_at)
SELECT printf('staff-%04d-4000-8000-%012d', i, i), (SELECT v FROM firsts WHERE k = i * 3 % 25 + 1),
  (SELECT v FROM lasts WHERE k = i * 5 % 32 + 1), CASE WHEN i <= 5 THEN 'dentist' ELSE 'assistant' END, 1,
  '2017-01-01T00:00:00+00:00', '2017-01-01T00:00:00+00:00' FROM n WHERE i <= 8;
INSERT INTO services (id, name, is_active, created_at, updated_at)
SELECT printf('svc-%04d-4000-8000-%012d', i, i), 'Servicio ' || i, 1, '2017-01-01T00:00:00+00:00',
  '2017-01-01T00:00:00+00:00' FROM n WHERE i <= 100;
INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity, is_active, created_at, updated_at)
SELECT printf('item-%04d-4000-8000-%012d', i, i), 'Material ' || i, 50 + i % 300, i % 7, 1,
  '2017-01-01T00:00:00+00:00', '2017-01-01T00:00:00+00:00' FROM n WHERE i <= 200;
INSERT INTO service_materials (id, service_id, item_id, quantity_needed)
SELECT printf('sm-%05d-4000-8000-%012d', i, i), printf('svc-%04d-4000-8000-%012d', i % 100 + 1, i % 100 + 1),
  printf('item-%04d-4000-8000-%012d', i % 200 + 1, i % 200 + 1), 1 + i % 3 FROM n WHERE i <= 300;

CREATE TEMP TABLE pid (n INTEGER PRIMARY KEY, id TEXT);
INSERT INTO pid SELECT i, printf('%08x-%04x-4%03x-%04x-%012x', i * 2654435761 % 4294967296, i * 40503 % 65536,
  i * 1103 % 4096, 32768 + i * 7919 % 16384, i * 48271 % 281474976710656 * 9973 % 281474976710656) FROM n
  WHERE i <= 200000;
INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, gender, address, city, notes, created_at,
  updated_at, postal_code, country, id_type, id_number, blood_type, allergies, emergency_contact_name,
  emergency_contact_phone, insurance_provider, insurance_number, is_active, sync_version, is_deleted,
  last_modified_device, is_sample, identifiers)
SELECT p.id, (SELECT v FROM firsts WHERE k = p.n * 7 % 25 + 1),
  (SELECT v FROM lasts WHERE k = p.n * 11 % 32 + 1) || ' ' || (SELECT v FROM lasts WHERE k = p.n * 13 % 31 + 1),
  'paciente' || p.n || '@correo.mx', printf('55 %04d %04d', p.n * 37 % 10000, p.n * 91 % 10000),
  date('1940-01-01', '+' || (p.n * 7919 % 29000) || ' days'), CASE p.n % 2 WHEN 0 THEN 'Female' ELSE 'Male' END,
  'Calle ' || (p.n % 300) || ' #' || (p.n % 999), (SELECT v FROM cities WHERE k = p.n * 3 % 10 + 1),
  CASE WHEN p.n % 5 = 0 THEN 'Control anual; alergia a penicilina' END,
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (p.n * 3630 / 200000) || ' days',
    '+' || (28800 + p.n * 7 % 43200) || ' seconds'),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (p.n * 3630 / 200000) || ' days',
    '+' || (28800 + p.n * 7 % 43200) || ' seconds'),
  printf('%05d', p.n * 13 % 100000), 'MX', CASE WHEN p.n % 3 = 0 THEN 'RFC' END,
  CASE WHEN p.n % 3 = 0 THEN printf('HEGM%06d%03d', p.n % 1000000, p.n % 1000) END,
  CASE p.n % 4 WHEN 0 THEN 'O+' WHEN 1 THEN 'A+' WHEN 2 THEN 'B+' ELSE 'O-' END,
  CASE WHEN p.n % 7 = 0 THEN 'Penicilina' END, CASE WHEN p.n % 2 = 0 THEN 'Contacto ' || p.n END,
  CASE WHEN p.n % 2 = 0 THEN printf('55 %04d %04d', p.n * 17 % 10000, p.n * 29 % 10000) END,
  CASE WHEN p.n % 4 = 0 THEN 'IMSS' END, CASE WHEN p.n % 4 = 0 THEN printf('%011d', p.n * 104729) END,
  CASE WHEN p.n % 25 = 0 THEN 0 ELSE 1 END, 1, CASE WHEN p.n % 33 = 0 THEN 1 ELSE 0 END, 'fixture-device', 0,
  printf('[{"type":"CURP","value":"HEGM%06dMPLRMR%02d"}]', p.n % 1000000, p.n % 100)
FROM pid p;

CREATE TEMP TABLE aid (n INTEGER PRIMARY KEY, id TEXT);
INSERT INTO aid SELECT i, printf('%08x-%04x-4%03x-%04x-%012x', i * 2246822519 % 4294967296, i * 2909 % 65536,
  i * 1999 % 4096, 32768 + i * 6007 % 16384, i * 69621 % 281474976710656 * 7919 % 281474976710656) FROM n
  WHERE i <= 500000;
INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_id,
  service_fee, notes, created_at, updated_at, staff_id, sync_version, is_deleted, last_modified_device, is_sample)
SELECT a.id, (SELECT id FROM pid WHERE n = a.n * 7919 % 200000 + 1),
  date('2017-01-01', '+' || ((a.n - 1) * 3650 / 500000) || ' days'),
  printf('%02d:%02d', 8 + (a.n * 37 % 48) / 4, (a.n * 37 % 4) * 15),
  printf('%02d:%02d', 8 + (a.n * 37 % 48 + 2) / 4, ((a.n * 37 % 48 + 2) % 4) * 15),
  CASE WHEN (a.n - 1) * 3650 / 500000 > 3635 THEN CASE WHEN a.n % 3 = 0 THEN 'confirmed' ELSE 'scheduled' END
       WHEN a.n % 12 = 0 THEN 'cancelled' WHEN a.n % 25 = 0 THEN 'no-show' ELSE 'completed' END,
  CASE a.n % 4 WHEN 0 THEN 'consultation' WHEN 1 THEN 'procedure' WHEN 2 THEN 'checkup' ELSE 'follow-up' END,
  printf('svc-%04d-4000-8000-%012d', a.n % 100 + 1, a.n % 100 + 1), 300 + a.n % 5 * 100,
  CASE WHEN a.n % 3 = 0 THEN 'Control de rutina y limpieza' END,
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || ((a.n - 1) * 3650 / 500000) || ' days', '-7 days'),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || ((a.n - 1) * 3650 / 500000) || ' days', '-7 days'),
  printf('staff-%04d-4000-8000-%012d', a.n % 8 + 1, a.n % 8 + 1), 1, 0, 'fixture-device', 0
FROM aid a;
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost)
SELECT printf('u%07d-4000-8000-%012d', i, i), (SELECT id FROM aid WHERE n = i * 5 / 4),
  printf('item-%04d-4000-8000-%012d', i % 200 + 1, i % 200 + 1), 1 + i % 3, 2.5 FROM n WHERE i <= 400000;
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned)
SELECT printf('pl%06d-4000-8000-%012d', i, i), (SELECT id FROM aid WHERE n = 480000 + i),
  printf('item-%04d-4000-8000-%012d', i % 200 + 1, i % 200 + 1), 1 FROM n WHERE i <= 20000;

CREATE TEMP TABLE iid (n INTEGER PRIMARY KEY, id TEXT, status TEXT);
INSERT INTO iid SELECT i, printf('%08x-%04x-4%03x-%04x-%012x', i * 3266489917 % 4294967296, i * 1597 % 65536,
  i * 2203 % 4096, 32768 + i * 4421 % 16384, i * 16807 % 281474976710656 * 6151 % 281474976710656),
  CASE WHEN i % 20 = 0 THEN 'draft' WHEN i % 20 <= 3 THEN 'sent' WHEN i % 20 <= 7 THEN 'partial'
       WHEN i % 20 <= 18 THEN 'paid' ELSE 'cancelled' END FROM n WHERE i <= 200000;
INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, due_date, subtotal,
  tax_rate, tax_amount, discount_amount, total, amount_paid, created_at, updated_at, sync_version, is_deleted,
  last_modified_device, is_sample, tax_base, currency, withdrawal, derivation, tax_rounding)
SELECT v.id, printf('INV-%s-%06d', strftime('%Y%m', '2017-01-01', '+' || (v.n * 3640 / 200000) || ' days'), v.n),
  (SELECT id FROM pid WHERE n = v.n * 104729 % 200000 + 1), (SELECT id FROM aid WHERE n = v.n * 5 / 2),
  v.status, date('2017-01-01', '+' || (v.n * 3640 / 200000) || ' days'),
  date('2017-01-01', '+' || (v.n * 3640 / 200000 + 30) || ' days'), 300, 16, 48, 0, 348,
  CASE v.status WHEN 'paid' THEN 348 WHEN 'partial' THEN 100 ELSE 0 END,
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (v.n * 3640 / 200000) || ' days',
    '+' || (32400 + v.n * 13 % 32400) || ' seconds'),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', '2017-01-01', '+' || (v.n * 3640 / 200000) || ' days',
    '+' || (32400 + v.n * 13 % 32400) || ' seconds'), 1, 0, 'fixture-device', 0, 'pre_discount',
  CASE WHEN v.n % 10 = 0 THEN 'USD' ELSE 'MXN' END, CASE WHEN v.status = 'cancelled' THEN 1 ELSE 0 END, 2, 'nearest'
FROM iid v;
INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, reference_id,
  created_at, updated_at, sync_version, is_deleted, last_modified_device, is_sample)
SELECT printf('%08x-line-4000-8000-%012d', i * 2654435761 % 4294967296, i), v.id,
  CASE i % 3 WHEN 0 THEN 'Consulta' WHEN 1 THEN 'Limpieza dental' ELSE 'Radiografía' END, 1, 100, 100, 'service',
  printf('svc-%04d-4000-8000-%012d', i % 100 + 1, i % 100 + 1), inv.created_at, inv.created_at, 1, 0,
  'fixture-device', 0
FROM n JOIN iid v ON v.n = (n.i - 1) / 3 + 1 JOIN invoices inv ON inv.id = v.id WHERE n.i <= 600000;
CREATE TEMP TABLE payers (k INTEGER PRIMARY KEY, invoice TEXT, amount REAL, at TEXT);
INSERT INTO payers (invoice, amount, at)
SELECT v.id, CASE v.status WHEN 'paid' THEN 174 ELSE 50 END, inv.issue_date FROM iid v JOIN invoices inv ON inv.id = v.id
  WHERE v.status IN ('paid', 'partial') ORDER BY v.n;
INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, created_at, updated_at, sync_version,
  is_deleted, last_modified_device, is_sample)
SELECT printf('%08x-paym-4000-8000-%012d', (p.k * 2 + t.j) * 2246822519 % 4294967296, p.k * 2 + t.j), p.invoice,
  p.amount, CASE t.j WHEN 0 THEN 'cash' ELSE 'card' END, date(p.at, '+' || (t.j * 14) || ' days'),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', p.at, '+' || (t.j * 14) || ' days', '+43200 seconds'),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', p.at, '+' || (t.j * 14) || ' days', '+43200 seconds'), 1, 0,
  'fixture-device', 0
FROM payers p, (SELECT 0 AS j UNION ALL SELECT 1) t ORDER BY p.k, t.j;
)";

// The bookkeeping of those writes: each patient's stamps, and an audit and a change-log row per
// write (every row's creation, and 100,000 later edits of patients' phones), oldest first.
constexpr const char* kBookkeeping = R"(
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash)
SELECT 'patient', p.id, f.name, replace(p.updated_at, '+00:00', '.000000000Z'), 'fixture-device',
  lower(hex(randomblob(32)))
FROM patients p, fields f ORDER BY p.id, f.name;
CREATE TEMP TABLE writes (k INTEGER PRIMARY KEY, kind TEXT, entity TEXT, at TEXT);
INSERT INTO writes (kind, entity, at)
SELECT kind, entity, at FROM (
  SELECT 'patient' AS kind, id AS entity, created_at AS at FROM patients
  UNION ALL SELECT 'appointment', id, created_at FROM appointments
  UNION ALL SELECT 'invoice', id, created_at FROM invoices
  UNION ALL SELECT 'edit', p.id, strftime('%Y-%m-%dT%H:%M:%S+00:00', p.created_at, '+' || (30 + n.i % 300) || ' days')
    FROM n JOIN pid ON pid.n = n.i * 2 JOIN patients p ON p.id = pid.id WHERE n.i <= 100000)
ORDER BY at;
INSERT INTO audit_log (id, user_id, action, entity_type, entity_id, new_values, created_at)
SELECT printf('audit-%08x-%04x-4000-8000-%012d', w.k * 2654435761 % 4294967296, w.k % 65536, w.k), 'user-owner-0001',
  CASE w.kind WHEN 'edit' THEN 'update' ELSE 'create' END, CASE w.kind WHEN 'edit' THEN 'patient' ELSE w.kind END,
  w.entity,
  CASE w.kind WHEN 'patient' THEN (SELECT {patient_audit} FROM patients t WHERE t.id = w.entity)
    WHEN 'appointment' THEN (SELECT {appointment_audit} FROM appointments t WHERE t.id = w.entity)
    WHEN 'invoice' THEN (SELECT {invoice_audit} FROM invoices t WHERE t.id = w.entity)
    ELSE (SELECT {update_audit} FROM patients t WHERE t.id = w.entity) END, w.at
FROM writes w;
INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, created_at,
  synced_at, is_synced)
SELECT printf('chg-%08x-%04x-4000-8000-%012d', w.k * 2246822519 % 4294967296, w.k % 65536, w.k),
  CASE w.kind WHEN 'edit' THEN 'patient' ELSE w.kind END, w.entity,
  CASE w.kind WHEN 'edit' THEN 'update' ELSE 'create' END,
  CASE w.kind WHEN 'patient' THEN (SELECT {patient_change} FROM patients t WHERE t.id = w.entity)
    WHEN 'appointment' THEN (SELECT {appointment_change} FROM appointments t WHERE t.id = w.entity)
    WHEN 'invoice' THEN (SELECT {invoice_change} FROM invoices t WHERE t.id = w.entity)
    ELSE (SELECT {update_change} FROM patients t WHERE t.id = w.entity) END,
  CASE w.kind WHEN 'edit' THEN 2 ELSE 1 END, 'fixture-device', w.at, w.at, 1
FROM writes w;
)";

// Expects the cache lock to be held, and wipes the folder first because a build that ended halfway
// leaves its files there. The order is schema, shapes from the template file, generated rows and
// bookkeeping in one transaction, then derived structures. It leaves a closed database in the
// folder; moving it into place and marking it ready is up to ten_year_fixture.
void build(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  const fs::path file = folder / "practice.db";
  const auto started = std::chrono::steady_clock::now();
  auto pool = testing::or_exit(db::Pool::open(options_for(file, db::OpenMode::ReadWriteCreate), db::active_pool_options()),
                               "open");
  auto ctx = AppContext::for_tests(folder / "ctx");
  testing::or_exit(db::migrations::run_migrations(pool, ctx.get(), db::migrations::default_capture_hooks()), "schema");
  // The program's writes are made on a file of their own, so that nothing of them stays in the fixture.
  Shapes shapes;
  {
    auto sample = testing::or_exit(
        db::Pool::open(options_for(folder / "template.db", db::OpenMode::ReadWriteCreate), db::active_pool_options()),
        "open the template file");
    testing::or_exit(db::migrations::run_migrations(sample, ctx.get(), db::migrations::default_capture_hooks()),
                     "template schema");
    shapes = template_writes(folder, sample);
    // The template's pool is closed before its files are removed. The side files go as well, so
    // that nothing of the template is cached beside practice.db.
    sample->close();
    for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(folder / (std::string("template.db") + side), ec);
  }
  // Stops before the long part when the sample patient carries too few stamps, as the bookkeeping
  // repeats this list for each of 200,000 patients.
  if (shapes.patient_fields.size() < 20) die(fmt::format("a new patient had {} stamps", shapes.patient_fields.size()));
  {
    // The steps in this block must share one connection: the temporary tables made by the rows
    // script are visible to that connection alone, and the bookkeeping reads them again.
    auto conn = testing::or_exit(pool->acquire());
    db::Connection& c = conn.get();
    // Generation only: the file is new and removed on failure, and the capture triggers would turn
    // every generated row into a local edit.
    testing::or_exit(db::drop_capture_triggers(c), "triggers");
    // temp_store is set before the first temporary table exists, because changing it deletes those
    // that do. The negative cache size counts KiB, so about 2 GB of pages may stay in memory. One
    // transaction spans the inserts, which spares a commit per statement.
    testing::or_exit(c.exec("PRAGMA cache_size = -2000000; PRAGMA temp_store = MEMORY; BEGIN"));
    // The amounts in these rows agree with one another. An invoice has three items of 100, so a
    // subtotal of 300, and 16 percent tax adds 48 for a total of 348. A paid invoice gets two
    // payments of 174 and a partial one two of 50, matching its amount_paid of 348 or 100. Whoever
    // changes one of these numbers has to change the others and raise kGeneration.
    testing::or_exit(c.exec(kRows), "rows");
    // The bookkeeping pairs every patient with every row of this table, so 25 names would give
    // 200,000 × 25 = 5,000,000 stamps.
    std::string fields = "CREATE TEMP TABLE fields (name TEXT PRIMARY KEY); INSERT INTO fields VALUES ";
    // Names a and b give VALUES ('a'), ('b'). An empty list would leave the statement unfinished,
    // which the check for 20 stamps rules out.
    for (std::size_t i = 0; i < shapes.patient_fields.size(); ++i)
      fields += (i ? ", (" : "(") + db::quote_literal(shapes.patient_fields[i]) + ")";
    testing::or_exit(c.exec(fields), "fields");
    // Read from the migrated tables rather than listed here, so a newly added column follows the
    // row as soon as the sample's JSON has a key of that name.
    const auto patients = columns_of(c, "patients"), appointments = columns_of(c, "appointments"),
               invoices = columns_of(c, "invoices");
    std::string book = kBookkeeping;
    auto put = [&](std::string_view name, const std::string& sql) {
      const std::string mark = "{" + std::string(name) + "}";
      // The search starts from the beginning after each replacement, so the expression put in must
      // not contain its own mark, or the loop would not end.
      for (auto at = book.find(mark); at != std::string::npos; at = book.find(mark)) book.replace(at, mark.size(), sql);
    };
    // The alias must be the one that the script's subqueries give the table, and the column set
    // must belong to that same table. The two update shapes also use the columns of patients,
    // since the generated edits are edits of patients.
    put("patient_audit", json_like(shapes.patient_audit, patients, "t"));
    put("patient_change", json_like(shapes.patient_change, patients, "t"));
    put("update_audit", json_like(shapes.update_audit, patients, "t"));
    put("update_change", json_like(shapes.update_change, patients, "t"));
    put("appointment_audit", json_like(shapes.appointment_audit, appointments, "t"));
    put("appointment_change", json_like(shapes.appointment_change, appointments, "t"));
    put("invoice_audit", json_like(shapes.invoice_audit, invoices, "t"));
    put("invoice_change", json_like(shapes.invoice_change, invoices, "t"));
    // The script numbers the writes in order of time: 200,000 patients, 500,000 appointments,
    // 200,000 invoices and 100,000 edits make 1,000,000 rows in each log. An edit is logged as an
    // update of a patient, and the values it takes from columns are those of the patient's
    // generated row, not of an earlier state. It needs `fields` and the rows above to exist
    // already.
    testing::or_exit(c.exec(book), "bookkeeping");
    testing::or_exit(c.exec("COMMIT"));
    // The triggers return only after the commit, so the generated rows are not captured, while
    // writes made later to the finished file are.
    testing::or_exit(db::install_capture_triggers(c), "triggers");
  }
  // What the program adds when it opens a database, built now rather than at every run's first
  // opening; no ANALYZE, as the program never runs one.
  testing::or_exit(main::program_modules().install_derived(pool), "derived structures");
  pool->close();
  fs::remove_all(folder / "ctx", ec);
  std::cout << fmt::format("ten-year fixture: built in {:.0f} s, {:.0f} MiB, {} stamped fields per patient\n",
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                           database_bytes(file) / 1048576.0, shapes.patient_fields.size());
}

// The program's current derived structures on the cached file (a newer build may add some), then a
// checkpoint, so that a plain copy of the file is the whole database.
void refresh(const fs::path& file) {
  // Opened without the create mode that build uses, as the cached file is expected to exist by
  // now.
  auto pool = testing::or_exit(db::Pool::open(options_for(file, db::OpenMode::ReadWrite), db::active_pool_options()),
                               "open the cached file");
  testing::or_exit(main::program_modules().install_derived(pool), "derived structures");
  {
    auto conn = testing::or_exit(pool->acquire());
    // Statistics left by an ANALYZE would steer SQLite's planner and so could change the query
    // plans that a bench measures. A lookup that fails is treated like a table that is absent.
    auto stats = conn->has_table("sqlite_stat1");
    if (stats && *stats) testing::or_exit(conn->exec("DROP TABLE sqlite_stat1"), "statistics");
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  pool->close();
}

}  // namespace

// A blob literal of 64 hexadecimal digits, which is 32 bytes, wrapped in double quotes. It has to
// stay the same from run to run, because a cached file outlives the program that made it; another
// value would call for a new kGeneration.
std::string ten_year_key() { return "\"x'" + std::string(64, '5') + "'\""; }

// 15:00 UTC on 15 December 2026, fixed so that the fixture's present does not move with the
// calendar. The rows are laid out around it: appointment days count from 2017-01-01, and day 3635
// is this date. Days 3636 to 3649 hold scheduled or confirmed appointments, earlier ones
// completed, cancelled or no-show. Moving this date means moving the 3635 in the rows script too.
std::chrono::system_clock::time_point ten_year_now() {
  return std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{15};
}

// Builds the cached file if its marker is missing and refreshes it in either case, holding the
// lock for both. The first call can therefore take minutes, and a second program waits for it
// instead of building its own.
fs::path ten_year_fixture() {
  const fs::path root = cache_root();
  CacheLock lock(root);
  const fs::path folder = root / std::string(kGeneration);
  const fs::path file = folder / "practice.db";
  std::error_code ec;
  // The marker counts, not the folder. It is written last, so a run that ended between the rename
  // and the marker leads to a fresh build.
  if (!fs::exists(folder / "ready", ec)) {
    // A sibling of the final folder, so that the rename stays within one file system and moves the
    // whole tree in one step. An unfinished build is never seen under the final name.
    const fs::path building = root / (std::string(kGeneration) + ".building");
    std::cout << "ten-year fixture: building it once in " << building.string() << " (a few minutes)\n";
    build(building);
    // A rename cannot replace a folder that has contents, so an unmarked leftover goes first. If
    // this removal fails, the rename fails as well, and its error is the one reported.
    fs::remove_all(folder, ec);
    fs::rename(building, folder, ec);
    if (ec) die("cannot move the built fixture into place: " + ec.message());
    FILE* ready = std::fopen((folder / "ready").c_str(), "w");
    if (!ready) die("cannot mark the fixture ready");
    std::fputs(std::string(kGeneration).c_str(), ready);
    std::fclose(ready);
  }
  // Runs even when the file was already cached, so that its derived structures match the program
  // now running. Copying the main file alone also relies on the checkpoint made here.
  refresh(file);
  return file;
}

// Whatever was at `target` is replaced. The fixture is prepared first, so a failed build ends the
// program before the old target is touched.
void copy_ten_year_fixture(const fs::path& target) {
  const fs::path source = ten_year_fixture();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // SQLite would take a leftover -wal or -journal beside the new copy as belonging to it. The
  // empty suffix removes the target itself, which must be absent for the hard link below.
  for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(target.string() + side, ec);
  // Where disk is short the run may work on the cached file itself through a second name: what it
  // writes stays in the cache, and no other run may use the cache meanwhile.
  if (const char* link = std::getenv("KALVORO_BENCH_FIXTURE_IN_PLACE"); link && std::string_view(link) == "1") {
    // A hard link takes no extra space, being a second name for the same file, but it cannot cross
    // file systems.
    fs::create_hard_link(source, target, ec);
    if (ec) die("cannot link the fixture (it must be on the same file system): " + ec.message());
    return;
  }
  // The main file alone is enough because refresh has moved the write-ahead log's contents into
  // it.
  if (auto copied = db::copy_file_private(source, target); !copied) die("copy: " + copied.error());
}

// Adds up the main file, the write-ahead log and the rollback journal. The -shm file is left out,
// as it is only an index over the log and holds no data of its own.
std::uint64_t database_bytes(const fs::path& file) {
  std::uint64_t total = 0;
  for (const char* side : {"", "-wal", "-journal"}) {
    std::error_code ec;
    const auto n = fs::file_size(file.string() + side, ec);
    // A side file that does not exist counts as 0. The test is needed because file_size returns
    // the largest value of its type on failure, which would spoil the sum.
    if (!ec) total += n;
  }
  return total;
}

}  // namespace kalvoro::bench
