/*
 * Creates the database through the program's own opening, closes it, then fills it over one plain
 * connection with the capture triggers dropped. A single seeded stream feeds the bulk inserts,
 * which go from patients to the tables that refer to them. Field stamps are then derived in SQL
 * from the rows just written, so they must come after those inserts. The triggers are put back
 * once everything is committed.
 */
#include "support/practice_file.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>

#include "database/encryption.hpp"
#include "sync/field_capture.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"

namespace kalvoro::bench {

using namespace kalvoro::db;
namespace fs = std::filesystem;

namespace {

// A deterministic pseudo-random stream (splitmix64), so every run builds the same practice.
struct Stream {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

// Adds whole words until at least len bytes are reached, so the result may run over: for 10,
// "paciente" has 8 and a following "dolor" makes 14. Accented letters count as two bytes.
std::string text_of(Stream& r, std::size_t len) {
  static constexpr std::string_view words[] = {"paciente", "dolor", "control", "tratamiento", "revisión", "estable",
                                               "presión", "arterial", "seguimiento", "receta", "molar", "limpieza"};
  std::string out;
  while (out.size() < len) {
    if (!out.empty()) out += ' ';
    // The bound must equal the number of words in the list.
    out += words[r.below(12)];
  }
  return out;
}

}  // namespace

PracticeFile::PracticeFile(std::string_view program, std::string_view folder_prefix, const char* scale_variable)
    : program_(program) {
  // mkdtemp writes the final name over the X's, so it needs a string it can change.
  std::string tmpl = (fs::temp_directory_path() / (std::string(folder_prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) die("cannot make a temporary folder");
  root = tmpl;
  ctx = AppContext::for_tests(root);
  // Keys outlive the process as in the OS keyring, so the opening takes its real escrow path.
  ctx->keyring = std::make_shared<testing::PersistentTestKeyring>();
  file = ctx->paths.data_dir / (org + ".db");
  // atof turns text that isn't a number into 0, which leaves every scaled table empty.
  const double scale = std::getenv(scale_variable) ? std::atof(std::getenv(scale_variable)) : 1.0;
  auto started = std::chrono::steady_clock::now();
  {
    // This opening puts the schema in place. The pool is closed before fill opens its own
    // connection.
    ActiveDatabase a;
    DatabasePool p;
    auto pool = open_and_initialize_database(*ctx, a, p, org);
    if (!pool) die(pool.error());
    (*pool)->close();
  }
  fill(scale);
  std::error_code ec;
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "practice: " << fs::file_size(file, ec) / (1024 * 1024) << " MB at the current schema, generated in "
            << secs << " s\n";
}

PracticeFile::~PracticeFile() { fs::remove_all(root); }

void PracticeFile::die(const std::string& what) const {
  std::cerr << program_ << ": " << what << "\n";
  std::exit(1);
}

ConnectOptions PracticeFile::bare_options() const {
  // The key comes from the same context that the opening used, since the connection must present
  // the key the file was created with.
  auto key = load_or_create_database_key(*ctx);
  if (!key) die(key.error());
  return ConnectOptions{file, OpenMode::ReadWrite, *key};
}

// Rows of a busy practice: patients, a decade of appointments, notes, stock items and change log.
void PracticeFile::fill(double scale) {
  auto c = open_connection(bare_options());
  if (!c) die(c.error());
  Connection& db = *c;
  // Generation only: the bench file need not survive a crash, and the capture triggers would turn
  // every generated row into a local edit.
  if (auto r = drop_capture_triggers(db); !r) die(r.error());
  // BEGIN comes last because SQLite doesn't change synchronous or the journal mode inside a
  // transaction. A negative cache size counts in KiB, here about 200 MB.
  if (auto r = db.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY; PRAGMA cache_size = -200000; BEGIN"); !r)
    die(r.error());
  // All the inserts below share this stream, so an extra draw in one table alters the rows of the
  // tables after it.
  Stream r{42};
  const int patients = static_cast<int>(40'000 * scale), appointments = static_cast<int>(400'000 * scale),
            records = static_cast<int>(120'000 * scale), changes = static_cast<int>(250'000 * scale);
  // Prepares the statement once and runs it n times; bind_row receives the row number, from which
  // the ids are made.
  auto run = [&](const char* sql, auto&& bind_row, int n) {
    auto st = db.prepare(sql);
    if (!st) die(st.error());
    for (int i = 0; i < n; ++i) {
      st->reset();
      bind_row(*st, i);
      if (auto done = st->run(); !done) die(done.error());
    }
  };
  // Ids run from p0 up to the patient count less one, so the later tables can refer to an existing
  // patient by drawing a number below that count. Birth years fall between 1940 and 1999.
  run("INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, address, notes) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?)",
      [&](Statement& st, int i) {
        st.bind_all("p" + std::to_string(i), "Nombre" + std::to_string(r.below(500)),
                    "Apellido" + std::to_string(r.below(900)), "p" + std::to_string(i) + "@correo.test",
                    "555-" + std::to_string(1000 + r.below(9000)), "19" + std::to_string(40 + r.below(60)) + "-01-15",
                    "Calle " + std::to_string(r.below(300)) + " " + std::to_string(r.below(999)), text_of(r, 60));
      },
      patients);
  run("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_fee, "
      "notes) VALUES (?, ?, ?, ?, ?, ?, 'consultation', ?, ?)",
      [&](Statement& st, int i) {
        // Days 0 to 3649 cover the years 2016 to 2025. Months stay within 10 to 12 and days within
        // 10 to 27, so both have two digits without padding: day 400 gives 2017-11-14.
        int day = r.below(3650);
        st.bind_all("a" + std::to_string(i), "p" + std::to_string(r.below(patients)),
                    std::to_string(2016 + day / 365) + "-" + std::to_string(10 + day % 3) + "-" + std::to_string(10 + day % 18),
                    "09:00", "09:30", r.below(10) < 8 ? "completed" : "scheduled", 300.0 + r.below(500),
                    text_of(r, 40));
      },
      appointments);
  run("INSERT INTO records (id, patient_id, record_type, title, content) VALUES (?, ?, 'clinical_note', ?, ?)",
      [&](Statement& st, int i) {
        st.bind_all("r" + std::to_string(i), "p" + std::to_string(r.below(patients)), "Nota de consulta",
                    text_of(r, 600));
      },
      records);
  run("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, created_at, "
      "is_synced) VALUES (?, 'appointment', ?, 'update', ?, 1, 'd0', '2024-01-01T00:00:00+00:00', 1)",
      [&](Statement& st, int i) {
        // The generated words contain no quotes or backslashes, so they can go straight into the
        // JSON text.
        st.bind_all("c" + std::to_string(i), "a" + std::to_string(r.below(appointments)),
                    "{\"notes\":\"" + text_of(r, 220) + "\"}");
      },
      changes);
  // The number of stock items is fixed at 500 and ignores the scale.
  run("INSERT INTO inventory_items (id, name, sku, unit, quantity_in_stock, min_stock_alert, cost_per_unit) VALUES "
      "(?, ?, ?, 'pieza', 1000000, 10, 2.5)",
      [&](Statement& st, int i) { st.bind_all("i" + std::to_string(i), "Artículo " + std::to_string(i), "SKU-" + std::to_string(i)); },
      500);
  // The field stamps the program's writes leave beside the rows (the bulk of a real file's bookkeeping):
  // every field of a patient, the fields of an appointment a schedule edits.
  const auto stamp = [&](std::string_view type, std::string_view table, std::string_view fields) {
    // Turns the comma list into a small table of names, such as SELECT 'date' AS name UNION ALL
    // SELECT 'start_time'. Only the first part needs the alias, and both empty checks run before
    // the append, so they agree.
    std::string names;
    for (std::size_t at = 0; at < fields.size();) {
      // After the last name find returns npos; min cuts that to the list's length, which ends the
      // loop.
      const auto end = std::min(fields.find(',', at), fields.size());
      names += (names.empty() ? "SELECT '" : " UNION ALL SELECT '") + std::string(fields.substr(at, end - at)) +
               (names.empty() ? "' AS name" : "'");
      at = end + 1;
    }
    // Joins every row with every name, so at scale 1 the 40,000 patients with 8 fields give
    // 320,000 stamps. The time comes from the rowid, the same for all fields of a row: rowid 100
    // gives 2017-05-17T04:40:00.000000100Z. The hash column gets 64 random hex digits, not a hash
    // of the value.
    const std::string sql =
        "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) "
        "SELECT '" + std::string(type) + "', t.id, f.name, printf('%04d-%02d-%02dT%02d:%02d:00.%09dZ', 2016 + t.rowid % 9, "
        "1 + t.rowid % 12, 1 + t.rowid % 28, t.rowid % 24, t.rowid % 60, t.rowid), 'd0', lower(hex(randomblob(32))) "
        "FROM " + std::string(table) + " t, (" + names + ") f";
    if (auto done = db.exec(sql); !done) die(done.error());
  };
  stamp("patient", "patients", "first_name,last_name,email,phone,date_of_birth,address,notes,is_active");
  stamp("appointment", "appointments", "date,start_time,end_time,status");
  if (auto done = db.exec("COMMIT"); !done) die(done.error());
  // Back only after the commit, so no generated row was captured as an edit.
  if (auto done = install_capture_triggers(db); !done) die(done.error());
}

}  // namespace kalvoro::bench
