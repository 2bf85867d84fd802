#include "domains/peers/removal_authority.hpp"

#include <algorithm>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "access_gate/access_refresh.hpp"
#include "core/blocking.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"
#include "crypto/removal_statement.hpp"
#include "replication/sealed_frame.hpp"
#include "store/record.hpp"

namespace kalvoro::local_sync {

namespace {

std::optional<Bytes> decode_url(std::string_view part) {
  auto bytes = base64_decode(part, Base64::UrlSafeUnpadded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view b64) {
  auto bytes = base64_decode(b64, Base64::Standard);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_token(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::pair(token.substr(0, dot), token.substr(dot + 1));
}

// The claims part of a token as its author wrote it, without checking the signature.
std::optional<RemovalClaims> unsigned_claims(std::string_view token) {
  auto parts = split_token(token);
  if (!parts) return std::nullopt;
  auto bytes = decode_url(parts->first);
  if (!bytes) return std::nullopt;
  return parse_removal_claims(as_text(*bytes));
}

}  // namespace

std::optional<RemovalClaims> parse_removal_claims(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  RemovalClaims c;
  if (doc.is_array()) {
    if (doc.size() != 4 || !std::all_of(doc.begin(), doc.end(), [](const auto& v) { return v.is_string(); }))
      return std::nullopt;
    c = {doc[0].get<std::string>(), doc[1].get<std::string>(), doc[2].get<std::string>(), doc[3].get<std::string>()};
    return c;
  }
  if (!doc.is_object()) return std::nullopt;
  for (auto [key, field] : {std::pair{"author", &c.author}, std::pair{"target", &c.target}, std::pair{"org", &c.org},
                            std::pair{"at", &c.at}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return c;
}

std::string removal_claims_json(const RemovalClaims& c) {
  nlohmann::ordered_json j;
  j["at"] = c.at;
  j["author"] = c.author;
  j["org"] = c.org;
  j["target"] = c.target;
  return j.dump();
}

std::optional<RemovalClaims> verify_removal_token(std::string_view token, const crypto::Key32& author_key) {
  auto parts = split_token(token);
  if (!parts) return std::nullopt;
  auto claims = decode_url(parts->first);
  auto signature = decode_url(parts->second);
  if (!claims || !signature) return std::nullopt;
  const auto statement = crypto::removal_statement(*claims);
  if (!crypto::verify_x25519_signed(author_key.view(), *signature, as_bytes(statement))) return std::nullopt;
  return parse_removal_claims(as_text(*claims));
}

KeyClaimOutcome judge_device_key_claim(std::string_view presented_b64,
                                       const std::optional<db::device_key_trust::LanPin>& pin,
                                       const std::optional<device_identity::DeviceIdentityAssertion>& assertion) {
  auto presented = decode_key(presented_b64);
  if (!presented) return KeyNotVerified{};
  const std::string canonical = base64_encode(std::span<const std::uint8_t>(*presented));
  std::optional<device_identity::AssertedKeyCheck> asserted;
  if (assertion) asserted = device_identity::compare_public_keys_b64(*assertion, presented_b64);
  const bool differs = asserted == device_identity::AssertedKeyCheck::Differs;

  if (pin) {
    if (auto pinned = decode_key(pin->key)) {
      if (*pinned != *presented) {
        // A newer assertion vouches for a changed key.
        if (asserted == device_identity::AssertedKeyCheck::Matches && assertion->iat > pin->iat)
          return KeyTrusted{canonical, assertion->iat};
        return KeyMismatch{false};
      }
      if (differs) return KeyMismatch{false};
      if (!assertion) return KeyNotVerified{};
      return KeyTrusted{canonical, std::max(pin->iat, assertion->iat)};
    }
  }
  if (differs) return KeyMismatch{true};
  if (!assertion) return KeyNotVerified{};
  return KeyTrusted{canonical, assertion->iat};
}

void record_removal_refusal(std::vector<RemovalRefusal>& list, RemovalRefusal entry, std::size_t cap) {
  std::erase_if(list, [&](const RemovalRefusal& r) {
    return r.by_device_id == entry.by_device_id && r.device_id == entry.device_id;
  });
  list.push_back(std::move(entry));
  if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

std::optional<std::string> judge_device_removal_reason(const RemovalJudgeInput& input,
                                                       const std::optional<std::string>& token,
                                                       std::string_view sender, std::string_view target) {
  const std::string refuse(kAuthorNotVerified);
  auto conn = input.pool ? input.pool->acquire() : Result<db::PooledConnection>(fail(std::string("no database")));

  // Already removed here: nothing left to guard. A failed read counts as not removed.
  if (conn) {
    if (auto gone = query_scalar<std::optional<std::int64_t>>(**conn, "SELECT is_deleted FROM org_device_keys WHERE id = ?",
                                                              std::nullopt, target);
        gone && *gone == 1)
      return std::nullopt;
  }

  auto platform = input.platform_key;
  if (!platform) {
    auto loaded = device_identity::load_platform_identity_key();
    if (!loaded) return refuse;
    platform = *loaded;
  }
  if (sender == target) return std::nullopt;
  if (!token || !conn) return refuse;
  db::Connection& db = **conn;
  auto claims = unsigned_claims(*token);
  if (!claims || claims->target != target || claims->org != input.org_hash) return refuse;

  std::optional<std::string> user_id, key_b64, assertion_token;
  {
    auto st = db.prepare("SELECT user_id, public_key_b64, identity_assertion, is_deleted\n           FROM org_device_keys "
                         "WHERE id = ?");
    if (!st) return refuse;
    st->bind(1, claims->author);
    auto row = st->step();
    if (!row || !*row || st->is_null(3) || st->int64(3) != 0) return refuse;
    user_id = st->opt_text(0);
    key_b64 = st->opt_text(1);
    assertion_token = st->opt_text(2);
  }
  auto key = key_b64 ? decode_key(*key_b64) : std::nullopt;
  if (!key) return refuse;
  auto signed_claims = verify_removal_token(*token, crypto::Key32::from(*key));
  if (!signed_claims || *signed_claims != *claims) return refuse;

  if (!assertion_token || !user_id) return refuse;
  auto assertion = device_identity::verify_identity_assertion(*assertion_token, *platform, input.now_secs);
  if (!assertion || assertion->device_id != claims->author || assertion->user_id != *user_id ||
      compute_org_hash(assertion->organization_id) != input.org_hash)
    return refuse;

  auto pin = db::device_key_trust::read_lan_key_pin(input.pool, claims->author);
  if (!std::holds_alternative<KeyTrusted>(judge_device_key_claim(*key_b64, pin, *assertion))) return refuse;

  if (claims->author != target && !access_gate::is_org_admin(db, assertion->user_id))
    return std::string(kNotAdministrator);

  auto at = parse_rfc3339(claims->at);
  if (!at) return refuse;

  auto st = db.prepare(
      "SELECT created_at FROM sync_changelog\n          WHERE entity_type IN ('org_device_key', 'org_device_keys')\n  "
      "          AND entity_id = ? AND operation = 'restore'\n          ORDER BY rowid DESC LIMIT 1");
  if (!st) return refuse;
  st->bind(1, target);
  auto row = st->step();
  if (!row) return refuse;
  if (!*row || st->is_null(0)) return std::nullopt;
  auto restored = parse_rfc3339(st->text(0));
  if (!restored) return std::nullopt;
  if (std::pair(restored->unix_seconds, restored->nanos) > std::pair(at->unix_seconds, at->nanos))
    return std::string(kRestoredSince);
  return std::nullopt;
}

namespace {

// What the judgement on the blocking pool gives back (default-constructible for the hand-over).
struct RemovalJudgement {
  std::optional<std::string> reason;
};


// The judgement on the blocking pool, then a refusal's line, record and frame.
asio::awaitable<bool> judge_and_tell(RemovalJudgeInput input, SharedServerState server,
                                     std::shared_ptr<const Clock> clock, std::shared_ptr<LanLog> log,
                                     std::optional<std::string> token, std::string sender, std::string target,
                                     DirectedFrameSender send_directed) {
  if (!clock) clock = std::make_shared<SystemClock>();
  if (!log) log = std::make_shared<LanLog>();
  const auto now = clock->wall();
  input.now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  auto ex = co_await asio::this_coro::executor;
  auto work = [input, token, sender, target]() -> RemovalJudgement {
    return {judge_device_removal_reason(input, token, sender, target)};
  };
  auto pending_judgement = run_blocking_on(blocking_pool_for(ex), std::move(work));
  const RemovalJudgement judged = co_await std::move(pending_judgement);
  if (!judged.reason) co_return true;
  const std::string reason = *judged.reason;

  log->err(fmt::format("[LocalSync] did not take the removal of {} from {}: {}", log_text(target), log_text(sender),
                       reason));
  if (server) {
    auto pending_write = server->write();
    auto s = co_await std::move(pending_write);
    record_removal_refusal(s->removal_refusals, RemovalRefusal{sender, target, reason, format_utc_timestamp(now)},
                           kHostRemovalRefusals);
  }
  bool told = false;
  if (send_directed) {
    auto pending_send =
        send_directed(sender, SyncMessage::make<MessageKind::RemovalRefused>(RemovalRefusedPayload{target, reason}));
    told = co_await std::move(pending_send);
  }
  if (!told)
    log->err(fmt::format("[LocalSync] could not tell {} that its removal of {} was not taken; this screen lists it",
                         log_text(sender), log_text(target)));
  co_return false;
}

}  // namespace

asio::awaitable<bool> judge_device_removal(std::shared_ptr<ManagedCoordinator> coordinator,
                                           std::optional<std::string> token, std::string sender, std::string target,
                                           DirectedFrameSender send_directed) {
  RemovalJudgeInput input;
  SharedServerState server;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<LanLog> log;
  {
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    auto pending_state = c->state->read();
    auto cs = co_await std::move(pending_state);
    if (cs->config) {
      input.org_hash = compute_org_hash(cs->config->organization_id);
      if (const auto& app = cs->config->app) {
        if (app->context) clock = app->context->clock;
        log = app->log;
      }
    }
    if (cs->server && cs->server->server_state) {
      server = cs->server->server_state;
      auto pending_server = server->read();
      auto s = co_await std::move(pending_server);
      input.pool = s->pool;
    }
  }
  auto judging = judge_and_tell(std::move(input), std::move(server), std::move(clock), std::move(log), std::move(token),
                                std::move(sender), std::move(target), std::move(send_directed));
  co_return co_await std::move(judging);
}

asio::awaitable<bool> judge_device_removal(SharedServerState server, std::shared_ptr<const Clock> clock,
                                           std::optional<std::string> token, std::string sender, std::string target,
                                           DirectedFrameSender send_directed) {
  RemovalJudgeInput input;
  std::shared_ptr<LanLog> log;
  if (server) {
    auto pending_server = server->read();
    auto s = co_await std::move(pending_server);
    input.pool = s->pool;
    input.org_hash = s->org_hash;
    log = s->log;
  }
  auto judging = judge_and_tell(std::move(input), std::move(server), std::move(clock), std::move(log), std::move(token),
                                std::move(sender), std::move(target), std::move(send_directed));
  co_return co_await std::move(judging);
}

}  // namespace kalvoro::local_sync
