#pragma once
// Document files of older versions lie as plaintext in the per-device folder "documents" of the data
// directory. At each opening of a database, the files its live document rows name move into the
// encrypted attachment store: stored, linked to the row, read back and compared, and only then
// deleted (and only once no other unlinked live row needs the file). The folder goes once empty.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/opening_services.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

struct LegacySweepCounts {
  int moved = 0;    // rows stored and linked by this sweep
  int removed = 0;  // plaintext files deleted
  int skipped = 0;  // rows the sweep could not finish
  bool operator==(const LegacySweepCounts&) const = default;
};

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

// Never fails: every problem is counted or printed. Files are opened without following symbolic
// links, and only regular files are read.
LegacySweepCounts sweep_legacy_documents(const AppContext& ctx, const PoolHandle& pool,
                                         const AttachmentStoreService& store);

}  // namespace kalvoro::db
