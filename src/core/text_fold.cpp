/*
 * Turns text into forms for searches that ignore case and accents, and offers them to SQLite as
 * SQL functions. fold_text handles ASCII directly and common Latin letters from a table built on
 * first use; when it meets anything else, it hands the whole text to ICU. search_mask runs its
 * text through fold_text and ORs together one bit for each character it knows. lower_text and
 * lower_contains change only the case, so accents still count there. SQLite keeps functions per
 * connection, so registration must run on each connection that uses them.
 */
#include "core/text_fold.hpp"

#include <algorithm>
#include <array>

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kalvoro::db {

namespace {

// The whole ICU fold: decomposed, combining marks dropped, lower case.
std::string fold_with_icu(std::string_view text) {
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(source, status) : source;
  if (U_FAILURE(status)) decomposed = source;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // Advances by a whole code point, one or two UTF-16 units, and does so before the continue, or
    // a dropped mark would be read again forever.
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    kept.append(c);
  }
  // The root locale makes the result independent of the machine's language; Turkish rules would
  // lower "I" to a dotless letter and searches would miss it.
  kept.toLower(icu::Locale::getRoot());
  kept.toUTF8String(out);
  return out;
}

// The Latin letters of names and addresses (up to U+024F) and the combining marks, folded once:
// a scan over a whole register folds each character with a table look-up.
constexpr char32_t kTableEnd = 0x370;
// Entries below 0x80 and from 0x250 to 0x2FF stay empty and must not be looked up. fold_text
// repeats these exclusions: if the two ranges drift apart, such characters vanish from the folded
// text without an error.
struct LatinTable {
  std::array<std::string, kTableEnd> folded;
  LatinTable() {
    for (char32_t c = 0x80; c < kTableEnd; ++c) {
      if (c >= 0x250 && c < 0x300) continue;  // IPA and spacing modifiers: left to the whole fold
      icu::UnicodeString one(static_cast<UChar32>(c));
      std::string utf8;
      one.toUTF8String(utf8);
      // A combining mark maps to nothing, so "e" followed by U+0301 folds to "e", just as the
      // single character "é" does.
      folded[c] = c >= 0x300 ? std::string() : fold_with_icu(utf8);
    }
  }
};

const LatinTable& latin_table() {
  static const LatinTable table;
  return table;
}

}  // namespace

std::string fold_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const LatinTable* table = nullptr;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    // Two-byte sequences below U+0370 come from the table; anything else takes the whole fold.
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // "é" is the bytes C3 A9: 0x03 << 6 gives 0xC0, and 0x29 from the second byte makes 0xE9,
      // whose entry is "e".
      const char32_t cp = (static_cast<char32_t>(c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      if (cp >= 0x80 && cp < kTableEnd && !(cp >= 0x250 && cp < 0x300)) {
        if (!table) table = &latin_table();
        out += table->folded[cp];
        i += 2;
        continue;
      }
    }
    // Folds from the start of the text, not from i, and drops what `out` has gathered, because ICU
    // lowers some letters by their neighbours, such as a Greek sigma at the end of a word.
    return fold_with_icu(text);
  }
  return out;
}

std::string lower_text(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  source.toLower(icu::Locale::getRoot());
  std::string out;
  source.toUTF8String(out);
  return out;
}

bool lower_contains(std::string_view text, std::string_view lowered) {
  if (lowered.empty()) return true;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII text lowers byte by byte; a needle with other characters cannot be in it.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
  }
  return lower_text(text).find(lowered) != std::string::npos;
}

namespace {

constexpr std::array<std::uint64_t, 128> mask_bits() {
  std::array<std::uint64_t, 128> bits{};
  // The bit follows the position: "a" is bit 0 and "b" bit 1, so the mask of "Ab" is 3. Reordering
  // kMaskCharacters changes the meaning of the bits, and masks made before and after can't be
  // compared.
  for (std::size_t i = 0; i < kMaskCharacters.size(); ++i)
    bits[static_cast<unsigned char>(kMaskCharacters[i])] = std::uint64_t{1} << i;
  return bits;
}
constexpr auto kMaskBits = mask_bits();
static_assert(kMaskCharacters.size() <= 63);

}  // namespace

std::uint64_t mask_bit(char folded) {
  const auto c = static_cast<unsigned char>(folded);
  return c < kMaskBits.size() ? kMaskBits[c] : 0;
}

// A folded needle can occur in a folded text only if the text's mask has all the needle's bits.
// The reverse does not hold, since order and repeats are lost.
std::uint64_t search_mask(std::string_view text) {
  // Bytes below 0x80 of UTF-8 are whole ASCII characters, so a folded character is present exactly
  // when its byte is.
  std::uint64_t mask = 0;
  for (char c : fold_text(text)) mask |= mask_bit(c);
  return mask;
}

namespace {

// Calls `on_text` with the argument's text, or `on_null` when the argument is NULL; a text SQLite
// cannot produce is answered as out of memory.
template <class OnNull, class OnText>
void with_text_argument(sqlite3_context* context, sqlite3_value* arg, OnNull on_null, OnText on_text) {
  if (sqlite3_value_type(arg) == SQLITE_NULL) {
    on_null();
    return;
  }
  // sqlite3_value_text may convert the value to UTF-8, so the byte count is asked for after it and
  // describes the converted text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arg));
  const int size = sqlite3_value_bytes(arg);
  if (!text) {
    sqlite3_result_error_nomem(context);
    return;
  }
  on_text(std::string_view(text, static_cast<std::size_t>(size)));
}

void mask_function(sqlite3_context* context, int, sqlite3_value** argv) {
  with_text_argument(
      context, argv[0], [&] { sqlite3_result_int64(context, 0); },
      [&](std::string_view text) { sqlite3_result_int64(context, static_cast<sqlite3_int64>(search_mask(text))); });
}

void fold_function(sqlite3_context* context, int, sqlite3_value** argv) {
  with_text_argument(
      context, argv[0], [&] { sqlite3_result_null(context); },
      [&](std::string_view text) {
        std::string folded = fold_text(text);
        // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, which is needed because
        // `folded` dies at the end of this lambda.
        sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
      });
}

void lower_contains_function(sqlite3_context* context, int, sqlite3_value** argv) {
  // A NULL needle has to be caught here: turned into an empty string, it would be found in every
  // text.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(context, 0);
    return;
  }
  const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const std::string lowered = needle ? std::string(needle, static_cast<std::size_t>(sqlite3_value_bytes(argv[1])))
                                     : std::string();
  with_text_argument(
      context, argv[0], [&] { sqlite3_result_int(context, 0); },
      [&](std::string_view text) { sqlite3_result_int(context, lower_contains(text, lowered) ? 1 : 0); });
}

}  // namespace

int register_text_functions(sqlite3* db) {
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  if (int rc = sqlite3_create_function_v2(db, "kalvoro_fold", 1, flags, nullptr, fold_function, nullptr, nullptr,
                                          nullptr);
      rc != SQLITE_OK)
    return rc;
  if (int rc = sqlite3_create_function_v2(db, "kalvoro_search_mask", 1, flags, nullptr, mask_function, nullptr,
                                          nullptr, nullptr);
      rc != SQLITE_OK)
    return rc;
  return sqlite3_create_function_v2(db, "kalvoro_lower_contains", 2, flags, nullptr, lower_contains_function, nullptr,
                                    nullptr, nullptr);
}

// The bytes C2 A0 61 20 (no-break space, "a", blank) give begin 2 and end 3, so "a" is left. A
// malformed byte decodes as a negative value and stops the trimming, so it is kept.
std::string trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  std::int32_t end = length;
  // The backward scan is bounded by begin, so it can't pass the first kept character; a text of
  // white space alone has begin equal to length and comes out empty.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace kalvoro::db
