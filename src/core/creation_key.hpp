#pragma once
// The creation key inside a prefixed id ("<prefix>-<key>-<uuid>"): for ids made by new_prefixed_id,
// the write stamp taken when the id was made.
#include <optional>
#include <string_view>

namespace kalvoro::db {

std::optional<std::string_view> parse_creation_key(std::string_view id);

}  // namespace kalvoro::db
