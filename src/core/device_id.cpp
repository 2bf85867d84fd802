#include "core/device_id.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"

namespace kalvoro {

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

std::string random_device_id() {
  // new_uuid_v4 makes sure libsodium is initialised.
  (void)new_uuid_v4();
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  return hex_encode(b);
}

// Writes `id` to `path` only when no file is there yet (so two processes starting at once agree),
// or over whatever is there when `replace` is set.
Status store_id(const std::filesystem::path& path, const std::string& id, bool replace) {
  const auto tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  const std::string line = id + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp);
  }
  const int linked = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && err != EEXIST) return fail(std::strerror(err));
  return ok();
}

Result<std::string> read_fallback(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return text;
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (!is_device_id(id)) return fail("malformed " + path.string());
  return id;
}

}  // namespace

bool is_device_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> read_machine_id_digest(const DeviceIdSources& sources) {
  for (const auto& path : sources.machine_id_files) {
    if (auto bytes = read_whole_file(path)) return md5_hex(as_bytes(*bytes));
  }
  return fail("no readable machine id file");
}

std::string compute_device_fingerprint(const DeviceIdSources& sources) {
  if (auto digest = read_machine_id_digest(sources)) return *digest;
  if (sources.data_dir.empty()) return random_device_id();
  const auto path = sources.data_dir / kFallbackDeviceIdFile;
  if (auto kept = read_fallback(path)) return *kept;
  std::error_code ec;
  std::filesystem::create_directories(sources.data_dir, ec);
  const std::string fresh = random_device_id();
  if (auto stored = store_id(path, fresh, false); !stored) {
    std::fprintf(stderr, "[device-id] could not keep the fallback device id in %s: %s\n", path.c_str(),
                 stored.error().c_str());
    return fresh;
  }
  // Another process may have stored its id first; the stored one is the device's.
  if (auto kept = read_fallback(path)) return *kept;
  // What is there is damaged: replace it so that the next launch finds the same id.
  if (auto stored = store_id(path, fresh, true); !stored) {
    std::fprintf(stderr, "[device-id] could not keep the fallback device id in %s: %s\n", path.c_str(),
                 stored.error().c_str());
  }
  return fresh;
}

}  // namespace kalvoro
