#pragma once
// Holds the page's calls while the start-up task runs, so that the window answers at once yet no
// command reaches the database before it has been set up (or has failed to be). Held calls go on
// in the order they came once the gate opens; later calls pass straight through.
#include <deque>
#include <optional>
#include <mutex>

#include "gateway/command_sink.hpp"

namespace kalvoro::main {

class StartupGate final : public CommandSink {
 public:
  explicit StartupGate(CommandSink& inner) : inner_(inner) {}

  void invoke(std::string name, std::string args_json, Done done) override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) {
        held_.push_back({std::move(name), std::move(args_json), std::nullopt, {}, std::move(done)});
        return;
      }
    }
    inner_.invoke(std::move(name), std::move(args_json), std::move(done));
  }

  void invoke_streamed(std::string name, std::string args_json, Pieces pieces, Done done) override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) {
        held_.push_back({std::move(name), std::move(args_json), std::nullopt, std::move(pieces), std::move(done)});
        return;
      }
    }
    inner_.invoke_streamed(std::move(name), std::move(args_json), std::move(pieces), std::move(done));
  }

  void invoke_with_body(std::string name, std::string args_json, RawBody body, Done done) override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) {
        held_.push_back({std::move(name), std::move(args_json), std::move(body), {}, std::move(done)});
        return;
      }
    }
    inner_.invoke_with_body(std::move(name), std::move(args_json), std::move(body), std::move(done));
  }

  // Lets every held call through, then opens. Safe to call more than once.
  void open() {
    std::unique_lock lock(mutex_);
    // Calls arriving while the held ones are handed on wait their turn behind them.
    while (!held_.empty()) {
      auto call = std::move(held_.front());
      held_.pop_front();
      lock.unlock();
      if (call.body) {
        inner_.invoke_with_body(std::move(call.name), std::move(call.args), std::move(*call.body), std::move(call.done));
      } else if (call.pieces) {
        inner_.invoke_streamed(std::move(call.name), std::move(call.args), std::move(call.pieces), std::move(call.done));
      } else {
        inner_.invoke(std::move(call.name), std::move(call.args), std::move(call.done));
      }
      lock.lock();
    }
    open_ = true;
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  struct Held {
    std::string name;
    std::string args;
    std::optional<RawBody> body;
    Pieces pieces;
    Done done;
  };
  CommandSink& inner_;
  mutable std::mutex mutex_;
  bool open_ = false;
  std::deque<Held> held_;
};

}  // namespace kalvoro::main
