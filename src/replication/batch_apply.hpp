#pragma once
// Applying a catch-up answer: every row of the page is merged and written, rows that failed because
// something they need came later are tried again while a pass makes progress, what never lands is
// counted as stuck for the sender, and the sender's cursor moves to the page end only when the whole
// page landed. Rows are written in small groups, one write transaction per group, a row that fails
// taken back out of its group whole (ApplyGroup), so a large page neither commits once per row nor holds local writes back for long; the
// cursor moves inside the last group's transaction.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "replication/apply.hpp"
#include "replication/stuck_changes.hpp"
#include "replication/sync_bridge.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::size_t kBatchGroupRows = 32;

struct BatchOutcome {
  std::vector<ChangeKey> processed;  // applied without error, in the order applied
  std::vector<ChangeKey> stuck;      // held back by the caller or never applied
  std::set<std::string> touched_types;
  std::uint32_t applied = 0;  // changes that landed, restorations and deletions; removed rows not counted
  bool cursor_moved = false;
};

// `held` are rows the caller received but did not pass on: they count as failures, so the page is
// asked for again. Every failure is logged and absorbed.
BatchOutcome apply_sync_response(const ApplyScope& scope, std::string_view own_device,
                                 const SyncResponsePayload& response, const std::vector<ChangeKey>& held = {},
                                 std::size_t group_rows = kBatchGroupRows);

// The sync bridge's catch-up side on this device's replica: answers built from its log, each build
// counted for the direction's marker, batches applied as above, and the request that follows an
// applied answer.
CatchUpAnswers catch_up_answers(std::shared_ptr<Replica> replica, std::string own_device_id);

}  // namespace kalvoro::local_sync
