// A large document through the upload path against the same bytes written as one raw SQLCipher blob.
//
// Upload: the page's arguments (the file as base64 inside the JSON text) are parsed and the text
// decoded as the command's argument decoder does, the bytes are stored in the attachment store and the
// documents row written; then the bytes are read back as the download does. Baseline: one INSERT of
// the blob into a keyed database file of its own and one SELECT of it. Both on the same disk,
// repeated; medians printed as times and as the ratio upload / raw. Peak resident memory (the peak
// reset first) is printed as a multiple of the file size twice: while the arguments are parsed, and
// from the decoded bytes on (store, row, read back).
//
//   build/<preset>/documents_bench [MiB] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "database/attachments.hpp"
#include "store/connect.hpp"
#include "domains/documents/documents.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvoro;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& e) {
  std::cerr << "documents_bench: " << e << "\n";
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

// The peak from the arguments text on, read when the parse is done (before the store resets it).
struct ArgumentsPeak {
  long before;
  std::size_t size;
  double& out;
  void take() { out = std::max(out, static_cast<double>(status_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(size)); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t size = mib * 1024 * 1024;
  const fs::path root = fs::temp_directory_path() / ("kalvoro-documents-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto ctx = AppContext::for_tests(root / "data");

  db::ActiveDatabase active;
  db::DatabasePool pools;
  auto opened = db::open_and_initialize_database(*ctx, active, pools, std::string("bench"));
  if (!opened) die(opened.error());
  db::PoolHandle pool = *opened;

  auto raw_options = db::sqlite_connect_options(*ctx, db::connection_url(root / "raw.db", db::OpenMode::ReadWriteCreate));
  if (!raw_options) die(raw_options.error());
  auto raw = db::open_connection(*raw_options);
  if (!raw) die(raw.error());
  if (auto made = raw->exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB NOT NULL)"); !made) die(made.error());

  std::vector<double> upload_ms, raw_ms;
  double peak_ratio = 0;
  double store_ratio = 0;  // from the decoded bytes on: store, row, read back
  std::mt19937_64 rng(7);
  for (int r = 0; r < reps; ++r) {
    // Different bytes each round, so no round finds its content already stored.
    std::vector<std::uint8_t> file(size);
    for (auto& b : file) b = static_cast<std::uint8_t>(rng());

    {
      const auto start = Steady::now();
      const std::string id = new_uuid_v4();
      if (auto put = raw->execute("INSERT INTO blobs (id, data) VALUES (?, ?)", id,
                                  std::span<const std::uint8_t>(file));
          !put)
        die(put.error());
      auto back = raw->query_value("SELECT data FROM blobs WHERE id = ?", id);
      if (!back || !*back || std::get<db::Blob>(**back).size() != size) die("raw read back failed");
      raw_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }

    std::string args = R"({"original_filename":"scan.pdf","file_data":")" + base64_encode(file) + "\"}";
    file.clear();
    file.shrink_to_fit();
    const long before = status_kib("VmRSS:");
    reset_peak();
    const auto start = Steady::now();
    {
      ArgumentsPeak guard{before, size, peak_ratio};
      // As the command's argument decoder does: the parsed text's string is decoded in place.
      auto parsed = json::parse(args);
      if (!parsed) die(parsed.error());
      args.clear();
      args.shrink_to_fit();
      auto bytes = base64_decode(parsed->value()["file_data"].get_ref<const std::string&>());
      if (!bytes) die(bytes.error());
      const std::string name = parsed->value()["original_filename"].get<std::string>();
      parsed = json::parse("null");
      guard.take();
      const long before_store = status_kib("VmRSS:");
      reset_peak();
      db::documents::UploadInput in;
      in.original_filename = name;
      auto doc = db::documents::upload_document(*ctx, pool, in, static_cast<std::int64_t>(bytes->size()), *bytes,
                                                new_uuid_v4());
      if (!doc) die(doc.error());
      bytes->clear();
      bytes->shrink_to_fit();
      auto back = db::documents::document_data(*ctx, pool, doc->id);
      if (!back || back->size() != size) die("upload read back failed");
      store_ratio = std::max(store_ratio, static_cast<double>(status_kib("VmHWM:") - before_store) * 1024.0 /
                                              static_cast<double>(size));
    }
    upload_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    (void)before;
  }

  const double up = median(upload_ms), base = median(raw_ms);
  std::printf("file %zu MiB, %d rounds\n", mib, reps);
  std::printf("raw SQLCipher blob write+read: %.1f ms (median)\n", base);
  std::printf("upload path store+read:        %.1f ms (median)\n", up);
  std::printf("ratio upload / raw:            %.2f\n", up / base);
  std::printf("peak resident growth, arguments parse: %.2f x the file size\n", peak_ratio);
  std::printf("peak resident growth, store and read back: %.2f x the file size\n", store_ratio);
  pool->close();
  fs::remove_all(root);
  return 0;
}
