// Memory of the headless host answering one large reply: kalvoro-node (built beside this program,
// a build with test overrides) on a practice of 50,000 generated patients, a member signed in
// through the stand-in cloud, lists them all unpaged. Its resident memory is read
// from /proc before the call, at its peak during the call (the peak reset first) and after it, and
// set against the size of the reply line and against the stored size of the rows listed. Repeated;
// medians printed.
//
//   build/<preset>/host_memory_bench [patients] [repetitions]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "database/migrations/runner.hpp"
#include "store/pool.hpp"
#include "support/cloud_standin.hpp"
#include "support/host_process.hpp"
#include "support/patient_data.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvoro;

[[noreturn]] void die(const std::string& e) {
  std::cerr << "host_memory_bench: " << e << "\n";
  std::exit(1);
}

// A plaintext practice at the current schema; the host encrypts it in place when it opens it.
void make_practice(const fs::path& file, int count) {
  auto ctx = AppContext::for_tests(file.parent_path() / "generator");
  auto pool = db::Pool::open(db::ConnectOptions{file, db::OpenMode::ReadWriteCreate, std::nullopt}, db::active_pool_options());
  if (!pool) die(pool.error());
  if (auto m = db::migrations::run_migrations(*pool, ctx.get(), db::migrations::default_capture_hooks()); !m) die(m.error());
  {
    auto c = (*pool)->acquire();
    if (!c) die(c.error());
    bench::PatientDataOptions options;
    options.count = count;
    if (auto g = bench::generate_patients(c->get(), options); !g) die(g.error());
  }
  (*pool)->close();
  fs::remove_all(file.parent_path() / "generator");
}

// The bytes the active list's rows hold in the database: every column's stored length (a number as
// its text), summed over the live, active patients.
std::int64_t active_row_bytes(const fs::path& file) {
  auto c = db::open_connection(db::ConnectOptions{file, db::OpenMode::ReadOnly, std::nullopt});
  if (!c) die(c.error());
  std::string sum;
  {
    auto st = c->prepare("SELECT name FROM pragma_table_info('patients')");
    if (!st) die(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) die(row.error());
      if (!*row) break;
      sum += (sum.empty() ? "" : " + ") + std::string("COALESCE(LENGTH(\"") + st->text(0) + "\"), 0)";
    }
  }
  auto v = c->query_value("SELECT SUM(" + sum + ") FROM patients WHERE (is_deleted = 0 OR is_deleted IS NULL) AND "
                          "(is_active = 1 OR is_active IS NULL)");
  if (!v || !*v) die("cannot size the rows");
  return std::get<std::int64_t>(**v);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50'000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string tmpl = (fs::temp_directory_path() / "kalvoro-host-memory-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path data = root / "data" / std::string(kAppFolderName);
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  make_practice(data / "personal.db", count);
  const double rows_mb = static_cast<double>(active_row_bytes(data / "personal.db")) / 1048576.0;

  std::vector<double> reply_mb, before_mb, peak_mb, after_mb;
  {
    kalvoro::testing::CloudStandin cloud;
    bench::HostProcess host("host_memory_bench", root,
                            {"KALVORO_KEYRING_MEMORY=1", "KALVORO_TEST_MEMORY_KEYRING_KEEPS_DATA_FOLDER=1",
                             "KALVORO_TEST_CLOUD_BASE_URL=" + cloud.base_url(),
                             "KALVORO_TEST_CLOUD_CA_FILE=" + kalvoro::testing::test_certificates().ca.string()});
    // A member signs in (a new account on the stand-in cloud); with no staff row of its own on this
    // practice the member's access is not narrowed.
    host.send(R"({"id":1,"cmd":"register","args":{"input":{"email":"bench@kalvoro.test","password":"bench-password",)"
              R"("firstName":"Bench","lastName":"Member"}}})");
    if (auto r = host.reply("1"); r.find("\"result\"") == std::string::npos) die(r);
    host.send(R"({"id":3,"cmd":"get_patients","args":{"page":{"offset":0,"limit":1}}})");
    if (auto r = host.reply("3"); r.find("\"result\"") == std::string::npos) die(r);
    for (int i = 0; i < repetitions; ++i) {
      const std::string id = std::to_string(100 + i);
      const long before = host.status_kb("VmRSS");
      host.reset_peak();
      host.send(R"({"id":)" + id + R"(,"cmd":"get_patients","args":{}})");
      const std::string line = host.reply(id);
      if (line.find("\"result\":[") == std::string::npos) die(line.substr(0, 300));
      const long peak = host.status_kb("VmHWM");
      const long after = host.status_kb("VmRSS");
      reply_mb.push_back(static_cast<double>(line.size()) / 1048576.0);
      before_mb.push_back(before / 1024.0);
      peak_mb.push_back(peak / 1024.0);
      after_mb.push_back(after / 1024.0);
    }
  }
  fs::remove_all(root);

  const double reply = median(reply_mb), before = median(before_mb), peak = median(peak_mb), after = median(after_mb);
  std::printf("patients listed unpaged: %d (median of %d)\n", count, repetitions);
  std::printf("reply line:              %8.1f MiB\n", reply);
  std::printf("host before the call:    %8.1f MiB resident\n", before);
  std::printf("host peak during it:     %8.1f MiB resident  (%.2fx the reply; %.2fx counting only the growth)\n", peak,
              peak / reply, (peak - before) / reply);
  std::printf("host after it:           %8.1f MiB resident\n", after);
  std::printf("the rows' stored size:   %8.1f MiB  (peak growth %.2fx the rows)\n", rows_mb, (peak - before) / rows_mb);
  return 0;
}
