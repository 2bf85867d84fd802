/*
 * Serves the embedded interface files: it maps a URL path to a table entry, decompresses it,
 * decides its content type and, for HTML, fills in nonces and builds the matching security policy
 * header. serve_asset runs the whole path and calls the other pieces in turn. The nonces written
 * into the page and those in the header must be the same numbers, so they are recorded while the
 * page text is being replaced. No result is cached, so a request decompresses its file again and
 * an HTML page gets new nonces.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kalvoro::main {
namespace {

// Only s is lowercased, so the suffix must be passed in lowercase. The same holds for the prefix
// in starts_with_ci.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Calls to() once per occurrence, so two placeholders get two different values. The search
// continues behind the inserted value, which is therefore not scanned again.
void replace_all(std::string& s, std::string_view from, const std::function<std::string()>& to, std::size_t& count) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    auto value = to();
    s.replace(pos, from.size(), value);
    pos += value.size();
    ++count;
  }
}

// Invalid UTF-8 sequences become U+FFFD, as a text decoder would read them.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start a character, such
    // as a stray continuation byte.
    int len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    // This length check is what keeps s[i + k] in range below, since the loop stops as soon as ok
    // is false.
    bool ok = len > 0 && i + len <= s.size();
    unsigned long cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && len > 1) {
      // The smallest code point that needs each length, used to reject overlong forms. C0 AF
      // decodes to 0x2F, which is below 0x80, so it does not turn into a slash. The same test
      // refuses surrogates and values above 0x10FFFF.
      static constexpr unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a valid character after a broken lead byte survives: C3 41
      // gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recognises a type from the leading bytes and returns an empty string when nothing matches, which
// sends content_type_for on to the file extension.
std::string sniff(std::string_view b) {
  auto has = [&](std::string_view sig, std::size_t at = 0) { return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig; };
  if (has("\x89PNG\r\n\x1a\n")) return "image/png";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats, so the name at offset 8 has to match as well.
  if (has("RIFF") && has("WEBP", 8)) return "image/webp";
  if (has("wOF2")) return "font/woff2";
  if (has("wOFF")) return "font/woff";
  if (has("%PDF-")) return "application/pdf";
  // The explicit length is needed because the signature contains zero bytes. Without it the view
  // would end at the first one and be empty, and an empty signature matches any input.
  if (has(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  std::size_t i = 0;
  // A UTF-8 byte order mark and leading whitespace may come before the first tag.
  if (has("\xEF\xBB\xBF")) i = 3;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  auto rest = b.substr(i);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<iframe", "<!--"}) {
    if (starts_with_ci(rest, tag)) {
      // A tag name must end there, not run on ("<header" is not "<head").
      if (rest.size() == tag.size() || tag == "<!--") return "text/html";
      char next = rest[tag.size()];
      if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r' || next == '\f') return "text/html";
    }
  }
  return {};
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits a policy at semicolons and spaces; the first word of a part is the directive name and the
// rest are its sources. Order is kept, so the header lists directives as the policy did.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // start may equal the size after a trailing semicolon. That last part is empty, gets no name and
  // is dropped.
  while (start <= policy.size()) {
    auto semi = policy.find(';', start);
    auto part = policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ') ++j;
      if (j > i) {
        if (d.name.empty()) {
          d.name = std::string(part.substr(i, j - i));
        } else {
          d.sources.emplace_back(part.substr(i, j - i));
        }
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

void add_sources(std::vector<Directive>& ds, std::string_view name, std::span<const std::uint64_t> nonces,
                 std::span<const std::string> hashes) {
  // With nothing to add the directive stays as configured. This matters because browsers ignore
  // 'unsafe-inline' in a directive once it holds a nonce or a hash.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(ds.begin(), ds.end(), [&](const Directive& d) { return d.name == name; });
  if (it == ds.end()) {
    // A newly created directive no longer falls back to default-src, so 'self' is added below to
    // keep the application's own files loadable. push_back may reallocate, hence the fresh
    // iterator.
    ds.push_back({std::string(name), {}});
    it = ds.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  // Written in decimal, exactly as serve_asset writes the number into the page; the two forms must
  // stay equal for the browser to accept the element. Hashes arrive with their quotes already in
  // place.
  for (auto n : nonces) it->sources.push_back("'nonce-" + std::to_string(n) + "'");
  for (const auto& h : hashes) it->sources.push_back(h);
}

}  // namespace

// Decodes in 64 KiB steps, so the unpacked size need not be known beforehand. Truncated input ends
// the loop asking for more data and gives nullopt, as do corrupt data and extra bytes after the
// end of the stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult r;
  std::array<std::uint8_t, 65536> buf;
  do {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Released before the result is checked, so success and failure both free the decoder.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> brotli_compress(std::string_view data, int quality) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, to which the
  // vector is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
    // An empty vector means failure; even empty input compresses to at least one byte.
    return {};
  }
  out.resize(size);
  return out;
}

// Paths are compared exactly, including case and the leading slash.
std::optional<std::string> AssetTable::get(std::string_view path) const {
  for (const auto& f : files) {
    if (f.path == path) return brotli_decompress(f.compressed);
  }
  return std::nullopt;
}

// A page without an entry in page_hashes still gets the script file hashes.
std::vector<std::string> AssetTable::csp_hashes(std::string_view html_path) const {
  std::vector<std::string> out(script_hashes.begin(), script_hashes.end());
  for (const auto& p : page_hashes) {
    if (p.path == html_path) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

// Decodes in a single pass, so "%252D" becomes "%2D" and not "-". UTF-8 is checked only after all
// bytes are joined, because one character can span several escapes, as in "%C3%A9".
std::string percent_decode_path(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += path[i];
  }
  return utf8_lossy(raw);
}

std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
  // Tested before the signatures, since an SVG that opens with a comment would otherwise be taken
  // for HTML.
  if (ends_with_ci(requested_path, ".svg")) return "image/svg+xml";
  auto sniffed = sniff(bytes);
  // A signature outranks the extension: PNG bytes requested as "logo.jpg" are served as image/png.
  // Formats that sniff does not know, such as style sheets, depend on the table below.
  if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},        {".htm", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},        {".json", "application/json"},
      {".map", "application/json"},  {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},        {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".webmanifest", "application/manifest+json"},
  };
  for (auto [ext, type] : kByExtension) {
    if (ends_with_ci(requested_path, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// For the policy "script-src 'self'" with script nonce 7 and nothing else, the result is
// "script-src 'self' 'nonce-7'"; no style-src is created.
std::string build_csp_header(std::string_view policy, std::span<const std::uint64_t> script_nonces,
                             std::span<const std::string> script_hashes, std::span<const std::uint64_t> style_nonces,
                             std::span<const std::string> style_hashes) {
  auto ds = parse_policy(policy);
  add_sources(ds, "script-src", script_nonces, script_hashes);
  add_sources(ds, "style-src", style_nonces, style_hashes);
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path, std::string_view csp_policy,
                                const NonceSource& nonce) {
  // Query, fragment and one trailing slash are removed before decoding, so an escaped "%3F" or
  // "%2F" stays part of the path.
  auto cut = url_path.find_first_of("?#");
  std::string_view raw = url_path.substr(0, cut);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_path(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  std::optional<std::string> bytes;
  std::string found;
  // Tried in order, with the entry page last. "/patients/12" looks for "/patients/12",
  // "/patients/12.html" and "/patients/12/index.html" before "/index.html" answers and client-side
  // routing takes over. An entry that fails to decompress is passed over like an absent one.
  for (const auto& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    bytes = table.get(candidate);
    if (bytes) {
      found = candidate;
      break;
    }
  }
  if (!bytes) return fail("asset not found: /" + path);

  ServedAsset out;
  out.found_path = found;
  out.content_type = content_type_for("/" + path, *bytes);
  // Decided by the entry found, not by the path requested, so a route answered by the entry page
  // also gets its nonces and policy.
  if (ends_with_ci(found, ".html")) {
    std::string text = utf8_lossy(*bytes);
    // A caller can supply predictable numbers, for instance to compare output; otherwise each
    // nonce is 64 random bits from libsodium.
    NonceSource next = nonce ? nonce : NonceSource([] {
      std::uint64_t n = 0;
      randombytes_buf(&n, sizeof n);
      return n;
    });
    std::vector<std::uint64_t> script_nonces;
    std::vector<std::uint64_t> style_nonces;
    std::size_t count = 0;
    replace_all(text, kScriptNoncePlaceholder, [&] {
      script_nonces.push_back(next());
      return std::to_string(script_nonces.back());
    }, count);
    replace_all(text, kStyleNoncePlaceholder, [&] {
      style_nonces.push_back(next());
      return std::to_string(style_nonces.back());
    }, count);
    auto hashes = table.csp_hashes(found);
    // Must come after both replacements, because only then do the lists hold all the nonces
    // present in the page.
    out.content_security_policy = build_csp_header(csp_policy, script_nonces, hashes, style_nonces, {});
    out.body = std::move(text);
  } else {
    out.body = std::move(*bytes);
  }
  return out;
}

}  // namespace kalvoro::main
