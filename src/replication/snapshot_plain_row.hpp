#pragma once
// A snapshot row read straight from its text into its values, with no value tree in between: for
// rows of the plain form the export writes (the five keys once each, the data's members plain
// values under distinct names, each stamp two texts). A row of any other form is left to the
// whole-document reader, which reads it or refuses it by its rules; a row read here is one that
// reader takes, with the same values.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "replication/snapshot_document.hpp"

namespace kalvoro::local_sync {

struct PlainRow {
  EntitySnapshot row;  // its `data` left null: the members are in `values`
  std::vector<std::pair<std::string, nlohmann::json>> values;  // the data's members in the text's order
};

// None when the text is not of the plain form (not an error: the whole-document reader decides).
std::optional<PlainRow> read_plain_row(std::string_view text);

}  // namespace kalvoro::local_sync
