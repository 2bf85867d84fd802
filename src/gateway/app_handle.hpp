#pragma once
// The application handle: the managed state objects (database pool holder, session, access cache,
// sync coordinator, ...) that command handlers reach by type. Objects may be registered at start or
// later (the database pool only once the start-up task has opened it).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace kalvoro::main {

class AppHandle {
 public:
  // Registers (or replaces) the object of type T.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    objects_[std::type_index(typeid(T))] = std::move(object);
  }

  // The object of type T, or null when none is registered yet.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace kalvoro::main
