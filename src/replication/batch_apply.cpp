/*
 * Lands one catch-up answer on the local replica and wires that step into the sync bridge's
 * callbacks. apply_sync_response works in a fixed order: the rows carried by deletions together
 * with the changed rows, in repeated passes, then restorations, then deletions, and last the peer
 * cursor. All of these write through one Groups object, which keeps a write transaction open from
 * one stage to the next and corrects BatchOutcome when a commit fails. The stuck rows are recorded
 * and the events sent only after the last group is closed.
 */
#include "replication/batch_apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_context.hpp"
#include "replication/catch_up.hpp"
#include "replication/frames.hpp"
#include "replication/stuck_changes.hpp"

namespace kalvoro::local_sync {

namespace {

// Progress lines go to standard error with the rest of sync's lines: the headless host's standard
// output carries its replies.
void log_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// A type with no known singular keeps its own spelling, so its row still gets a key to be reported
// stuck under.
std::string singular(std::string_view type) { return singular_entity_type(type).value_or(std::string(type)); }

// Runs applies in groups of at most `rows`, each group one write transaction; a group's applies
// are kept only once it commits.
class Groups {
 public:
  Groups(const ApplyScope& scope, std::size_t rows) : scope_(scope), rows_(rows == 0 ? 1 : rows) {}

  // The group of the next apply, or the error that kept a group from opening.
  Result<ApplyGroup*> next(const ChangeKey& key, BatchOutcome& out) {
    // A full group is committed only when another apply needs room: with 32 rows a group, the 33rd
    // call commits the first 32. The last group therefore stays open for the cursor.
    if (group_ && in_group_.size() >= rows_) (void)close(out);  // a failed group is accounted for there
    if (!group_) {
      auto opened = ApplyGroup::begin(scope_.replica);
      if (!opened) return fail(opened.error());
      group_.emplace(std::move(*opened));
    }
    in_group_.push_back(key);
    return &*group_;
  }
  bool emit_events() const { return scope_.emit_events; }
  // The open group's connection, opening one when none is open.
  Result<db::Connection*> connection() {
    // Unlike next, this does not close a full group, so a cursor written here shares the
    // transaction of the rows before it.
    if (!group_) {
      auto opened = ApplyGroup::begin(scope_.replica);
      if (!opened) return fail(opened.error());
      group_.emplace(std::move(*opened));
    }
    return &group_->db();
  }
  // Commits the open group. When the commit fails, its applies are gone: they move from processed
  // to stuck.
  Status close(BatchOutcome& out) {
    if (!group_) return ok();
    auto committed = group_->commit();
    // The group and its keys are dropped before the result is looked at, so the next apply starts
    // a fresh group whichever way the commit went.
    group_.reset();
    auto keys = std::move(in_group_);
    in_group_.clear();
    if (committed) return ok();
    log_line("[sync] catch-up: a group of rows could not be saved, they stay for the next pass: " + committed.error());
    for (const auto& key : keys) {
      if (auto it = std::find(out.processed.begin(), out.processed.end(), key); it != out.processed.end()) {
        out.processed.erase(it);
        out.stuck.push_back(key);
      }
    }
    // Stays set for the rest of the batch, even if later groups commit, because one lost group is
    // enough to keep the cursor where it is.
    lost_ = true;
    return committed;
  }
  bool lost() const { return lost_; }

 private:
  const ApplyScope& scope_;
  std::size_t rows_;
  std::optional<ApplyGroup> group_;
  std::vector<ChangeKey> in_group_;
  bool lost_ = false;
};

Status check_change_size(const EntitySyncPayload& change) {
  if ((change.entity_data.value.is_object() && change.entity_data.value.size() > kMaxRowColumns) ||
      change.field_timestamps.entries.size() > kMaxRowColumns)
    return fail(fmt::format("oversized change (limit {} fields)", kMaxRowColumns));
  return ok();
}

// index points into response.deletions when removed is set, else into response.changes; error
// keeps the text of the failed attempt for the log line.
struct Item {
  bool removed = false;  // a deletion's removed row, else a change
  std::size_t index = 0;
  std::string error;
};

}  // namespace

BatchOutcome apply_sync_response(const ApplyScope& scope, std::string_view own_device,
                                 const SyncResponsePayload& response, const std::vector<ChangeKey>& held,
                                 std::size_t group_rows) {
  Replica& replica = scope.replica;
  const Clock& clock = *replica.context().clock;
  const std::string& sender = response.sender_device_id;
  log_line(fmt::format("[SyncBridge] Received sync response: {} changes, {} deletions", response.changes.size(),
                       response.deletions.size()));
  // A page that ends below its start comes from a log shorter than the cursor: since 500 and
  // current 120, say. The stored cursor is then set to 0 and this page does not move it. A
  // restarted answer also sets it to 0, but its page starts at 0 and may move it on.
  const bool went_back = response.current_version < response.since_version;
  if (response.restarted || went_back) write_peer_cursor(replica.pool(), clock, sender, 0, "");

  BatchOutcome out;
  out.stuck = held;
  bool failed = !held.empty();
  Groups groups(scope, group_rows);

  auto key_of_removed = [&](std::size_t i) {
    return ChangeKey{singular(response.deletions[i].entity_type), response.deletions[i].entity_id};
  };
  auto key_of_change = [&](std::size_t i) {
    return ChangeKey{singular(response.changes[i].entity_type), response.changes[i].entity_id};
  };

  // A deletion without a body has no row to write and waits for the deletion stage below.
  std::vector<Item> pass;
  for (std::size_t i = 0; i < response.deletions.size(); ++i)
    if (response.deletions[i].body) pass.push_back({true, i, {}});
  for (std::size_t i = 0; i < response.changes.size(); ++i) pass.push_back({false, i, {}});

  // Each further pass takes just the failures of the one before, so the work shrinks or stops. Of
  // 10 rows with 3 failing, the second pass tries 3; if all 3 fail again they are stuck. Rows lost
  // to a failed commit are not tried again here.
  while (!pass.empty()) {
    std::vector<Item> failed_removed, failed_changes;
    for (auto& item : pass) {
      const ChangeKey key = item.removed ? key_of_removed(item.index) : key_of_change(item.index);
      auto in = groups.next(key, out);
      Result<bool> landed = in ? Result<bool>(false) : Result<bool>(fail(in.error()));
      if (in && item.removed) {
        // Kept by the group, which may run it again: it holds the response, never the loop's item.
        landed = (*in)->run(groups.emit_events(), [&response, own_device, index = item.index](const ApplyScope& s) {
          // A copy, since the type is rewritten below and a rerun must start from the response's
          // own spelling.
          auto deletion = response.deletions[index];
          auto type = entity_type_at_the_door(deletion.entity_type);
          if (!type) return Result<bool>(fail(type.error()));
          deletion.entity_type = *type;
          bool held_here = false;
          auto landed = apply_removed_row(s, deletion, &held_here);
          if (landed && held_here)
            if (auto merged = merge_removed_row(s, own_device, deletion, " (catch-up)"); !merged)
              return Result<bool>(fail(merged.error()));
          return landed;
        });
      } else if (in) {
        const auto& change = response.changes[item.index];
        if (auto sized = check_change_size(change); !sized) landed = fail(sized.error());
        else
          landed = (*in)->run(groups.emit_events(), [&change, own_device](const ApplyScope& s) {
            return apply_entity_sync(s, own_device, change, " (catch-up)");
          });
      }
      if (!landed) {
        item.error = landed.error();
        (item.removed ? failed_removed : failed_changes).push_back(item);
        continue;
      }
      // An apply that returns false ran without error and is processed all the same; it just adds
      // nothing to the touched types or the count.
      out.processed.push_back(key);
      if (*landed) {
        out.touched_types.insert(key.first);
        if (!item.removed) ++out.applied;
      }
    }
    const std::size_t failures = failed_removed.size() + failed_changes.size();
    if (failures == 0) break;
    if (failures == pass.size()) {
      for (const auto& item : failed_removed) {
        const auto key = key_of_removed(item.index);
        log_line(fmt::format("[sync] catch-up: skipping removed row {} {} - apply failed, batch continues: {}",
                             key.first, key.second, item.error));
        out.stuck.push_back(key);
      }
      for (const auto& item : failed_changes) {
        const auto key = key_of_change(item.index);
        log_line(fmt::format("[sync] catch-up: skipping change {} {} - apply failed, batch continues: {}", key.first,
                             key.second, item.error));
        out.stuck.push_back(key);
      }
      failed = true;
      break;
    }
    pass = std::move(failed_removed);
    pass.insert(pass.end(), failed_changes.begin(), failed_changes.end());
  }

  // Restorations, then deletions: each on its own, a failure counted stuck and the batch going on.
  const auto removal = [&](std::string_view what, const std::string& type, const std::string& id,
                           const auto& apply) {
    const ChangeKey key{singular(type), id};
    auto in = groups.next(key, out);
    Status done = in ? Status() : Status(fail(in.error()));
    // The group may run the lambda again, so it owns copies of the callable and the type; the
    // callable refers to the response's element, which outlives the group.
    if (in)
      if (auto ran = (*in)->run(groups.emit_events(), [apply, type = key.first](const ApplyScope& s) -> Result<bool> {
            RETURN_IF_ERROR(apply(s, type));
            return true;
          });
          !ran)
        done = fail(ran.error());
    if (!done) {
      log_line(fmt::format("[sync] catch-up: skipping {} {} {} - apply failed, batch continues: {}", what, key.first,
                           key.second, done.error()));
      out.stuck.push_back(key);
      // There is no second try at this stage: one failed restoration or deletion holds the cursor
      // for the page.
      failed = true;
      return;
    }
    out.processed.push_back(key);
    out.touched_types.insert(key.first);
    ++out.applied;
  };
  for (const auto& r : response.restorations)
    removal("restoration", r.entity_type, r.entity_id, [&r = r](const auto& scope, const std::string& type) {
      return apply_entity_restore(
          scope, EntityRemoval{type, r.entity_id, r.device_id, r.sync_version, std::nullopt, removal_stamp_of(r)});
    });
  for (const auto& d : response.deletions)
    removal("deletion", d.entity_type, d.entity_id, [&d = d](const auto& scope, const std::string& type) {
      return apply_entity_delete(
          scope, EntityRemoval{type, d.entity_id, d.device_id, d.sync_version, d.authority, removal_stamp_of(d)});
    });

  // The cursor moves with the last group, so the page end is never recorded without its rows.
  if (!failed && !groups.lost() && !went_back) {
    // A page with no rows opens a group of its own here, so an empty page moves the cursor too.
    if (auto db = groups.connection()) {
      const std::int64_t cursor = read_peer_cursor(**db, sender);
      // The page must start at or before the cursor, else the rows between would be passed over.
      // With the cursor at 100, a page from 100 to 200 moves it to 200, while one from 200 to 250
      // leaves it at 100.
      if (response.since_version <= cursor) {
        if (auto w = write_peer_cursor(**db, clock, sender, response.current_version, response.current_change_id))
          out.cursor_moved = true;
      }
    }
  }
  // A failed commit takes the cursor write back with the rows. close has already logged the
  // failure and moved the keys.
  if (!groups.close(out)) out.cursor_moved = false;

  // Must follow the last close, which can still move keys from processed to stuck.
  record_stuck_changes(replica.pool(), clock, sender, out.processed, out.stuck);

  if (scope.emit_events) {
    const AppContext& ctx = replica.context();
    ctx.emit("sync://version-updated",
             json::Json{{"version", response.current_version}, {"appliedChanges", out.applied}});
    if (!out.touched_types.empty()) {
      json::Json types = json::Json::array();
      for (const auto& t : out.touched_types) types.push_back(t);
      ctx.emit("sync://batch-complete", json::Json{{"entityTypes", std::move(types)},
                                                   {"changeCount", out.applied},
                                                   {"currentVersion", response.current_version}});
    }
  }
  log_line(fmt::format("[SyncBridge] Sync response processed: {} changes applied, version={}", out.applied,
                       response.current_version));
  return out;
}

CatchUpAnswers catch_up_answers(std::shared_ptr<Replica> replica, std::string own_device_id) {
  CatchUpAnswers out;
  out.build_catch_up_response = [replica, own_device_id](const SyncRequestPayload& request) -> Result<SyncMessage> {
    CatchUpSource source{replica->pool(), &replica->bridges(), replica->context().clock.get()};
    auto built = build_catch_up_response(source, request, own_device_id);
    if (!built) return fail(built.error());
    return SyncMessage::make<MessageKind::SyncResponse>(std::move(*built));
  };
  out.record_direction_failure = [replica](std::string_view marker, std::string_view peer, bool failed) {
    record_direction_failure(replica->pool(), *replica->context().clock, marker, peer, failed);
  };
  out.read_catch_up_cursor = [replica](const CatchUpPosition& position) {
    // read_catch_up_cursor looks only at these position fields, so the rows of the answer are not
    // needed.
    SyncResponsePayload answer;
    answer.sender_device_id = position.sender_device_id;
    answer.current_change_id = position.current_change_id;
    answer.current_version = position.current_version;
    answer.since_version = position.since_version;
    answer.has_more = position.has_more;
    answer.retry_pass = position.retry_pass;
    return read_catch_up_cursor(replica->pool(), answer);
  };
  // One request asked again at a time toward the hosting device: the failures of one burst are all
  // in its pages. An unanswered one (its connection went) stops counting after a while.
  struct AskedAgain {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  auto asked = std::make_shared<AskedAgain>();
  out.ask_again = [replica, asked](std::string_view leader) -> std::optional<SyncRequestPayload> {
    const auto now = replica->context().clock->monotonic();
    {
      std::lock_guard lock(asked->mutex);
      // After a request at second 100, calls until second 130 get none unless answered has cleared
      // the time; from 130 on a new one goes out.
      if (asked->at && now - *asked->at < std::chrono::seconds(30)) return std::nullopt;
      asked->at = now;
    }
    return request_from_cursor(replica->pool(), leader);
  };
  out.answered = [asked](std::string_view) {
    std::lock_guard lock(asked->mutex);
    asked->at.reset();
  };
  out.apply.apply_sync_response = [own_device_id](const ApplyScope& scope, const SyncResponsePayload& batch) -> Status {
    // The outcome is dropped and ok returned because failures are already logged and recorded as
    // stuck.
    apply_sync_response(scope, own_device_id, batch);
    return ok();
  };
  return out;
}

}  // namespace kalvoro::local_sync
