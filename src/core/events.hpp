#pragma once
// Events the system tells the page about ("db://migration-progress", "sync://data-updated", ...).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvoro {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Must be safe to call from any thread; the shell marshals to the window thread itself.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Drops every event; the default where nobody listens.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Keeps every event in order; used by tests and by the headless host.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Forwards to a callback (the shell's page pusher, the headless host's stdout writer).
class CallbackEventSink final : public EventSink {
 public:
  using Callback = std::function<void(std::string_view, const nlohmann::ordered_json&)>;
  explicit CallbackEventSink(Callback cb) : cb_(std::move(cb)) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override { cb_(name, payload); }

 private:
  Callback cb_;
};

}  // namespace kalvoro
