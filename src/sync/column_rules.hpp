#pragma once
// Which columns of a replicated table a peer's change may write, and which are bookkeeping that no
// change capture tracks.
#include <string_view>

namespace kalvoro::local_sync {

// 1 to 64 bytes; the first an ASCII letter or "_", every byte an ASCII letter, digit or "_".
bool is_safe_identifier(std::string_view name);

// False for a table outside the registry; with the row's merge column list, only those columns
// (exact match); otherwise any safe identifier.
bool is_column_accepted(std::string_view table, std::string_view column);

// id, created_at, updated_at, sync_version, last_modified_device, is_deleted (ASCII case ignored).
bool is_sync_metadata_column(std::string_view column);

}  // namespace kalvoro::local_sync
