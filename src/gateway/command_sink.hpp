#pragma once
// What the shell and the headless host hand every page call to. The command gateway implements it;
// callers pass the command name, its arguments as JSON text, and get back either the result as JSON
// text or the error text the user sees. `done` may run on any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "gateway/text_bounds.hpp"

namespace kalvoro::main {

// A failed call's members as the page and the headless host's reply line carry them:
// "error":<text>,"kind":<kind name>, the kind named as kind_name (core/result.hpp) names it.
std::string failure_fields(const Error& error);

class CommandSink {
 public:
  using Done = std::function<void(Result<std::string>)>;
  virtual ~CommandSink() = default;
  virtual void invoke(std::string name, std::string args_json, Done done) = 0;

  // Pieces of a long answer's text, in order, on the thread that runs the command.
  using Pieces = std::function<void(std::string_view)>;
  // Like invoke, but a long list may arrive in pieces as its rows are read: the answer's text is
  // every piece in order followed by the text `done` receives. A failure after some pieces reaches
  // `done` as an error like any other, and the pieces given are then no answer. A sink that cannot
  // give pieces answers whole.
  virtual void invoke_streamed(std::string name, std::string args_json, Pieces pieces, Done done) {
    (void)pieces;
    invoke(std::move(name), std::move(args_json), std::move(done));
  }

  // A call that carries raw bytes beside its arguments (chat uploads): the page sends them as
  // base64 and the shell hands them over decoded. Commands that take no body refuse it.
  // A body longer than kMaxRawBodyBytes is never decoded: only its length travels, so the command
  // can refuse it in its own order without the bytes ever being held.
  static constexpr std::uint64_t kMaxRawBodyBytes = 157'286'400;  // 150 MiB
  struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> headers;
    std::uint64_t size = 0;  // the body's length; bytes.size() unless it was too long to keep
    bool kept() const { return size == bytes.size(); }
  };
  virtual void invoke_with_body(std::string name, std::string args_json, RawBody body, Done done) {
    (void)args_json;
    (void)body;
    done(fail("Command " + quoted_command_name(name) + " takes no raw body"));
  }
};

}  // namespace kalvoro::main
