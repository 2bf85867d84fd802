#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(os_error(errno));

  auto abandon = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(os_error(err));
  };

  struct stat existing {};
  mode_t final_mode = mode ? *mode : (0666 & ~current_umask());
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) final_mode = existing.st_mode & 07777;
  if (::fchmod(fd, final_mode) != 0) return abandon(errno);

  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(os_error(err));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(os_error(err));
  }
  // The rename itself is durable only once the folder is.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace kalvoro
