// A device catching up after a partition: the other side's change log of many changes (patients
// and their appointments, each row with its field stamps) answered page by page with
// build_catch_up_response and the pages applied on an empty database with apply_sync_response,
// against the floor in the same rounds: plain SQL on the same schema doing the same work. The
// floor reads each page of the log (the same changes as the program's page) with its rows and their
// stamps on a plain SQLCipher handle, and applies it on another empty database as a merge must
// (support/peer_floor): each row's held stamps read, the winning fields written with their stamps and
// the change-log row, committed in groups of the batch apply's size. Both databases are the
// program's migrated, encrypted schema. The wire bytes (each page as the sealed frame that carries
// it) are set against the change log's own bytes, and each side's peak resident growth is printed.
//
//   catch_up_bench            KALVORO_BENCH_CATCHUP_CHANGES (default 100,000) and
//                             KALVORO_BENCH_CATCHUP_ROUNDS (default 5, at least 5).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "core/time.hpp"
#include "crypto/cipher.hpp"
#include "database/active_database.hpp"
#include "database/encryption.hpp"
#include "database/open.hpp"
#include "replication/apply.hpp"
#include "replication/batch_apply.hpp"
#include "replication/catch_up.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/wire_messages.hpp"
#include "store/connect.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"
#include "support/gateway_host.hpp"
#include "support/peer_floor.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
namespace fs = std::filesystem;

// Device ids of the two sides. kSource marks every generated row, stamp and log entry and is the
// sender of the measured frames; kTarget is the device that applies the pages.
constexpr std::string_view kSource = "bench-source-device";
constexpr std::string_view kTarget = "bench-target-device";

using testing::exit_with;
using testing::or_exit;

// Holds everything that must live as long as an open database. Members are destroyed in reverse
// order, so the pool handle goes before the pools and the pools before the active database. `file`
// is kept so that a plain handle can open the same database.
struct Opened {
  db::ActiveDatabase active;
  db::DatabasePool pools;
  db::PoolHandle pool;
  fs::path file;
};

// The holder is made on the heap before the open, because the open is handed references to its
// members and they must not move afterwards. The path must name the file that the open creates for
// `org`, since bare() goes by it.
std::unique_ptr<Opened> open_org(const AppContext& ctx, const std::string& org) {
  auto o = std::make_unique<Opened>();
  o->pool = or_exit(db::open_and_initialize_database(ctx, o->active, o->pools, org));
  o->file = ctx.paths.data_dir / (org + ".db");
  return o;
}

// A single connection outside any pool, keyed with the context's own database key, so the context
// must be the one under which the file was created.
db::Connection bare(const AppContext& ctx, const fs::path& file) {
  return or_exit(db::open_connection(db::ConnectOptions{file, db::OpenMode::ReadWrite,
                                                     or_exit(db::load_or_create_database_key(ctx))}));
}

// These names serve as column names, as keys of the logged JSON and as stamped field names at
// once. Their order and number also fix the column positions that do_raw_read counts through, so a
// change here must fit the inserts in fill_source too.
constexpr const char* kPatientColumns[] = {"first_name", "last_name", "email", "phone", "date_of_birth", "address",
                                           "notes"};
constexpr const char* kAppointmentColumns[] = {"patient_id", "date",    "start_time",       "end_time",
                                               "status",     "notes",   "appointment_type", "service_fee"};

// Days stay within 1 to 28 and months within 1 to 10, so every date exists. The nine-digit
// fraction is i itself, which keeps stamps distinct. For i = 100,000 the result is
// 2023-02-13T16:40:46.000100000Z. Stamps do not rise with i: 279 falls on 28 October and 280 on 1
// January, so the log's order has to come from its rows, not from its times.
std::string stamp_at(int i) {
  // Before the test clock's "now", so that every stamp is an ordinary past write.
  return fmt::format("2023-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", 1 + (i / 28) % 10, 1 + i % 28, i % 24, i % 60,
                     (i / 60) % 60, i);
}

// The source's log: patient i, then appointment i for patient i / 2, as the write path leaves them
// (row, a stamp per field, a "create" entry carrying the row).
void fill_source(db::Connection& db, int changes) {
  or_exit(db.exec("BEGIN"));
  // An odd count gives the extra change to the patients: 5 changes make 3 patients and 2
  // appointments. The sum is always `changes`, which the later row counts are checked against.
  const int patients = (changes + 1) / 2, appointments = changes / 2;
  auto patient = or_exit(db.prepare(
      "INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, address, notes, sync_version, "
      "last_modified_device) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?)"));
  auto appointment = or_exit(db.prepare(
      "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, notes, appointment_type, "
      "service_fee, sync_version, last_modified_device) VALUES (?, ?, ?, '09:00', '09:30', 'scheduled', ?, "
      "'consultation', ?, 1, ?)"));
  // The hash is random hex and not derived from the field's value; the floor's stamp query does
  // not read it.
  auto stamp = or_exit(db.prepare(
      "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) VALUES (?, "
      "?, ?, ?, ?, lower(hex(randomblob(32))))"));
  auto log = or_exit(db.prepare(
      "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, created_at) "
      "VALUES (?, ?, ?, 'create', ?, 1, ?, ?)"));
  int n = 0;
  // Writes the stamps and the log entry of one row already inserted. `n` runs across both types,
  // so change ids are c0, c1, c2 and so on, and a row's fields and its log entry share one time.
  // The floor pages this log by rowid counted from 1, so entries must be added in order with
  // nothing else logged between them.
  auto logged = [&](std::string_view type, const std::string& id, const nlohmann::json& row,
                    std::span<const char* const> fields) {
    for (const char* f : fields) {
      stamp.reset();
      stamp.bind_all(type, id, f, stamp_at(n), kSource);
      or_exit(stamp.run());
    }
    log.reset();
    log.bind_all("c" + std::to_string(n), type, id, row.dump(), kSource, stamp_at(n));
    or_exit(log.run());
    ++n;
  };
  // Interleaves the log as p0, a0, p1, a1 and so on. Appointment i belongs to patient i / 2, which
  // is never later than patient i, so the owner is always inserted and logged before its
  // appointment.
  for (int i = 0; i < std::max(patients, appointments); ++i) {
    if (i < patients) {
      const std::string id = "p" + std::to_string(i);
      nlohmann::json row{{"id", id},
                         {"first_name", "Nombre" + std::to_string(i % 500)},
                         {"last_name", "Apellido" + std::to_string(i % 900)},
                         {"email", id + "@correo.test"},
                         {"phone", "555-" + std::to_string(1000 + i % 9000)},
                         {"date_of_birth", "19" + std::to_string(40 + i % 60) + "-01-15"},
                         {"address", "Calle " + std::to_string(i % 300)},
                         {"notes", "paciente estable, control en seis meses"}};
      patient.reset();
      // Bound from the JSON just built, so the table and the log entry cannot hold different
      // values.
      patient.bind_all(id, row["first_name"].get<std::string>(), row["last_name"].get<std::string>(),
                       row["email"].get<std::string>(), row["phone"].get<std::string>(),
                       row["date_of_birth"].get<std::string>(), row["address"].get<std::string>(),
                       row["notes"].get<std::string>(), kSource);
      or_exit(patient.run());
      logged("patient", id, row, kPatientColumns);
    }
    if (i < appointments) {
      const std::string id = "a" + std::to_string(i), owner = "p" + std::to_string(i / 2);
      // Dates spread over 2017 to 2025 with days up to 28, so each is valid: i = 100 gives
      // 2018-05-17.
      const std::string date = fmt::format("{}-{:02d}-{:02d}", 2017 + i % 9, 1 + i % 12, 1 + i % 28);
      const double fee = 300.0 + i % 500;
      nlohmann::json row{{"id", id},          {"patient_id", owner},   {"date", date},
                         {"start_time", "09:00"}, {"end_time", "09:30"}, {"status", "scheduled"},
                         {"notes", "revisión"}, {"appointment_type", "consultation"}, {"service_fee", fee}};
      appointment.reset();
      // The times, status and type are literals in the prepared insert, so the JSON above has to
      // repeat them exactly for the log to match the row.
      appointment.bind_all(id, owner, date, "revisión", fee, kSource);
      or_exit(appointment.run());
      logged("appointment", id, row, kAppointmentColumns);
    }
  }
  // The statements are let go before the COMMIT, so none is left open on the connection when it
  // returns to the pool.
  patient = db::Statement();
  appointment = db::Statement();
  stamp = db::Statement();
  log = db::Statement();
  // Also empties sync_field_capture, so that whatever the inserts left there is not taken for
  // local edits still to be handled.
  or_exit(db.exec("COMMIT; DELETE FROM sync_field_capture"));
}

}  // namespace

int main() {
  const int changes = std::getenv("KALVORO_BENCH_CATCHUP_CHANGES") ? std::atoi(std::getenv("KALVORO_BENCH_CATCHUP_CHANGES"))
                                                                   : 100'000;
  const int rounds = std::max(5, std::getenv("KALVORO_BENCH_CATCHUP_ROUNDS")
                                     ? std::atoi(std::getenv("KALVORO_BENCH_CATCHUP_ROUNDS"))
                                     : 5);
  std::string tmpl = (fs::temp_directory_path() / "kalvoro-catch-up-bench-XXXXXX").string();
  // mkdtemp writes the final name into the string's own buffer, so `root` can only be taken from
  // it after the call.
  if (!::mkdtemp(tmpl.data())) exit_with("cannot make a temporary folder");
  const fs::path root = tmpl;
  auto source_ctx = AppContext::for_tests(root / "source", std::string(kSource));
  auto target_ctx = AppContext::for_tests(root / "target", std::string(kTarget));
  const auto& bridges = main::program_modules().bridges();

  auto source = open_org(*source_ctx, "bench_source");
  {
    auto c = source->pool->acquire();
    if (!c) exit_with(c.error());
    fill_source(**c, changes);
  }
  std::int64_t log_bytes = 0;
  {
    auto c = source->pool->acquire();
    if (!c) exit_with(c.error());
    log_bytes = or_exit(db::query_scalar<std::int64_t>(
        **c,
        "SELECT SUM(length(id) + length(entity_type) + length(entity_id) + length(operation) + length(data) + "
        "length(device_id) + length(created_at)) FROM sync_changelog",
        std::int64_t{0}));
  }
  const local_sync::CatchUpSource answering{source->pool, &bridges, source_ctx->clock.get()};

  std::vector<local_sync::SyncResponsePayload> pages;
  // Asks for the whole log as a peer would: each answer's version and change id become the
  // starting point of the next request, until an answer says there is no more. The result stays in
  // `pages`, which do_apply, do_raw_read and the wire measure all read, so this has to run before
  // them.
  auto do_build = [&] {
    pages.clear();
    local_sync::SyncRequestPayload request;
    for (;;) {
      auto page = local_sync::build_catch_up_response(answering, request, kSource);
      if (!page) exit_with(page.error());
      request.since_version = page->current_version;
      request.since_change_id = page->current_change_id;
      // Read before the page is moved into the list; the loop's end depends on it.
      const bool more = page->has_more;
      pages.push_back(std::move(*page));
      if (!more) break;
    }
  };
  // Numbers the program's targets and the floor's targets alike, so no name comes up twice and
  // every run starts on a new, empty database.
  int made = 0;
  std::unique_ptr<Opened> target;
  std::shared_ptr<local_sync::Replica> replica;
  // The replica holds the old target's pool, so it is dropped before that pool is closed. The old
  // files stay on disk until the folder is removed at the end.
  auto fresh_target = [&] {
    replica.reset();
    if (target) target->pool->close();
    target = open_org(*target_ctx, "bench_target_" + std::to_string(made++));
    replica = std::make_shared<local_sync::Replica>(target_ctx, target->pool, bridges);
  };
  // Adds up over every apply, the untimed first one included, and is checked once after the
  // rounds.
  std::size_t stuck = 0;
  auto do_apply = [&] {
    for (const auto& page : pages) {
      auto outcome = local_sync::apply_sync_response(local_sync::ApplyScope{*replica, false}, kTarget, page);
      stuck += outcome.stuck.size();
    }
  };
  // The floor's pages: the log read in the program's pages (the same changes each), every row with
  // its values as stored and its stamps.
  struct FloorStamp {
    std::string field, updated_at, device;
  };
  // One logged row with its own copies of everything, so the write pass needs nothing from the
  // source database. `type` is the name the log and stamps use ("patient"), `table` the SQL table
  // ("patients"). The row is complete when it has as many stamps as values.
  struct FloorRowData {
    std::string type, table, id, device;
    std::int64_t version = 1;
    std::vector<std::pair<std::string, nlohmann::json>> values;
    std::vector<FloorStamp> stamps;
  };
  std::vector<std::vector<FloorRowData>> floor_pages;
  // One statement serves both types: the entity type sits in each join's condition, so the columns
  // of the other type come back null. Columns 0 and 1 are type and id, 2 to 8 the patient's
  // fields, 9 and 10 its version and device, 11 to 18 the appointment's fields, 19 and 20 its
  // version and device.
  std::string row_sql = "SELECT c.entity_type, c.entity_id";
  for (const char* col : kPatientColumns) row_sql += fmt::format(", p.{}", col);
  row_sql += ", p.sync_version, p.last_modified_device";
  for (const char* col : kAppointmentColumns) row_sql += fmt::format(", a.{}", col);
  row_sql += ", a.sync_version, a.last_modified_device FROM sync_changelog c LEFT JOIN patients p ON c.entity_type = "
             "'patient' AND p.id = c.entity_id LEFT JOIN appointments a ON c.entity_type = 'appointment' AND a.id = "
             "c.entity_id WHERE c.rowid > ? AND c.rowid <= ? ORDER BY c.rowid";
  // Ordered by log row only, so the fields of one row may come in any order; do_raw_write
  // therefore finds each stamp by name.
  const std::string stamp_sql =
      "SELECT f.field_name, f.updated_at, f.device_id FROM sync_changelog c JOIN field_timestamps f ON f.entity_type = "
      "c.entity_type AND f.entity_id = c.entity_id WHERE c.rowid > ? AND c.rowid <= ? ORDER BY c.rowid";
  auto json_of = [](const db::Value& v) -> nlohmann::json {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    return nullptr;
  };
  auto do_raw_read = [&] {
    floor_pages.clear();
    auto c = bare(*source_ctx, source->file);
    auto rows = or_exit(c.prepare(row_sql));
    auto stamps = or_exit(c.prepare(stamp_sql));
    std::int64_t after = 0;
    for (const auto& page : pages) {
      // A page's size becomes a window of rowids: if the first two pages held 500 changes each,
      // they would read 1 to 500 and 501 to 1,000. This needs `pages` to be filled and the log's
      // rowids to have no gaps.
      const auto end = after + static_cast<std::int64_t>(page.changes.size());
      auto& out = floor_pages.emplace_back();
      out.reserve(page.changes.size());
      rows.reset();
      rows.bind_all(after, end);
      while (or_exit(rows.step())) {
        FloorRowData r;
        r.type = rows.text(0);
        r.id = rows.text(1);
        const bool patient = r.type == "patient";
        const std::span<const char* const> cols =
            patient ? std::span<const char* const>(kPatientColumns) : std::span<const char* const>(kAppointmentColumns);
        // Starts at 2 for a patient and at 2 + 7 + 2 = 11 for an appointment. The loop leaves it
        // on the version column, with the device right after.
        int at = patient ? 2 : 2 + static_cast<int>(std::size(kPatientColumns)) + 2;
        r.table = patient ? "patients" : "appointments";
        for (const char* col : cols) r.values.emplace_back(col, json_of(rows.value(at++)));
        r.version = rows.int64(at++);
        r.device = rows.text(at);
        out.push_back(std::move(r));
      }
      stamps.reset();
      stamps.bind_all(after, end);
      // The row now receiving stamps. A patient takes 7 and an appointment 8, so the first 7
      // stamps go to row 0 and the eighth moves on to row 1.
      std::size_t row = 0;
      // Stamps come in the log's order, each row's together; a row's are known complete when the
      // next row's begin, which the row's own field list tells.
      while (or_exit(stamps.step())) {
        while (row < out.size() && out[row].stamps.size() == out[row].values.size()) ++row;
        if (row == out.size()) exit_with("the floor read more stamps than its rows hold");
        out[row].stamps.push_back({stamps.text(0), stamps.text(1), stamps.text(2)});
      }
      after = end;
    }
    c.close();
  };
  std::unique_ptr<db::Connection> raw_target;
  // The program's own open creates and migrates the file; its pool is then closed so that the
  // floor writes through a lone plain handle.
  auto fresh_raw_target = [&] {
    if (raw_target) raw_target->close();
    auto opened = open_org(*target_ctx, "bench_raw_" + std::to_string(made++));
    opened->pool->close();
    raw_target = std::make_unique<db::Connection>(bare(*target_ctx, opened->file));
  };
  // Taken once, so reading the clock is no part of the floor's timed work.
  const std::string floor_now = utc_timestamp_now(*target_ctx->clock);
  auto do_raw_write = [&] {
    auto& c = *raw_target;
    // Rows in the log's order, committed in the batch apply's groups.
    std::size_t in_group = 0, written = 0;
    // Reused from row to row. Its entries point into floor_pages, which must stay unchanged during
    // the pass.
    std::vector<bench::FloorField> fields;
    or_exit(c.exec("BEGIN IMMEDIATE"));
    for (const auto& page : floor_pages) {
      for (const auto& r : page) {
        fields.clear();
        for (const auto& [name, value] : r.values) {
          const auto s = std::find_if(r.stamps.begin(), r.stamps.end(), [&](const FloorStamp& f) { return f.field == name; });
          if (s == r.stamps.end()) exit_with("a floor row without the stamp of " + name);
          fields.push_back({name, &value, s->updated_at, s->device});
        }
        if (bench::floor_apply_row(c, bench::FloorRow{r.type, r.table, r.id, r.version, r.device, fields}, floor_now))
          ++written;
        // A transaction is open at all times here. With groups of 500, 1,200 rows would commit
        // after 500 and 1,000, and the COMMIT after the loop would take the last 200; on an exact
        // multiple it closes an empty transaction.
        if (++in_group < local_sync::kBatchGroupRows) continue;
        or_exit(c.exec("COMMIT; BEGIN IMMEDIATE"));
        in_group = 0;
      }
    }
    or_exit(c.exec("COMMIT"));
    // On an empty database every row has to be written; a floor that skipped some would look
    // faster than the work it stands for.
    if (written != static_cast<std::size_t>(changes)) exit_with(fmt::format("the floor wrote {} of {} rows", written, changes));
  };

  // Each side's peak resident growth on its first run, before the timed rounds warm the allocator.
  fresh_target();
  // The order matters: the build fills `pages` for the apply and the floor's read, and that read
  // fills floor_pages for the floor's write.
  const std::size_t build_peak = bench::peak_growth(do_build);
  const std::size_t apply_peak = bench::peak_growth(do_apply);
  const std::size_t read_peak = bench::peak_growth(do_raw_read);
  fresh_raw_target();
  const std::size_t write_peak = bench::peak_growth(do_raw_write);

  std::vector<double> builds, applies, reads, writes;
  for (int round = 0; round < rounds; ++round) {
    auto t = bench::Steady::now();
    do_build();
    builds.push_back(bench::ms_since(t));
    // Fresh databases are made between the timers, so creating and migrating them counts for
    // neither side. Running all four steps in each round spreads a slow spell of the machine over
    // both.
    fresh_target();
    t = bench::Steady::now();
    do_apply();
    applies.push_back(bench::ms_since(t));
    t = bench::Steady::now();
    do_raw_read();
    reads.push_back(bench::ms_since(t));
    fresh_raw_target();
    t = bench::Steady::now();
    do_raw_write();
    writes.push_back(bench::ms_since(t));
  }
  if (stuck != 0) exit_with(fmt::format("{} change(s) did not land", stuck));
  {
    auto c = target->pool->acquire();
    if (!c) exit_with(c.error());
    // Looks at the last round's target only; the stuck count above covers the earlier ones.
    const auto landed = or_exit(db::query_scalar<std::int64_t>(
        **c, "SELECT (SELECT COUNT(*) FROM patients) + (SELECT COUNT(*) FROM appointments)", std::int64_t{0}));
    if (landed != changes) exit_with(fmt::format("{} of {} rows landed", landed, changes));
  }

  std::size_t wire = 0;
  const crypto::Key32 key{};
  for (auto& page : pages) {
    // Changes the built pages, so it comes after the last apply. The sender is set before sealing
    // because the whole message counts towards the size.
    page.sender_device_id = std::string(kSource);
    auto sealed = or_exit(local_sync::encrypt_sync_message(
        key.view(), std::string(16, '0'),
        local_sync::SyncMessage::make<local_sync::MessageKind::SyncResponse>(page)));
    wire += or_exit(local_sync::write_sync_message(sealed)).size();
  }

  // The "both" figures below add the medians of the two steps; they are not medians of each
  // round's sum.
  const double b = bench::median(builds), a = bench::median(applies), r = bench::median(reads),
               w = bench::median(writes);
  std::cout << fmt::format("changes {}; pages {}; rounds {}\n", changes, pages.size(), rounds);
  std::cout << fmt::format("wire bytes {} against the change log's {} bytes = {:.2f}\n", wire, log_bytes,
                           static_cast<double>(wire) / static_cast<double>(std::max<std::int64_t>(1, log_bytes)));
  std::cout << fmt::format("median ms: answers {:.0f} (floor read {:.0f}, {:.2f}x), apply {:.0f} (floor apply {:.0f}, "
                           "{:.2f}x), both {:.0f} (floor {:.0f}, {:.2f}x)\n",
                           b, r, b / r, a, w, a / w, a + b, r + w, (a + b) / (r + w));
  // Milliseconds times 1,000 over the number of changes: 2,500 ms for 100,000 changes is 25 us
  // each.
  std::cout << fmt::format("per change: answers {:.1f} us, apply {:.1f} us\n", b * 1000 / changes,
                           a * 1000 / changes);
  std::cout << fmt::format(
      "peak resident growth MiB: answers {:.1f}, apply {:.1f}, floor read {:.1f}, floor apply {:.1f}\n",
      build_peak / 1048576.0, apply_peak / 1048576.0, read_peak / 1048576.0, write_peak / 1048576.0);

  // The replica goes before the pool it uses, and every database is closed before its folder is
  // deleted.
  replica.reset();
  target->pool->close();
  raw_target->close();
  source->pool->close();
  fs::remove_all(root);
  return 0;
}
