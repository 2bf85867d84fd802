#include "database/legacy_documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "core/hash.hpp"

namespace kalvoro::db {

namespace fs = std::filesystem;

Result<fs::path> documents_dir(const AppContext& ctx) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to get app data dir: no application data directory is known");
  return ctx.paths.data_dir / "documents";
}

bool is_safe_document_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    if (std::string_view("/\\:\"*<>?|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // Device names that other systems reserve, with or without an extension.
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 6> reserved{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(reserved.begin(), reserved.end(), stem) != reserved.end()) return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

namespace {

struct DocumentRow {
  std::string id;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> attachment_id;
};

using ReadOutcome = LegacyFileRead;

}  // namespace

LegacyFileRead read_legacy_document_file(const fs::path& path, std::vector<std::uint8_t>& out, std::string* error,
                                         std::uint64_t max_bytes) {
  auto failed = [&](int err) {
    if (error) *error = std::strerror(err);
    return ReadOutcome::Failed;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : failed(errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return failed(EINVAL);
  }
  if (static_cast<std::uint64_t>(fst.st_size) > max_bytes) {
    ::close(fd);
    if (error) *error = "the stored document file is larger than the size limit";
    return ReadOutcome::Failed;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(fst.st_size));
  std::array<std::uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (out.size() > max_bytes) {
      ::close(fd);
      if (error) *error = "the stored document file is larger than the size limit";
      return ReadOutcome::Failed;
    }
  }
  ::close(fd);
  return ReadOutcome::Read;
}

namespace {

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<DocumentRow>> fetch_rows(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto st = conn->get().prepare(
      "SELECT id, filename, mime_type, attachment_id FROM documents WHERE (is_deleted = 0 OR is_deleted IS NULL) "
      "ORDER BY uploaded_at");
  if (!st) return std::nullopt;
  std::vector<DocumentRow> rows;
  for (;;) {
    auto r = st->step();
    if (!r) return std::nullopt;
    if (!*r) break;
    rows.push_back({st->text(0), st->text(1), st->opt_text(2), st->opt_text(3)});
  }
  return rows;
}

// Links the row to `attachment_id` unless someone linked it meanwhile; true when this call linked it.
bool link_row(const PoolHandle& pool, const DocumentRow& row, const StoredAttachment& stored) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto r = conn->get().execute(
      "UPDATE documents SET attachment_id = ?, sha256 = ? WHERE id = ? AND (attachment_id IS NULL OR attachment_id = '')",
      stored.id, stored.sha256, row.id);
  return r && conn->get().changes() == 1;
}

// Whether other live rows still wait for this file; a failed count keeps the file.
bool others_need_file(const PoolHandle& pool, const DocumentRow& row) {
  auto conn = pool->acquire();
  if (!conn) return true;
  auto n = conn->get().query_value(
      "SELECT COUNT(*) FROM documents WHERE filename = ? AND id != ? AND (attachment_id IS NULL OR attachment_id = '') "
      "AND (is_deleted = 0 OR is_deleted IS NULL)",
      row.filename, row.id);
  if (!n || !*n) return true;
  auto* count = std::get_if<std::int64_t>(&**n);
  return !count || *count > 0;
}

void sweep_row(const PoolHandle& pool, const AttachmentStoreService& service, AttachmentStore& store,
               const fs::path& folder, const DocumentRow& row, LegacySweepCounts& counts) {
  if (!is_safe_document_file_name(row.filename)) {
    ++counts.skipped;
    return;
  }
  const fs::path file = folder / row.filename;
  std::vector<std::uint8_t> bytes;
  switch (read_legacy_document_file(file, bytes)) {
    case ReadOutcome::Missing: return;
    case ReadOutcome::Failed: ++counts.skipped; return;
    case ReadOutcome::Read: break;
  }
  const std::string file_digest = sha256_hex_bytes(bytes);

  std::string target;
  if (row.attachment_id && !row.attachment_id->empty()) {
    target = *row.attachment_id;
  } else {
    auto stored = store.store(bytes, row.mime_type);
    if (!stored) {
      ++counts.skipped;
      return;
    }
    if (!link_row(pool, row, *stored)) {
      if (!stored->existed && service.delete_if_unreferenced) (void)service.delete_if_unreferenced(pool, store, stored->id);
      ++counts.skipped;
      return;
    }
    ++counts.moved;
    target = stored->id;
  }

  auto copy = store.read(target);
  if (!copy || !*copy || sha256_hex_bytes(**copy) != file_digest) {
    ++counts.skipped;
    return;
  }
  if (others_need_file(pool, row)) return;
  if (::unlink(file.c_str()) == 0) ++counts.removed;
  else ++counts.skipped;
}

}  // namespace

LegacySweepCounts sweep_legacy_documents(const AppContext& ctx, const PoolHandle& pool,
                                         const AttachmentStoreService& service) {
  LegacySweepCounts counts;
  auto folder = documents_dir(ctx);
  if (!folder) {
    std::fprintf(stderr, "[init] legacy document sweep failed: %s\n", folder.error().c_str());
    return counts;
  }
  if (!is_real_directory(*folder)) return counts;
  {
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec || it == fs::directory_iterator()) {
      ::rmdir(folder->c_str());
      return counts;
    }
  }
  Result<std::unique_ptr<AttachmentStore>> store =
      service.open ? service.open(ctx, pool) : Result<std::unique_ptr<AttachmentStore>>(fail("the attachment store is not available"));
  if (!store || !*store) {
    std::fprintf(stderr, "[init] legacy document sweep failed: %s\n",
                 store ? "the attachment store is not available" : std::string(store.error()).c_str());
    return counts;
  }
  if (auto rows = fetch_rows(pool)) {
    for (const auto& row : *rows) sweep_row(pool, service, **store, *folder, row, counts);
  }
  if (counts.moved != 0 || counts.removed != 0) {
    std::fprintf(stderr,
                 "[documents] moved %d legacy document(s) into the encrypted store, removed %d plaintext file(s), "
                 "skipped %d\n",
                 counts.moved, counts.removed, counts.skipped);
  }
  ::rmdir(folder->c_str());
  return counts;
}

}  // namespace kalvoro::db
