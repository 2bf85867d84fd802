// The window's scheme serves the embedded interface: entry-page fallback for client routes, content
// types by signature and extension, and the security-policy header on HTML only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/assets.hpp"

namespace kalvoro::main {
namespace {

const std::string kIndex =
    "<!doctype html><html lang=\"en\"><head><title>Kalvoro</title></head><body><div id=\"root\"></div></body></html>";
const std::string kScript = "export const x = 1;\n";
const std::string kStyle = "body{margin:0}";
// Begins with the PNG signature; what follows is no real image, as only the leading bytes matter
// for the content type.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// The style stands between the two scripts on purpose: the nonce test relies on this order to show
// that numbers are handed out by kind and not by position.
const std::string kNonced =
    "<!doctype html><script nonce=\"__KALVORO_SCRIPT_NONCE__\">a()</script>"
    "<style nonce=\"__KALVORO_STYLE_NONCE__\"></style><script nonce=\"__KALVORO_SCRIPT_NONCE__\">b()</script>";

// Holds the data behind an AssetTable. page_extra belongs to /index.html alone, while hashes is
// given for the table as a whole. The string views and the table refer to storage that must stay
// alive while assets are served, so keep the Fixture itself and not just a copy of its table.
struct Fixture {
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<AssetFile> files;
  std::vector<std::string_view> hashes{"'sha256-AAAA='", "'sha256-BBBB='"};
  std::vector<std::string_view> page_extra{"'sha256-PAGE='"};
  std::vector<PageHashes> pages;
  AssetTable table;

  Fixture() {
    const std::pair<std::string_view, const std::string*> entries[] = {
        {"/index.html", &kIndex},
        {"/assets/index-AbC12_-x.js", &kScript},
        {"/assets/index-Zz9.css", &kStyle},
        {"/logo.png", &kPng},
        {"/docs/index.html", &kIndex},
        {"/about.html", &kIndex},
        {"/nonced.html", &kNonced},
    };
    // Reserves one slot more than the entries, for the damaged blob, so that no later push_back
    // moves blobs already handed to files.
    blobs.reserve(std::size(entries) + 1);
    for (auto [path, body] : entries) {
      // Bodies go into the table Brotli-compressed; serve_asset returns them unpacked.
      blobs.push_back(brotli_compress(*body));
      files.push_back({path, blobs.back()});
    }
    // A damaged entry counts as absent.
    blobs.push_back({0x01, 0x02, 0x03});
    files.push_back({"/broken.js", blobs.back()});
    pages.push_back({"/index.html", page_extra});
    // Made last, when the three lists are complete.
    table = AssetTable{files, hashes, pages};
  }
};

// Must equal what content_security_policy builds, which the entry-page test checks at its end.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob:; font-src 'self' data:; connect-src 'self' https://api.talmerin.com https://*.talmerin.com "
    "wss://*.talmerin.com; form-action 'self'";

TEST(Assets, ResolvesPathsWithFallbacksAndContentTypes) {
  Fixture f;
  struct Case {
    const char* request;
    const char* found;
    const char* type;
    bool csp;
  };
  // Query and fragment are cut off and percent escapes decoded (%2D becomes "-") before the
  // lookup. If the path has no file, the same path with ".html" or "/index.html" appended may
  // match, as for /about and /docs; otherwise the entry page answers. A malformed escape or a path
  // climbing upwards ends there too. The policy column follows the file found and not the content
  // type, so the icon request has the header although its type is an image.
  const Case cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
      {"/patients/42?tab=notes#top", "/index.html", "text/html", true},
      {"/assets/index-AbC12_-x.js", "/assets/index-AbC12_-x.js", "text/javascript", false},
      {"/assets/index%2DAbC12_-x.js", "/assets/index-AbC12_-x.js", "text/javascript", false},
      {"/assets/index-AbC12_-x.js?v=2", "/assets/index-AbC12_-x.js", "text/javascript", false},
      {"/assets/index-Zz9.css", "/assets/index-Zz9.css", "text/css", false},
      {"/logo.png", "/logo.png", "image/png", false},
      {"/about", "/about.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/docs", "/docs/index.html", "text/html", true},
      // Unknown files get the entry page; an icon request keeps its own type.
      {"/favicon.svg", "/index.html", "image/svg+xml", true},
      {"/assets/missing-1234abcd.js", "/index.html", "text/html", true},
      {"/broken.js", "/index.html", "text/html", true},
      {"/../../etc/passwd", "/index.html", "text/html", true},
      {"/%ZZ", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(f.table, c.request, kPolicy);
    // The message is evaluated only on failure, so r.error() is not touched when a value is
    // present.
    ASSERT_TRUE(r) << c.request << ": " << r.error();
    EXPECT_EQ(r->found_path, c.found) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    EXPECT_EQ(r->content_security_policy.has_value(), c.csp) << c.request;
  }
  // A decoded body shows that the right file was unpacked; the second check shows that a fallback
  // returns the whole entry page.
  EXPECT_EQ(serve_asset(f.table, "/assets/index-AbC12_-x.js", kPolicy)->body, kScript);
  EXPECT_EQ(serve_asset(f.table, "/nowhere", kPolicy)->body, kIndex);
}

// The last fallback needs an /index.html. Without one the lookup fails, and the error names the
// path requested, not the entry page that was tried.
TEST(Assets, TableWithoutEntryPageReportsMissingAsset) {
  auto blob = brotli_compress(kScript);
  std::vector<AssetFile> files{{"/app.js", blob}};
  AssetTable t{files, {}, {}};
  auto r = serve_asset(t, "/other", kPolicy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset not found: /other");
}

TEST(Assets, EntryPagePolicyAddsScriptHashesOnly) {
  Fixture f;
  // The entry page contains no nonce placeholders, so its policy gains hashes only: first those of
  // the table, then the page's own. style-src stays as configured.
  auto r = serve_asset(f.table, "/", kPolicy);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->content_security_policy,
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAAA=' 'sha256-BBBB=' 'sha256-PAGE='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' "
            "https://api.talmerin.com https://*.talmerin.com wss://*.talmerin.com; form-action 'self'");
  // The configured policy itself is the one the compiled-in configuration carries.
  EXPECT_EQ(content_security_policy("https://api.talmerin.com", "talmerin.com"), kPolicy);
}

TEST(Assets, NoncesReplacePlaceholdersAndEnterThePolicy) {
  Fixture f;
  // The generator is passed in to make the numbers predictable: starting at 41, it yields 42, 43
  // and 44.
  std::uint64_t next = 41;
  auto r = serve_asset(f.table, "/nonced.html", kPolicy, [&] { return ++next; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("__KALVORO_"), std::string::npos);
  // Scripts are numbered first, 42 and 43, and the style gets 44 although it comes before the
  // second script in the page. Each placeholder gets its own number.
  EXPECT_NE(r->body.find("nonce=\"42\">a()"), std::string::npos);
  EXPECT_NE(r->body.find("nonce=\"44\"></style>"), std::string::npos);
  EXPECT_NE(r->body.find("nonce=\"43\">b()"), std::string::npos);
  // Nonces come before hashes within script-src, and they must be the same numbers as in the body,
  // or the browser would not match them to the elements.
  EXPECT_NE(r->content_security_policy->find("script-src 'self' 'unsafe-inline' 'nonce-42' 'nonce-43' 'sha256-AAAA='"),
            std::string::npos);
  // The semicolon in the expected text shows that nothing follows the nonce: script hashes do not
  // leak into style-src.
  EXPECT_NE(r->content_security_policy->find("style-src 'self' 'unsafe-inline' 'nonce-44';"), std::string::npos);
  // Fresh random numbers per response by default.
  auto a = serve_asset(f.table, "/nonced.html", kPolicy);
  auto b = serve_asset(f.table, "/nonced.html", kPolicy);
  EXPECT_NE(a->body, b->body);
}

TEST(Assets, PolicyHeaderTable) {
  struct Case {
    const char* policy;
    std::vector<std::uint64_t> script_nonces;
    std::vector<std::string> script_hashes;
    std::vector<std::uint64_t> style_nonces;
    const char* header;
  };
  // Only a directive with something to add is touched. If it is missing, it is appended starting
  // with 'self'; if it exists without 'self', as in the third case, 'self' is put in front; if it
  // already has it, it is not doubled. Stray blanks and a trailing semicolon disappear, as the
  // fourth case shows.
  const Case cases[] = {
      {"default-src 'self'", {}, {}, {}, "default-src 'self'"},
      {"default-src 'self'", {}, {"'sha256-X='"}, {}, "default-src 'self'; script-src 'self' 'sha256-X='"},
      {"script-src 'unsafe-inline'", {7}, {}, {}, "script-src 'self' 'unsafe-inline' 'nonce-7'"},
      {"default-src  'self' ;  style-src 'self';", {}, {}, {9}, "default-src 'self'; style-src 'self' 'nonce-9'"},
      {"img-src data:", {1}, {"'sha256-H='"}, {2},
       "img-src data:; script-src 'self' 'nonce-1' 'sha256-H='; style-src 'self' 'nonce-2'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_csp_header(c.policy, c.script_nonces, c.script_hashes, c.style_nonces, {}), c.header) << c.policy;
  }
}

TEST(Assets, ContentTypeBySignatureThenExtension) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  // Recognised content wins over the extension, so "<html>" in /x.js is served as HTML, except
  // that .svg keeps its own type. Leading blanks and letter case do not matter to the HTML check,
  // but the tag must match as a whole: "<header>" is not taken for "<head>". When neither content
  // nor extension says anything, the type is application/octet-stream.
  const Case cases[] = {
      {"/a.js", "let a", "text/javascript"},
      {"/a.mjs", "let a", "text/javascript"},
      {"/a.css", "a{}", "text/css"},
      {"/a.html", "plain words", "text/html"},
      {"/route", "  <!DOCTYPE html><p>", "text/html"},
      {"/route", "<header>", "application/octet-stream"},
      {"/x.js", "<html>", "text/html"},
      {"/x.svg", "<html>", "image/svg+xml"},
      {"/f.woff2", "wOF2....", "font/woff2"},
      {"/img", std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {"/data.json", "{}", "application/json"},
      {"/blob", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
}  // namespace kalvoro::main
