// The calendar push's drain on a queue that has seen years of use: 500,000 appointments (default;
// --appointments=N), of which 90 % have a synced link pushed by this device, and nothing waiting.
// What a drain does before it pushes (the re-queue of links whose appointment moved on, then the
// batch read) is timed against the batch statement alone on a raw SQLCipher handle of the same file.
//
// "full statements": the two re-queue statements as first written, each scanning every link, then
// the batch statement. "drain": the program's re-queue (only the links a write touched since the
// last pass) and batch read. Also: a pass after 100 appointments were edited, and the first pass
// after the queue's structures were installed on an existing file (every synced link looked at once).

#include <algorithm>
#include <iostream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "domains/calendar/queue.hpp"
#include "store/connect.hpp"
#include "support/gateway_bench.hpp"
#include "support/patient_data.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
namespace fs = std::filesystem;
using calendar_sync::CalendarProvider;

const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";
constexpr int kPatients = 10'000;

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

// Appointments over ten years, updated before their links were pushed; 90 % linked and synced, the
// event's id stamped by this device.
Status generate(db::Connection& c, int count, const std::string& device) {
  std::mt19937_64 rng(20260619);
  RETURN_IF_ERROR(c.exec("BEGIN"));
  auto appt = c.prepare(
      "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, created_at, updated_at) VALUES "
      "(?, ?, date('2016-01-04', '+' || ? || ' days'), '09:00', '09:30', ?, '2016-01-01 00:00:00', "
      "'2016-01-01T00:00:00.000Z')");
  auto link = c.prepare(
      "INSERT INTO calendar_sync_links (id, appointment_id, provider, external_event_id, external_calendar_id, etag, "
      "sync_status, created_at, updated_at, sync_version, last_modified_device) VALUES (?, ?, 'google', ?, 'primary', "
      "'\"1\"', 'synced', '2016-01-02 00:00:00', '2016-01-02 00:00:00', 2, ?)");
  auto stamp = c.prepare(
      "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES "
      "('calendar_sync_link', ?, 'external_event_id', '2016-01-02T00:00:00.000000000Z', ?)");
  if (!appt || !link || !stamp) return fail("prepare");
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("a{:07}", i);
    appt->reset();
    appt->bind_all(id, fmt::format("p{:05}", rng() % kPatients), static_cast<std::int64_t>(i / 160),
                   std::string(rng() % 20 == 0 ? "cancelled" : "completed"));
    RETURN_IF_ERROR(appt->run());
    if (i % 10 != 9) {
      const std::string link_id = "cal-" + id + "-google";
      link->reset();
      link->bind_all(link_id, id, fmt::format("ev{:07}", i), device);
      RETURN_IF_ERROR(link->run());
      stamp->reset();
      stamp->bind_all(link_id, device);
      RETURN_IF_ERROR(stamp->run());
    }
    if (i % 50'000 == 49'999) {
      RETURN_IF_ERROR(c.exec("COMMIT"));
      RETURN_IF_ERROR(c.exec("BEGIN"));
    }
  }
  RETURN_IF_ERROR(c.exec("COMMIT"));
  // The cancelled ones had their events removed long ago: nothing is waiting.
  RETURN_IF_ERROR(c.exec("DELETE FROM calendar_sync_links WHERE appointment_id IN (SELECT id FROM appointments WHERE "
                         "status = 'cancelled')"));
  return c.exec("DELETE FROM sync_field_capture");
}

// The batch statement as the queue first read it.
constexpr std::string_view kBatch =
    "SELECT l.id, l.sync_status, l.external_event_id, l.external_calendar_id, l.etag, a.date, a.start_time, a.end_time, "
    "a.appointment_type, a.notes, a.is_deleted AS appt_deleted, a.status AS appt_status, p.first_name, p.last_name FROM "
    "calendar_sync_links l LEFT JOIN appointments a ON a.id = l.appointment_id LEFT JOIN patients p ON p.id = "
    "a.patient_id WHERE l.sync_status IN ('pending', 'pending_delete') AND l.provider = ? AND COALESCE(l.is_deleted, 0) "
    "= 0 ORDER BY l.updated_at LIMIT 25";
constexpr std::string_view kChangedEvents =
    "UPDATE calendar_sync_links SET sync_status = 'pending', updated_at = datetime('now') WHERE provider = ? AND "
    "sync_status = 'synced' AND external_event_id IS NOT NULL AND COALESCE(is_deleted, 0) = 0 AND EXISTS ( SELECT 1 "
    "FROM appointments a WHERE a.id = calendar_sync_links.appointment_id AND COALESCE(a.is_deleted, 0) = 0 AND "
    "strftime('%Y-%m-%d %H:%M:%f', a.updated_at) > strftime('%Y-%m-%d %H:%M:%f', calendar_sync_links.updated_at) )";
constexpr std::string_view kUnqueuedRemovals =
    "UPDATE calendar_sync_links SET sync_status = 'pending', updated_at = datetime('now') WHERE provider = ? AND "
    "sync_status = 'synced' AND external_event_id IS NOT NULL AND COALESCE(is_deleted, 0) = 0 AND NOT EXISTS ( SELECT 1 "
    "FROM appointments a WHERE a.id = calendar_sync_links.appointment_id AND COALESCE(a.is_deleted, 0) = 0 AND "
    "COALESCE(a.status, '') != 'cancelled' )";

void run(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) die(st.error());
  st->bind(1, std::string("google"));
  for (;;) {
    auto r = st->step();
    if (!r) die(r.error());
    if (!*r) break;
  }
}

double time_once(const std::function<void()>& work) {
  const auto t = bench::Steady::now();
  work();
  return bench::ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 500'000, reps = 9;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--appointments=")) count = std::atoi(argv[i] + 15);
    if (a.starts_with("--reps=")) reps = std::max(1, std::atoi(argv[i] + 7));
  }
  std::string device;
  bench::GatewayBench s({.key = kKey, .fill = [&](db::Connection& c) -> Status {
                           bench::PatientDataOptions o;
                           o.count = kPatients;
                           RETURN_IF_ERROR(bench::generate_patients(c, o));
                           RETURN_IF_ERROR(c.exec("UPDATE patients SET id = printf('p%05d', rowid - 1)"));
                           return {};
                         }});
  const AppContext& ctx = *s.host->ctx;
  device = ctx.device_id;
  {
    auto c = testing::or_exit(s.host->pool()->acquire());
    testing::or_exit(generate(c.get(), count, device), "generate");
    // No ANALYZE: the program never runs one.
  }
  const auto pool = s.host->pool();
  auto raw = testing::or_exit(db::open_connection(s.options()));
  std::int64_t links = 0;
  {
    auto n = testing::or_exit(raw.query_value("SELECT COUNT(*) FROM calendar_sync_links"));
    links = std::get<std::int64_t>(*n);
  }
  std::ostringstream sink;
  const auto pass = [&] {
    calendar_sync::requeue_before_drain(ctx, pool, CalendarProvider::Google, sink, sink);
    auto batch = calendar_sync::read_calendar_batch(ctx, pool, CalendarProvider::Google);
    if (!batch) die(batch.error());
  };

  // The first pass on a file that had no queue structures yet: every synced link is looked at once.
  const double install = time_once([&] { testing::or_exit(calendar_sync::install_calendar_queue(pool), "install"); });
  const double first = time_once(pass);

  std::cout << fmt::format("{} appointments, {} synced links, {} rounds, medians in ms\n\n", count, links, reps);
  std::cout << "| case | drain side | raw batch statement | ratio |\n|---|---:|---:|---:|\n";
  const auto row = [&](std::string_view name, const bench::Medians& m) {
    std::cout << fmt::format("| {} | {:.2f} | {:.2f} | {:.1f} |\n", name, m.gateway, m.raw, m.gateway / m.raw);
  };
  const auto batch_alone = [&] { run(raw, kBatch); };
  row("idle, full statements then batch",
      bench::time_warm(std::min(reps, 5), {[&] {
                                             run(raw, kChangedEvents);
                                             run(raw, kUnqueuedRemovals);
                                             run(raw, kBatch);
                                           },
                                           batch_alone}));
  row("idle drain: re-queue and batch", bench::time_warm(reps, {pass, batch_alone}));
  row("batch read alone (this device's links)", bench::time_warm(reps, {[&] {
                                                                   auto b = calendar_sync::read_calendar_batch(
                                                                       ctx, pool, CalendarProvider::Google);
                                                                   if (!b) die(b.error());
                                                                 },
                                                                 batch_alone}));
  // 100 appointments edited since the last pass (their links are queued again and pushed at once
  // by the next batches; here they are put back to synced between rounds).
  std::mt19937 rng(7);
  const auto edit = [&] {
    std::string ids;
    for (int i = 0; i < 100; ++i) ids += fmt::format("{}'a{:07}'", i ? "," : "", (rng() % (count / 10)) * 10);
    testing::or_exit(raw.exec("UPDATE appointments SET updated_at = '2030-01-01T00:00:00.000Z' WHERE id IN (" + ids + ")"));
  };
  const auto settle = [&] {
    testing::or_exit(raw.exec("UPDATE calendar_sync_links SET sync_status = 'synced', updated_at = '2031-01-01 00:00:00' "
                              "WHERE sync_status = 'pending'"));
    pass();
  };
  row("100 edits, then re-queue and batch",
      bench::time_rounds(reps, {pass, batch_alone, [&] {
                                  settle();
                                  edit();
                                }}));
  std::cout << fmt::format("\nInstalling the queue's structures on the existing file: {:.0f} ms; the first pass after it "
                           "(every synced link looked at once): {:.0f} ms\n",
                           install, first);
  // Memory: a drain holds one batch, never the queue; against the raw batch statement's rows read in full.
  const std::size_t drain_peak = bench::peak_growth(pass);
  const std::size_t raw_peak = bench::peak_growth(batch_alone);
  std::cout << fmt::format("Peak resident growth of an idle pass: drain {:.2f} MB, raw batch statement {:.2f} MB\n",
                           static_cast<double>(drain_peak) / 1e6, static_cast<double>(raw_peak) / 1e6);
  raw.close();
  return 0;
}
