#pragma once
// A keyring that counts the reads of each account before handing them to another store: shows
// whether a cache keeps a hot path away from the OS keyring. Free of any test framework, so the
// benchmarks use it too.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/keyring.hpp"

namespace kalvoro::testing {

class CountingKeyring final : public crypto::Keyring {
 public:
  explicit CountingKeyring(std::shared_ptr<crypto::Keyring> inner = crypto::make_memory_keyring())
      : inner_(std::move(inner)) {}
  crypto::KeyringResult<std::string> get(std::string_view service, std::string_view account) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_[std::string(account)];
    }
    return inner_->get(service, account);
  }
  crypto::KeyringResult<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    return inner_->set(service, account, value);
  }
  crypto::KeyringResult<void> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }
  int reads(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(account);
    return it == reads_.end() ? 0 : it->second;
  }
  std::map<std::string, int> all_reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::shared_ptr<crypto::Keyring> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, int> reads_;
};

}  // namespace kalvoro::testing
