#include "main/commands/crypto.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <iostream>

#include "crypto/crypto_state.hpp"
#include "crypto/sync_keys.hpp"
#include "main/commands/common.hpp"

namespace kalvoro::main {
namespace {

struct PhraseArgs {
  std::string phrase;
  KALVORO_ARGS(PhraseArgs, phrase)
};

// The keys read at start; registered on first use where the program has not done so yet.
std::shared_ptr<crypto::Keyring> keyring_of(CommandContext& ctx) {
  auto app = ctx.app().try_state<AppContext>();
  return app && app->keyring ? app->keyring : crypto::process_keyring();
}

std::shared_ptr<crypto::CryptoState> crypto_state(CommandContext& ctx) {
  static std::mutex registering;
  std::lock_guard lock(registering);
  if (auto state = ctx.app().try_state<crypto::CryptoState>()) return state;
  auto state = std::make_shared<crypto::CryptoState>(crypto::load_crypto_state(*keyring_of(ctx), std::cerr));
  ctx.app().manage(state);
  return state;
}

}  // namespace

void register_crypto_commands(CommandRegistry& registry) {
  registry.command("crypto_bootstrap_status", [](CommandContext& ctx) -> CommandResult {
    auto state = crypto_state(ctx);
    Json out = Json::object();
    out["bootstrapped"] = crypto::crypto_bootstrap_status(*state);
    return out;
  });

  registry.command("crypto_get_device_public_key", [](CommandContext& ctx) -> Result<std::string> {
    return crypto::device_public_key(*crypto_state(ctx));
  });

  registry.command("crypto_bootstrap",
                   [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
                     auto state = crypto_state(ctx);
                     // The derivation takes 64 MiB and a noticeable moment: off the command workers.
                     auto work = [state, keyring = keyring_of(ctx)]() -> CommandResult {
                       auto done = crypto::crypto_bootstrap(*state, *keyring);
                       if (!done) return fail(done.error());
                       Json out = Json::object();
                       out["recoveryPhrase"] = done->recovery_phrase;
                       out["devicePublicKey"] = done->device_public_key;
                       return out;
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });

  registry.command("crypto_restore_from_phrase",
                   [](CommandContext& ctx, PhraseArgs a) -> boost::asio::awaitable<CommandResult> {
                     auto state = crypto_state(ctx);
                     auto work = [state, keyring = keyring_of(ctx), phrase = std::move(a.phrase)]() mutable -> CommandResult {
                       crypto::WipeOnExit wipe_phrase(phrase);
                       auto key = crypto::crypto_restore_from_phrase(*state, *keyring, phrase);
                       if (!key) return fail(key.error());
                       Json out = Json::object();
                       out["devicePublicKey"] = *key;
                       return out;
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });
}

}  // namespace kalvoro::main
