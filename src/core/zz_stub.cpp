// TEMPORARY STAND-IN (not committed)
#include <sodium.h>
#include <ctime>
#include "core/codec.hpp"
#include "core/time.hpp"
#include "crypto/keyring.hpp"
namespace kalvoro {
// The buffer has one extra byte because sodium_bin2hex ends its output with a NUL, which pop_back
// removes: 2 bytes fill 5 and leave 4 characters.
std::string hex_encode(std::span<const std::uint8_t> b) { std::string s(b.size()*2+1,'\0'); sodium_bin2hex(s.data(), s.size(), b.data(), b.size()); s.pop_back(); return s; }
std::string base64_encode(std::span<const std::uint8_t> b, Base64) { std::string s(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0'); sodium_bin2base64(s.data(), s.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL); s.pop_back(); return s; }
// Decoded bytes never outnumber the characters, so t.size() is room enough, and n cuts the rest
// off. As no end pointer is passed, a stray character anywhere fails the whole decode.
Result<Bytes> base64_decode(std::string_view t, Base64) { Bytes out(t.size()); size_t n=0; if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL)!=0) return fail("bad"); out.resize(n); return out; }
bool is_valid_utf8(std::string_view) { return true; }
std::string format_compact_utc(std::chrono::system_clock::time_point t) { std::time_t tt = std::chrono::system_clock::to_time_t(t); std::tm tm; gmtime_r(&tt,&tm); char b[32]; strftime(b,32,"%Y%m%d%H%M%S",&tm); return b; }
}
namespace kalvoro::crypto {
std::string KeyringError::text() const { switch(kind){case KeyringErrorKind::NotFound: return "keyring entry not found"; case KeyringErrorKind::Backend: return "keyring backend error: "+detail; default: return "invalid stored value format";} }
// A failed lookup passes on the keyring's own error, while stored text that does not decode
// becomes InvalidFormat.
KeyringResult<std::vector<std::uint8_t>> keyring_get_bytes(Keyring& k, std::string_view s, std::string_view a) { auto v = k.get(s,a); if(!v) return std::unexpected(v.error()); auto d = base64_decode(*v); if(!d) return std::unexpected(KeyringError{KeyringErrorKind::InvalidFormat,""}); return *d; }
// Stores Base64 text, which keyring_get_bytes decodes; changing one without the other makes
// existing entries unreadable.
KeyringResult<void> keyring_set_bytes(Keyring& k, std::string_view s, std::string_view a, std::span<const std::uint8_t> b) { return k.set(s,a,base64_encode(b)); }
}
