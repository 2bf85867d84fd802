#pragma once
// Files the page reaches through the program: reading a file the member picked (as base64 with a MIME
// type by extension), writing exported text to a chosen path, and listing the pictures an imaging
// device left in its acquisition folder. Which paths may be used at all is the caller's check.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kalvoro::file_io {

inline constexpr std::uint64_t kPickedFileLimit = 104'857'600;  // 100 MiB

struct PickedFile {
  std::string file_name;
  std::string mime;
  std::string base64;
  std::uint64_t byte_len = 0;
  KALVORO_JSON_RECORD(PickedFile, file_name, mime, base64, byte_len)
};

struct AcquisitionImage {
  std::string path;
  std::string file_name;
  std::int64_t modified_ms = 0;
  std::uint64_t size_bytes = 0;
  KALVORO_JSON_RECORD(AcquisitionImage, path, file_name, modified_ms, size_bytes)
};

// The MIME type for an extension already in lower case ("application/octet-stream" when unknown).
std::string_view mime_for_extension(std::optional<std::string_view> extension);
// The last component's text after its last "." in ASCII lower case; none without a ".", when the only
// "." leads the name, or when the name is not UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Where a path leads once the system has followed every link and ".." in it: the path itself when
// it exists, else its resolved folder joined with its name, else the path tidied (nothing there).
std::filesystem::path resolve_path(const std::filesystem::path& path);
// Where writing `path` lands: its resolved folder joined with its own name (a link of that name is
// replaced by the write, not followed). Empty when the path names no file ("/", "x/..").
std::filesystem::path resolve_write_target(const std::filesystem::path& path);

// The callers below check a resolved path, then hand it here, where it is opened refusing any link
// on the way: what is read, written or listed is the very path that was checked. `shown` is the
// path as the page gave it, for the names in the answers.

Result<PickedFile> read_picked_file(const std::filesystem::path& shown, const std::filesystem::path& resolved);
inline Result<PickedFile> read_picked_file(const std::filesystem::path& path) {
  return read_picked_file(path, resolve_path(path));
}

// Replaces the file whole with `contents` (through a temporary file renamed over it); the folder
// must exist. `resolved` comes from resolve_write_target.
Status write_text_file_to_path(const std::filesystem::path& resolved, std::string_view contents);

// The png/jpg/jpeg regular files directly in the folder, newest first (equal times by name), those
// older than `since_ms` left out; each `path` is `shown` joined with the name.
Result<std::vector<AcquisitionImage>> list_acquisition_images(const std::filesystem::path& shown,
                                                             const std::filesystem::path& resolved,
                                                             std::optional<std::int64_t> since_ms);
inline Result<std::vector<AcquisitionImage>> list_acquisition_images(const std::filesystem::path& folder,
                                                                    std::optional<std::int64_t> since_ms) {
  return list_acquisition_images(folder, resolve_path(folder), since_ms);
}

}  // namespace kalvoro::file_io
