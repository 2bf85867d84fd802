// The practice file a host makes for one new device, on real databases and files: it holds the very
// document the snapshot export writes, its position is the change log's head of the same read, it
// lays the practice into the new device, and it opens for nobody else and in no altered form (each
// refusal by its kind).
#include "replication/join_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/modules.hpp"
#include "crypto/cipher.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/snapshot_export.hpp"
#include "replication/snapshot_import.hpp"
#include "support/lan_device.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

// The id the practice file is made for, and the one `open` uses by default. The renamed-device
// case below searches the header for this value written out as text, so the two must change
// together.
constexpr std::string_view kJoiner = "joiner-1";

// Binary mode keeps each byte as stored, which the offsets and comparisons below depend on. A file
// that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first: the altered cases reuse one path, and a shorter version must not keep the tail
// of the one before.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Reads from offset 0 until a read returns 0 bytes, taking the length gathered so far as the next
// offset, so a short read is continued where it ended. An error part way discards what was already
// read.
Result<std::string> read_whole(JoinFileSource& source) {
  std::string out;
  std::array<char, 70000> buffer{};  // not a piece's size: reads cross the pieces' edges
  for (;;) {
    auto got = source.read_at(out.size(), buffer);
    if (!got) return fail(got.error());
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

// Two devices of the same practice, each with its own database: the host is filled with rows, the
// joiner gets none. Every test gets a fresh fixture, so the row counts and positions below start
// over each time.
class JoinFile : public ::testing::Test {
 protected:
  void SetUp() override {
    host.host->bridges = &main::program_modules().bridges();
    joiner.host->bridges = host.host->bridges;
    host.open_database("org-1");
    joiner.open_database("org-1");
    // About 2.4 MiB of notes: the document spans three pieces.
    auto conn = host.pool->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // 300 rows of 8000 letters make the 2,400,000 bytes. Patient `p-i` is paired with log row
    // `c-i`; counting from 0, the last is `c-299` at rowid 300, the head the first test expects.
    // Changing the count moves both.
    for (int i = 0; i < 300; ++i) {
      auto r = (*conn)->execute("INSERT INTO patients (id, first_name, last_name, notes) VALUES (?, ?, 'Grande', ?)",
                                "p-" + std::to_string(i), "P" + std::to_string(i),
                                std::string(8000, static_cast<char>('a' + i % 26)));
      ASSERT_TRUE(r.has_value()) << r.error();
      auto logged = (*conn)->execute(
          "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
          "created_at) VALUES (?, 'patient', ?, 'create', '{}', 1, 'host-1', '2026-12-19T10:00:00+00:00')",
          "c-" + std::to_string(i), "p-" + std::to_string(i));
      ASSERT_TRUE(logged.has_value()) << logged.error();
    }
  }

  // Carries only the public half of `joining`; `open` supplies the key itself, so the pair matches
  // unless a case passes another key.
  JoinFileTarget target() const {
    return JoinFileTarget{std::string(kJoiner), crypto::x25519_public_key_b64(joining.view()), org_hash};
  }

  Result<MadeJoinFile> make(const std::filesystem::path& path) {
    return write_join_file(host.pool, *host.context->clock, "host-1", "org-1", target(), path);
  }

  // With only a path this opens as the device the file was made for. A null `key` stands for
  // `joining` and an empty `org` for `org_hash`, so an empty practice hash can't be tried through
  // this helper.
  Result<OpenedJoinFile> open(const std::filesystem::path& path, std::string_view device = kJoiner,
                              const crypto::Key32* key = nullptr, std::string_view org = {}) {
    return open_join_file(path, device, org.empty() ? std::string_view(org_hash) : org, key ? *key : joining);
  }

  // Declared before the devices because they take their paths from it. Members are destroyed in
  // reverse order, so the directory also outlives their databases.
  testing::TempDir dir;
  testing::LanDevice host{dir.path() / "host", "host-1"};
  testing::LanDevice joiner{dir.path() / "joiner", std::string(kJoiner)};
  const crypto::Key32 joining = crypto::generate_random_key();
  const std::string org_hash = compute_org_hash("org-1");
};

TEST_F(JoinFile, ItHoldsTheSnapshotsDocumentAtItsReadsPositionAndLaysThePracticeIn) {
  const auto path = dir.path() / "practice.kpf";
  std::vector<std::uint64_t> heard;
  auto made = write_join_file(host.pool, *host.context->clock, "host-1", "org-1", target(), path,
                              [&](std::uint64_t n) { heard.push_back(n); });
  ASSERT_TRUE(made.has_value()) << made.error();
  auto conn = host.pool->acquire();
  auto head = (*conn)->query_value("SELECT COALESCE(MAX(rowid), 0) FROM sync_changelog");
  // The first check is that the query succeeded, the second that it gave a value; both must hold
  // before the double dereference below.
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(made->header.position, std::get<std::int64_t>(**head));
  EXPECT_EQ(made->header.position, 300);
  EXPECT_EQ(made->header.position_change_id, "c-299");
  EXPECT_EQ(made->size_bytes, std::filesystem::file_size(path));
  ASSERT_GE(heard.size(), 3u) << "progress per piece";
  EXPECT_EQ(heard.back(), made->metadata.total_size);
  // Nothing of the practice is readable in the file.
  EXPECT_EQ(read_file(path).find("Grande"), std::string::npos);

  auto opened = open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->header, made->header);
  auto document = read_whole(*opened->source);
  ASSERT_TRUE(document.has_value()) << document.error();
  auto exported = export_snapshot(host.pool, *host.context->clock, "host-1", "org-1");
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two documents of over 2 MB.
  // Equality also needs the host's database unchanged between making the file and this export.
  EXPECT_TRUE(*document == exported->document) << "the snapshot's own document";

  // The source is read by offset, so it can be scanned and then imported after `read_whole` has
  // already gone through it.
  auto scanned = scan_snapshot(*opened->source);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  auto imported = import_scanned_snapshot(joiner.pool, *joiner.context, *joiner.host->bridges, *opened->source,
                                          *scanned, SnapshotImportOptions{org_hash, {}});
  ASSERT_TRUE(imported.has_value()) << imported.error();
  auto there = joiner.pool->acquire();
  auto count = (*there)->query_value("SELECT count(*) FROM patients WHERE last_name = 'Grande'");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(std::get<std::int64_t>(**count), 300);
}

// Each altered file, or a file opened by whom it was not made for, is refused by its kind before
// anything of it is read as the practice.
TEST_F(JoinFile, ItOpensForNobodyElseAndInNoAlteredForm) {
  const auto path = dir.path() / "practice.kpf";
  ASSERT_TRUE(make(path).has_value());
  const std::string bytes = read_file(path);
  // The header ends at the first newline after the magic; the sealed pieces start at the next
  // byte.
  const std::size_t data_start = bytes.find('\n', kJoinFileMagic.size()) + 1;
  // A full piece as stored: its bytes plus a 16-byte tag.
  const std::size_t sealed = kJoinFilePieceBytes + 16;
  // More than two full pieces must follow the header, or the swap and the flipped offsets would
  // not land on whole pieces.
  ASSERT_GT(bytes.size(), data_start + 2 * sealed) << "three pieces at least";
  const crypto::Key32 stranger = crypto::generate_random_key();

  // An empty `alter` leaves the file as made, so such a case varies only who opens it. A null
  // `key` and an empty `org` fall back to the defaults of `open`.
  struct Case {
    std::string name;
    std::function<std::string(std::string)> alter;  // the file's bytes as the case leaves them
    std::string device = std::string(kJoiner);
    const crypto::Key32* key = nullptr;
    std::string org;
    ErrorKind kind;
  };
  // Toggling the lowest bit always yields a different byte. `at` is captured by value because the
  // returned function outlives this call.
  const auto flip = [](std::size_t at) {
    return [at](std::string b) {
      b[at] = static_cast<char>(b[at] ^ 0x01);
      return b;
    };
  };
  // The first three cases change the opener, the rest the bytes. Cutting the last piece removes
  // the remainder after full pieces: with 100-byte pieces and 250 bytes of data, 50 go and two
  // whole pieces stay. It relies on the last piece being shorter than a full one.
  const std::vector<Case> cases = {
      {"made for another device", {}, "joiner-2", nullptr, "", ErrorKind::NotForThisDevice},
      {"opened with another joining key", {}, std::string(kJoiner), &stranger, "", ErrorKind::NotForThisDevice},
      {"of another practice", {}, std::string(kJoiner), nullptr, compute_org_hash("org-2"), ErrorKind::NotForThisDevice},
      {"a byte of the first piece changed", flip(data_start + 100), std::string(kJoiner), nullptr, "", ErrorKind::Corrupt},
      {"a byte of a tag changed", flip(data_start + sealed - 1), std::string(kJoiner), nullptr, "", ErrorKind::Corrupt},
      {"the last piece cut off", [&](std::string b) { return b.substr(0, b.size() - (b.size() - data_start) % sealed); },
       std::string(kJoiner), nullptr, "", ErrorKind::Corrupt},
      {"a few bytes cut off the end", [](std::string b) { return b.substr(0, b.size() - 5); }, std::string(kJoiner),
       nullptr, "", ErrorKind::Corrupt},
      {"a piece added", [&](std::string b) { return b.insert(data_start, b.substr(data_start, sealed)); },
       std::string(kJoiner), nullptr, "", ErrorKind::Corrupt},
      {"two pieces swapped",
       [&](std::string b) {
         // Saved before it is overwritten. Both pieces have the same length, so the second one's
         // offset still holds after the first replacement.
         const std::string first = b.substr(data_start, sealed);
         b.replace(data_start, sealed, b.substr(data_start + sealed, sealed));
         b.replace(data_start + sealed, sealed, first);
         return b;
       },
       std::string(kJoiner), nullptr, "", ErrorKind::Corrupt},
      {"the header's position changed",
       [](std::string b) {
         // The search text is 11 characters long, so this is the number's first digit: 300 becomes
         // 400. A 9 goes down to 8, which keeps the header's length and its JSON form.
         const auto at = b.find("\"position\":") + 11;
         b[at] = b[at] == '9' ? '8' : static_cast<char>(b[at] + 1);
         return b;
       },
       std::string(kJoiner), nullptr, "", ErrorKind::Corrupt},
      {"the header's device renamed to the opener's",
       [](std::string b) {
         // Offset 21 is the final digit of the id, giving `joiner-2`. The case then opens as that
         // device, so the name agrees and the expected refusal is for the alteration, not for the
         // wrong device.
         const auto at = b.find("\"for_device\":\"joiner-1\"") + 21;
         b[at] = '2';
         return b;
       },
       "joiner-2", nullptr, "", ErrorKind::Corrupt},
      {"a snapshot document, not a practice file", [](std::string) { return std::string(R"({"metadata":{}})"); },
       std::string(kJoiner), nullptr, "", ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto altered = dir.path() / "altered.kpf";
    // Calling an empty `std::function` would throw, hence the test. `alter` takes its argument by
    // value, so each case starts from the original bytes.
    write_file(altered, c.alter ? c.alter(bytes) : bytes);
    auto opened = open(altered, c.device, c.key, c.org);
    Error error;
    // A refusal may come at opening or only once the damaged piece is read. Either counts, but
    // reading to the end without an error fails the test.
    if (!opened) {
      error = opened.error();
    } else {
      auto read = read_whole(*opened->source);
      ASSERT_FALSE(read.has_value()) << "the altered file read whole";
      error = read.error();
    }
    EXPECT_EQ(static_cast<int>(error.kind()), static_cast<int>(c.kind)) << error;
    EXPECT_FALSE(error.empty());
  }
  // Nothing but the file's absence is wrong here, and it must be told apart from a refused file.
  auto missing = open(dir.path() / "nowhere.kpf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::Io)) << missing.error();
}

}  // namespace
}  // namespace kalvoro::local_sync
