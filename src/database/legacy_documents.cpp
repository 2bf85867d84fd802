/*
 * Locates the folder of stored document files, vets a stored name by its text, and reads one file
 * into memory. The functions share no state and do not call one another, so a caller has to vet a
 * name before joining it to the folder; the reader takes whatever path it is given. Its result
 * keeps an absent file apart from one that exists but cannot be read.
 */
#include "database/legacy_documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/app_context.hpp"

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
  // Unsigned, so the bytes of UTF-8 names from 0x80 up do not compare as negative and get refused
  // as control characters.
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    if (std::string_view("/\\:\"*<>?|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // Device names that other systems reserve, with or without an extension.
  std::string stem(name.substr(0, name.find('.')));
  // The stem ends at the first dot: "con.tar.gz" becomes "CON" and is refused below.
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 6> reserved{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(reserved.begin(), reserved.end(), stem) != reserved.end()) return false;
  // "com1.txt" is refused, while "COM0" and "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

namespace {

using ReadOutcome = LegacyFileRead;

}  // namespace

LegacyFileRead read_legacy_document_file(const fs::path& path, std::vector<std::uint8_t>& out, std::string* error,
                                         std::uint64_t max_bytes) {
  auto failed = [&](int err) {
    if (error) *error = std::strerror(err);
    return ReadOutcome::Failed;
  };
  struct stat st {};
  // lstat looks at a link itself, so a dangling link is not Missing: it goes on to open, where
  // O_NOFOLLOW makes it Failed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : failed(errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat fst {};
  // Checked on the descriptor, so the answer concerns the file actually opened even if the path
  // has changed since lstat. A directory opens read-only without error and is turned away here.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return failed(EINVAL);
  }
  if (static_cast<std::uint64_t>(fst.st_size) > max_bytes) {
    ::close(fd);
    if (error) *error = "the stored document file is larger than the size limit";
    return ReadOutcome::Failed;
  }
  // Failures up to here leave the caller's buffer untouched; a later one can leave part of the
  // file in it.
  out.clear();
  out.reserve(static_cast<std::size_t>(fst.st_size));
  std::array<std::uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    // The file may grow after fstat, so the limit is checked again after each chunk.
    if (out.size() > max_bytes) {
      ::close(fd);
      if (error) *error = "the stored document file is larger than the size limit";
      return ReadOutcome::Failed;
    }
  }
  ::close(fd);
  return ReadOutcome::Read;
}

}  // namespace kalvoro::db
