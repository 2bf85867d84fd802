#pragma once
// Document files of older versions lie as plaintext in the per-device folder "documents" of the data
// directory. These are the checks and the reader for them: which stored names may be joined to the
// folder, and how a file is read without following a link. The documents domain moves the files into
// the encrypted attachment store (domains/documents/legacy_sweep.hpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// "<data dir>/documents", or "Failed to get app data dir: ..." when no data directory is known.
Result<std::filesystem::path> documents_dir(const AppContext& ctx);

// A stored document file name that may be joined to the folder: 1 to 255 bytes, no "..", no control
// character and none of / \ : " * < > ? |, not dots alone, not ending in a blank or a dot, and not a
// device name other systems reserve (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, any case,
// with or without an extension). The name alone decides; the disk is never consulted.
bool is_safe_document_file_name(std::string_view name);

enum class LegacyFileRead { Missing, Failed, Read };
// Reads a regular file, refusing a symbolic link as its last component and anything larger than
// `max_bytes`; `error` gets the reason of a failure.
LegacyFileRead read_legacy_document_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                                         std::string* error = nullptr, std::uint64_t max_bytes = 104'857'600);

}  // namespace kalvoro::db
