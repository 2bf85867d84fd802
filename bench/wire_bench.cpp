// LAN sync frames: writing, sealing, opening and reading a row-change frame (one patient row with
// its column stamps) and a snapshot chunk carrying 256 KiB, against libsodium's raw AEAD over the
// same bytes and the JSON library's own parse and dump of the same text. Prints ours/baseline
// ratios of the medians at the end.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <iostream>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/wire_messages.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace kalvoro::local_sync;
using kalvoro::json::Json;

// The raw libsodium calls authenticate this text as associated data, so raw_open only succeeds
// with the same hash that make_case sealed with.
const std::string kOrgHash = compute_org_hash("org-benchmark-practice");

// A fixed key, so runs are comparable: the bytes climb in steps of 7 from 1 to 218 and, at 32
// bytes, never wrap.
const kalvoro::crypto::Key32& key() {
  static const kalvoro::crypto::Key32 k = [] {
    kalvoro::crypto::Key32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
  }();
  return k;
}

// Row and stamps are filled from the same list, so each of the 22 columns has exactly one stamp.
// The accented names and the line break in the notes make the writer and parser handle multi-byte
// text and escapes as well as plain ASCII.
SyncMessage row_change() {
  const std::string device = "0123456789abcdef0123456789abcdef";
  Json row = Json::object();
  FieldTimestamps stamps;
  const std::vector<std::pair<std::string, Json>> columns = {
      {"address", "Av. Insurgentes Sur 1234, Col. del Valle, CDMX"},
      {"allergies", "Penicilina; látex"},
      {"archived", 0},
      {"balance", 1234.5},
      {"blood_type", "O+"},
      {"created_at", "2019-03-04T10:11:12.000000000Z"},
      {"date_of_birth", "1984-06-12"},
      {"email", "ana.garcia@example.org"},
      {"emergency_contact", "Luis García +52 55 9876 5432"},
      {"first_name", "Ana María"},
      {"id", "9b2f6c1e-5d4a-4c2b-8e7f-1a2b3c4d5e6f"},
      {"insurer", "MetLife"},
      {"is_deleted", 0},
      {"last_modified_device", device},
      {"last_name", "García Pérez"},
      {"notes", "Prefiere citas por la mañana.\nControl semestral."},
      {"phone", "+52 55 1234 5678"},
      {"policy_number", "P-000123"},
      {"sex", "F"},
      {"sync_version", 42},
      {"tax_id", "GAPA840612ABC"},
      {"updated_at", "2026-12-18T06:30:00.123000001Z"},
  };
  for (const auto& [name, value] : columns) {
    row[name] = value;
    stamps.entries.emplace_back(name, FieldTimestamp{"2026-12-18T06:30:00.123000001Z", device});
  }
  return SyncMessage::make<MessageKind::EntitySync>(
      EntitySyncPayload{"patient", "9b2f6c1e-5d4a-4c2b-8e7f-1a2b3c4d5e6f", AnyJson{row}, stamps, 42, false});
}

SyncMessage snapshot_chunk() {
  std::vector<std::uint8_t> bytes(256 * 1024);
  // Seeded from the fixed key, so the chunk has the same bytes, and its frame the same content, on
  // every run.
  randombytes_buf_deterministic(bytes.data(), bytes.size(), key().data());
  // The chunk travels as base64 inside JSON text, which turns 262,144 bytes into about 350,000
  // characters. The hash covers the raw bytes, not the base64 text.
  return SyncMessage::make<MessageKind::SnapshotChunk>(SnapshotChunkPayload{
      "7K3M-QX9P", 3, 40, kalvoro::base64_encode(bytes), kalvoro::sha256_hex_bytes(bytes)});
}

// One message in each form the benchmarks start from, prepared in advance so that a timed loop
// does only its own step. raw_sealed is `text` sealed directly by libsodium under `nonce`, which
// raw_open needs again to open it.
struct Case {
  SyncMessage message;
  std::string text;          // the written frame
  EncryptedPayload sealed;   // that frame sealed
  std::vector<std::uint8_t> raw_sealed;
  std::array<std::uint8_t, 24> nonce{};
};

Case make_case(SyncMessage m) {
  Case c{m, *write_sync_message(m), {}, {}, {}};
  // Sealing returns a complete message; only its encrypted payload is kept, since that is what
  // decrypt_sync_message takes.
  c.sealed = *encrypt_sync_message(key().view(), kOrgHash, m)->get<MessageKind::Encrypted>();
  // Drawn once here, so the raw sealing loop measures encryption without the cost of random
  // numbers.
  randombytes_buf(c.nonce.data(), c.nonce.size());
  // The cipher text is as long as the plain text plus the authentication tag, so the buffer must
  // have room for both.
  c.raw_sealed.resize(c.text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(c.raw_sealed.data(), &len, reinterpret_cast<const unsigned char*>(c.text.data()),
                                             c.text.size(), reinterpret_cast<const unsigned char*>(kOrgHash.data()),
                                             kOrgHash.size(), nullptr, c.nonce.data(), key().data());
  return c;
}

// Built on first use and shared by the benchmarks of this frame, so they work on identical bytes.
const Case& row() {
  static const Case c = make_case(row_change());
  return c;
}
const Case& chunk() {
  static const Case c = make_case(snapshot_chunk());
  return c;
}

void encode(benchmark::State& s, const Case& c) {
  for (auto _ : s) benchmark::DoNotOptimize(write_sync_message(c.message));
}
// Starts from the message, not from its written text, so the time includes writing the frame as
// well as encrypting it.
void seal(benchmark::State& s, const Case& c) {
  for (auto _ : s) benchmark::DoNotOptimize(encrypt_sync_message(key().view(), kOrgHash, c.message));
}
// Ends with a parsed message, so the time covers both decryption and reading the frame.
void open(benchmark::State& s, const Case& c) {
  for (auto _ : s) benchmark::DoNotOptimize(decrypt_sync_message(key().view(), kOrgHash, c.sealed));
}
void decode(benchmark::State& s, const Case& c) {
  for (auto _ : s) benchmark::DoNotOptimize(parse_sync_message(c.text));
}
void raw_seal(benchmark::State& s, const Case& c) {
  // The output buffer is allocated once outside the loop, which leaves only the AEAD call in the
  // baseline.
  std::vector<std::uint8_t> out(c.text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : s) {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, reinterpret_cast<const unsigned char*>(c.text.data()),
                                               c.text.size(), reinterpret_cast<const unsigned char*>(kOrgHash.data()),
                                               kOrgHash.size(), nullptr, c.nonce.data(), key().data());
    benchmark::DoNotOptimize(out.data());
  }
}
void raw_open(benchmark::State& s, const Case& c) {
  std::vector<std::uint8_t> out(c.text.size());
  for (auto _ : s) {
    unsigned long long len = 0;
    const int r = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out.data(), &len, nullptr, c.raw_sealed.data(), c.raw_sealed.size(),
        reinterpret_cast<const unsigned char*>(kOrgHash.data()), kOrgHash.size(), c.nonce.data(), key().data());
    benchmark::DoNotOptimize(r);
  }
}
void library_parse(benchmark::State& s, const Case& c) {
  for (auto _ : s) benchmark::DoNotOptimize(Json::parse(c.text));
}
void library_dump(benchmark::State& s, const Case& c) {
  // Parsed before the loop, so only the dump is timed.
  const Json v = Json::parse(c.text);
  for (auto _ : s) benchmark::DoNotOptimize(v.dump());
}

// The capture evaluates which() when the benchmark runs, before the function's timed loop, so
// building the case is not measured. Only aggregates of the five repetitions are reported, among
// them the median that main() looks up.
#define KALVORO_WIRE_BENCH(fn, which, name) \
  BENCHMARK_CAPTURE(fn, name, which())->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)

KALVORO_WIRE_BENCH(encode, row, row);
KALVORO_WIRE_BENCH(seal, row, row);
KALVORO_WIRE_BENCH(open, row, row);
KALVORO_WIRE_BENCH(decode, row, row);
KALVORO_WIRE_BENCH(raw_seal, row, row);
KALVORO_WIRE_BENCH(raw_open, row, row);
KALVORO_WIRE_BENCH(library_parse, row, row);
KALVORO_WIRE_BENCH(library_dump, row, row);
KALVORO_WIRE_BENCH(encode, chunk, chunk);
KALVORO_WIRE_BENCH(seal, chunk, chunk);
KALVORO_WIRE_BENCH(open, chunk, chunk);
KALVORO_WIRE_BENCH(decode, chunk, chunk);
KALVORO_WIRE_BENCH(raw_seal, chunk, chunk);
KALVORO_WIRE_BENCH(raw_open, chunk, chunk);
KALVORO_WIRE_BENCH(library_parse, chunk, chunk);
KALVORO_WIRE_BENCH(library_dump, chunk, chunk);

}  // namespace

int main(int argc, char** argv) {
  kalvoro::bench::initialize_interleaved(argc, argv);
  // The library appends this suffix to each name because of MinTime(0.2) and Repetitions(5) in the
  // macro. Changing either there means changing it here, or the ratios are no longer found.
  kalvoro::bench::RatioReporter r("/min_time:0.200/repeats:5_median");
  benchmark::RunSpecifiedBenchmarks(&r);
  std::cout << "row-change frame: " << row().text.size() << " bytes; snapshot chunk frame: " << chunk().text.size()
            << " bytes\n";
  for (const std::string which : {"row", "chunk"}) {
    const std::pair<std::string, std::pair<std::string, std::string>> ratios[] = {
        {"write / library dump", {"encode/", "library_dump/"}},
        {"write + seal / raw AEAD seal", {"seal/", "raw_seal/"}},
        {"open + read / raw AEAD open", {"open/", "raw_open/"}},
        {"read / library parse", {"decode/", "library_parse/"}},
    };
    // Joins each prefix with the frame name to get the registered name, such as "encode/" and
    // "row" for encode/row.
    for (const auto& [label, pair] : ratios) {
      // A pair without a ratio, for instance when a filter left one side out, is passed over
      // without a line.
      if (auto ratio = r.ratio(pair.first + which, pair.second + which)) {
        std::cout << which << " " << label << ": " << *ratio << "\n";
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
