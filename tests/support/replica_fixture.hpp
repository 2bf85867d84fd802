#pragma once
// One device receiving a peer's changes: a real migrated database file in a pool, a test context of
// its own (device id, manual clock, memory keyring, recorded events) and the program's entity
// bridges, with helpers that build the frames a peer sends and read back what landed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "replication/apply.hpp"
#include "replication/frames.hpp"
#include "replication/merge.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::testing {

inline constexpr std::string_view kHere = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::string_view kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// The manual clock's start, in Unix milliseconds.
inline constexpr std::int64_t kEpochMillis = 1'700'000'000'000;

// A write stamp `millis` after the manual clock's start, with its counter.
inline std::string stamp_at(std::int64_t millis, std::uint64_t counter = 0) {
  return format_write_stamp(kEpochMillis + millis, counter, kEpochMillis);
}

using StampList = std::vector<std::pair<std::string, local_sync::FieldTimestamp>>;

// Every member of `row` stamped alike, by `device` at `stamp`.
inline StampList stamps_of(const nlohmann::json& row, std::string_view stamp, std::string_view device) {
  StampList out;
  for (const auto& [k, _] : row.items())
    if (k != "id") out.emplace_back(k, local_sync::FieldTimestamp{std::string(stamp), std::string(device)});
  return out;
}

inline local_sync::SyncMessage entity_sync(std::string type, std::string id, const nlohmann::json& row,
                                           const StampList& stamps, std::int64_t version = 1) {
  local_sync::EntitySyncPayload p;
  p.entity_type = std::move(type);
  p.entity_id = std::move(id);
  p.entity_data.value = json::Json::parse(row.dump());
  p.field_timestamps.entries = stamps;
  p.sync_version = version;
  return local_sync::SyncMessage::make<local_sync::MessageKind::EntitySync>(std::move(p));
}

inline local_sync::SyncMessage field_change(std::string type, std::string id, std::string field, const nlohmann::json& value,
                                            std::string stamp, std::string device, std::int64_t version = 1) {
  local_sync::FieldChangePayload p{std::move(type), std::move(id), std::move(field), {json::Json::parse(value.dump())},
                                   std::move(stamp), std::move(device), version};
  return local_sync::SyncMessage::make<local_sync::MessageKind::FieldChange>(std::move(p));
}

inline local_sync::SyncMessage entity_delete(std::string type, std::string id, std::string device,
                                             std::int64_t version = 2,
                                             std::optional<local_sync::EntityDeleteBody> body = std::nullopt,
                                             std::optional<std::string> authority = std::nullopt) {
  local_sync::EntityDeletePayload p;
  p.entity_type = std::move(type);
  p.entity_id = std::move(id);
  p.deleted_at = "2023-11-14T22:13:20+00:00";
  p.device_id = std::move(device);
  p.sync_version = version;
  p.body = std::move(body);
  p.authority = std::move(authority);
  return local_sync::SyncMessage::make<local_sync::MessageKind::EntityDelete>(std::move(p));
}

inline local_sync::SyncMessage entity_restore(std::string type, std::string id, std::string device,
                                              std::int64_t version = 3) {
  local_sync::EntityRestorePayload p{std::move(type), std::move(id), "2023-11-14T22:13:20+00:00", std::move(device),
                                     version};
  return local_sync::SyncMessage::make<local_sync::MessageKind::EntityRestore>(std::move(p));
}

class ReplicaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = AppContext::for_tests(t.dir() / "app", std::string(kHere));
    auto opened = db::Pool::open(db::ConnectOptions{t.path(), db::OpenMode::ReadWrite, TempDatabase::kKeyText},
                                 db::active_pool_options());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    replica = std::make_shared<local_sync::Replica>(ctx, pool, main::program_modules().bridges());
  }
  void TearDown() override {
    replica.reset();
    if (pool) pool->close();
  }

  // Applies one message as the bridge does; fails the test on an error.
  bool deliver(const local_sync::SyncMessage& m) {
    auto r = local_sync::handle_sync_message(*replica, kHere, m);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(false);
  }
  // The error of a message that must fail.
  std::string refused(const local_sync::SyncMessage& m) {
    auto r = local_sync::handle_sync_message(*replica, kHere, m);
    EXPECT_FALSE(r.has_value()) << "the message was taken";
    return r ? std::string() : std::string(r.error());
  }

  std::vector<std::vector<std::string>> rows(std::string_view q) { return t.rows(q); }
  std::string one(std::string_view q) {
    auto r = t.rows(q);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  // The change-log rows of applied changes, oldest first: type, id, operation, device, version.
  std::vector<std::vector<std::string>> applied() {
    return rows("SELECT entity_type, entity_id, operation, device_id, sync_version FROM sync_changelog WHERE "
                "is_synced = 1 ORDER BY rowid");
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : ctx->recorded_events()->events()) out.push_back(e.name);
    return out;
  }

  TempDatabase t;
  std::shared_ptr<AppContext> ctx;
  db::PoolHandle pool;
  std::shared_ptr<local_sync::Replica> replica;
};

}  // namespace kalvoro::testing
