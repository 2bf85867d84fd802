#include "db/auth.hpp"

#include <crypt.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kalvoro::db::auth {

std::optional<std::string> validate_password(std::string_view password) {
  std::size_t count = 0;
  bool upper = false, lower = false, number = false, nul = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // arguments arrive as JSON text, so this is only a safeguard
    ++count;
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    auto type = u_charType(c);
    number = number || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    nul = nul || c == 0;
  }
  if (count < 8) return "Password must be at least 8 characters long";
  if (count > 128) return "Password must be at most 128 characters long";
  if (!upper) return "Password must contain at least one uppercase letter";
  if (!lower) return "Password must contain at least one lowercase letter";
  if (!number) return "Password must contain at least one number";
  // The C hashing interface ends the text at a NUL, which would silently hash a shorter password.
  if (nul) return "Password must not contain a NUL character";
  return std::nullopt;
}

Result<std::string> hash_password(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) return fail(std::string("the password contains a NUL character"));
  // bcrypt reads at most 72 bytes; handing over exactly those keeps long multi-byte passwords
  // inside the library's own passphrase limit without changing the hash.
  std::string phrase(password.substr(0, 72));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting)) {
    return fail(std::string("could not make a salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!hashed || hashed[0] == '*') return fail(std::string("bcrypt failed: ") + std::strerror(errno));
  return std::string(hashed);
}

Result<std::string> validate_and_hash_password(std::string_view password, int cost) {
  if (auto broken = validate_password(password)) return fail(*broken);
  auto hashed = hash_password(password, cost);
  if (!hashed) return fail("Failed to hash password: " + hashed.error());
  return hashed;
}

}  // namespace kalvoro::db::auth
