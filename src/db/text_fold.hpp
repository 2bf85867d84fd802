#pragma once
// Text folding for searches: Unicode lower case with the accents and other combining marks taken
// away, so that "álvarez", "ALVAREZ" and "Álvarez" all read "alvarez". Every connection the program
// opens also knows it as the SQL function kalvoro_fold(text).
#include <string>
#include <string_view>

struct sqlite3;

namespace kalvoro::db {

std::string fold_text(std::string_view text);

// Registers kalvoro_fold(text) on the connection (deterministic; NULL stays NULL).
int register_text_functions(sqlite3* db);

}  // namespace kalvoro::db
