/*
 * Decides when an automatic backup is due, runs it and records how it ended. backup_scheduler_tick
 * reads the settings row, asks backup_due and recent_failed_attempt, takes the run lock and hands
 * over to run_recorded_destination_backup, which writes the copy, prunes old ones and stores the
 * outcome. The next pass judges by that stored outcome, so no schedule state is held in memory
 * here. The slot arithmetic works on local calendar dates and takes the current time as an
 * argument.
 */
#include "domains/backup/backup_scheduler.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "database/device_settings.hpp"

namespace kalvoro::db {
namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The casts to unsigned need an hour and minute that are not negative; latest_slot checks both
// ranges before it calls this.
TimePoint slot_on(CivilDate date, const BackupSettings& s) {
  CivilDateTime local;
  local.date = date;
  local.hour = static_cast<unsigned>(s.schedule_hour);
  local.minute = static_cast<unsigned>(s.schedule_minute);
  return from_local(local);
}

CivilDate add_days(CivilDate d, std::int64_t n) { return civil_from_days(days_from_civil(d) + n); }

// 0 = Sunday.
std::int64_t weekday(CivilDate d) {
  const std::int64_t w = (days_from_civil(d) + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder of a negative day count is negative in C++: day -5 gives -1, which becomes 6, a
  // Saturday.
  return w < 0 ? w + 7 : w;
}

void emit(const AppContext& ctx, const BackupEvent& event) {
  // An exception from encoding or sending is dropped, so a failed event does not end the run it
  // reports on.
  try {
    ctx.emit(kBackupEventName, json::encode(event));
  } catch (...) {
    // The page learns the outcome from the settings row too.
  }
}

}  // namespace

// The first match wins, so the order of the tests ranks the causes: "could not write to
// destination" gives destination_unavailable although it also contains "write".
std::string classify_backup_error(std::string_view error) {
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("integrity_check")) return "integrity_failed";
  if (has("destination") || has("not writable") || has("does not exist")) return "destination_unavailable";
  if (has("vacuum") || has("write") || has("io")) return "write_failed";
  return "unknown";
}

std::optional<TimePoint> parse_stored_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return parsed->time_point();
}

// A failure 600 seconds ago gives true, one 1800 seconds ago false. A negative age, as after the
// clock was set back, counts as not recent, so a stamp in the future cannot hold backups up.
bool recent_failed_attempt(const BackupSettings& s, TimePoint now) {
  const auto last = parse_stored_timestamp(s.last_attempt_at);
  if (!last) return false;
  if (!s.last_backup_result || *s.last_backup_result == "success") return false;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  return secs >= 0 && secs < kFailedRunPauseSeconds;
}

std::optional<TimePoint> latest_slot(const BackupSettings& s, TimePoint now) {
  // read_backup_settings does not check ranges, so they are checked again before slot_on casts the
  // values.
  if (s.schedule_hour < 0 || s.schedule_hour > 23 || s.schedule_minute < 0 || s.schedule_minute > 59) return std::nullopt;
  const CivilDate today = to_local(now).date;
  // Earlier slots are taken on earlier calendar dates at the same wall-clock time, so a slot stays
  // at its local hour across a daylight-saving change.
  if (s.schedule_kind == "daily") {
    const auto slot = slot_on(today, s);
    // With a slot at 02:00 and the time at 01:30, today's slot is still ahead and yesterday's is
    // the latest one.
    return slot <= now ? slot : slot_on(add_days(today, -1), s);
  }
  if (s.schedule_kind == "weekly") {
    if (!s.schedule_day_of_week || *s.schedule_day_of_week < 0 || *s.schedule_day_of_week > 6) return std::nullopt;
    // Days back to the wanted weekday, 0 to 6: on a Wednesday (3) with Friday (5) wanted, (3 - 5 +
    // 7) % 7 = 5.
    const auto back = (weekday(today) - *s.schedule_day_of_week + 7) % 7;
    const CivilDate day = add_days(today, -back);
    const auto slot = slot_on(day, s);
    return slot <= now ? slot : slot_on(add_days(day, -7), s);
  }
  if (s.schedule_kind == "monthly") {
    // A day up to 28 exists in each month, so neither this month's nor the previous month's date
    // has to be shortened.
    if (!s.schedule_day_of_month || *s.schedule_day_of_month < 1 || *s.schedule_day_of_month > 28) return std::nullopt;
    const auto dom = static_cast<unsigned>(*s.schedule_day_of_month);
    const auto slot = slot_on(CivilDate{today.year, today.month, dom}, s);
    if (slot <= now) return slot;
    const CivilDate prev = today.month == 1 ? CivilDate{today.year - 1, 12, dom} : CivilDate{today.year, today.month - 1, dom};
    return slot_on(prev, s);
  }
  return std::nullopt;
}

// A missing or unreadable stamp makes a backup due at once, without waiting for a slot. An
// unusable schedule is otherwise not due.
bool backup_due(const BackupSettings& s, TimePoint now) {
  const auto last = parse_stored_timestamp(s.last_backup_at);
  if (!last) return true;
  const auto slot = latest_slot(s, now);
  return slot && *last < *slot && *slot <= now;
}

namespace {

// Both paths are resolved first, so two spellings of one folder compare equal. An error on either
// side counts as a different folder.
bool is_own_backups_folder(const AppContext& ctx, const std::filesystem::path& folder) {
  auto own = backups_dir(ctx);
  if (!own) return false;
  std::error_code a, b;
  const auto x = std::filesystem::weakly_canonical(folder, a);
  const auto y = std::filesystem::weakly_canonical(*own, b);
  return !a && !b && x == y;
}

// The program's own backups folder also holds the member's manual backups, which a schedule's
// retention must never remove: there it counts only the backups the schedule wrote, as this device
// recorded them, and removes the oldest of those.
void prune_scheduled_in_own_folder(const PoolHandle& pool, const AppContext& ctx, const std::filesystem::path& folder,
                                   const std::string& made, std::uint32_t retention) {
  std::vector<std::string> names;
  if (auto stored = device_settings::get_device_setting(pool, kScheduledOwnFolderBackupsKey); stored && *stored) {
    // Exceptions are off: text that does not parse gives no array and the list starts empty. Names
    // are checked because they are joined to the folder and deleted below.
    auto list = nlohmann::json::parse(**stored, nullptr, false);
    if (list.is_array())
      for (const auto& n : list)
        if (n.is_string() && validate_backup_filename(n.get<std::string>())) names.push_back(n.get<std::string>());
  }
  // The new name goes to the end and appears once, which keeps the list oldest first.
  std::erase(names, made);
  names.push_back(made);
  std::error_code ec;
  // Files that are already gone leave the list, so they do not use up the retention.
  std::erase_if(names, [&](const std::string& n) { return !std::filesystem::exists(folder / n, ec); });
  // With a retention of 3 and four names, the first one goes with its manifest and companion. The
  // caller passes at least 1, so the backup just made stays.
  while (names.size() > retention) {
    const auto old = folder / names.front();
    std::filesystem::remove(old, ec);
    std::filesystem::remove(manifest_path_for(old), ec);
    std::filesystem::remove(companion_path_for(old), ec);
    names.erase(names.begin());
  }
  if (auto w = device_settings::set_device_setting(pool, *ctx.clock, kScheduledOwnFolderBackupsKey,
                                                   nlohmann::json(names).dump());
      !w)
    std::fprintf(stderr, "[backup] could not record the scheduled backups of the backups folder: %s\n",
                 w.error().c_str());
}

}  // namespace

Result<DestinationBackup> run_recorded_destination_backup(const AppContext& ctx, const PoolHandle& pool,
                                                          const BackupSettings& s, std::string_view source_name) {
  const auto retention = static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.retention_count, 1, 100));
  const bool own_folder = is_own_backups_folder(ctx, s.destination_path);
  // In the own folder 0 is passed in place of the retention; the pruning below does the counting
  // there.
  auto made = write_destination_backup(ctx, pool, s.destination_path, source_name, own_folder ? 0 : retention, &ctx,
                                       current_backup_schema_version());
  if (made && own_folder) prune_scheduled_in_own_folder(pool, ctx, s.destination_path, made->filename, retention);
  BackupRunRecord run;
  // The stamp is taken after the copy has ended, not when it began.
  run.at = format_utc_timestamp(ctx.clock->wall());
  run.succeeded = made.has_value();
  if (made) {
    run.result = "success";
    run.backup_path = made->path;
    run.size_bytes = static_cast<std::int64_t>(made->size_bytes);
  } else {
    run.result = classify_backup_error(made.error());
    run.error = made.error();
  }
  (void)record_backup_run(pool, run);  // the run itself stands either way
  return made;
}

// An early ok means this pass has nothing to do. A failed backup also returns ok, since it has
// been recorded and reported by then; an error means the settings or the database path could not
// be had.
Status backup_scheduler_tick(const AppContext& ctx, const SchedulerParts& parts) {
  auto pool = parts.pool ? parts.pool() : std::nullopt;
  if (!pool) return ok();
  ASSIGN_OR_RETURN(auto settings, read_backup_settings(*pool, *ctx.clock));
  if (!settings.enabled || blank(settings.destination_path)) return ok();
  const auto now = ctx.clock->wall();
  if (!backup_due(settings, now)) return ok();
  if (recent_failed_attempt(settings, now)) return ok();
  if (!parts.lock) return ok();
  // The guard lives until the function returns, so it covers the copy, the pruning, the record and
  // the closing event.
  auto guard = parts.lock->try_acquire();
  if (!guard) return ok();  // a run is under way; the slot stays due
  if (!parts.database_path) return fail(std::string("The database path is not known"));
  ASSIGN_OR_RETURN(auto db_path, parts.database_path());
  std::string source = db_path.filename().string();
  if (source.empty()) source = "unknown.db";

  emit(ctx, BackupEvent{"started", "Backing up to " + settings.destination_path, format_utc_timestamp(ctx.clock->wall()),
                        std::nullopt, std::nullopt, std::nullopt});
  auto made = run_recorded_destination_backup(ctx, *pool, settings, source);
  const auto at = format_utc_timestamp(ctx.clock->wall());
  if (made) {
    emit(ctx, BackupEvent{"success", "Backup complete: " + made->filename + " (" + format_byte_size(made->size_bytes) + ")",
                          at, made->filename, made->size_bytes, std::nullopt});
  } else {
    emit(ctx, BackupEvent{"failure", "Backup failed: " + made.error(), at, std::nullopt, std::nullopt, made.error(),
                          std::string(kind_name(made.error().kind()))});
  }
  return ok();
}

void run_backup_scheduler_pass(const AppContext& ctx, const SchedulerParts& parts, std::ostream& err) {
  try {
    if (auto done = backup_scheduler_tick(ctx, parts); !done) {
      err << "[backup-scheduler] tick error: " << done.error() << std::endl;
    }
  } catch (const std::exception& e) {
    err << "[backup-scheduler] tick panicked, scheduler continuing: " << e.what() << std::endl;
  } catch (...) {
    err << "[backup-scheduler] tick panicked, scheduler continuing: unknown fault" << std::endl;
  }
}

}  // namespace kalvoro::db
