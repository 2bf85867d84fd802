#pragma once
// Reading the JSON texts that come back from the cloud: a key given twice in one object is refused
// (the last one would otherwise win silently), and the reader's message loses its internal code.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kalvoro::net {

// The parsed text, or the reader's complaint ("duplicate field `id`", a syntax error, ...).
Result<nlohmann::json> parse_reply_json(std::string_view text);

// The message of a JSON library error without its "[json.exception.xxx] " prefix.
std::string json_error_text(const std::exception& e);

}  // namespace kalvoro::net
