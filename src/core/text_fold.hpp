#pragma once
// Text folding for searches: Unicode lower case with the accents and other combining marks taken
// away, so that "álvarez", "ALVAREZ" and "Álvarez" all read "alvarez". Every connection the program
// opens also knows it as the SQL function kalvoro_fold(text).
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace kalvoro::db {

std::string fold_text(std::string_view text);

// The characters a search mask tells apart: the folded ASCII letters and digits and the common
// punctuation, one bit each (63 in all, so a mask stays a positive integer).
inline constexpr std::string_view kMaskCharacters =
    "abcdefghijklmnopqrstuvwxyz0123456789@.-_+()/,'#&\"\\%*:;!?=<>[]{}";
// The bit of one folded character, or 0 when the mask does not tell it apart.
std::uint64_t mask_bit(char folded);
// The bits of the characters that occur in `text` once folded.
std::uint64_t search_mask(std::string_view text);

// Unicode lower case alone (accents kept), the way the interface lowers a text before comparing.
std::string lower_text(std::string_view text);
// Whether `text` in lower case holds `lowered` (already lower case); an empty `lowered` is in every text.
bool lower_contains(std::string_view text, std::string_view lowered);

// Registers kalvoro_fold(text), kalvoro_search_mask(text) (search_mask above; NULL gives 0) and
// kalvoro_lower_contains(text, lowered) (lower_contains above; a NULL text holds nothing) on the
// connection, all deterministic.
int register_text_functions(sqlite3* db);

// `text` without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);

}  // namespace kalvoro::db
