#include "support/cloud_standin.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "net/http.hpp"

extern char** environ;

namespace kalvoro::testing {
namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
  // The shell discards the command's output, so the exception carries the command itself, which
  // can be run by hand to see why it failed.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificate step failed: " + command);
  }
}

fs::path standin_program() {
  // A non-empty environment variable wins; unset or empty falls back to the program beside the
  // running test binary.
  if (const char* p = std::getenv("KALVORO_CLOUD_STANDIN"); p && *p) return p;
  return fs::read_symlink("/proc/self/exe").parent_path() / "kalvoro-cloud-standin";
}

}  // namespace

const TestCertificates& test_certificates() {
  // A function-local static is initialized once even when several threads call at the same time;
  // the others wait until the files exist.
  static const TestCertificates certs = [] {
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-test-tls-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    fs::path dir = tmpl;
    // The exit handler is a plain function pointer and cannot capture, so the folder's path is
    // kept in a static. It is constructed before the handler is registered, and is therefore still
    // alive when the handler runs.
    static fs::path made = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    std::string d = dir.string();
    run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj '/CN=Kalvoro test CA' -keyout {0}/ca.key -out {0}/ca.pem "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                    d));
    // This makes only a key and a signing request; the certificate comes from the last step, which
    // needs the authority's key and the extension file too.
    run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-subj '/CN=127.0.0.1' -keyout {0}/server.key -out {0}/server.csr",
                    d));
    std::ofstream(dir / "server.ext") << "basicConstraints=CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=serverAuth\n"
                                         "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                    "-days 2 -extfile {0}/server.ext -out {0}/server.pem",
                    d));
    return c;
  }();
  return certs;
}

CloudStandin::CloudStandin(std::vector<std::string> extra_args) {
  // Loopback traffic must never go through a proxy the environment names.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  const auto& certs = test_certificates();
  std::vector<std::string> args = {standin_program().string(), "--cert", certs.cert.string(), "--key",
                                   certs.key.string(), "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start " + args[0]);
  }
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  auto colon = line.rfind(':');
  if (!line.starts_with("listening on ") || colon == std::string::npos) {
    throw std::runtime_error("the stand-in cloud did not start: " + line);
  }
  port_ = static_cast<unsigned>(std::stoul(line.substr(colon + 1)));
}

CloudStandin::~CloudStandin() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string CloudStandin::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

net::CloudEndpoint CloudStandin::endpoint() const {
  net::CloudEndpoint e;
  e.base_url = base_url();
  e.ca_file = test_certificates().ca.string();
  return e;
}

nlohmann::json CloudStandin::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  net::HttpRequest r;
  r.method = method;
  r.url = base_url() + path;
  if (method != "GET") {
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
  }
  net::HttpOptions o;
  o.total_limit = std::chrono::seconds(10);
  o.ca_file = test_certificates().ca.string();
  auto reply = net::send_http(r, o);
  if (!reply) throw std::runtime_error("control call failed: " + reply.error().detail);
  auto j = nlohmann::json::parse(reply->body);
  // Status 200 alone is not enough: the body must also say success, and a missing flag counts as
  // false. A successful reply without data yields null.
  if (reply->status != 200 || !j.value("success", false)) throw std::runtime_error("control call refused: " + reply->body);
  return j.contains("data") ? j["data"] : nlohmann::json();
}

std::string CloudStandin::add_user(const std::string& email, const std::string& password, nlohmann::json extra) {
  // Set after the caller's fields, so an email or password inside extra is overwritten by the
  // arguments.
  extra["email"] = email;
  extra["password"] = password;
  return control("POST", "/__control/users", extra)["id"];
}

std::string CloudStandin::desktop_code(const std::string& email) {
  return control("POST", "/__control/desktop-code", {{"email", email}})["code"];
}

void CloudStandin::script(nlohmann::json reply) { control("POST", "/__control/script", reply); }

void CloudStandin::expire_tokens() { control("POST", "/__control/expire"); }

nlohmann::json CloudStandin::requests() { return control("GET", "/__control/requests"); }

std::vector<nlohmann::json> CloudStandin::requests_to(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (r["path"] == path) out.push_back(r);
  }
  return out;
}

}  // namespace kalvoro::testing
