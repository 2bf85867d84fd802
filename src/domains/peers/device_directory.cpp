/*
 * Keeps the directory of device keys on this device in two directions. verify_device_directory
 * goes through the other devices' live rows, judges each key against its pin and its
 * platform-signed assertion, and stores the verdict as a flag, a pin or a hold. publish_device_key
 * writes this device's own row and then attaches its assertion. The identity_verified flag is
 * written with plain updates outside the change log, while the other columns go through the write
 * transaction that records changes.
 */
#include "domains/peers/device_directory.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "crypto/device_key_trust.hpp"
#include "database/device_settings.hpp"
#include "domains/peers/removal_authority.hpp"
#include "replication/lan_state.hpp"
#include "replication/sealed_frame.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::local_sync {

namespace trust = db::device_key_trust;

// All three have to agree; the assertion carries the plain organization id, so it is hashed before
// it is compared with the hash the caller holds.
bool identity_matches(const device_identity::DeviceIdentityAssertion& assertion, std::string_view device_id,
                      std::string_view user_id, std::string_view org_hash) {
  return assertion.device_id == device_id && assertion.user_id == user_id &&
         compute_org_hash(assertion.organization_id) == org_hash;
}

namespace {

// trusted_before is the flag as it stood before this run, kept so that only a change from
// unverified to verified is reported.
struct DirectoryRow {
  std::string id, user_id, public_key_b64;
  std::optional<std::string> assertion;
  bool trusted_before = false;
};

// The name is only a label for a hold, so a failed read or an unknown member gives an empty string
// and does not stop the verification.
std::string member_label(const db::PoolHandle& pool, std::string_view user_id) {
  auto conn = pool->acquire();
  if (!conn) return {};
  auto name = db::query_scalar<std::optional<std::string>>(
      conn->get(), "SELECT display_name FROM org_member_mirror WHERE qv_user_id = ?", std::nullopt, user_id);
  return name && *name ? **name : std::string();
}

}  // namespace

Status verify_device_directory(const DirectoryVerification& in) {
  std::vector<DirectoryRow> rows;
  {
    // The rows are copied out in a block of their own, so the connection is back in the pool
    // before the loop below asks for others to read pins and write verdicts.
    auto conn = in.pool->acquire();
    if (!conn) return fail(fmt::format("read device directory: {}", conn.error()));
    auto st = conn->get().prepare(
        "SELECT id, user_id, public_key_b64, identity_assertion, identity_verified FROM org_device_keys WHERE "
        "is_deleted = 0 AND id != ?");
    if (!st) return fail(fmt::format("read device directory: {}", st.error()));
    st->bind_all(in.this_device_id);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(fmt::format("read device directory: {}", more.error()));
      if (!*more) break;
      rows.push_back({st->text(0), st->text(1), st->text(2), st->opt_text(3), st->int64(4) == 1});
    }
  }

  std::optional<device_identity::VerifyingKey> platform = in.platform_key;
  // Records that a load was tried, not that it worked: the key is loaded at most once per run,
  // when the first row with an assertion needs it, and a failed load is not repeated for each row.
  // A key given by the caller skips the load.
  bool platform_loaded = platform.has_value();
  // Zero stands for no time given and takes the system clock.
  const std::int64_t now = in.now_secs ? in.now_secs : device_identity::unix_now_secs();
  std::vector<trust::KeyHold> holds;
  for (const auto& row : rows) {
    std::optional<device_identity::DeviceIdentityAssertion> verified;
    if (row.assertion) {
      if (!platform_loaded) {
        platform_loaded = true;
        if (auto k = device_identity::load_platform_identity_key()) platform = *k;
      }
      if (platform) {
        auto a = device_identity::verify_identity_assertion(*row.assertion, *platform, now);
        // A failed check leaves verified empty, so the row is judged as if it carried no
        // assertion; it does not end the run.
        if (a && identity_matches(*a, row.id, row.user_id, in.org_hash)) verified = std::move(*a);
      }
    }
    const auto pin = trust::read_lan_key_pin(in.pool, row.id);
    const auto verdict = judge_device_key_claim(row.public_key_b64, pin, verified);

    // Stays false for any verdict other than KeyTrusted, so a flag set by an earlier run is taken
    // back below.
    bool trusted = false;
    if (const auto* ok_key = std::get_if<KeyTrusted>(&verdict)) {
      // The pin is written only when it is missing or its key or time differs from the verdict.
      // The row then counts as trusted only if that write succeeded, so the flag does not get
      // ahead of the pin.
      if (!pin || pin->iat != ok_key->since || pin->key != ok_key->key_b64) {
        trusted = db::device_settings::set_device_setting(in.pool, *in.clock, std::string(trust::kLanPinPrefix) + row.id,
                                                          trust::lan_pin_json({ok_key->key_b64, ok_key->since}))
                      .has_value();
      } else {
        trusted = true;
      }
    } else if (const auto* mismatch = std::get_if<KeyMismatch>(&verdict)) {
      // The reason tells a key that disagrees with its assertion before any pin existed from one
      // that departs from what was pinned.
      holds.push_back({row.id, member_label(in.pool, row.user_id),
                       mismatch->assertion_differs_unpinned ? trust::HoldReason::KeyNotConfirmed
                                                            : trust::HoldReason::KeyChanged});
    }
    // The flag is this device's own verdict: no version bump, no change record.
    auto conn = in.pool->acquire();
    // A failed update is passed over and the loop goes on to the next device; the row is then not
    // reported as newly trusted.
    const bool written = conn && conn->get()
                                     .execute("UPDATE org_device_keys SET identity_verified = ? WHERE id = ?",
                                              static_cast<std::int64_t>(trusted ? 1 : 0), row.id)
                                     .has_value();
    if (written && trusted && !row.trusted_before && in.newly_trusted) in.newly_trusted->push_back(row.id);
  }
  // Called with an empty list too, so a run that finds no mismatch also hands on its result.
  return trust::replace_key_holds(in.pool, *in.clock, trust::kLanHoldPrefix, holds);
}

namespace {

struct OwnRow {
  std::string user_id, public_key_b64;
  bool deleted = false;
};

// Removed rows are returned as well, so the caller can restore one instead of inserting a second
// row under the same id. A null member or key reads as an empty string.
Result<std::optional<OwnRow>> read_own_row(db::Connection& db, std::string_view device_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT user_id, public_key_b64, is_deleted FROM org_device_keys WHERE id = ?"));
  st.bind_all(device_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<OwnRow>{};
  return std::optional<OwnRow>{OwnRow{st.opt_text(0).value_or(""), st.opt_text(1).value_or(""), st.int64(2) != 0}};
}

// Steps inside one write: the row written or brought back when it names another member or key or is
// removed; a changed member or key drops the assertion and this device's trust in the row.
Status upsert_own_row(const DevicePublication& in, const std::string& user, const std::string& key) {
  // The read and the write share this transaction, so the choice between insert, restore and
  // update rests on the row as it is when written.
  auto tx = db::WriteTransaction::begin(*in.context, in.pool);
  if (!tx) return fail(fmt::format("upsert device key for {}: {}", in.device_id, tx.error()));
  auto& db = tx->db();
  auto upsert_failed = [&](const std::string& why) {
    return fail(fmt::format("upsert device key for {}: {}", in.device_id, why));
  };
  auto stored = read_own_row(db, in.device_id);
  if (!stored) return upsert_failed(stored.error());
  auto now = db::query_scalar<std::string>(db, "SELECT datetime('now')", std::string());
  if (!now) return upsert_failed(now.error());
  if (!*stored) {
    auto inserted = db.execute("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, updated_at) "
                               "VALUES (?, ?, ?, 0, ?)",
                               in.device_id, user, key, *now);
    if (!inserted) return upsert_failed(inserted.error());
    nlohmann::json data{{"id", in.device_id}, {"user_id", user}, {"public_key_b64", key}, {"updated_at", *now}};
    if (auto logged = tx->created("org_device_keys", in.device_id, data); !logged) return fail(logged.error());
  } else {
    const auto& row = **stored;
    const bool rebound = row.user_id != user || row.public_key_b64 != key;
    // Nothing has been written yet, so leaving without a commit loses nothing, and publishing an
    // unchanged key again makes no change record.
    if (!rebound && !row.deleted) return ok();
    nlohmann::json fields{{"user_id", user}, {"public_key_b64", key}, {"updated_at", *now}};
    if (rebound) fields["identity_assertion"] = nullptr;  // an assertion is bound to one key and one member
    // A removed row that still names the same member and key is restored with its assertion
    // untouched, because fields then leaves that column out.
    auto written = row.deleted ? tx->restore("org_device_keys", in.device_id, fields)
                               : tx->update_fields("org_device_keys", in.device_id, fields);
    if (!written) return fail(written.error());
    if (rebound) {
      // This device's own verdict, like every row's: no version, no change record.
      if (auto reset = db.execute("UPDATE org_device_keys SET identity_verified = 0 WHERE id = ?", in.device_id); !reset)
        return upsert_failed(reset.error());
    }
  }
  if (auto committed = tx->commit(); !committed)
    return fail(fmt::format("commit device key for {}: {}", in.device_id, committed.error()));
  return ok();
}

// The assertion attached to the row (when it is not already) and, when it binds the key, the row
// trusted; only while the row still names this member and key, as another write may have run since.
Status attach_assertion(const DevicePublication& in, const std::string& user, const std::string& key,
                        const std::string& token, bool binds_key) {
  // This is a second transaction after the one in upsert_own_row, which is why the select repeats
  // the member, the key and the deletion check.
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(*in.context, in.pool));
  auto& db = tx.db();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT identity_assertion FROM org_device_keys WHERE id = ? AND user_id = ? AND "
                                       "public_key_b64 = ? AND is_deleted = 0"));
  st.bind_all(in.device_id, user, key);
  ASSIGN_OR_RETURN(bool row, st.step());
  // The row no longer names this pair, so the token does not belong to it; this counts as success
  // with nothing written.
  if (!row) return ok();
  const auto held = st.opt_text(0);
  st.reset();
  // A row without an assertion compares unequal to any token, so it takes this path too. A token
  // already attached is not written again and makes no change record.
  if (held != token) {
    ASSIGN_OR_RETURN(auto now, db::query_scalar<std::string>(db, "SELECT datetime('now')", std::string()));
    RETURN_IF_ERROR(tx.update_fields("org_device_keys", in.device_id,
                                     nlohmann::json{{"identity_assertion", token}, {"updated_at", now}}));
  }
  if (binds_key)
    RETURN_IF_ERROR(db.execute("UPDATE org_device_keys SET identity_verified = 1 WHERE id = ? AND identity_verified != 1",
                               in.device_id));
  return tx.commit();
}

}  // namespace

// Nothing is returned to the caller: failed writes go to the error log, and missing inputs or an
// assertion that does not fit end the call quietly. The row is written before the assertion is
// looked at, so a device without one still publishes its key.
void publish_device_key(const DevicePublication& in) {
  if (!in.user_id || !in.public_key_b64 || !in.context || !in.pool) return;
  const std::string& user = *in.user_id;
  const std::string& key = *in.public_key_b64;
  if (auto published = upsert_own_row(in, user, key); !published) {
    std::cerr << fmt::format("[LocalSync] could not publish the device key for {}: {}\n", log_text(in.device_id),
                             log_text(published.error()));
    // Without a row of its own there is nothing to attach the assertion to.
    return;
  }

  auto setting = db::device_settings::get_device_setting(in.pool, device_identity::kChatDeviceIdentitySetting);
  if (!setting || !*setting || !in.organization_id) return;
  const std::string& token = **setting;
  std::optional<device_identity::VerifyingKey> platform = in.platform_key;
  if (!platform) {
    auto loaded = device_identity::load_platform_identity_key();
    if (!loaded) return;
    platform = *loaded;
  }
  // Only a platform-signed assertion for this very device, member, practice and key vouches for the row.
  const std::int64_t now = in.now_secs ? in.now_secs : device_identity::unix_now_secs();
  auto claims = device_identity::verify_identity_assertion(token, *platform, now);
  if (!claims || !identity_matches(*claims, in.device_id, user, compute_org_hash(*in.organization_id))) return;
  const auto named = device_identity::compare_public_keys_b64(*claims, key);
  // An assertion naming another key is not attached at all, which leaves the row published but
  // without this token.
  if (named == device_identity::AssertedKeyCheck::Differs) return;
  // One that names no key is still attached for the other devices to judge, but this device trusts
  // its row only when the assertion binds this very key.
  if (auto attached = attach_assertion(in, user, key, token, named == device_identity::AssertedKeyCheck::Matches);
      !attached)
    std::cerr << fmt::format("[LocalSync] could not attach the identity assertion for {}: {}\n", log_text(in.device_id),
                             log_text(attached.error()));
}

}  // namespace kalvoro::local_sync
