#pragma once
// The program's events: each goes on to the page (or the headless host's output) and to the
// handlers subscribed to its name inside the program. Handlers run on the emitting thread and must
// only look at the payload and hand real work to a task of their own.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.hpp"

namespace kalvoro::main {

class EventBus final : public EventSink {
 public:
  using Handler = std::function<void(std::string_view payload_json)>;

  explicit EventBus(std::shared_ptr<EventSink> outward = nullptr) : outward_(std::move(outward)) {}

  void set_outward(std::shared_ptr<EventSink> outward) {
    std::lock_guard lock(mutex_);
    outward_ = std::move(outward);
  }

  // For the life of the program; there is no unsubscribe.
  void subscribe(std::string name, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::move(name)].push_back(std::make_shared<Handler>(std::move(handler)));
  }

  std::size_t subscribers(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(name);
    return it == handlers_.end() ? 0 : it->second.size();
  }

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::shared_ptr<EventSink> outward;
    std::vector<std::shared_ptr<Handler>> handlers;
    {
      std::lock_guard lock(mutex_);
      outward = outward_;
      if (auto it = handlers_.find(std::string(name)); it != handlers_.end()) handlers = it->second;
    }
    if (outward) outward->emit(name, payload);
    if (handlers.empty()) return;
    const std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    for (const auto& h : handlers) (*h)(text);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<EventSink> outward_;
  std::map<std::string, std::vector<std::shared_ptr<Handler>>, std::less<>> handlers_;
};

}  // namespace kalvoro::main
