#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kalvoro {
namespace {

std::string os_error(int err) { return std::strerror(err); }

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

namespace {

Status write_in(int dir_fd, std::string_view name, const std::function<Status(const ByteWriter&)>& produce,
                std::optional<mode_t> mode) {
  const std::string target(name);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[8];
    ::arc4random_buf(suffix, sizeof suffix);
    tmp = "." + target + ".";
    for (unsigned char c : suffix) tmp += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[c % 62];
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(os_error(errno));
  }
  if (fd < 0) return fail(os_error(EEXIST));

  auto abandon = [&](int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(os_error(err));
  };

  struct stat existing {};
  mode_t final_mode = mode ? *mode : (0666 & ~current_umask());
  if (::fstatat(dir_fd, target.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode)) {
    final_mode = existing.st_mode & 07777;
  }
  if (::fchmod(fd, final_mode) != 0) return abandon(errno);

  int write_error = 0;
  const ByteWriter write = [&](std::string_view bytes) -> Status {
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return fail(os_error(errno));
      }
      written += static_cast<std::size_t>(n);
    }
    return ok();
  };
  if (auto made = produce(write); !made) {
    if (write_error != 0) return abandon(write_error);
    ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return made;
  }
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) return abandon(errno);
  // The rename itself is durable only once the folder is.
  ::fsync(dir_fd);
  return ok();
}

}  // namespace

Status write_file_atomically_in(int dir_fd, std::string_view name, std::string_view bytes,
                                std::optional<mode_t> mode) {
  return write_in(dir_fd, name, [&](const ByteWriter& write) { return write(bytes); }, mode);
}

Status write_file_atomically_from(const std::filesystem::path& target,
                                  const std::function<Status(const ByteWriter&)>& produce, std::optional<mode_t> mode) {
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(os_error(errno));
  Status s = write_in(dir_fd, target.filename().string(), produce, mode);
  ::close(dir_fd);
  return s;
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  return write_file_atomically_from(target, [&](const ByteWriter& write) { return write(bytes); }, mode);
}

}  // namespace kalvoro
