#pragma once
// The LAN lab: real devices on a real (virtual) network, for the LAN sync tests.
//
//  - one network namespace per device, each joined by a veth pair to one bridge that lives in a
//    namespace of its own, with an address and a default route (the limited broadcast needs one);
//  - per device node: a data folder, a machine id of its own (bound over /etc/machine-id and
//    /var/lib/dbus/machine-id for that process only) and a session bus with an unlocked keyring
//    (tests/support/with-keyring.sh) that outlives the node, so a restarted node finds its keys;
//  - kalvoro-node driven on standard input, its standard error kept per run;
//  - kill -9, restart, link down and up (the bridge's side of the device's cable), `tc netem` loss;
//  - the datagrams seen on the bridge, captured with a packet socket in the bridge's namespace.
//
// Names carry the process id and a per-lab number, so parallel tests never meet; whatever a lab
// made is removed when it goes (processes by id, then namespaces, then folders), also after a
// failed test, and a lab left behind by a process that died is swept at the next creation.
//
// Without the right to make namespaces `create` fails with the failing command's text: the test
// skips with it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kalvoro::testing {

// A command line's outcome.
struct CommandOutput {
  int status = -1;  // exit status, or -1 when it could not run
  std::string output;
};
// Runs `argv` (looked up on the path) with `input` on its standard input; standard output and
// error together.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input = {});
// "argv ...: <output or status>" when the command did not exit 0.
Status run_checked(const std::vector<std::string>& argv, const std::string& input = {});

class LanLab;

// The stand-in cloud on the lab network, so that nodes sign in as members do: it runs in the
// bridge's namespace on the bridge's own address, with a certificate for that address from the
// test authority. Nodes started after it are pointed at it.
class LabCloud {
 public:
  ~LabCloud();
  LabCloud(const LabCloud&) = delete;
  LabCloud& operator=(const LabCloud&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& ca_file() const { return ca_file_; }

  // A control call (made from the bridge's namespace: the cloud is reachable only on the lab
  // network); the reply's "data".
  Result<nlohmann::json> control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nlohmann::json::object());
  // The new user's id.
  Result<std::string> add_user(const std::string& email, const std::string& password);
  // A one-time code the program exchanges for the user's tokens, as the browser hands it over.
  Result<std::string> desktop_code(const std::string& email, const std::string& device_id);
  // The organization's members: (user id, role).
  Status set_members(const std::string& org_id, const std::vector<std::pair<std::string, std::string>>& members);

 private:
  friend class LanLab;
  LabCloud() = default;

  std::string bridge_ns_;
  std::string base_url_;
  std::string ca_file_;
  pid_t pid_ = -1;
};

struct LabNamespace {
  std::string name;         // the device's network namespace
  std::string address;      // its IPv4 address on the lab network
  std::string bridge_port;  // its cable's end on the bridge (in the bridge's namespace)
};

// One kalvoro-node process (and its restarts) with its own folders, machine id and keyring.
class LabNode {
 public:
  ~LabNode();
  LabNode(const LabNode&) = delete;
  LabNode& operator=(const LabNode&) = delete;

  // Starts the process (again); commands sent earlier than the start-up's end wait for it.
  Status start();
  // One request; its "result" or its "error" text. Fails when no answer comes within `limit`.
  Result<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                              std::chrono::milliseconds limit = std::chrono::seconds(60));
  // kill -9, and waits for the process to be gone.
  void kill9();
  // Ends the node's input as a host at exit does; its exit status once it ended within `limit`
  // (else it is killed and the result is an error).
  Result<int> end_input(std::chrono::milliseconds limit);
  bool running() const;
  // Everything the current run wrote on standard error (where the program's console lines go).
  std::string log() const;
  // Waits until the current run's log holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit);
  // Waits until the current run has written an event line `name` whose payload `match` accepts
  // (one already written counts); when its line was read, or none within `limit`.
  std::optional<std::chrono::steady_clock::time_point> wait_for_event(
      const std::string& name, const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit);

  // The device id the program stamps rows with: MD5 of this node's machine id file.
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& label() const { return label_; }
  const LabNamespace& place() const { return *place_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Runs one of the test programs beside the node (`program`, a file next to kalvoro-node) as the
  // node would run: its namespace, folders, machine id and keyring.
  CommandOutput run_tool(const std::string& program, const std::vector<std::string>& args);

  // Signs `email` in on this node as the browser hand-over does: a one-time code from the lab's
  // cloud exchanged by the program. The user's id.
  Result<std::string> sign_in(const std::string& email);

  // Stores `secret_text` in this node's keyring under (service, account), as the program would
  // find it (the program's own schema).
  Status seed_keyring(const std::string& service, const std::string& account, const std::string& secret_text);

  // From the next start on, this node's wall clock reads `ahead` off the machine's (negative:
  // behind), as on a computer whose date is set wrong; its monotonic clock is left alone.
  void set_clock_ahead(std::chrono::seconds ahead) { clock_ahead_ = ahead; }
  // From the next start on, this node's processes also get `entry` ("NAME=value": a test build's
  // override, say).
  void add_environment(std::string entry) { extra_environment_.push_back(std::move(entry)); }

 private:
  friend class LanLab;
  LabNode(LanLab& lab, const LabNamespace& place, std::string label, std::filesystem::path root);
  Status start_keeper();
  void stop_process();
  // What every process of this node runs with: its folders and session bus, and the command prefix
  // that puts `program` in its namespace with its machine id.
  std::vector<std::string> node_environment() const;
  std::vector<std::string> node_launch(const std::filesystem::path& program) const;
  void read_replies(int fd);

  LanLab& lab_;
  const LabNamespace* place_;
  std::string label_;
  std::filesystem::path root_, data_dir_, machine_id_file_;
  std::string fingerprint_;
  std::string bus_address_;
  pid_t keeper_ = -1;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int run_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable replied_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::chrono::steady_clock::time_point> read_at_;  // when each of `lines_` was read
  bool output_ended_ = false;  // the current run's standard output reached its end
  std::int64_t next_id_ = 1;
  std::chrono::seconds clock_ahead_{0};
  std::vector<std::string> extra_environment_;
};

// A datagram seen on the bridge.
struct SeenDatagram {
  std::chrono::steady_clock::time_point at;
  std::string source;  // the sender's address
  std::string text;    // the UDP payload
  // Sent to every device on the cable (the broadcast MAC), not to one network card: the bridge
  // hands it to all of them.
  bool broadcast = false;
};

// A TCP segment seen on the bridge, with its payload.
struct SeenSegment {
  std::string source, destination;  // "address:port"
  std::uint32_t seq = 0;
  std::string payload;
};

// A text frame of a WebSocket connection seen on the bridge, unmasked, with its direction.
struct SeenText {
  std::string from, to;  // "address:port"
  std::string text;
};

class LanLab {
 public:
  // `label` names the lab in its namespaces and folders (the test's name, say).
  static Result<std::unique_ptr<LanLab>> create(const std::string& label);
  ~LanLab();
  LanLab(const LanLab&) = delete;
  LanLab& operator=(const LanLab&) = delete;

  // A device namespace on the bridge.
  Result<LabNamespace*> add_namespace();
  // A node in `place` (several may share one namespace).
  Result<LabNode*> add_node(LabNamespace& place, const std::string& label);
  // A node in a namespace of its own.
  Result<LabNode*> add_device(const std::string& label);

  // The device's cable pulled out and put back (at the bridge's end).
  Status link_down(const LabNamespace& place);
  Status link_up(const LabNamespace& place);
  // Loss on the device's outgoing traffic (netem, else the packet filter's random drop); fails
  // when the kernel has neither.
  Status set_loss(const LabNamespace& place, int percent);

  // Starts the stand-in cloud on the bridge (once); nodes started from then on use it.
  Result<LabCloud*> start_cloud();
  LabCloud* cloud() const { return cloud_.get(); }

  // Starts keeping every discovery datagram that crosses the bridge, and every TCP segment between
  // the devices (the bridge is put in promiscuous mode, so that it sees what it forwards).
  Status start_capture();
  std::vector<SeenDatagram> datagrams() const;
  std::vector<SeenSegment> segments() const;
  // The text frames of every WebSocket connection the capture saw, each stream put in order of its
  // sequence numbers and read past its HTTP upgrade; client frames unmasked.
  std::vector<SeenText> websocket_texts() const;
  // Every byte of every TCP payload seen, in capture order (for searching what crossed at all).
  std::string raw_tcp_bytes() const;
  // Waits for a datagram that `match` accepts, seen after `since`.
  std::optional<SeenDatagram> wait_for_datagram(const std::function<bool(const SeenDatagram&)>& match,
                                                std::chrono::milliseconds limit,
                                                std::chrono::steady_clock::time_point since = {});

  // Runs `fn` on this thread inside `place`'s network namespace (a socket made there stays there).
  static Status run_in(const LabNamespace& place, const std::function<void()>& fn);

  const std::string& bridge_namespace() const { return bridge_ns_; }
  const std::filesystem::path& root() const { return root_; }
  static std::filesystem::path node_binary();
  static std::filesystem::path keyring_script();

 private:
  LanLab() = default;
  void capture_loop(int fd);
  void clean_up();

  std::string prefix_;
  std::string bridge_ns_;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<LabNamespace>> namespaces_;
  std::vector<std::unique_ptr<LabNode>> nodes_;
  std::unique_ptr<LabCloud> cloud_;
  int capture_fd_ = -1;
  int capture_stop_[2] = {-1, -1};
  std::thread capture_;
  mutable std::mutex capture_mutex_;
  std::condition_variable captured_;
  std::vector<SeenDatagram> seen_;
  std::vector<SeenSegment> segments_;
};

}  // namespace kalvoro::testing
