// A full-size dental image stored through the gateway against the same bytes stored as one raw
// SQLCipher blob.
//
// Program: the page's arguments (the original as base64 inside the JSON text, as the imaging section
// sends it) go to `store_dental_image` through the command gateway: the text is parsed and decoded
// into the input, the base64 decoded, the bytes stored in the attachment store and the image row
// written with its bookkeeping. Baseline, in the same round: the same kind of arguments parsed as
// JSON, the base64 decoded, and the bytes written with one INSERT into a keyed database file of its
// own. Each round uses new bytes, so nothing is found already stored. Printed: median times and their
// ratio, and the peak resident growth of each side (the peak reset first, the arguments text already
// resident) as a multiple of the image size and as the ratio program / baseline.
//
//   build/<preset>/dental_images_bench [MiB] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "app/commands/register_all.hpp"
#include "gateway/gateway.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvoro;
using namespace kalvoro::main;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& e) {
  std::cerr << "dental_images_bench: " << e << "\n";
  std::exit(1);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string arguments(std::mt19937_64& rng, std::size_t size) {
  std::vector<std::uint8_t> file(size);
  for (auto& b : file) b = static_cast<std::uint8_t>(rng());
  return R"({"input":{"patient_id":"p1","image_type":"periapical","is_diagnostic":true,"mime_type":"image/png",)"
         R"("original_format":"png","width":4000,"height":3000,"tooth_fdi_list":"36 37","thumbnail_b64":"",)"
         R"("original_b64":")" +
         base64_encode(file) + "\"}}";
}

struct Measured {
  double ms;
  double peak;  // growth over the resident size before, as a multiple of the image size
};

template <class Work>
Measured measure(std::size_t size, Work work) {
  const long before = status_kib("VmRSS:");
  reset_peak();
  const auto start = Steady::now();
  work();
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  const double peak = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(size);
  return {ms, peak};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The size check estimates from the base64 length without its padding, so the largest original
  // it takes is one byte short of 100 MiB: that is the default.
  const std::size_t size = std::min<std::size_t>(mib * 1024 * 1024, 104'857'599);
  const fs::path root = fs::temp_directory_path() / ("kalvoro-dental-images-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto ctx = AppContext::for_tests(root / "data");

  db::ActiveDatabase active;
  auto pools = std::make_shared<db::DatabasePool>();
  auto opened = db::open_and_initialize_database(*ctx, active, *pools, std::string("bench"));
  if (!opened) die(opened.error());
  db::PoolHandle pool = *opened;
  {
    auto c = pool->acquire();
    if (!c) die(c.error());
    if (auto r = c->get().exec("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')"); !r)
      die(r.error());
  }
  auto app = std::make_shared<AppHandle>();
  app->manage(std::shared_ptr<AppContext>(ctx));
  app->manage(pools);
  auto runtime = std::make_shared<Runtime>(RuntimeOptions{4, 2});
  CommandGateway gateway(app, runtime, make_command_registry());
  gateway.access()->store_result(gateway.access()->draw_ticket(), access_gate::EffectiveAccess{}, nullptr);

  auto raw_options = db::sqlite_connect_options(*ctx, db::connection_url(root / "raw.db", db::OpenMode::ReadWriteCreate));
  if (!raw_options) die(raw_options.error());
  auto raw = db::open_connection(*raw_options);
  if (!raw) die(raw.error());
  if (auto made = raw->exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB NOT NULL)"); !made) die(made.error());

  std::vector<double> program_ms, raw_ms;
  double program_peak = 0, raw_peak = 0;
  std::mt19937_64 rng(11);
  for (int r = 0; r < rounds; ++r) {
    {
      std::string args = arguments(rng, size);
      const auto m = measure(size, [&] {
        auto parsed = json::parse(args);
        if (!parsed) die(parsed.error());
        std::string().swap(args);
        auto bytes = base64_decode(parsed->value()["input"]["original_b64"].get_ref<const std::string&>());
        if (!bytes) die(bytes.error());
        parsed = json::parse("null");
        if (auto put = raw->execute("INSERT INTO blobs (id, data) VALUES (?, ?)", new_uuid_v4(),
                                    std::span<const std::uint8_t>(*bytes));
            !put)
          die(put.error());
      });
      raw_ms.push_back(m.ms);
      raw_peak = std::max(raw_peak, m.peak);
    }
    {
      std::string args = arguments(rng, size);
      const auto m = measure(size, [&] {
        std::promise<Result<std::string>> done;
        gateway.invoke("store_dental_image", std::move(args), [&](Result<std::string> res) { done.set_value(std::move(res)); });
        auto res = done.get_future().get();
        if (!res) die(res.error());
      });
      program_ms.push_back(m.ms);
      program_peak = std::max(program_peak, m.peak);
    }
  }

  const double program = median(program_ms), base = median(raw_ms);
  std::printf("image %zu bytes, %d rounds\n", size, rounds);
  std::printf("raw: parse, decode, one blob INSERT:       %.1f ms (median), peak growth %.2f x the image\n", base, raw_peak);
  std::printf("store_dental_image through the gateway:    %.1f ms (median), peak growth %.2f x the image\n", program,
              program_peak);
  std::printf("ratio program / raw: time %.2f, peak memory %.2f\n", program / base, program_peak / raw_peak);
  pool->close();
  fs::remove_all(root);
  return 0;
}
