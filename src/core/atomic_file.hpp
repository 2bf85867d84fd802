#pragma once
// Replacing a file whole without ever leaving it half-written: the bytes go to a temporary file in
// the same folder, which is flushed to disk and renamed over the target, then the folder is flushed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "core/result.hpp"

namespace kalvoro {

// `mode` of a newly created file; nullopt means as an ordinary new file (0666 less the umask). An
// existing target keeps its own mode. The error is the operating system's text.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             std::optional<mode_t> mode = std::nullopt);

// The same with the bytes made by `produce` as it goes: it hands each piece to the writer it is given
// and answers a failure of its own, which leaves the target as it was.
using ByteWriter = std::function<Status(std::string_view bytes)>;
Status write_file_atomically_from(const std::filesystem::path& target, const std::function<Status(const ByteWriter&)>& produce,
                                  std::optional<mode_t> mode = std::nullopt);

// The same inside the folder open as `dir_fd`, for a `name` without "/": the folder cannot be
// swapped for another between the caller's checks and the write. A link named `name` is replaced,
// never followed.
Status write_file_atomically_in(int dir_fd, std::string_view name, std::string_view bytes,
                                std::optional<mode_t> mode = std::nullopt);

}  // namespace kalvoro
