#pragma once
// The key-envelope reconcile loop's pass: once per run of the program it publishes this device's
// identity key, and on every pass it enrols the peer devices that still lack the master key, so
// devices that join later receive it without anyone at the screen. The loop's timer (first pass
// after 15 s, then 300 s after the end of each pass) is the program's background loop
// "crypto-reconcile".
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/enroll.hpp"

namespace kalvoro::crypto {

inline constexpr int kReconcilePauseSeconds = 300;

struct ReconcileParts {
  // The program's key state, or null when the program keeps none.
  std::function<std::shared_ptr<CryptoState>()> state;
  std::function<Status(const CryptoState&)> publish_identity;
  std::function<Result<EnrollResult>(const CryptoState&)> enroll;
};

// One loop's memory: whether the identity key was published during this run, and the failure
// reported last, so that a failure repeated pass after pass is written once.
class ReconcileLoop {
 public:
  ReconcileLoop(ReconcileParts parts, std::ostream& out, std::ostream& err)
      : parts_(std::move(parts)), out_(out), err_(err) {}

  void pass();

  bool identity_published() const { return published_; }

 private:
  ReconcileParts parts_;
  std::ostream& out_;
  std::ostream& err_;
  bool published_ = false;
  std::optional<std::string> last_failure_;
  std::vector<std::string> last_held_;
  std::mutex running_;  // passes of one loop never overlap
};

}  // namespace kalvoro::crypto
