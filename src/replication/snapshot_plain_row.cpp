#include "replication/snapshot_plain_row.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace kalvoro::local_sync {

namespace {

// Reads the plain form only; every `false` means "not plain", never "invalid".
class PlainText {
 public:
  explicit PlainText(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at_end() {
    space();
    return p_ == end_;
  }

  // A string of valid UTF-8 with the short escapes; a \u escape is left to the reader.
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    for (;;) {
      const char* start = p_;
      while (p_ < end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++p_;
      }
      out.append(start, static_cast<std::size_t>(p_ - start));
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: return false;
        }
        continue;
      }
      // A character of several bytes: no overlong forms, surrogates or values past U+10FFFF.
      int more = 0;
      unsigned lo = 0x80, hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      } else {
        return false;
      }
      if (end_ - p_ <= more) return false;
      for (int i = 1; i <= more; ++i) {
        const auto c = static_cast<unsigned char>(p_[i]);
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
      }
      out.append(p_, static_cast<std::size_t>(more + 1));
      p_ += more + 1;
    }
  }

  // A text, true, false, null, an integer that fits or a decimal with no exponent; an object or an
  // array is left to the reader.
  bool scalar(nlohmann::json& out) {
    space();
    if (p_ == end_) return false;
    if (*p_ == '"') {
      std::string s;
      if (!string(s)) return false;
      out = std::move(s);
      return true;
    }
    if (word("true")) return out = true, true;
    if (word("false")) return out = false, true;
    if (word("null")) return out = nullptr, true;
    return number(out);
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number(nlohmann::json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* first = p_;
      while (p_ < end_ && digit(*p_)) ++p_;
      if (p_ == first) return false;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    // As the reader takes them: a negative integer signed, any other unsigned, a decimal the nearest
    // double; one out of range is the reader's (it reads a double in place of such an integer).
    if (fraction) {
      double d = 0;
      if (std::from_chars(start, p_, d).ec != std::errc()) return false;
      out = d;
    } else if (negative) {
      std::int64_t v = 0;
      if (std::from_chars(start, p_, v).ec != std::errc()) return false;
      out = v;
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(start, p_, v).ec != std::errc()) return false;
      out = v;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// Whether two members of the list share a name (the reader then keeps the later one: not plain).
template <class T>
bool repeats(const std::vector<std::pair<std::string, T>>& members) {
  if (members.size() < 2) return false;
  std::vector<const std::string*> names;
  names.reserve(members.size());
  for (const auto& m : members) names.push_back(&m.first);
  std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });
  return std::adjacent_find(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a == *b; }) !=
         names.end();
}

// An object's members, each read by `member` after its name and colon; false when not plain.
template <class Member>
bool members(PlainText& in, std::string& name, Member&& member) {
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  for (;;) {
    if (!in.string(name) || !in.take(':') || !member(name)) return false;
    if (in.take(',')) continue;
    return in.take('}');
  }
}

bool stamp(PlainText& in, std::string& name, FieldTimestamp& out) {
  bool updated = false, device = false;
  if (!members(in, name, [&](const std::string& key) {
        if (key == "updated_at" && !updated) return updated = true, in.string(out.updated_at);
        if (key == "device_id" && !device) return device = true, in.string(out.device_id);
        return false;
      }))
    return false;
  return updated && device;
}

}  // namespace

std::optional<PlainRow> read_plain_row(std::string_view text) {
  PlainText in(text);
  PlainRow out;
  constexpr std::array<std::string_view, 5> kKeys = {"id", "data", "field_timestamps", "created_at", "updated_at"};
  std::array<bool, 5> seen{};
  std::string name, inner, innermost;
  const bool plain = members(in, name, [&](const std::string& key) {
    const auto k = static_cast<std::size_t>(std::find(kKeys.begin(), kKeys.end(), key) - kKeys.begin());
    if (k == kKeys.size() || seen[k]) return false;
    seen[k] = true;
    switch (k) {
      case 0: return in.string(out.row.id);
      case 1:
        return members(in, inner, [&](const std::string& column) {
          nlohmann::json v;
          if (!in.scalar(v)) return false;
          out.values.emplace_back(column, std::move(v));
          return true;
        });
      case 2:
        return members(in, inner, [&](const std::string& field) {
          FieldTimestamp s;
          if (!stamp(in, innermost, s)) return false;
          out.row.field_timestamps.entries.emplace_back(field, std::move(s));
          return true;
        });
      case 3: return in.string(out.row.created_at);
      default: return in.string(out.row.updated_at);
    }
  });
  if (!plain || !in.at_end() || std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
  if (repeats(out.values) || repeats(out.row.field_timestamps.entries)) return std::nullopt;
  return out;
}

}  // namespace kalvoro::local_sync
