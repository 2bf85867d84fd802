#pragma once
// Calls a command through a CommandSink and waits for its one answer.
#include <future>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "gateway/command_sink.hpp"

namespace kalvoro::testing {

inline Result<std::string> call(main::CommandSink& sink, std::string name, std::string args = "{}") {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  sink.invoke(std::move(name), std::move(args), [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  return future.get();
}

}  // namespace kalvoro::testing
