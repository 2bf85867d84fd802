#pragma once
// Document files of older versions lie as plaintext in the per-device folder "documents" of the data
// directory. At each opening of a database, the files its live document rows name move into the
// encrypted attachment store: stored, linked to the row, read back and compared, and only then
// deleted (and only once no other unlinked live row needs the file). The folder goes once empty.
#include "database/opening_services.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::documents {

struct LegacySweepCounts {
  int moved = 0;    // rows stored and linked by this sweep
  int removed = 0;  // plaintext files deleted
  int skipped = 0;  // rows the sweep could not finish
  bool operator==(const LegacySweepCounts&) const = default;
};

// Never fails: every problem is counted or printed. Files are opened without following symbolic
// links, and only regular files are read.
LegacySweepCounts sweep_legacy_documents(const AppContext& ctx, const PoolHandle& pool,
                                         const AttachmentStoreService& store);

}  // namespace kalvoro::db::documents
