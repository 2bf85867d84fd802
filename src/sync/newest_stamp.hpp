#pragma once
// The newest write stamp the database has ever held, kept as the stamps are written so that a start
// reads one row instead of scanning every field stamp. A one-row table outside the versioned schema,
// moved only upward by triggers on `field_timestamps`; rebuilt (one scan) whenever it or one of its
// triggers is missing or of another form.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

// Creates or rebuilds the table and its triggers when they are not current; writes nothing otherwise.
Status install_newest_stamp(Connection& db);

// The newest stamp of the write-clock form ("YYYY-MM-DDT…"), or none when no such stamp was written.
// Installs the table first when needed.
Result<std::optional<std::string>> read_newest_stamp(Connection& db);

// The same value found the long way, by scanning every stamp; for when the kept value cannot be set up.
Result<std::optional<std::string>> scan_newest_stamp(Connection& db);

// Whether a stamp is of the write-clock form the kept value counts (the triggers' GLOB).
bool is_clock_form_stamp(std::string_view stamp);

// For many stamps written in one transaction: the triggers taken away (their text returned; none when
// the kept value is not installed), then put back with the row raised to `newest`, the latest
// clock-form stamp written meanwhile, as the triggers would have raised it stamp by stamp.
Result<std::vector<std::string>> set_aside_newest_stamp_triggers(Connection& db);
Status put_back_newest_stamp_triggers(Connection& db, std::span<const std::string> triggers,
                                      const std::optional<std::string>& newest);

}  // namespace kalvoro::db
