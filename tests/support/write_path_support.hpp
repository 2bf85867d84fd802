/*
 * Gives a test a migrated-looking but much smaller database: the constructor opens a keyed file in
 * a fresh folder, creates the tables and then installs the capture triggers. The context, with its
 * manual clock, and the pool are what tests pass to the commands. The small query helpers each
 * borrow a connection for one call and turn the answer into a plain value for comparing.
 */
#pragma once
// A small replicated schema built from the registry's tables, on a real keyed file, with the capture
// triggers installed: what the write-path tests run on.
#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "support/db_test_support.hpp"
#include "sync/field_capture.hpp"
#include "store/pool.hpp"

namespace kalvoro::testing {

// Has no trailing comma, so it must stay the last part of a column list. Only is_deleted has a
// default; sync_version is NULL until something sets it.
inline constexpr std::string_view kMeta =
    "created_at TEXT, updated_at TEXT, sync_version INTEGER, is_deleted INTEGER DEFAULT 0, last_modified_device TEXT";

// Links such as patient_id are plain TEXT without REFERENCES, so a test can insert a child row
// without its parent. The columns outside the keys of the replicated tables are nullable, which
// lets an insert name only what it needs. The primary key of field_timestamps allows one stamp per
// field of a row, and a new sync_changelog row starts undelivered because is_synced defaults to 0.
inline std::string small_schema() {
  const std::string m(kMeta);
  return "CREATE TABLE patients (id TEXT PRIMARY KEY, name TEXT, phone TEXT, balance REAL, is_active INTEGER, " + m +
         ");"
         "CREATE TABLE appointments (id TEXT PRIMARY KEY, patient_id TEXT, assignment_status TEXT, "
         "accepted_by_staff_id TEXT, " + m + ");"
         "CREATE TABLE invoices (id TEXT PRIMARY KEY, status TEXT, withdrawal INTEGER, derivation INTEGER, " + m + ");"
         "CREATE TABLE invoice_items (id TEXT PRIMARY KEY, invoice_id TEXT, description TEXT, quantity REAL, " + m + ");"
         "CREATE TABLE payments (id TEXT PRIMARY KEY, invoice_id TEXT, amount REAL, " + m + ");"
         "CREATE TABLE purchase_orders (id TEXT PRIMARY KEY, withdrawal INTEGER, " + m + ");"
         "CREATE TABLE inventory_items (id TEXT PRIMARY KEY, name TEXT, quantity_in_stock REAL, locked_by TEXT, "
         "locked_at TEXT, " + m + ");"
         "CREATE TABLE services (id TEXT PRIMARY KEY, name TEXT, locked_by TEXT, locked_at TEXT, " + m + ");"
         "CREATE TABLE appointment_services (id TEXT PRIMARY KEY, appointment_id TEXT, service_id TEXT, " + m + ");"
         "CREATE TABLE service_materials (id TEXT PRIMARY KEY, service_id TEXT, item_id TEXT, " + m + ");"
         "CREATE TABLE branding (" + m + ");"  // no id column: no triggers
         "CREATE TABLE operatories (id TEXT PRIMARY KEY, " + m + ");"  // only bookkeeping columns: none either
         "CREATE TABLE settings (id TEXT PRIMARY KEY, value TEXT, sync_version INTEGER, last_modified_device TEXT);"
         "CREATE TABLE backup_settings (id TEXT PRIMARY KEY, value TEXT, sync_version INTEGER, "
         "last_modified_device TEXT);"
         "CREATE TABLE sync_changelog (id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
         "operation TEXT NOT NULL, data TEXT NOT NULL, sync_version INTEGER NOT NULL, device_id TEXT NOT NULL, "
         "created_at TEXT NOT NULL DEFAULT (datetime('now')), synced_at TEXT, is_synced INTEGER DEFAULT 0);"
         "CREATE TABLE audit_log (id TEXT PRIMARY KEY, user_id TEXT, action TEXT NOT NULL, entity_type TEXT NOT NULL, "
         "entity_id TEXT, old_values TEXT, new_values TEXT, ip_address TEXT, user_agent TEXT, created_at TEXT NOT NULL "
         "DEFAULT (datetime('now')), actor_account_id TEXT);"
         "CREATE TABLE field_timestamps (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, field_name TEXT NOT NULL, "
         "updated_at TEXT NOT NULL, device_id TEXT NOT NULL, value_hash TEXT, PRIMARY KEY (entity_type, entity_id, "
         "field_name));"
         "CREATE TABLE org_member_mirror (qv_user_id TEXT PRIMARY KEY, email TEXT NOT NULL, display_name TEXT NOT "
         "NULL, role TEXT NOT NULL, status TEXT NOT NULL, sponsored INTEGER NOT NULL DEFAULT 0, is_vip INTEGER NOT "
         "NULL DEFAULT 0, last_synced_at TEXT NOT NULL);";
}

struct WritePathFixture : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the context needs the folder's path,
  // and the folder must outlive the pool that has a file in it.
  TempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  db::PoolHandle pool;

  WritePathFixture() {
    // The key is written as a quoted x'...' literal of 64 hex digits, which is 32 bytes of raw
    // key.
    auto p = db::Pool::open(db::ConnectOptions{dir / "w.db", db::OpenMode::ReadWriteCreate,
                                               "\"x'" + std::string(64, 'c') + "'\""},
                            db::active_pool_options());
    // A constructor cannot use the ASSERT macros, so failures here are recorded with EXPECT.
    EXPECT_TRUE(p) << (p ? std::string() : std::string(p.error()));
    pool = *p;
    auto c = pool->acquire();
    // The tables must exist before the triggers are installed on them. Installation runs once, so
    // a table that a test creates later gets no triggers from it.
    EXPECT_TRUE((*c)->exec(small_schema()));
    EXPECT_TRUE(db::install_capture_triggers(c->get()));
  }
  // Closes the pool in the body, which runs before the members and so the folder are destroyed.
  ~WritePathFixture() override { pool->close(); }

  ManualClock& clock() { return *ctx->manual_clock(); }

  // The caller holds the connection as long as the returned object lives, so tests keep it in a
  // short block before calling a command that takes the pool.
  db::PooledConnection conn() { return std::move(*pool->acquire()); }

  // Reads any single integer, not only a count; tests also use it for a flag such as is_synced.
  std::int64_t count(const std::string& sql) {
    auto c = conn();
    return query_int(c.get(), sql);
  }
  std::string text(const std::string& sql) {
    auto c = conn();
    auto v = c->query_value(sql);
    if (!v || !*v) return "<none>";
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
    // Reached by whatever is neither text nor integer, so a REAL column must be cast in the query
    // to be seen.
    return "<null>";
  }
  // field -> updated_at of the row's stamps
  std::map<std::string, std::string> stamps(const std::string& type, const std::string& id) {
    // field_name is unique within one type and id, so no entry overwrites another. The type must
    // be spelled as it is stored; otherwise the map comes back empty.
    std::map<std::string, std::string> out;
    auto c = conn();
    auto st = c->prepare("SELECT field_name, updated_at FROM field_timestamps WHERE entity_type = ? AND entity_id = ?");
    st->bind_all(type, id);
    while (*st->step()) out[st->text(0)] = st->text(1);
    return out;
  }
};

}  // namespace kalvoro::testing
