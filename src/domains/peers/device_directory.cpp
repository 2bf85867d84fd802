#include "domains/peers/device_directory.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "crypto/device_key_trust.hpp"
#include "database/device_settings.hpp"
#include "domains/peers/removal_authority.hpp"
#include "replication/sealed_frame.hpp"
#include "store/record.hpp"

namespace kalvoro::local_sync {

namespace trust = db::device_key_trust;

bool identity_matches(const device_identity::DeviceIdentityAssertion& assertion, std::string_view device_id,
                      std::string_view user_id, std::string_view org_hash) {
  return assertion.device_id == device_id && assertion.user_id == user_id &&
         compute_org_hash(assertion.organization_id) == org_hash;
}

namespace {

struct DirectoryRow {
  std::string id, user_id, public_key_b64;
  std::optional<std::string> assertion;
};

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
    auto conn = in.pool->acquire();
    if (!conn) return fail(fmt::format("read device directory: {}", conn.error()));
    auto st = conn->get().prepare(
        "SELECT id, user_id, public_key_b64, identity_assertion FROM org_device_keys WHERE is_deleted = 0 AND id != ?");
    if (!st) return fail(fmt::format("read device directory: {}", st.error()));
    st->bind_all(in.this_device_id);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(fmt::format("read device directory: {}", more.error()));
      if (!*more) break;
      rows.push_back({st->text(0), st->text(1), st->text(2), st->opt_text(3)});
    }
  }

  std::optional<device_identity::VerifyingKey> platform = in.platform_key;
  bool platform_loaded = platform.has_value();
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
        if (a && identity_matches(*a, row.id, row.user_id, in.org_hash)) verified = std::move(*a);
      }
    }
    const auto pin = trust::read_lan_key_pin(in.pool, row.id);
    const auto verdict = judge_device_key_claim(row.public_key_b64, pin, verified);

    bool trusted = false;
    if (const auto* ok_key = std::get_if<KeyTrusted>(&verdict)) {
      if (!pin || pin->iat != ok_key->since || pin->key != ok_key->key_b64) {
        trusted = db::device_settings::set_device_setting(in.pool, *in.clock, std::string(trust::kLanPinPrefix) + row.id,
                                                          trust::lan_pin_json({ok_key->key_b64, ok_key->since}))
                      .has_value();
      } else {
        trusted = true;
      }
    } else if (const auto* mismatch = std::get_if<KeyMismatch>(&verdict)) {
      holds.push_back({row.id, member_label(in.pool, row.user_id),
                       mismatch->assertion_differs_unpinned ? trust::HoldReason::KeyNotConfirmed
                                                            : trust::HoldReason::KeyChanged});
    }
    // The flag is this device's own verdict: no version bump, no change record.
    if (auto conn = in.pool->acquire())
      (void)conn->get().execute("UPDATE org_device_keys SET identity_verified = ? WHERE id = ?",
                                static_cast<std::int64_t>(trusted ? 1 : 0), row.id);
  }
  return trust::replace_key_holds(in.pool, *in.clock, trust::kLanHoldPrefix, holds);
}

}  // namespace kalvoro::local_sync
