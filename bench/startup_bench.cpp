// The first start of a large practice that an older version left in plaintext, through the real
// headless host (kalvoro-node, built beside this program): the file is encrypted in place, its schema
// steps run and the structures the program derives at opening are built, as on the first start after
// an upgrade. The practice is the shared ten-year fixture exported to plaintext without the derived
// structures (an older version's file has none of them), with every patient, visit, invoice and
// material row and --bookkeeping-percent (50) of its field stamps, change log and audit rows, made
// anew for every round.
//
// Figures of each round: the seconds until the host is ready, each phase's span as its progress
// events tell it (encrypting, upgrading, indexing), the longest stretch without a progress event,
// whether any time-out text or PERMISSION_DENIED answer was seen, the answer of the first command
// sent after ready (a patients' first page, by a member signed in through the stand-in cloud), the
// start-up error state the page reads (asked while the opening runs and after it), and the host's
// peak resident memory, overall and in each phase. Against a floor in the same round:
// `sqlcipher_export` of the same plaintext file into an encrypted file on a raw handle, then the
// derived structures' own statements (as the fixture holds them) on that file, their rows copied
// from the fixture.
//
// One round takes minutes at this size, so the default is two rounds (--rounds=N for more). Disk:
// the plaintext copy, the host's pre-encryption copy of it and the encrypted file are there at once;
// each step waits while less than --keep-free-gb (20) plus what it writes would be left, and
// everything is deleted at the end of each round. The hosts reach the key through the desktop
// keyring:
//
//   dbus-run-session -- bash tests/support/with-keyring.sh build/testing/startup_bench [--rounds=2]
//       [--bookkeeping-percent=50]
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/keyring.hpp"
#include "database/encryption.hpp"
#include "database/migrations/runner.hpp"
#include "store/connect.hpp"
#include "support/cloud_standin.hpp"
#include "support/gateway_host.hpp"
#include "support/host_process.hpp"
#include "support/side_by_side.hpp"
#include "support/ten_year.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvoro;
using Steady = std::chrono::steady_clock;

// Ends the run, the scratch folder (the plaintext practice) removed.
[[noreturn]] void die(const std::string& e) { testing::exit_with("startup_bench: " + e); }

template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}
void must(const Status& s, std::string_view what) {
  if (!s) die(std::string(what) + ": " + s.error());
}

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

double free_gb() {
  struct statvfs st {};
  if (::statvfs("/tmp", &st) != 0) return 0;
  return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / 1e9;
}

// Waits (up to half an hour) until `need_gb` can be written with `keep_gb` still free.
void wait_for_disk(double need_gb, double keep_gb) {
  const auto until = Steady::now() + std::chrono::minutes(30);
  bool told = false;
  while (free_gb() < need_gb + keep_gb) {
    if (Steady::now() > until) die(fmt::format("less than {:.1f} GB free for half an hour", need_gb + keep_gb));
    if (!told)
      std::cout << fmt::format("waiting for disk: {:.1f} GB free, {:.1f} needed\n", free_gb(), need_gb + keep_gb)
                << std::flush;
    told = true;
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
}

struct SchemaObject {
  std::string type, name, table, sql;
};

std::vector<SchemaObject> schema_of(db::Connection& c, const std::string& schema = "main") {
  auto st = must(c.prepare("SELECT type, name, tbl_name, sql FROM " + schema +
                           ".sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
                 "schema");
  std::vector<SchemaObject> out;
  while (must(st.step(), "schema")) out.push_back({st.text(0), st.text(1), st.text(2), st.opt_text(3).value_or("")});
  return out;
}

// The names the schema steps alone make: everything else in the fixture is derived at opening.
std::set<std::string> schema_step_names(const fs::path& scratch) {
  const fs::path file = scratch / "schema-only.db";
  std::set<std::string> names;
  {
    auto pool = must(db::Pool::open(db::ConnectOptions{file, db::OpenMode::ReadWriteCreate, std::nullopt},
                                    db::active_pool_options()),
                     "schema-only file");
    auto ctx = AppContext::for_tests(scratch / "schema-ctx");
    must(db::migrations::run_migrations(pool, ctx.get(), db::migrations::default_capture_hooks()), "schema steps");
    auto conn = must(pool->acquire(), "schema-only file");
    for (const auto& o : schema_of(conn.get())) names.insert(o.name);
    conn = {};
    pool->close();
  }
  std::error_code ec;
  for (const char* side : {"", "-wal", "-shm", "-journal", "-writers"}) fs::remove(file.string() + side, ec);
  fs::remove_all(scratch / "schema-ctx", ec);
  return names;
}

struct Practice {
  std::vector<SchemaObject> kept, derived;
  std::int64_t user_version = 0;
};

Practice read_practice(const fs::path& fixture, const std::set<std::string>& stepped) {
  auto c = must(db::open_connection(db::ConnectOptions{fixture, db::OpenMode::ReadOnly, bench::ten_year_key()}),
                "open the fixture");
  Practice p;
  for (auto& o : schema_of(c)) (stepped.contains(o.name) ? p.kept : p.derived).push_back(std::move(o));
  auto v = must(c.query_value("PRAGMA user_version"), "user_version");
  if (v && std::holds_alternative<std::int64_t>(*v)) p.user_version = std::get<std::int64_t>(*v);
  return p;
}

bool is_virtual(const SchemaObject& o) { return o.type == "table" && o.sql.starts_with("CREATE VIRTUAL TABLE"); }

// The plaintext practice: the fixture's tables the schema steps make, with their rows, indexes,
// views and triggers, at the fixture's schema version; nothing derived. Copied as VACUUM does
// (tables and indexes first, then each table's rows in one transfer, triggers last).
// The bookkeeping tables, most of the file (the field stamps and their indexes alone are 45 % of it):
// `share` of their rows are kept, so that the practice fits the disk beside its copies.
constexpr std::string_view kBookkeeping[] = {"field_timestamps", "sync_changelog", "audit_log"};

void make_plaintext(const fs::path& fixture, const Practice& p, const fs::path& target, double share) {
  auto c = must(db::open_connection(db::ConnectOptions{target, db::OpenMode::ReadWriteCreate, std::nullopt}),
                "the plaintext file");
  must(c.exec("PRAGMA foreign_keys = OFF; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"), "pragmas");
  must(c.exec("ATTACH DATABASE " + db::quote_literal(db::sqlite_file_url(fs::absolute(fixture)) + "?mode=ro") +
              " AS src KEY " + bench::ten_year_key()),
       "attach the fixture");
  must(c.exec("BEGIN"), "begin");
  std::set<std::string> made, shadow;
  for (const auto& o : p.kept)
    if (o.type == "table" && !made.contains(o.name)) {
      must(c.exec(o.sql), "create " + o.name);
      made.insert(o.name);
      // A virtual table's own tables come with it.
      if (is_virtual(o))
        for (const auto& other : schema_of(c))
          if (made.insert(other.name).second) shadow.insert(other.name);
    }
  for (const auto& o : p.kept)
    if (o.type == "index" && !o.sql.empty()) must(c.exec(o.sql), "create " + o.name);
  for (const auto& o : p.kept)
    if (o.type == "table" && !is_virtual(o)) {
      const std::string id = db::quote_identifier(o.name);
      if (shadow.contains(o.name)) must(c.exec("DELETE FROM main." + id), "empty " + o.name);
      const bool trimmed = share < 1 && std::find(std::begin(kBookkeeping), std::end(kBookkeeping), o.name) != std::end(kBookkeeping);
      must(c.exec(fmt::format("INSERT INTO main.{0} SELECT * FROM src.{0}{1}", id,
                              trimmed ? fmt::format(" WHERE rowid % 100 < {}", static_cast<int>(share * 100)) : "")),
           "copy " + o.name);
    }
  if (auto seq = must(c.query_value("SELECT COUNT(*) FROM main.sqlite_master WHERE name = 'sqlite_sequence'"), "seq");
      seq && std::get<std::int64_t>(*seq) > 0)
    must(c.exec("DELETE FROM main.sqlite_sequence; INSERT INTO main.sqlite_sequence SELECT * FROM src.sqlite_sequence"),
         "sequence");
  for (const auto& o : p.kept)
    if ((o.type == "view" || o.type == "trigger") && !o.sql.empty()) must(c.exec(o.sql), "create " + o.name);
  must(c.exec(fmt::format("PRAGMA main.user_version = {}", p.user_version)), "user_version");
  must(c.exec("COMMIT"), "commit");
  must(c.exec("DETACH DATABASE src"), "detach");
  must(c.exec("PRAGMA journal_mode = DELETE"), "journal mode");
  c.close();
  if (!db::is_plaintext_sqlite(target)) die("the practice made is not a plaintext file");
}

// The floor's derived part on `c`: each derived structure as the fixture defines it, its rows copied
// from the fixture (the searched terms, masks and totals already worked out, so the floor does less
// than the opening, which must work them out from the practice's rows), indexes built by their own
// statements, triggers last. Answers the seconds.
double build_derived(db::Connection& c, const Practice& p, const fs::path& fixture) {
  const auto t = Steady::now();
  must(c.exec("ATTACH DATABASE " + db::quote_literal(db::sqlite_file_url(fs::absolute(fixture)) + "?mode=ro") +
              " AS src KEY " + bench::ten_year_key()),
       "attach the fixture");
  must(c.exec("BEGIN"), "begin");
  std::set<std::string> present;
  for (const auto& o : schema_of(c)) present.insert(o.name);
  std::vector<std::string> filled;
  for (const auto& o : p.derived)
    if (o.type == "table" && !o.sql.empty() && !present.contains(o.name)) {
      must(c.exec(o.sql), "create " + o.name);
      present.insert(o.name);
      filled.push_back(o.name);
      if (is_virtual(o))
        for (const auto& other : schema_of(c)) present.insert(other.name);
    }
  for (const auto& name : filled) {
    const bool fts = std::any_of(p.derived.begin(), p.derived.end(),
                                 [&](const SchemaObject& o) { return o.name == name && is_virtual(o); });
    const std::string id = db::quote_identifier(name);
    must(c.exec(fts ? fmt::format("INSERT INTO {0}(rowid, terms) SELECT rowid, terms FROM src.{0}", id)
                    : fmt::format("INSERT INTO {0} SELECT * FROM src.{0}", id)),
         "fill " + name);
  }
  for (const char* type : {"index", "view", "trigger"})
    for (const auto& o : p.derived)
      if (o.type == type && !o.sql.empty() && !present.contains(o.name)) must(c.exec(o.sql), "create " + o.name);
  must(c.exec("COMMIT"), "commit");
  must(c.exec("DETACH DATABASE src"), "detach");
  return seconds_since(t);
}

struct Floor {
  double encrypt_s = 0, derived_s = 0;
};

Floor run_floor(const fs::path& plaintext, const fs::path& target, const Practice& p, const fs::path& fixture) {
  Floor f;
  auto c = must(db::open_connection(db::ConnectOptions{target, db::OpenMode::ReadWriteCreate, bench::ten_year_key()}),
                "floor target");
  const auto t = Steady::now();
  must(c.exec("ATTACH DATABASE " + db::quote_literal(plaintext.string()) + " AS plaintext KEY ''"), "attach");
  must(c.exec("SELECT sqlcipher_export('main', 'plaintext')"), "sqlcipher_export");
  must(c.exec("DETACH DATABASE plaintext"), "detach");
  f.encrypt_s = seconds_since(t);
  must(c.exec("PRAGMA journal_mode = WAL"), "wal");
  f.derived_s = build_derived(c, p, fixture);
  c.close();
  return f;
}

// What the host wrote, each line with the time it came.
struct Lines {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<double, nlohmann::json>> lines;
  bool ended = false;
};

struct PhaseSpan {
  double first = -1, last = -1;
  std::uint64_t events = 0;
};

struct HostRun {
  double ready_s = -1, first_answer_s = -1;
  std::map<std::string, PhaseSpan> phases;
  bool timeout_text = false, denied = false;
  std::string first_answer, startup_error;
  double peak_mb = 0;
  std::map<std::string, double> peak_mb_in_phase;
  // The longest stretch without a progress event (from the start, between events, up to ready) and
  // what came at its end: the page shows nothing new meanwhile.
  double last_event_s = 0, longest_quiet_s = 0, copy_done_s = -1;
  std::string longest_quiet_before;
};

bool has_timeout_text(const std::string& s) { return s.find("timed out") != std::string::npos; }

HostRun run_host(const fs::path& root, const std::vector<std::string>& env, int round) {
  const fs::path log = root / fmt::format("host-{}.log", round);
  bench::HostProcess host("startup_bench", root, env, log);
  Lines out;
  std::thread reader([&] {
    std::string line;
    while (host.read_line(line)) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      std::lock_guard lock(out.m);
      out.lines.emplace_back(seconds_since(host.started), parsed.is_discarded() ? nlohmann::json(line) : parsed);
      out.cv.notify_all();
    }
    std::lock_guard lock(out.m);
    out.ended = true;
    out.cv.notify_all();
  });
  // The resident size as the phases go: growth with the file shows here.
  std::atomic<bool> sampling{true};
  std::string current_phase = "start";
  std::mutex phase_m;
  HostRun run;
  std::thread sampler([&] {
    while (sampling) {
      const double mb = static_cast<double>(host.status_kb("VmRSS")) / 1024.0;
      {
        std::lock_guard lock(phase_m);
        auto& peak = run.peak_mb_in_phase[current_phase];
        peak = std::max(peak, mb);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto wait_for = [&](auto&& pred, double limit_s) -> std::optional<nlohmann::json> {
    std::unique_lock lock(out.m);
    std::size_t seen = 0;
    std::optional<nlohmann::json> found;
    out.cv.wait_for(lock, std::chrono::duration<double>(limit_s), [&] {
      for (; seen < out.lines.size(); ++seen) {
        const auto& [at, j] = out.lines[seen];
        if (j.is_object() && j.contains("event") && j["event"] == "db://opening-progress") {
          const std::string phase = j["payload"].value("phase", "");
          const std::string name = j["payload"].value("name", "");
          if (at - run.last_event_s > run.longest_quiet_s) {
            run.longest_quiet_s = at - run.last_event_s;
            run.longest_quiet_before = phase + (name.empty() ? "" : " " + name);
          }
          run.last_event_s = at;
          // The encryption's first half is the plaintext copy kept beside the file.
          if (phase == "encrypting" && run.copy_done_s < 0 && 2 * j["payload"].value("current", std::uint64_t{0}) >=
                                                                  j["payload"].value("total", std::uint64_t{1}))
            run.copy_done_s = at;
          auto& span = run.phases[phase];
          if (span.first < 0) span.first = at;
          span.last = at;
          ++span.events;
          std::lock_guard pl(phase_m);
          current_phase = phase;
        }
        if (j.is_object() && j.contains("ready") && run.ready_s < 0) {
          run.ready_s = at;
          if (at - run.last_event_s > run.longest_quiet_s) {
            run.longest_quiet_s = at - run.last_event_s;
            run.longest_quiet_before = "ready";
          }
          std::lock_guard pl(phase_m);
          current_phase = "after ready";
        }
        if (j.dump().find("PERMISSION_DENIED") != std::string::npos) run.denied = true;
        if (has_timeout_text(j.dump())) run.timeout_text = true;
        if (pred(j)) {
          found = j;
          ++seen;
          return true;
        }
      }
      return out.ended;
    });
    return found;
  };
  auto reply_to = [](int id) { return [id](const nlohmann::json& j) { return j.is_object() && j.value("id", -1) == id; }; };
  // Sent at once, as the page does when it loads: each waits in the host until the start-up ends.
  host.send(R"({"id":1,"cmd":"get_startup_error","args":{}})");
  host.send(fmt::format(R"({{"id":2,"cmd":"register","args":{{"input":{{"email":"startup{}@kalvoro.test",)"
                        R"("password":"bench-password","firstName":"Start","lastName":"Up"}}}}}})",
                        round));
  const double limit = 3600;
  if (!wait_for([](const nlohmann::json& j) { return j.is_object() && j.contains("ready"); }, limit))
    die("the host never said it was ready");
  auto held_error = wait_for(reply_to(1), 60);
  auto signed_in = wait_for(reply_to(2), 120);
  if (!signed_in || !signed_in->contains("result")) die("sign-in: " + (signed_in ? signed_in->dump() : "no answer"));
  const auto sent = Steady::now();
  const double sent_at = seconds_since(host.started);
  host.send(R"({"id":3,"cmd":"get_patients","args":{"page":{"offset":0,"limit":50}}})");
  auto first = wait_for(reply_to(3), 600);
  if (first) {
    run.first_answer_s = seconds_since(sent);
    if (first->contains("result")) {
      const auto& r = (*first)["result"];
      const nlohmann::json* rows = r.is_array() ? &r : nullptr;
      if (r.is_object())
        for (const auto& [key, value] : r.items())
          if (value.is_array()) rows = &value;
      run.first_answer = rows ? fmt::format("a page of {} patients", rows->size()) : "result " + r.dump().substr(0, 80);
    } else {
      run.first_answer = "error: " + first->value("error", std::string("?"));
    }
  } else {
    run.first_answer = "no answer";
  }
  (void)sent_at;
  host.send(R"({"id":4,"cmd":"get_startup_error","args":{}})");
  auto after = wait_for(reply_to(4), 60);
  auto error_text = [](const std::optional<nlohmann::json>& j) -> std::string {
    if (!j) return "no answer";
    if (j->contains("error")) return "error: " + (*j)["error"].get<std::string>();
    const auto& r = (*j)["result"];
    return r.is_null() ? "none" : r.dump();
  };
  run.startup_error = error_text(held_error) + " / " + error_text(after);
  if (run.startup_error != "none / none") run.timeout_text = run.timeout_text || has_timeout_text(run.startup_error);
  run.peak_mb = static_cast<double>(host.status_kb("VmHWM")) / 1024.0;
  sampling = false;
  sampler.join();
  host.close_and_wait();
  reader.join();
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (has_timeout_text(l)) run.timeout_text = true;
    if (l.find("PERMISSION_DENIED") != std::string::npos) run.denied = true;
  }
  return run;
}

double span_s(const HostRun& r, const std::string& phase) {
  auto it = r.phases.find(phase);
  return it == r.phases.end() ? 0 : it->second.last - it->second.first;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::int_flag(argc, argv, "rounds", 2);
  // Percent of the bookkeeping rows kept: at 50 the plaintext file is about the size (2.5 GB) at
  // which a first start was reported to time out.
  const double share = std::min(100, bench::int_flag(argc, argv, "bookkeeping-percent", 50)) / 100.0;
  const double keep_gb = bench::int_flag(argc, argv, "keep-free-gb", 20);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) die("no session bus: run it under dbus-run-session with the keyring (see the head of this file)");
  testing::ScratchDir scratch("kalvoro-startup-bench");
  const fs::path root = scratch.path();
  const fs::path data = root / "data" / std::string(kAppFolderName);
  const fs::path fixture = bench::ten_year_fixture();
  const Practice practice = read_practice(fixture, schema_step_names(root));
  std::cout << fmt::format("ten-year fixture {} ({:.0f} MiB encrypted), schema v{}; left out of the plaintext "
                           "practice as derived at opening ({}):",
                           fixture.string(), bench::database_bytes(fixture) / 1048576.0, practice.user_version,
                           practice.derived.size());
  for (const auto& o : practice.derived) std::cout << " " << o.name;
  std::cout << "\n";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--schema-only") {
      for (const auto& o : practice.derived) std::cout << o.type << " " << o.name << ": " << o.sql << "\n";
      return 0;
    }
  bench::store_ten_year_key("startup_bench");
  testing::CloudStandin cloud;
  const std::vector<std::string> env = {"KALVORO_TEST_CLOUD_BASE_URL=" + cloud.base_url(),
                                        "KALVORO_TEST_CLOUD_CA_FILE=" + testing::test_certificates().ca.string(),
                                        std::string("DBUS_SESSION_BUS_ADDRESS=") + bus};
  const double fixture_gb = static_cast<double>(bench::database_bytes(fixture)) / 1e9;
  std::vector<double> quiet, copying, ready, encrypting, upgrading, indexing, first_ms, peak, floor_enc, floor_derived, floor_total;
  bool any_timeout = false, any_denied = false;
  for (int r = 0; r < rounds; ++r) {
    std::error_code ec;
    fs::remove_all(root / "data", ec);
    fs::remove_all(root / "state", ec);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = data / "personal.db";
    wait_for_disk(fixture_gb, keep_gb);
    auto t = Steady::now();
    make_plaintext(fixture, practice, file, share);
    const double plain_gb = static_cast<double>(fs::file_size(file)) / 1e9;
    std::cout << fmt::format("round {}: plaintext practice of {:.0f} MiB ({:.0f} % of the field stamps, change log and "
                             "audit rows) made in {:.0f} s\n",
                             r + 1, plain_gb * 1e9 / 1048576.0, share * 100, seconds_since(t))
              << std::flush;
    // The floor first: its encrypted file goes before the host's start.
    wait_for_disk(plain_gb * 1.1, keep_gb);
    bench::drop_file_cache(file);
    const fs::path floor_file = root / "floor.db";
    const Floor f = run_floor(file, floor_file, practice, fixture);
    for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(floor_file.string() + side, ec);
    floor_enc.push_back(f.encrypt_s);
    floor_derived.push_back(f.derived_s);
    floor_total.push_back(f.encrypt_s + f.derived_s);
    // The host: its pre-encryption copy and the encrypted file beside the plaintext.
    wait_for_disk(plain_gb * 2.2, keep_gb);
    bench::drop_file_cache(file);
    const HostRun h = run_host(root, env, r);
    ready.push_back(h.ready_s);
    encrypting.push_back(span_s(h, "encrypting"));
    copying.push_back(h.copy_done_s < 0 ? 0 : h.copy_done_s - h.phases.at("encrypting").first);
    upgrading.push_back(span_s(h, "upgrading"));
    indexing.push_back(span_s(h, "indexing"));
    first_ms.push_back(h.first_answer_s * 1000);
    peak.push_back(h.peak_mb);
    any_timeout = any_timeout || h.timeout_text;
    any_denied = any_denied || h.denied;
    std::cout << fmt::format(
        "round {}: host ready in {:.1f} s (encrypting {:.1f} s of which the kept copy {:.1f} s, upgrading {:.1f} s, indexing {:.1f} s; progress "
        "events {}/{}/{}), first command after ready: {} in {:.0f} ms; start-up error held/after: {}; time-out text: "
        "{}; PERMISSION_DENIED: {}; longest without progress {:.1f} s (ending at {}); peak {:.0f} MiB (by phase:",
        r + 1, h.ready_s, encrypting.back(), copying.back(), upgrading.back(), indexing.back(),
        h.phases.contains("encrypting") ? h.phases.at("encrypting").events : 0,
        h.phases.contains("upgrading") ? h.phases.at("upgrading").events : 0,
        h.phases.contains("indexing") ? h.phases.at("indexing").events : 0, h.first_answer, first_ms.back(),
        h.startup_error, h.timeout_text ? "SEEN" : "none", h.denied ? "SEEN" : "none", h.longest_quiet_s,
        h.longest_quiet_before, h.peak_mb);
    quiet.push_back(h.longest_quiet_s);
    for (const auto& [phase, mb] : h.peak_mb_in_phase) std::cout << fmt::format(" {} {:.0f}", phase, mb);
    std::cout << "); timeline s:";
    for (const auto& [phase, span] : h.phases) std::cout << fmt::format(" {} {:.1f}..{:.1f}", phase, span.first, span.last);
    std::cout << fmt::format("); floor: sqlcipher_export {:.1f} s + derived {:.1f} s\n", f.encrypt_s, f.derived_s)
              << std::flush;
    fs::remove_all(root / "data", ec);
    fs::remove_all(root / "state", ec);
  }
  const double program = bench::median(ready), floor = bench::median(floor_total);
  std::cout << fmt::format("\nmedians of {} rounds\n", rounds);
  std::cout << "| | program (host) s | floor s | ratio |\n|---|---:|---:|---:|\n";
  std::cout << fmt::format("| encryption (the kept plaintext copy, then the export) | {:.1f} ({:.1f} + {:.1f}) | {:.1f} "
                           "| {:.2f} ({:.2f} the export alone) |\n",
                           bench::median(encrypting), bench::median(copying),
                           bench::median(encrypting) - bench::median(copying), bench::median(floor_enc),
                           bench::median(encrypting) / bench::median(floor_enc),
                           (bench::median(encrypting) - bench::median(copying)) / bench::median(floor_enc));
  std::cout << fmt::format("| schema steps | {:.1f} | - | - |\n", bench::median(upgrading));
  std::cout << fmt::format("| derived structures | {:.1f} | {:.1f} | {:.2f} |\n", bench::median(indexing),
                           bench::median(floor_derived), bench::median(indexing) / bench::median(floor_derived));
  std::cout << fmt::format("| start to ready | {:.1f} | {:.1f} | {:.2f} |\n", program, floor, program / floor);
  std::cout << fmt::format("first command after ready {:.0f} ms; host peak {:.0f} MiB; longest without progress "
                           "{:.1f} s; time-out text: {}; PERMISSION_DENIED: {}\n",
                           bench::median(first_ms), bench::median(peak), bench::median(quiet),
                           any_timeout ? "SEEN" : "none",
                           any_denied ? "SEEN" : "none");
  return any_timeout || any_denied ? 1 : 0;
}
