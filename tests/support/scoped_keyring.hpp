#pragma once
// Keyrings for tests of the key commands: the real store (the Secret Service when the run has one,
// see with-keyring.sh; else the in-memory store) with every service name given a suffix of this
// test's own, so parallel tests never share entries; and a store whose writes or reads can be made
// to fail.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "core/keyring.hpp"

namespace kalvoro::testing {

inline bool secret_service_available() {
  const char* enabled = std::getenv("KALVORO_TEST_SECRET_SERVICE");
  return enabled && std::string_view(enabled) == "1";
}

// The tests that rely on the session keyring's one database key (real programs on real folders)
// hold this while they run: shared for those that only need the key to stay, exclusive for those
// that may replace it.
struct RealKeyTurn {
  int fd = ::open(("/tmp/kalvoro-real-db-key-" + std::to_string(::getuid()) + ".lock").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  explicit RealKeyTurn(bool replaces = true) { ::flock(fd, replaces ? LOCK_EX : LOCK_SH); }
  void share() { ::flock(fd, LOCK_SH); }
  ~RealKeyTurn() { ::close(fd); }
  RealKeyTurn(const RealKeyTurn&) = delete;
  RealKeyTurn& operator=(const RealKeyTurn&) = delete;
};

class ScopedKeyring final : public crypto::Keyring {
 public:
  explicit ScopedKeyring(std::shared_ptr<crypto::Keyring> inner = nullptr)
      : inner_(inner ? std::move(inner)
                     : (secret_service_available() ? crypto::make_secret_service_keyring() : crypto::make_memory_keyring())),
        suffix_(".test-" + new_uuid_v4()) {}
  ~ScopedKeyring() override {
    for (const auto& [service, account] : touched_) (void)inner_->remove(service, account);
  }
  crypto::KeyringResult<std::string> get(std::string_view service, std::string_view account) override {
    return inner_->get(scoped(service), account);
  }
  crypto::KeyringResult<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    touched_.emplace(scoped(service), std::string(account));
    return inner_->set(scoped(service), account, value);
  }
  crypto::KeyringResult<void> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(scoped(service), account);
  }

 private:
  std::string scoped(std::string_view service) const { return std::string(service) + suffix_; }
  std::shared_ptr<crypto::Keyring> inner_;
  std::string suffix_;
  std::multimap<std::string, std::string> touched_;
};

// Wraps another store; the accounts listed fail their writes (or reads) with a backend error.
class FailingKeyring final : public crypto::Keyring {
 public:
  explicit FailingKeyring(std::shared_ptr<crypto::Keyring> inner) : inner_(std::move(inner)) {}
  std::map<std::string, std::string> failing_writes;  // account -> backend text
  std::map<std::string, std::string> failing_reads;
  crypto::KeyringResult<std::string> get(std::string_view service, std::string_view account) override {
    if (auto it = failing_reads.find(std::string(account)); it != failing_reads.end())
      return std::unexpected(crypto::KeyringError{crypto::KeyringErrorKind::Backend, it->second});
    return inner_->get(service, account);
  }
  crypto::KeyringResult<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    if (auto it = failing_writes.find(std::string(account)); it != failing_writes.end())
      return std::unexpected(crypto::KeyringError{crypto::KeyringErrorKind::Backend, it->second});
    return inner_->set(service, account, value);
  }
  crypto::KeyringResult<void> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }

 private:
  std::shared_ptr<crypto::Keyring> inner_;
};

}  // namespace kalvoro::testing
