#pragma once
// A practice database behind the gateway, the providers' stand-in on loopback, and a keyring of the
// test's own (the Secret Service when the run has one): what the calendar push's tests start from.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "domains/calendar/endpoints.hpp"
#include "domains/calendar/oauth.hpp"
#include "domains/calendar/queue.hpp"
#include "domains/calendar/settings.hpp"
#include "domains/calendar/worker.hpp"
#include "support/calendar_standin.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scoped_keyring.hpp"

namespace kalvoro::testing {

using Rows = std::vector<std::vector<std::string>>;

class CalendarFixture : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the steps below would run on a half-built gateway.
    if (HasFatalFailure()) return;
    sign_in_owner();
    keyring = std::make_shared<ScopedKeyring>();
    // The context and the fixture hold the same keyring object, so secret() and put_secret() see
    // exactly the entries that code using ctx->keyring sees.
    ctx->keyring = keyring;
    // request_limit() and sign_in_wait() are virtual; SetUp runs after construction, so a derived
    // fixture's overrides apply here.
    endpoints = std::make_shared<calendar_sync::CalendarEndpoints>(standin.endpoints(request_limit(), sign_in_wait()));
    app->manage(endpoints);
    app->manage(std::make_shared<calendar_sync::CalendarSyncState>());
    pool = *app->try_state<db::DatabasePool>()->take();
    auto installed = calendar_sync::install_calendar_queue(pool);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Each row written by appointment() names this patient, 'p1'.
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  }

  virtual std::chrono::milliseconds request_limit() const { return std::chrono::seconds(3); }
  virtual std::chrono::milliseconds sign_in_wait() const { return std::chrono::seconds(10); }

  // On an existing key only the value changes; scope, time and is_deleted stay as they were.
  void setting(const std::string& key, const std::string& value) {
    t.sql("INSERT INTO settings (key, value, scope, updated_at, is_deleted) VALUES (" + db::quote_literal(key) + ", " +
          db::quote_literal(value) + ", 'device', '2026-01-01T00:00:00+00:00', 0) ON CONFLICT(key) DO UPDATE SET value "
          "= excluded.value");
  }
  std::string stored(const std::string& key) {
    auto r = t.rows("SELECT value FROM settings WHERE key = " + db::quote_literal(key));
    return r.empty() ? "<absent>" : r[0][0];
  }
  // The keyring entry of the calendar service as text, or "<absent>".
  std::string secret(std::string_view account) {
    auto s = calendar_sync::read_calendar_secret(*keyring, account);
    return s.present() ? s.text : "<absent>";
  }
  void put_secret(std::string_view account, const std::string& text) {
    ASSERT_TRUE(calendar_sync::store_calendar_secret(*keyring, account, text).has_value());
  }

  // This device signed in earlier: a refresh token the stand-in knows, sync on for the provider.
  void connected(const std::string& provider, const std::string& token = "rt-earlier") {
    // The parse result is dereferenced unchecked, so the provider must be a known name such as
    // "google".
    const auto p = *calendar_sync::parse_calendar_provider(provider);
    put_secret(calendar_sync::refresh_token_account(p), token);
    standin.known_refresh_token(provider, token);
    setting("calendar_provider", provider);
    setting("calendar_sync_enabled", "1");
  }

  // An appointment row as a peer or the booking left it.
  void appointment(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The extra texts are pasted in unquoted and must bring their own leading comma, for example
    // ", status" with ", 'cancelled'".
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, appointment_type, notes" +
          extra_columns + ") VALUES (" + db::quote_literal(id) + ", 'p1', '2026-03-14', '09:30', '10:15', 'Cleaning', " +
          "'Bring X-rays'" + extra_values + ")");
  }
  void queue(const std::string& appointment_id) {
    auto q = calendar_sync::enqueue_calendar_upsert(*ctx, pool, appointment_id);
    ASSERT_TRUE(q.has_value()) << q.error();
  }
  void queue_removal(const std::string& appointment_id) {
    auto q = calendar_sync::enqueue_calendar_delete(*ctx, pool, appointment_id);
    ASSERT_TRUE(q.has_value()) << q.error();
  }

  // One drain through the command; the answer, or the error text as {"error": text}.
  main::Json sync_now() {
    auto r = call(*gateway, "calendar_sync_now", "{}");
    if (!r) return main::Json{{"error", std::string(r.error())}};
    return json::parse(*r)->value();
  }
  static main::Json report(unsigned created, unsigned updated, unsigned deleted, unsigned errors, unsigned deferred,
                           unsigned unlinked) {
    return main::Json{{"created", created}, {"updated", updated},   {"deleted", deleted},
                      {"errors", errors},   {"deferred", deferred}, {"unlinked", unlinked}};
  }

  // NULL columns read as "-", while a link that does not exist gives no row at all, so the two
  // cases stay distinct.
  Rows link(const std::string& id) {
    return t.rows("SELECT sync_status, COALESCE(external_event_id, '-'), COALESCE(external_calendar_id, '-'), "
                  "COALESCE(etag, '-'), COALESCE(last_error, '-') FROM calendar_sync_links WHERE id = " +
                  db::quote_literal(id));
  }

  // Declared first, so it is destroyed after the keyring, endpoints and pool declared below it.
  CalendarStandin standin;
  std::shared_ptr<ScopedKeyring> keyring;
  std::shared_ptr<calendar_sync::CalendarEndpoints> endpoints;
  db::PoolHandle pool;
};

}  // namespace kalvoro::testing
