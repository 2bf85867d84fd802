#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Result<PickedFile> read_picked_file(const fs::path& path) {
  PickedFile out;
  std::string name = path.filename().string();
  out.file_name = !name.empty() && is_valid_utf8(name) ? name : "file";
  auto ext = file_extension(path);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("Could not read file: " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("Could not read file: not a regular file");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kPickedFileLimit) {
    return fail("File is too large: " + std::to_string(size) + " bytes (limit " + std::to_string(kPickedFileLimit) +
                " bytes)");
  }
  if (size == 0) return fail("The selected file is empty, so there is nothing to store.");

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Could not read file: " + os_error(errno));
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

Status write_text_file_to_path(const fs::path& path, std::string_view contents) {
  if (auto s = write_file_atomically(path, contents); !s) return fail("Could not write file: " + s.error());
  return ok();
}

Result<std::vector<AcquisitionImage>> list_acquisition_images(const fs::path& folder,
                                                             std::optional<std::int64_t> since_ms) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("Could not read acquisition folder: " + ec.message());
  std::vector<AcquisitionImage> images;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = entry.filename().string();
    if (!is_valid_utf8(name)) continue;
    auto ext = file_extension(entry);
    if (!ext || (*ext != "png" && *ext != "jpg" && *ext != "jpeg")) continue;
    AcquisitionImage image;
    image.modified_ms = st.st_mtim.tv_sec < 0 ? 0
                                              : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                                    static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    if (since_ms && image.modified_ms < *since_ms) continue;
    image.path = (folder / name).string();
    image.file_name = std::move(name);
    image.size_bytes = static_cast<std::uint64_t>(st.st_size);
    images.push_back(std::move(image));
  }
  std::sort(images.begin(), images.end(), [](const AcquisitionImage& a, const AcquisitionImage& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.file_name < b.file_name;
  });
  return images;
}

}  // namespace kalvoro::file_io
