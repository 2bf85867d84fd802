#pragma once
// What one schema step is and what it gets beyond its connection. The steps see only this and the
// statement helpers (schema.hpp); the runner, which orders and runs them, sits above both.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::migrations {

// A change-log row that a repairing step writes for a row it changed.
struct SyncChange {
  std::string entity_type;
  std::string entity_id;
  std::string operation;
  std::string data;
  std::int64_t sync_version = 0;
  std::string device_id;
};
using WriteSyncChange = std::function<Status(Connection&, const SyncChange&)>;

// What a step may need beyond its connection.
struct StepContext {
  std::string device_id;
  WriteSyncChange write_sync_change;
};

using StepFn = Status (*)(Connection&, const StepContext&);

struct Step {
  int number;
  std::string_view name;
  StepFn run;  // null while the step is not built into this program yet
};

}  // namespace kalvoro::db::migrations
