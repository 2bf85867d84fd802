#pragma once
// The device id: 32 lower-case hex characters that name this machine in every row it writes.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kalvoro {

struct DeviceIdSources {
  // Tried in order; the first readable file wins.
  std::vector<std::filesystem::path> machine_id_files{"/var/lib/dbus/machine-id", "/etc/machine-id"};
  // Where a machine without a readable machine id keeps its own random id.
  std::filesystem::path data_dir;
};

inline constexpr const char* kFallbackDeviceIdFile = "fallback-device-id";

// MD5 of the raw bytes of the first readable machine id file, as 32 hex digits.
Result<std::string> read_machine_id_digest(const DeviceIdSources& sources);

// The machine id digest; without a readable machine id file, a random id made once and kept in
// `data_dir` (a shared constant id would make such machines drop each other's changes). Never fails:
// when the fallback cannot be stored the random id still serves this process.
std::string compute_device_fingerprint(const DeviceIdSources& sources);

bool is_device_id(std::string_view text);

}  // namespace kalvoro
