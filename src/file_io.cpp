#include "file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/codec.hpp"

namespace kalvoro::file_io {
namespace {

namespace fs = std::filesystem;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

std::string_view mime_for_extension(std::optional<std::string_view> extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  if (extension) {
    for (const auto& [ext, mime] : kTypes) {
      if (ext == *extension) return mime;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> file_extension(const fs::path& path) {
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return lower_ascii(std::string_view(name).substr(dot + 1));
}

namespace {

// Opens `path` (absolute, already resolved) so that no link anywhere on it is followed: a path that
// changed into a link since it was checked fails instead of leading elsewhere. Kernels without
// openat2 get the last component checked only.
int open_without_links(const fs::path& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  return static_cast<int>(fd);
}

std::optional<fs::path> real_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  std::free(real);
  return out;
}

// "x", not "", "." or "..".
bool names_a_file(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

fs::path resolve_path(const fs::path& path) {
  if (auto real = real_path(path)) return *real;
  const fs::path tidy = path.lexically_normal();
  if (names_a_file(tidy.filename())) {
    if (auto folder = real_path(tidy.parent_path())) return *folder / tidy.filename();
  }
  return tidy;
}

fs::path resolve_write_target(const fs::path& path) {
  const fs::path name = path.filename();
  if (!names_a_file(name)) return {};
  auto folder = real_path(path.parent_path());
  return folder ? *folder / name : path.parent_path().lexically_normal() / name;
}

Result<PickedFile> read_picked_file(const fs::path& shown, const fs::path& resolved) {
  PickedFile out;
  std::string name = shown.filename().string();
  out.file_name = !name.empty() && is_valid_utf8(name) ? name : "file";
  auto ext = file_extension(shown);

  // Not blocking on a pipe or a device: those are refused once their kind is known.
  int fd = open_without_links(resolved, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return fail("Could not read file: " + os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail("Could not read file: " + os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Could not read file: not a regular file");
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kPickedFileLimit) {
    ::close(fd);
    return fail("File is too large: " + std::to_string(size) + " bytes (limit " + std::to_string(kPickedFileLimit) +
                " bytes)", ErrorKind::TooLarge);
  }
  if (size == 0) {
    ::close(fd);
    return fail("The selected file is empty, so there is nothing to store.");
  }

  // Never more than the limit, even when the file grows after it was measured.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < kPickedFileLimit) {
    if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, kPickedFileLimit));
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("Could not read file: " + os_error(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  out.mime = std::string(mime_for_extension(ext));
  out.base64 = base64_encode(bytes);
  out.byte_len = got;
  return out;
}

Status write_text_file_to_path(const fs::path& resolved, std::string_view contents) {
  if (!names_a_file(resolved.filename())) return fail("Could not write file: " + os_error(EISDIR));
  int dir_fd = open_without_links(resolved.parent_path(), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return fail("Could not write file: " + os_error(errno));
  Status s = write_file_atomically_in(dir_fd, resolved.filename().string(), contents);
  ::close(dir_fd);
  if (!s) return fail("Could not write file: " + s.error());
  return ok();
}

Result<std::vector<AcquisitionImage>> list_acquisition_images(const fs::path& shown, const fs::path& resolved,
                                                             std::optional<std::int64_t> since_ms) {
  int dir_fd = open_without_links(resolved, O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return fail("Could not read acquisition folder: " + os_error(errno));
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    int err = errno;
    ::close(dir_fd);
    return fail("Could not read acquisition folder: " + os_error(err));
  }
  std::vector<AcquisitionImage> images;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!is_valid_utf8(name)) continue;
    auto ext = file_extension(fs::path(name));
    if (!ext || (*ext != "png" && *ext != "jpg" && *ext != "jpeg")) continue;
    AcquisitionImage image;
    image.modified_ms = st.st_mtim.tv_sec < 0 ? 0
                                              : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                                    static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    if (since_ms && image.modified_ms < *since_ms) continue;
    image.path = (shown / name).string();
    image.file_name = std::move(name);
    image.size_bytes = static_cast<std::uint64_t>(st.st_size);
    images.push_back(std::move(image));
  }
  ::closedir(dir);
  std::sort(images.begin(), images.end(), [](const AcquisitionImage& a, const AcquisitionImage& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.file_name < b.file_name;
  });
  return images;
}

}  // namespace kalvoro::file_io
