#pragma once
// Calls a command through a CommandSink and waits for its one answer.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/command_sink.hpp"

namespace kalvoro::testing {

inline Result<std::string> call(main::CommandSink& sink, std::string name, std::string args = "{}") {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  sink.invoke(std::move(name), std::move(args), [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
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
  sink.invoke_streamed(
      std::move(name), std::move(args), [pieces](std::string_view piece) { pieces->emplace_back(piece); },
      [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  auto rest = future.get();
  return PiecedAnswer{std::move(*pieces), std::move(rest)};
}

}  // namespace kalvoro::testing
