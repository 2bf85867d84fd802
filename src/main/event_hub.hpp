#pragma once
// Events with listeners inside the program: every event goes on to the windows (the inner sink) and
// to the listeners registered for its name, which receive the payload as JSON text. Install it as
// the application context's event sink so that events from any module reach the listeners.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/events.hpp"

namespace kalvoro::main {

class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(std::string_view payload_json)>;

  explicit EventHub(std::shared_ptr<EventSink> inner) : inner_(std::move(inner)) {}

  void listen(std::string name, Listener listener);

  // Windows first, then the listeners in the order they were registered, on the emitting thread.
  // Listeners must return quickly (start a task for real work).
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  std::shared_ptr<EventSink> inner_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::vector<Listener>> listeners_;
};

}  // namespace kalvoro::main
