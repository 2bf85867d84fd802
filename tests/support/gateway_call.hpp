#pragma once
// Calls a command through a CommandSink and waits for its one answer, up to a limit: a command that
// never answers fails its test instead of hanging it.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/command_sink.hpp"

namespace kalvoro::testing {

inline constexpr std::chrono::seconds kCallLimit{300};

inline Result<std::string> no_answer(const std::string& name) {
  return fail("no answer from " + name + " within " + std::to_string(kCallLimit.count()) + " s");
}

inline Result<std::string> call(main::CommandSink& sink, std::string name, std::string args = "{}") {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  const std::string called = name;
  sink.invoke(std::move(name), std::move(args), [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  if (future.wait_for(kCallLimit) != std::future_status::ready) return no_answer(called);
  return future.get();
}

// A call whose long answer may come in pieces: the pieces in order and the answer's last part.
struct PiecedAnswer {
  std::vector<std::string> pieces;
  Result<std::string> rest;
  // The whole text: every piece, then the rest.
  std::string joined() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all + (rest ? *rest : std::string());
  }
};

inline PiecedAnswer call_in_pieces(main::CommandSink& sink, std::string name, std::string args = "{}") {
  auto pieces = std::make_shared<std::vector<std::string>>();
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  const std::string called = name;
  sink.invoke_streamed(
      std::move(name), std::move(args), [pieces](std::string_view piece) { pieces->emplace_back(piece); },
      [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  // Without an answer the pieces may still grow: none of them is read.
  if (future.wait_for(kCallLimit) != std::future_status::ready) return PiecedAnswer{{}, no_answer(called)};
  auto rest = future.get();
  return PiecedAnswer{std::move(*pieces), std::move(rest)};
}

}  // namespace kalvoro::testing
