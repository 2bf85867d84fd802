// kalvoro-test-browser: what a member's browser does with a sign-in address, for tests. Registered
// as the https handler in a test's own XDG folders, it is started with the address, follows the
// redirects (https to the stand-in, then the plain http redirect to the program's loopback
// listener) and ends.
//
//   KALVORO_TEST_BROWSER_CA   an extra trust anchor (the test CA)
//   KALVORO_TEST_BROWSER_LOG  a file that gets one line per page: "<status> <address without query>"
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::size_t ignore(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void note(const char* log, long status, const std::string& url) {
  if (!log || !*log) return;
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "%ld %s\n", status, url.substr(0, url.find('?')).c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kalvoro-test-browser URL\n");
    return 2;
  }
  const char* ca = std::getenv("KALVORO_TEST_BROWSER_CA");
  const char* log = std::getenv("KALVORO_TEST_BROWSER_LOG");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string url = argv[1];
  long status = 0;
  for (int hop = 0; hop < 6; ++hop) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ignore);
    if (ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      note(log, -1, url);
      curl_easy_cleanup(c);
      return 1;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    note(log, status, url);
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    const std::string location = next ? next : "";
    curl_easy_cleanup(c);
    if (status < 300 || status > 399 || location.empty()) break;
    url = location;
  }
  return status == 200 ? 0 : 1;
}
