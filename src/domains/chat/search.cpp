/*
 * Searches chat messages through a full-text index and returns only hits the user may see. The
 * typed text is first reduced to quoted prefix terms, so no character of it acts as query syntax;
 * the SQL then limits hits to live rooms that are "org" or have the user as an active member. The
 * newest 100 hits are returned, and any database failure becomes one fixed message.
 */
#include "domains/chat/search.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "store/record.hpp"

namespace kalvoro::chat {

namespace {

bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A combining mark continues the word it follows, so a decomposed "n" + tilde stays one word, as the
// index's tokenizer reads it.
bool is_mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// The text of the hits: visible rooms and live messages decided in the statement, capped there.
constexpr std::string_view kSearchSql =
    "SELECT f.message_id, f.room_id, r.title AS room_title, f.sender_user_id, f.sent_at, "
    "snippet(chat_messages_fts, 4, '[MATCH]', '[/MATCH]', ' ... ', 12) AS snippet "
    "FROM chat_messages_fts f JOIN chat_rooms r ON r.id = f.room_id AND r.is_deleted = 0 "
    "WHERE chat_messages_fts MATCH ?1 "
    "AND (r.kind = 'org' OR EXISTS (SELECT 1 FROM chat_room_members m WHERE m.room_id = f.room_id AND m.user_id = ?2 "
    "AND m.left_at IS NULL AND m.is_deleted = 0)) "
    "AND EXISTS (SELECT 1 FROM chat_messages c WHERE c.id = f.message_id AND c.is_deleted = 0)";

}  // namespace

// Splits the text into runs of word characters and requires every run as a prefix: `hello, wor`
// becomes `"hello"* AND "wor"*`. A typed OR becomes the term `"OR"*`, and a quote mark only ends a
// run. Text without word characters gives an empty string.
std::string fts_prefix_query(std::string_view query) {
  std::string out;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    if (!out.empty()) out += " AND ";
    out += '"';
    out += run;
    out += "\"*";
    run.clear();
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(query.data());
  const auto length = static_cast<std::int32_t>(query.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the whole code point and sets c negative for malformed UTF-8, which then ends
    // the run like punctuation. A mark with no run before it is dropped.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && (is_word_char(c) || (!run.empty() && is_mark(c)))) {
      run.append(query.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      flush();
    }
  }
  // Text that ends inside a word has no separator to close the last run.
  flush();
  return out;
}

Result<std::vector<ChatSearchHit>> search_messages(const db::PoolHandle& pool, std::string_view user_id,
                                                   std::string_view query,
                                                   const std::optional<std::string>& room_id) {
  const std::string match = fts_prefix_query(query);
  // An empty MATCH expression is a syntax error in SQLite, so input such as "?!" gets an empty
  // result here instead of a failure.
  if (match.empty()) return std::vector<ChatSearchHit>{};
  auto hits = [&]() -> Result<std::vector<ChatSearchHit>> {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    std::string sql(kSearchSql);
    // Works by appending because kSearchSql ends inside its WHERE clause; ?3 exists only in this
    // form, hence the two bind calls below.
    if (room_id) sql += " AND f.room_id = ?3";
    sql += " ORDER BY f.sent_at DESC LIMIT 100";
    ASSIGN_OR_RETURN(auto st, conn->prepare(sql));
    if (room_id)
      st.bind_all(match, user_id, *room_id);
    else
      st.bind_all(match, user_id);
    std::vector<ChatSearchHit> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      // Columns are read by position and must keep the order of the SELECT list; only the room
      // title may be null.
      out.push_back({st.text(0), st.text(1), st.opt_text(2), st.text(3), st.text(4), st.text(5)});
    }
    return out;
  }();
  // The database's own text is dropped: the page gets one plain sentence.
  if (!hits) return fail(std::string(kSearchFailed));
  return hits;
}

}  // namespace kalvoro::chat
