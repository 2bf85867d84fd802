// Field changes from a peer through the real frame apply (the door's checks, the echo test, the field
// merge with its audited discards, the apply with the peer's stamps and value hashes, the change log
// and the discarded captures) against the floor on the same schema and file (the row's stamps read,
// the winning fields written with their stamps and the change-log row, as plain SQL), and, for
// reference, raw upserts of the same rows into a plain copy of the table without its indexes or
// change log: "INSERT ... ON CONFLICT(id) DO UPDATE", with and without an upsert of each field's stamp.
//
// The workload is one peer's patients: rows created, then updated with later stamps (winning every
// field), then updated with older stamps (losing every field, which the raw side still writes). Each
// side runs it grouped as catch-up batches are (one write transaction per group of frames, the real
// side as the batch apply runs its groups) and with one transaction per frame. Rounds interleave the sides
// on fresh rows; the figures are medians.
//
//   merge_bench            KALVORO_BENCH_FIELD_CHANGES (100000), KALVORO_BENCH_ROUNDS (3),
//                          KALVORO_BENCH_GROUP (frames per group, 100),
//                          KALVORO_BENCH_GROUPED_ONLY=1 leaves out the per-frame sides (a quick look)
//
// The applies log a line each on standard error; send it to /dev/null to read the table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "replication/apply.hpp"
#include "replication/frames.hpp"
#include "store/connect.hpp"
#include "support/gateway_host.hpp"
#include "support/peer_floor.hpp"
#include "support/side_by_side.hpp"
#include "sync/column_rules.hpp"
#include "replication/merge.hpp"

namespace {

using namespace kalvoro;
using testing::or_exit;

const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";
constexpr const char* kOwnDevice = "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";
constexpr const char* kPeer = "b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5";
const std::vector<std::string> kFields{"first_name", "last_name", "phone", "email", "city"};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

struct Frame {
  std::string id;
  nlohmann::json row;  // the fields, without id
  std::string stamp;
  std::int64_t version = 1;
  local_sync::EntitySyncPayload payload;
};

// The frames of one round: creates (2/5 of the field changes), winning updates (2/5), losing
// updates (1/5), in that order, each row's fields stamped alike.
std::vector<Frame> workload(int round, int field_changes, std::int64_t base_millis) {
  const int frames = field_changes / static_cast<int>(kFields.size());
  const int created = frames * 2 / 5;
  const int winning = frames * 2 / 5;
  const int losing = frames - created - winning;
  std::vector<Frame> out;
  out.reserve(static_cast<std::size_t>(frames));
  auto add = [&](int row, std::int64_t millis, std::int64_t version, std::string_view tag) {
    Frame f;
    f.id = fmt::format("r{}-patient-{:06}", round, row);
    for (const auto& field : kFields) f.row[field] = fmt::format("{} {} {}", field, tag, row);
    f.stamp = format_write_stamp(millis, static_cast<std::uint64_t>(row % 7), base_millis);
    f.version = version;
    f.payload.entity_type = "patient";
    f.payload.entity_id = f.id;
    f.payload.entity_data.value = json::Json::parse(f.row.dump());
    for (const auto& field : kFields) f.payload.field_timestamps.entries.emplace_back(field, local_sync::FieldTimestamp{f.stamp, kPeer});
    f.payload.sync_version = version;
    out.push_back(std::move(f));
  };
  for (int i = 0; i < created; ++i) add(i, base_millis + 10, 1, "first");
  for (int i = 0; i < winning; ++i) add(i % created, base_millis + 20, 2, "later");
  for (int i = 0; i < losing; ++i) add(i % created, base_millis + 1, 1, "older");
  return out;
}

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The real side: a migrated practice file with every entity bridge, receiving as this device.
struct RealSide {
  std::unique_ptr<testing::GatewayHost> host;
  std::shared_ptr<local_sync::Replica> replica;

  RealSide() {
    testing::GatewayHost::Options options;
    options.key = kKey;
    options.file_name = "receiver.db";
    options.prepare_context = [](AppContext& ctx) { ctx.device_id = kOwnDevice; };
    host = or_exit(testing::GatewayHost::create(std::move(options)), "merge_bench: the receiving file");
    // The write-ahead log, as the program opens its active database.
    auto conn = or_exit(host->pool()->acquire(), "merge_bench: a connection");
    or_exit(db::use_write_ahead_log(conn.get()), "merge_bench: the write-ahead log");
    replica = std::make_shared<local_sync::Replica>(host->ctx, host->pool(), main::program_modules().bridges());
  }

  void apply(const local_sync::ApplyScope& scope, const Frame& f) {
    or_exit(local_sync::apply_entity_sync(scope, kOwnDevice, f.payload, " (catch-up)"), "merge_bench: apply " + f.id);
  }

  void grouped(const std::vector<Frame>& frames, std::size_t group) {
    for (std::size_t at = 0; at < frames.size(); at += group) {
      auto g = or_exit(local_sync::ApplyGroup::begin(*replica), "merge_bench: begin group");
      for (std::size_t i = at; i < std::min(frames.size(), at + group); ++i)
        or_exit(g.run(false, [&, f = &frames[i]](const local_sync::ApplyScope& in) {
                  return local_sync::apply_entity_sync(in, kOwnDevice, f->payload, " (catch-up)");
                }),
                "merge_bench: apply " + frames[i].id);
      or_exit(g.commit(), "merge_bench: commit group");
    }
  }

  void per_frame(const std::vector<Frame>& frames) {
    const local_sync::ApplyScope scope{*replica, false, nullptr};
    for (const auto& f : frames) apply(scope, f);
  }
};

// The raw side: a plain file holding the same patients table and the stamps table, no triggers.
struct RawSide {
  testing::ScratchDir dir{"kalvoro-merge-bench-raw"};
  db::Connection conn;
  std::string upsert_sql;

  explicit RawSide(db::Connection& schema_source) {
    auto table = or_exit(query_text(schema_source, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'patients'"),
                         "merge_bench: the patients table");
    auto stamps = or_exit(query_text(schema_source,
                                     "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'field_timestamps'"),
                          "merge_bench: the stamps table");
    conn = or_exit(db::open_connection(db::ConnectOptions{dir.path() / "raw.db", db::OpenMode::ReadWriteCreate, kKey}),
                   "merge_bench: the raw file");
    or_exit(conn.exec(table), "merge_bench: create patients");
    or_exit(conn.exec(stamps), "merge_bench: create stamps");

    std::string names = "id", marks = "?", set;
    for (const auto& f : kFields) {
      names += ", " + f;
      marks += ", ?";
      set += f + " = excluded." + f + ", ";
    }
    names += ", sync_version, last_modified_device, updated_at, is_deleted";
    marks += ", ?, ?, ?, 0";
    set += "sync_version = excluded.sync_version, last_modified_device = excluded.last_modified_device, "
           "updated_at = excluded.updated_at";
    upsert_sql = fmt::format("INSERT INTO patients ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {}", names, marks, set);
  }

  static Result<std::string> query_text(db::Connection& c, const std::string& sql) {
    ASSIGN_OR_RETURN(auto st, c.prepare(sql));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return fail("no row for " + sql);
    return st.text(0);
  }

  void write(const Frame& f, bool with_stamps, const std::string& now) {
    auto st = or_exit(conn.prepare_cached(upsert_sql), "merge_bench: prepare upsert");
    int i = 1;
    st.bind(i++, f.id);
    for (const auto& field : kFields) st.bind(i++, f.row[field].get_ref<const std::string&>());
    st.bind(i++, f.version);
    st.bind(i++, std::string_view(kPeer));
    st.bind(i++, now);
    or_exit(st.run(), "merge_bench: upsert");
    if (!with_stamps) return;
    auto s = or_exit(conn.prepare_cached(
                         "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
                         "value_hash) VALUES ('patient', ?, ?, ?, ?, ?) ON CONFLICT(entity_type, entity_id, field_name) "
                         "DO UPDATE SET updated_at = excluded.updated_at, device_id = excluded.device_id, value_hash = "
                         "excluded.value_hash"),
                     "merge_bench: prepare stamp upsert");
    for (const auto& field : kFields) {
      s.bind_all(f.id, field, f.stamp, std::string_view(kPeer), local_sync::hash_field_value(f.row[field]));
      or_exit(s.run(), "merge_bench: stamp upsert");
      s.reset();
    }
  }

  void grouped(const std::vector<Frame>& frames, std::size_t group, bool with_stamps, const std::string& now) {
    for (std::size_t at = 0; at < frames.size(); at += group) {
      or_exit(conn.exec("BEGIN IMMEDIATE"), "merge_bench: begin");
      for (std::size_t i = at; i < std::min(frames.size(), at + group); ++i) write(frames[i], with_stamps, now);
      or_exit(conn.exec("COMMIT"), "merge_bench: commit");
    }
  }

  void per_frame(const std::vector<Frame>& frames, bool with_stamps, const std::string& now) {
    for (const auto& f : frames) {
      or_exit(conn.exec("BEGIN IMMEDIATE"), "merge_bench: begin");
      write(f, with_stamps, now);
      or_exit(conn.exec("COMMIT"), "merge_bench: commit");
    }
  }
};

// The floor on the same schema and file (support/peer_floor): each frame's stamps read, the winning
// fields written with their stamps and the change-log row.
struct FloorSide {
  db::PooledConnection conn;

  void write(const Frame& f, const std::string& now) {
    std::vector<bench::FloorField> fields;
    fields.reserve(kFields.size());
    for (const auto& field : kFields) fields.push_back({field, &f.row[field], f.stamp, kPeer});
    bench::floor_apply_row(conn.get(), bench::FloorRow{"patient", "patients", f.id, f.version, kPeer, fields}, now);
  }

  void grouped(const std::vector<Frame>& frames, std::size_t group, const std::string& now) {
    for (std::size_t at = 0; at < frames.size(); at += group) {
      or_exit(conn.get().exec("BEGIN IMMEDIATE"), "merge_bench: begin");
      for (std::size_t i = at; i < std::min(frames.size(), at + group); ++i) write(frames[i], now);
      or_exit(conn.get().exec("COMMIT"), "merge_bench: commit");
    }
  }

  void per_frame(const std::vector<Frame>& frames, const std::string& now) {
    for (const auto& f : frames) {
      or_exit(conn.get().exec("BEGIN IMMEDIATE"), "merge_bench: begin");
      write(f, now);
      or_exit(conn.get().exec("COMMIT"), "merge_bench: commit");
    }
  }
};

}  // namespace

int main() {
  const int field_changes = env_int("KALVORO_BENCH_FIELD_CHANGES", 100'000);
  const int rounds = env_int("KALVORO_BENCH_ROUNDS", 3);
  const auto group = static_cast<std::size_t>(env_int("KALVORO_BENCH_GROUP", 100));
  const bool grouped_only = env_int("KALVORO_BENCH_GROUPED_ONLY", 0) != 0;

  RealSide real;
  auto schema = or_exit(real.host->pool()->acquire(), "merge_bench: a connection");
  RawSide raw(schema.get());
  schema.release();
  FloorSide floor_side{or_exit(real.host->pool()->acquire(), "merge_bench: the floor's connection")};
  const std::int64_t base = real.host->ctx->clock->wall_millis();
  const std::string now = format_write_stamp(base, 0, base);

  enum Side {
    RealGrouped,
    RealPerFrame,
    FloorGrouped,
    FloorPerFrame,
    RawGrouped,
    RawGroupedStamps,
    RawPerFrame,
    RawPerFrameStamps,
    kSides
  };
  const char* names[kSides] = {"real apply, grouped",      "real apply, a transaction per frame",
                               "floor, same file, grouped", "floor, same file, per frame",
                               "raw upsert, grouped",      "raw upsert + stamps, grouped",
                               "raw upsert, per frame",    "raw upsert + stamps, per frame"};
  std::vector<double> times[kSides];
  std::size_t peaks[kSides] = {};  // the largest peak resident growth of a round, in bytes
  int applied_changes = 0;
  for (int r = 0; r < rounds; ++r) {
    // Each side gets rows of its own in every round, so that every create creates.
    for (int s = 0; s < kSides; ++s) {
      if (grouped_only && (s == RealPerFrame || s == FloorPerFrame || s == RawPerFrame || s == RawPerFrameStamps)) continue;
      const auto frames = workload(r * kSides + s, field_changes, base);
      applied_changes = static_cast<int>(frames.size() * kFields.size());
      double t = 0;
      const std::size_t grew = bench::peak_growth([&] {
      switch (s) {
        case RealGrouped: t = seconds_of([&] { real.grouped(frames, group); }); break;
        case RealPerFrame: t = seconds_of([&] { real.per_frame(frames); }); break;
        case FloorGrouped: t = seconds_of([&] { floor_side.grouped(frames, group, now); }); break;
        case FloorPerFrame: t = seconds_of([&] { floor_side.per_frame(frames, now); }); break;
        case RawGrouped: t = seconds_of([&] { raw.grouped(frames, group, false, now); }); break;
        case RawGroupedStamps: t = seconds_of([&] { raw.grouped(frames, group, true, now); }); break;
        case RawPerFrame: t = seconds_of([&] { raw.per_frame(frames, false, now); }); break;
        case RawPerFrameStamps: t = seconds_of([&] { raw.per_frame(frames, true, now); }); break;
      }
      });
      times[s].push_back(t);
      peaks[s] = std::max(peaks[s], grew);
      std::cout << fmt::format("round {} {:<38} {:8.3f} s\n", r + 1, names[s], t) << std::flush;
    }
  }

  std::cout << fmt::format("\n{} field changes per round ({} fields a frame, groups of {} frames), medians of {} "
                           "rounds\n\n",
                           applied_changes, kFields.size(), group, rounds);
  std::cout << fmt::format("| {:<38} | {:>9} | {:>16} | {:>31} | {:>14} |\n|---|---:|---:|---:|---:|\n", "case",
                           "seconds", "field changes/s", "real/floor (raw / raw + stamps)", "peak growth MB");
  for (int s = 0; s < kSides; ++s) {
    if (times[s].empty()) continue;
    const double t = bench::median(times[s]);
    std::string ratio = "";
    if (s == RealGrouped)
      ratio = fmt::format("{:.2f} ({:.2f} / {:.2f})", t / bench::median(times[FloorGrouped]),
                          t / bench::median(times[RawGrouped]), t / bench::median(times[RawGroupedStamps]));
    if (s == RealPerFrame && !grouped_only)
      ratio = fmt::format("{:.2f} ({:.2f} / {:.2f})", t / bench::median(times[FloorPerFrame]),
                          t / bench::median(times[RawPerFrame]), t / bench::median(times[RawPerFrameStamps]));
    std::cout << fmt::format("| {:<38} | {:9.3f} | {:16.0f} | {:>31} | {:14.1f} |\n", names[s], t, applied_changes / t,
                             ratio, static_cast<double>(peaks[s]) / 1e6);
  }
  const double grouped_rate = applied_changes / bench::median(times[RealGrouped]);
  std::cout << fmt::format("\nreal apply, grouped: {:.0f} field changes/s (goal 100000: {})\n", grouped_rate,
                           grouped_rate >= 100'000 ? "met" : "not met");
  return 0;
}
