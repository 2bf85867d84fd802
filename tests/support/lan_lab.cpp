#include "support/lan_lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "net/http.hpp"
#include "support/cloud_standin.hpp"

// Declared by hand for the C library's environment block; the processes spawned here get an
// explicit environment instead, built by base_environment and node_environment.
extern char** environ;

namespace kalvoro::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Namespace names carry the owner's process id right after this prefix, as in kvlab-1234-2-d0 for
// process 1234, its second lab, device 0. sweep_abandoned_labs reads the id back from that place,
// so the layout made in create and the parsing there must change together.
constexpr std::string_view kLabPrefix = "kvlab-";
// The bridge's own address, taken only when the lab serves the stand-in cloud.
constexpr std::string_view kBridgeAddress = "10.200.0.1";
// Locally administered; set by hand, so the bridge keeps it whichever ports join.
constexpr std::string_view kBridgeHardwareAddress = "02:00:0a:c8:00:01";

std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged while
// it is in use. The closing null is the end mark that the exec family requires.
std::vector<char*> raw(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads until every write end of the pipe is closed, so the caller must close its own copy first
// or this never returns. An error other than an interruption ends the reading, and what came
// before it is returned.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so messages built from a log
// that does not exist yet simply lack its text.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment a lab process gets: a small fixed set, plus the sanitizers' settings.
std::vector<std::string> base_environment() {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  // Variables that are not set in the test's own environment are left out altogether, not passed
  // on as empty ones.
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "KALVORO_TEST_PLATFORM_IDENTITY_KEY"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  return env;
}

// A negative descriptor leaves that stream as inherited. The strings are taken by value because
// raw needs writable storage that lives until the spawn call has returned. With own_group the
// child leads a new process group whose id is its own pid, which is what lets kill_and_reap reach
// its descendants too.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in_fd, int out_fd, int err_fd,
            bool own_group, std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry close-on-exec, so 0, 1 and 2 survive the exec while the
  // O_CLOEXEC originals vanish. That keeps a child from holding the far end of its own pipes open,
  // which would hide the end of input from it.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  auto args = raw(argv);
  auto envp = raw(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and need not set errno, so the message is made
  // from rc.
  if (rc != 0) {
    if (error) *error = joined(argv) + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

void kill_and_reap(pid_t pid, bool group) {
  // This guard matters because kill gives special meaning to such values: 0 addresses the caller's
  // own process group and -1 every process the caller may signal, which for root is nearly the
  // whole machine. A pid left at -1 by a failed spawn must therefore stop here.
  if (pid <= 0) return;
  ::kill(group ? -pid : pid, SIGKILL);
  int status = 0;
  // Waiting after the kill removes the zombie and makes sure the process is gone before the caller
  // goes on to tear down what it was using.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The inode of a process's network namespace, or 0.
ino_t netns_inode_of(const fs::path& ns_file) {
  // stat follows the link under /proc and the mount under /var/run/netns to the same namespace
  // object, so equal inode numbers mean the same network namespace.
  struct ::stat st {};
  return ::stat(ns_file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every process still living in the namespace `name` (the lab's own stragglers: a keyring daemon
// that left its session, say) is killed by its id, so the namespace can go.
void kill_processes_in(const std::string& name) {
  const ino_t target = netns_inode_of(fs::path("/var/run/netns") / name);
  // Without this return a missing namespace would give 0, which is also the value for each process
  // whose ns file cannot be read, and those would then all match and be killed.
  if (target == 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; the others, such as meminfo, would make
    // std::stoi throw.
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    if (netns_inode_of(entry.path() / "ns" / "net") == target) ::kill(std::stoi(pid_text), SIGKILL);
  }
}

void delete_namespace(const std::string& name) {
  kill_processes_in(name);
  // A failed deletion is tried again every 100 ms, up to 50 times, so the wait is about five
  // seconds at most. After that the function gives up silently, since its callers are cleaning up
  // and have nobody to report to.
  for (int i = 0; i < 50; ++i) {
    if (run_command({"ip", "netns", "del", name}).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Labs of processes that are gone (a test that crashed) are removed.
void sweep_abandoned_labs() {
  auto listed = run_command({"ip", "netns", "list"});
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    // A listed line may carry an id after the name, as in "kvlab-1234-1-d0 (id: 3)". Cutting at
    // the first space leaves the name, dropping the prefix leaves "1234-1-d0", and cutting at the
    // dash leaves the process id 1234.
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kLabPrefix)) continue;
    const std::string rest = name.substr(kLabPrefix.size());
    const std::string pid = rest.substr(0, rest.find('-'));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A living owner keeps its labs, so test programs running side by side do not remove each
    // other's namespaces. If the id has since been taken by another process, the lab is kept as
    // well until that one ends.
    if (fs::exists(fs::path("/proc") / pid)) continue;
    delete_namespace(name);
  }
}

// Runs `fn` on this thread inside the namespace `name`, then returns to where the thread was.
template <class F>
Status in_namespace(const std::string& name, F fn) {
  // setns moves only the calling thread, so the way back has to be this thread's own namespace;
  // /proc/self would name the main thread's. A socket that fn opens stays in the namespace it was
  // opened in after the thread has returned, which start_capture relies on.
  const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open((fs::path("/var/run/netns") / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (here < 0 || there < 0) {
    if (here >= 0) ::close(here);
    if (there >= 0) ::close(there);
    return fail("open the namespace " + name + ": " + std::strerror(errno));
  }
  if (::setns(there, CLONE_NEWNET) != 0) {
    // The text is taken before the two close calls, because either of them may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(here);
    ::close(there);
    return fail("setns " + name + ": " + why);
  }
  fn();
  (void)::setns(here, CLONE_NEWNET);
  ::close(here);
  ::close(there);
  return ok();
}

// Gives two characters per byte, so 16 bytes make 32 characters: a value of 0xa7 adds 'a' from its
// upper four bits and '7' from its lower four.
std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

// Numbers the labs of this process, so that two labs alive at once differ in prefix although they
// share a process id. It is atomic because labs may be created from several threads.
std::atomic<int> g_lab_counter{0};

}  // namespace

// Standard output and standard error go into the same pipe and come back as one text. The status
// is the exit code, or -1 both for a command that could not be started, with the reason as output,
// and for one that a signal ended.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  std::string error;
  const pid_t pid = spawn(argv, base_environment(), in[0], out[1], out[1], false, &error);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {-1, error};
  }
  // The input is handed over before any output is read, and closing the write end afterwards is
  // what tells a command reading its standard input that nothing more follows. Empty input thus
  // means an immediate end of file.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  CommandOutput r;
  // The output is drained before the wait: a command that fills the pipe would otherwise block on
  // its write and never exit.
  r.output = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// On failure the error starts with the command line and goes on with what the command printed,
// less its trailing line ends; a silent command gives "exit status 2" or the like in its place.
Status run_checked(const std::vector<std::string>& argv, const std::string& input) {
  auto r = run_command(argv, input);
  if (r.status == 0) return ok();
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return fail(joined(argv) + ": " + (out.empty() ? "exit status " + std::to_string(r.status) : out));
}

Status LanLab::run_in(const LabNamespace& place, const std::function<void()>& fn) {
  return in_namespace(place.name, fn);
}

// Programs of the build are looked up beside the running test executable, found through
// /proc/self/exe, so the working directory of the test plays no part.
fs::path LanLab::node_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kalvoro-node"; }
fs::path LanLab::keyring_script() { return fs::path(KALVORO_SOURCE_DIR) / "tests/support/with-keyring.sh"; }

Result<std::unique_ptr<LanLab>> LanLab::create(const std::string& label) {
  if (::geteuid() != 0) return fail(std::string("ip netns add: the lab needs root (network namespaces)"));
  sweep_abandoned_labs();
  std::unique_ptr<LanLab> lab(new LanLab());
  const int n = ++g_lab_counter;
  // The second lab of process 1234 gets the prefix kvlab-1234-2, and its bridge namespace is
  // kvlab-1234-2-br.
  lab->prefix_ = std::string(kLabPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
  lab->bridge_ns_ = lab->prefix_ + "-br";
  std::string tag;
  // Characters other than letters and digits become underscores, so "two nodes/a" turns into
  // two_nodes_a, and at most 40 of them are used. The label appears only in the directory's name,
  // not in the names of the namespaces.
  for (char c : label) tag += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  lab->root_ = fs::temp_directory_path() / (lab->prefix_ + "-" + tag.substr(0, 40));
  std::error_code ec;
  // Process ids come round again, so a directory of the same name may be left from an earlier run;
  // nothing from it may leak into this lab.
  fs::remove_all(lab->root_, ec);
  fs::create_directories(lab->root_);
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", lab->bridge_ns_},
           {"ip", "-n", lab->bridge_ns_, "link", "set", "lo", "up"},
           {"ip", "-n", lab->bridge_ns_, "link", "add", "br0", "type", "bridge"},
           // An address of its own: a bridge left to take the lowest of its ports' addresses takes
           // a new one whenever a device's port joins with a lower one, and every device still
           // holding the old one in its neighbour table loses the cloud on the bridge for as long
           // as the entry lives (tens of seconds).
           {"ip", "-n", lab->bridge_ns_, "link", "set", "br0", "address", std::string(kBridgeHardwareAddress)},
           {"ip", "-n", lab->bridge_ns_, "link", "set", "br0", "up"}}) {
    if (auto s = run_checked(cmd); !s) {
      lab->clean_up();
      return fail(s.error());
    }
  }
  return lab;
}

LanLab::~LanLab() { clean_up(); }

void LanLab::clean_up() {
  // Nodes go first because they hold a reference to this lab and a pointer to their LabNamespace,
  // and because their processes live in the namespaces deleted below.
  nodes_.clear();  // each node kills its process and its keyring's session
  cloud_.reset();
  // The loop sleeps in poll without a limit, so a byte in the stop pipe is what wakes it. Only
  // after the join may the descriptors be closed, since the thread polls them until then.
  if (capture_.joinable()) {
    (void)!::write(capture_stop_[1], "x", 1);
    capture_.join();
  }
  for (int fd : {capture_fd_, capture_stop_[0], capture_stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  capture_fd_ = capture_stop_[0] = capture_stop_[1] = -1;
  for (const auto& ns : namespaces_) delete_namespace(ns->name);
  namespaces_.clear();
  if (!bridge_ns_.empty()) delete_namespace(bridge_ns_);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

Result<LabNamespace*> LanLab::add_namespace() {
  const std::size_t i = namespaces_.size();
  auto ns = std::make_unique<LabNamespace>();
  ns->name = prefix_ + "-d" + std::to_string(i);
  ns->address = "10.200.0." + std::to_string(10 + i);
  ns->bridge_port = "p" + std::to_string(i);
  // Recorded before any command runs, so that clean_up also deletes a namespace whose setup failed
  // halfway.
  namespaces_.push_back(std::move(ns));
  auto& n = *namespaces_.back();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", n.name},
           {"ip", "-n", n.name, "link", "set", "lo", "up"},
           {"ip", "-n", bridge_ns_, "link", "add", n.bridge_port, "type", "veth", "peer", "name", "eth0", "netns", n.name},
           {"ip", "-n", bridge_ns_, "link", "set", n.bridge_port, "master", "br0"},
           {"ip", "-n", bridge_ns_, "link", "set", n.bridge_port, "up"},
           {"ip", "-n", n.name, "addr", "add", n.address + "/24", "dev", "eth0"},
           {"ip", "-n", n.name, "link", "set", "eth0", "up"},
           {"ip", "-n", n.name, "route", "add", "default", "dev", "eth0"}}) {
    RETURN_IF_ERROR(run_checked(cmd));
  }
  return &n;
}

// The label becomes part of a directory name as it stands, so it has to be a plain file name; the
// running number keeps two nodes with the same label apart. Only the keyring session is started
// here, the node's own process waits for LabNode::start. Several nodes may share one place.
Result<LabNode*> LanLab::add_node(LabNamespace& place, const std::string& label) {
  const fs::path root = root_ / ("node-" + std::to_string(nodes_.size()) + "-" + label);
  nodes_.push_back(std::unique_ptr<LabNode>(new LabNode(*this, place, label, root)));
  LabNode* node = nodes_.back().get();
  RETURN_IF_ERROR(node->start_keeper());
  return node;
}

Result<LabNode*> LanLab::add_device(const std::string& label) {
  ASSIGN_OR_RETURN(auto* place, add_namespace());
  return add_node(*place, label);
}

// Works on the bridge's end of the veth pair, like pulling the cable at the switch: the device's
// eth0 loses its carrier but is not itself switched off, and its address stays configured.
Status LanLab::link_down(const LabNamespace& place) {
  return run_checked({"ip", "-n", bridge_ns_, "link", "set", place.bridge_port, "down"});
}

Status LanLab::link_up(const LabNamespace& place) {
  return run_checked({"ip", "-n", bridge_ns_, "link", "set", place.bridge_port, "up"});
}

// Loss applies to what the device sends, not to what it receives, so a loss in both directions of
// a link needs a call for each end. Each call replaces the earlier setting, and 0 ends the loss.
Status LanLab::set_loss(const LabNamespace& place, int percent) {
  const Status netem = run_checked({"ip", "netns", "exec", place.name, "tc", "qdisc", "replace", "dev", "eth0", "root",
                                    "netem", "loss", std::to_string(percent) + "%"});
  if (netem) return netem;
  // A kernel without netem still drops at random through the packet filter's statistic match:
  // the same share of the device's outgoing packets on its cable, set afresh each time.
  const std::vector<std::string> filter{"ip", "netns", "exec", place.name, "iptables", "-w"};
  const auto with = [&](std::vector<std::string> rest) {
    // The prefix is copied on each use, so the same lambda serves the flush and the new rule.
    auto argv = filter;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  // Emptying the chain first keeps rules from adding up: with 20 and then 50 percent both in
  // force, 60 percent of the packets would be dropped. It also leaves nothing behind when the
  // percentage is 0.
  if (auto flushed = run_checked(with({"-F", "OUTPUT"})); !flushed)
    return fail(netem.error() + "; no packet filter either: " + flushed.error());
  if (percent <= 0) return ok();
  // The match takes a fraction, so 25 percent is passed as 0.250000; dividing by 100.0 and not by
  // 100 keeps it from becoming 0.
  return run_checked(with({"-A", "OUTPUT", "-o", "eth0", "-m", "statistic", "--mode", "random", "--probability",
                           std::to_string(percent / 100.0), "-j", "DROP"}));
}

Status LanLab::start_capture() {
  // A second call while the capture runs changes nothing, so tests may ask for it freely.
  if (capture_.joinable()) return ok();
  // A bridge forwards a unicast frame between two devices from port to port without showing it to
  // br0 itself. In promiscuous mode br0 also gets a copy, which is how the traffic between devices
  // reaches the socket bound to it.
  RETURN_IF_ERROR(run_checked({"ip", "-n", bridge_ns_, "link", "set", "br0", "promisc", "on"}));
  int fd = -1;
  std::string why;
  RETURN_IF_ERROR(in_namespace(bridge_ns_, [&] {
    // SOCK_DGRAM makes the kernel strip the link-layer header, so each packet read begins directly
    // with its IP header, as capture_loop assumes.
    fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
      why = std::string("socket(AF_PACKET): ") + std::strerror(errno);
      return;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("br0"));
    if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      why = std::string("bind the packet socket to br0: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }));
  if (fd < 0) return fail(why);
  if (::pipe2(capture_stop_, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  // The descriptor is stored only once the stop pipe exists as well; on the earlier failures it is
  // closed on the spot, so clean_up has nothing half made to deal with.
  capture_fd_ = fd;
  capture_ = std::thread([this, fd] { capture_loop(fd); });
  return ok();
}

// Runs on the capture thread until the stop pipe becomes readable. TCP payloads are filed in
// segments_ and UDP datagrams to port 41234 in seen_, both under capture_mutex_; the parsing is
// done without the lock.
void LanLab::capture_loop(int fd) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {capture_stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_ll from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    // At least 28 bytes are needed, an IP header of 20 and a UDP header of 8, before the fields
    // below may be read. This also covers a failed read, which gives -1; the casts to a signed
    // type make that comparison come out right.
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
    // Both header lengths are counted in 32-bit words: an ihl of 5 is 20 bytes, and a TCP doff of
    // 8 is 32 bytes including options.
    const std::size_t ihl = static_cast<std::size_t>(ip->ihl) * 4;
    const auto address_of = [](std::uint32_t a) {
      char text[INET_ADDRSTRLEN] = {};
      in_addr at{};
      at.s_addr = a;
      ::inet_ntop(AF_INET, &at, text, sizeof text);
      return std::string(text);
    };
    if (ip->protocol == IPPROTO_TCP && static_cast<std::size_t>(n) >= ihl + sizeof(tcphdr)) {
      const auto* tcp = reinterpret_cast<const tcphdr*>(buf.data() + ihl);
      const std::size_t off = ihl + static_cast<std::size_t>(tcp->doff) * 4;
      // The packet's own length field leaves out link padding: a bare acknowledgement with a
      // tot_len of 40 that arrives as 46 bytes has a total of 40 and so no payload. Taking the
      // smaller value also keeps a length field from reaching past what was read.
      const std::size_t total = std::min<std::size_t>(ntohs(ip->tot_len), static_cast<std::size_t>(n));
      if (off > total) continue;
      SeenSegment seg{address_of(ip->saddr) + ":" + std::to_string(ntohs(tcp->source)),
                      address_of(ip->daddr) + ":" + std::to_string(ntohs(tcp->dest)), ntohl(tcp->seq),
                      std::string(reinterpret_cast<const char*>(buf.data() + off), total - off)};
      // Segments without data, such as handshakes and plain acknowledgements, are not recorded.
      if (seg.payload.empty()) continue;
      std::lock_guard lock(capture_mutex_);
      segments_.push_back(std::move(seg));
      continue;
    }
    if (ip->protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < ihl + sizeof(udphdr)) continue;
    const auto* udp = reinterpret_cast<const udphdr*>(buf.data() + ihl);
    if (ntohs(udp->dest) != 41234) continue;
    // The UDP length includes its own header of 8 bytes, so a length of 108 means 100 bytes of
    // payload. A value below 8 is dropped on the next line, because the subtraction further down
    // would wrap round.
    const std::size_t len = std::min<std::size_t>(ntohs(udp->len), static_cast<std::size_t>(n) - ihl);
    if (len < sizeof(udphdr)) continue;
    char source[INET_ADDRSTRLEN] = {};
    in_addr src{};
    src.s_addr = ip->saddr;
    ::inet_ntop(AF_INET, &src, source, sizeof source);
    SeenDatagram d{std::chrono::steady_clock::now(), source,
                   std::string(reinterpret_cast<const char*>(buf.data() + ihl + sizeof(udphdr)), len - sizeof(udphdr)),
                   from.sll_pkttype == PACKET_BROADCAST};
    {
      std::lock_guard lock(capture_mutex_);
      seen_.push_back(std::move(d));
    }
    // Only datagrams wake waiters; wait_for_datagram is the one that sleeps on this, and TCP
    // segments are stored without a notice.
    captured_.notify_all();
  }
}

// Returns a copy made under the lock, so the caller can go through it while the capture goes on
// adding.
std::vector<SeenDatagram> LanLab::datagrams() const {
  std::lock_guard lock(capture_mutex_);
  return seen_;
}

std::vector<SeenSegment> LanLab::segments() const {
  std::lock_guard lock(capture_mutex_);
  return segments_;
}

// Joins the payloads in the order they were captured, over all connections and both directions,
// and a retransmitted segment appears again. websocket_texts is the one that sorts the bytes by
// stream.
std::string LanLab::raw_tcp_bytes() const {
  std::lock_guard lock(capture_mutex_);
  std::string out;
  for (const auto& s : segments_) out += s.payload;
  return out;
}

// Rebuilds each direction of each connection from the captured segments, skips the HTTP upgrade at
// its head and then decodes the WebSocket frames after it, joining fragments into whole text
// messages. The result is grouped by stream, not ordered by time across streams.
std::vector<SeenText> LanLab::websocket_texts() const {
  // Each direction of each connection: its bytes by sequence number (a retransmission lands on
  // the same place).
  std::map<std::pair<std::string, std::string>, std::map<std::uint32_t, std::string>> streams;
  for (const auto& s : segments()) streams[{s.source, s.destination}][s.seq] = s.payload;
  std::vector<SeenText> out;
  for (const auto& [ends, pieces] : streams) {
    std::string bytes;
    std::uint32_t next = pieces.begin()->first;
    for (const auto& [seq, payload] : pieces) {
      // The signed difference tells whether this piece starts before the end of what is already
      // joined. With next at 150, a piece of 30 bytes at 140 has an overlap of 10, so its last 20
      // bytes are appended and next becomes 170.
      if (static_cast<std::int32_t>(seq - next) < 0) {
        const std::uint32_t overlap = next - seq;
        if (overlap < payload.size()) bytes += payload.substr(overlap);
      } else {
        bytes += payload;  // a gap is not filled: what follows may read as garbage and is skipped
      }
      next = seq + static_cast<std::uint32_t>(payload.size());
    }
    const auto head = bytes.find("\r\n\r\n");
    // A stream that does not open with an HTTP request or answer, such as an encrypted one or one
    // captured from its middle, is passed over, and so is one whose headers never end. The first
    // frame starts right after the blank line.
    if (!bytes.starts_with("GET ") && !bytes.starts_with("HTTP/1.1")) continue;
    if (head == std::string::npos) continue;
    std::size_t at = head + 4;
    std::string message;
    while (at + 2 <= bytes.size()) {
      const auto b0 = static_cast<std::uint8_t>(bytes[at]), b1 = static_cast<std::uint8_t>(bytes[at + 1]);
      // The lower seven bits hold the length or a mark for a longer field. The bytes 81 85 start a
      // final text frame, masked, of 5 bytes; with 126 the next two bytes are the length, so 01 2c
      // means 300; with 127 the next eight are.
      std::size_t len = b1 & 0x7f, pos = at + 2;
      if (len == 126) {
        if (pos + 2 > bytes.size()) break;
        len = (static_cast<std::uint8_t>(bytes[pos]) << 8) | static_cast<std::uint8_t>(bytes[pos + 1]);
        pos += 2;
      } else if (len == 127) {
        if (pos + 8 > bytes.size()) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
        pos += 8;
      }
      std::array<std::uint8_t, 4> mask{};
      const bool masked = (b1 & 0x80) != 0;
      if (masked) {
        if (pos + 4 > bytes.size()) break;
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(bytes[pos + i]);
        pos += 4;
      }
      // Written as a subtraction because pos is at most bytes.size() here, whereas pos + len could
      // overflow with a 64-bit length. A frame cut off by the end of the capture ends the stream's
      // decoding.
      if (len > bytes.size() - pos) break;
      std::string data = bytes.substr(pos, len);
      if (masked)
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
      const int opcode = b0 & 0x0f;
      // Opcode 1 starts a text and 0 continues a fragmented message. Control frames such as a ping
      // may stand between fragments; they have other opcodes, so they are stepped over and the
      // text gathered so far is kept.
      if (opcode == 1 || opcode == 0) message += data;
      if ((b0 & 0x80) && (opcode == 1 || (opcode == 0 && !message.empty()))) {
        out.push_back(SeenText{ends.first, ends.second, std::move(message)});
        message.clear();
      }
      at = pos + len;
    }
  }
  return out;
}

// Datagrams captured before the call count too, as long as they are not older than since. The
// match function runs with capture_mutex_ held, so it must not call datagrams, segments or
// anything else that takes that lock. Nothing is returned when the limit passes.
std::optional<SeenDatagram> LanLab::wait_for_datagram(const std::function<bool(const SeenDatagram&)>& match,
                                                      std::chrono::milliseconds limit,
                                                      std::chrono::steady_clock::time_point since) {
  std::unique_lock lock(capture_mutex_);
  // Kept outside the predicate, so each wake-up goes on where the last one stopped and no datagram
  // is offered to match twice in one call.
  std::size_t checked = 0;
  std::optional<SeenDatagram> found;
  captured_.wait_for(lock, limit, [&] {
    for (; checked < seen_.size(); ++checked) {
      if (seen_[checked].at >= since && match(seen_[checked])) {
        found = seen_[checked];
        return true;
      }
    }
    return false;
  });
  return found;
}

// ---- the cloud ----

Result<LabCloud*> LanLab::start_cloud() {
  // Later calls return the cloud that is already running. It belongs to the lab, so the pointer is
  // good until clean_up.
  if (cloud_) return cloud_.get();
  const std::string address(kBridgeAddress);
  RETURN_IF_ERROR(run_checked({"ip", "-n", bridge_ns_, "addr", "add", address + "/24", "dev", "br0"}));
  // A server certificate for the bridge's address from the test authority the program is given.
  const auto& authority = test_certificates();
  const fs::path dir = root_ / "cloud";
  fs::create_directories(dir);
  // The clients reach the cloud by its address and not by a host name, so the certificate must
  // name that address as an IP entry; a common name alone would not pass the check.
  std::ofstream(dir / "server.ext") << "basicConstraints=CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n"
                                       "subjectAltName=IP:" << address << "\n";
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            "/CN=" + address, "-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string()},
           {"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", authority.ca.string(), "-CAkey",
            (authority.ca.parent_path() / "ca.key").string(), "-set_serial", "0x" + random_hex(8), "-days", "2",
            "-extfile", (dir / "server.ext").string(), "-out", (dir / "server.pem").string()}}) {
    RETURN_IF_ERROR(run_checked(cmd));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const int log = ::open((dir / "cloud.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Owned from here on, so each early return below also kills a process that was already spawned,
  // through the destructor; with pid_ still negative, kill_and_reap does nothing.
  std::unique_ptr<LabCloud> cloud(new LabCloud());
  cloud->bridge_ns_ = bridge_ns_;
  cloud->ca_file_ = authority.ca.string();
  std::string error;
  cloud->pid_ = spawn({"ip", "netns", "exec", bridge_ns_,
                       (node_binary().parent_path() / "kalvoro-cloud-standin").string(), "--cert",
                       (dir / "server.pem").string(), "--key", (dir / "server.key").string(), "--bind", address,
                       "--port", "0"},
                      base_environment(), null_in, out[1], log, true, &error);
  ::close(out[1]);
  ::close(log);
  ::close(null_in);
  if (cloud->pid_ < 0) {
    ::close(out[0]);
    return fail(error);
  }
  // "listening on https://<address>:<port>", or nothing when it failed.
  std::string line;
  // Port 0 lets the system pick a free port, so this line is the only way to learn it. Reading
  // byte by byte stops exactly at the line end. The 30 seconds apply to each byte, and a process
  // that dies closes the pipe, which ends the loop at once.
  for (char c; line.size() < 200;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  if (!line.starts_with("listening on https://")) {
    return fail("the stand-in cloud did not start: " + line + " " + file_text(dir / "cloud.log"));
  }
  cloud->base_url_ = line.substr(std::string_view("listening on ").size());
  cloud_ = std::move(cloud);
  return cloud_.get();
}

LabCloud::~LabCloud() { kill_and_reap(pid_, true); }

// Sends one request from inside the bridge's namespace, where the cloud's address is local, and
// unwraps the answer. It succeeds only with status 200 and a JSON object whose success is true;
// the result is that object's data, or null when there is none.
Result<Json> LabCloud::control(const std::string& method, const std::string& path, const Json& body) {
  net::HttpRequest r;
  r.method = method;
  r.url = base_url_ + path;
  if (method != "GET") {
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
  }
  net::HttpOptions o;
  o.total_limit = std::chrono::seconds(10);
  o.ca_file = ca_file_;
  std::optional<std::expected<net::HttpResponse, net::HttpError>> reply;
  // Its own thread, so the caller's stays where it is whatever the transfer does.
  Status entered = ok();
  std::thread([&] { entered = in_namespace(bridge_ns_, [&] { reply = net::send_http(r, o); }); }).join();
  RETURN_IF_ERROR(entered);
  // There are two layers to check: an empty optional means that no transfer took place, and an
  // unexpected value that it failed on the way. An answer with an error status is neither and is
  // dealt with below.
  if (!reply || !*reply) return fail(method + " " + path + ": " + (reply ? (*reply).error().detail : "no reply"));
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is_object
  // rejects, so it ends as an ordinary refusal that shows the body.
  auto j = Json::parse((*reply)->body, nullptr, false);
  if ((*reply)->status != 200 || !j.is_object() || !j.value("success", false)) {
    return fail(method + " " + path + " refused: " + (*reply)->body);
  }
  return j.contains("data") ? j["data"] : Json();
}

Result<std::string> LabCloud::add_user(const std::string& email, const std::string& password) {
  ASSIGN_OR_RETURN(auto data, control("POST", "/__control/users", {{"email", email}, {"password", password}}));
  return data.value("id", std::string());
}

// The code is bound to the device id given here; sign_in passes the node's fingerprint and has the
// node exchange the code.
Result<std::string> LabCloud::desktop_code(const std::string& email, const std::string& device_id) {
  ASSIGN_OR_RETURN(auto data, control("POST", "/__control/desktop-code", {{"email", email}, {"deviceId", device_id}}));
  return data.value("code", std::string());
}

Status LabCloud::set_members(const std::string& org_id, const std::vector<std::pair<std::string, std::string>>& members) {
  // Starts as an explicit array so that an empty member list is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& [id, role] : members) list.push_back({{"userId", id}, {"role", role}});
  auto set = control("POST", "/__control/org-members", {{"orgId", org_id}, {"members", list}});
  if (!set) return fail(set.error());
  return ok();
}

// ---- nodes ----

LabNode::LabNode(LanLab& lab, const LabNamespace& place, std::string label, fs::path root)
    : lab_(lab), place_(&place), label_(std::move(label)), root_(std::move(root)) {
  for (const char* sub : {"home", "data", "state", "config", "cache", "tmp"}) fs::create_directories(root_ / sub);
  data_dir_ = root_ / "data" / "com.talmerin.kalvoro";
  machine_id_file_ = root_ / "machine-id";
  // The id is 32 hex digits and a line end, and the fingerprint is the MD5 of exactly those 33
  // bytes. The file and the hash must come from the same string, line end included, or sign_in
  // would ask for a code for a different device id.
  const std::string id = random_hex(16) + "\n";
  std::ofstream(machine_id_file_, std::ios::binary) << id;
  fingerprint_ = md5_hex(std::string_view(id));
}

LabNode::~LabNode() {
  // The node's process goes before the keyring session, because it uses that session's bus. The
  // session is killed as a group, since the shell and the daemons run below the spawned process.
  stop_process();
  kill_and_reap(keeper_, true);
}

Status LabNode::start_keeper() {
  const fs::path bus_file = root_ / "bus-address";
  // The address is written to a temporary name and then moved, and a rename within one directory
  // is atomic, so once bus-address exists it is complete. The exec of sleep then keeps the session
  // alive, as dbus-run-session ends its bus when its command ends.
  const std::string holder = "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (root_ / "bus-address.tmp").string() +
                             "' && mv '" + (root_ / "bus-address.tmp").string() + "' '" + bus_file.string() +
                             "' && exec sleep 2147483647";
  auto env = base_environment();
  env.push_back("HOME=" + (root_ / "home").string());
  env.push_back("TMPDIR=" + (root_ / "tmp").string());
  const int log = ::open((root_ / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string error;
  keeper_ = spawn({"ip", "netns", "exec", place_->name, "dbus-run-session", "--", "bash",
                   LanLab::keyring_script().string(), "sh", "-c", holder},
                  env, null_in, log, log, true, &error);
  ::close(log);
  ::close(null_in);
  if (keeper_ < 0) return fail(error);
  // Looks every 100 ms, 300 times, so the session has about 30 seconds to come up.
  for (int i = 0; i < 300; ++i) {
    if (fs::exists(bus_file)) {
      bus_address_ = file_text(bus_file);
      return ok();
    }
    int status = 0;
    if (::waitpid(keeper_, &status, WNOHANG) == keeper_) {
      // The process has just been reaped, so its id may be given to another one; clearing it keeps
      // the destructor from killing that.
      keeper_ = -1;
      return fail("the keyring session of " + label_ + " ended: " + file_text(root_ / "keyring.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("the keyring session of " + label_ + " did not start: " + file_text(root_ / "keyring.log"));
}

// The secret goes in through standard input, which is where secret-tool reads it, so it does not
// show up in the argument list. The bus address points the tool at this node's own keyring, so
// start_keeper must have succeeded before.
Status LabNode::seed_keyring(const std::string& service, const std::string& account, const std::string& secret_text) {
  return run_checked({"ip", "netns", "exec", place_->name, "env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                      "secret-tool", "store", "--label=" + service + " " + account, "xdg:schema",
                      "com.talmerin.kalvoro.Secret", "service", service, "account", account},
                     secret_text);
}

// Ends a process that is still running and starts a fresh one on the same directories, so stored
// data carries over between runs. It returns once the process is spawned, without waiting for it
// to be ready; requests written early wait in the pipe.
Status LabNode::start() {
  stop_process();
  // Each run logs to a file of its own, node-1.log, node-2.log and so on, and log reads the one of
  // the latest run.
  ++run_;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const fs::path log_file = root_ / ("node-" + std::to_string(run_) + ".log");
  const int err = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto env = node_environment();
  std::string error;
  {
    // Answers and events of the last run are dropped before the new reader starts, and the end
    // mark is taken back, or call would report the new process as ended. The request counter is
    // not reset, so ids stay distinct across runs.
    std::lock_guard lock(mutex_);
    lines_.clear();
    read_at_.clear();
    output_ended_ = false;
  }
  // ip and the shell both replace themselves by exec, so this pid ends up being the node's program
  // itself: a signal hits it directly, and the exit status collected later is its own.
  pid_ = spawn(node_launch(LanLab::node_binary()), env, in[0], out[1], err, false, &error);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(error);
  }
  stdin_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_replies(fd); });
  return ok();
}

// Needs a running cloud that knows the email and a started node. The cloud issues a code for this
// node's fingerprint, the node exchanges it, and the id of the signed-in user is returned.
Result<std::string> LabNode::sign_in(const std::string& email) {
  LabCloud* cloud = lab_.cloud();
  if (!cloud) return fail(std::string("the lab serves no cloud: start_cloud first"));
  ASSIGN_OR_RETURN(auto code, cloud->desktop_code(email, fingerprint_));
  ASSIGN_OR_RETURN(auto signed_in, call("exchange_desktop_code", {{"code", code}}));
  const auto user = signed_in.find("user");
  if (user == signed_in.end() || !user->is_object() || !user->contains("id")) {
    return fail(label_ + ": the sign-in answered no user: " + signed_in.dump());
  }
  return (*user)["id"].get<std::string>();
}

CommandOutput LabNode::run_tool(const std::string& program, const std::vector<std::string>& args) {
  // env -i discards what run_command sets, so the tool sees exactly the environment a node would
  // get, and with it the same data directories and keyring.
  std::vector<std::string> argv{"env", "-i"};
  for (auto& e : node_environment()) argv.push_back(std::move(e));
  for (auto& part : node_launch(LanLab::node_binary().parent_path() / program)) argv.push_back(std::move(part));
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::vector<std::string> LabNode::node_environment() const {
  auto env = base_environment();
  for (const auto& [name, sub] : std::vector<std::pair<std::string, std::string>>{{"HOME", "home"},
                                                                               {"XDG_DATA_HOME", "data"},
                                                                               {"XDG_STATE_HOME", "state"},
                                                                               {"XDG_CONFIG_HOME", "config"},
                                                                               {"XDG_CACHE_HOME", "cache"},
                                                                               {"TMPDIR", "tmp"}}) {
    env.push_back(name + "=" + (root_ / sub).string());
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  // Looked up when a process is launched: a cloud started later does not reach a node that is
  // already running, which needs a new start.
  if (const LabCloud* cloud = lab_.cloud()) {
    env.push_back("KALVORO_TEST_CLOUD_BASE_URL=" + cloud->base_url());
    env.push_back("KALVORO_TEST_CLOUD_CA_FILE=" + cloud->ca_file());
  }
  env.insert(env.end(), extra_environment_.begin(), extra_environment_.end());
  if (clock_ahead_.count() != 0) {
    env.push_back("LD_PRELOAD=" + (LanLab::node_binary().parent_path() / "kalvoro-lab-clock.so").string());
    env.push_back("KALVORO_LAB_CLOCK_AHEAD=" + std::to_string(clock_ahead_.count()));
    // The preloaded clock comes before the sanitizers' runtime, which would refuse to start.
    auto asan = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
    // insert may move the vector's storage, so the iterator is taken from its result. An existing
    // "ASAN_OPTIONS=detect_leaks=0" becomes
    // "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", while an empty one gets the setting
    // without a colon.
    if (asan == env.end()) asan = env.insert(env.end(), "ASAN_OPTIONS=");
    *asan += (asan->size() > std::string_view("ASAN_OPTIONS=").size() ? ":" : "") + std::string("verify_asan_link_order=0");
  }
  return env;
}

std::vector<std::string> LabNode::node_launch(const fs::path& program) const {
  // The process only sees this node's machine id; the mounts end with it.
  const std::string script =
      "for f in /etc/machine-id /var/lib/dbus/machine-id; do "
      "if [ -e \"$f\" ]; then mount --bind \"$0\" \"$f\" || exit 97; fi; done; exec \"$@\"";
  // The first argument after the script becomes $0, the machine-id file, and the rest becomes
  // "$@", the program and whatever run_tool adds after it. ip netns exec gives the process a mount
  // namespace of its own, so the bind mounts do not touch the host. Exit status 97 means that a
  // bind mount failed.
  return {"ip", "netns", "exec", place_->name, "sh", "-c", script, machine_id_file_.string(), program.string()};
}

// Runs on the reader thread and owns fd. Output comes in arbitrary chunks, so an unfinished line
// waits in pending: a chunk holding one and a half lines files the first and keeps the half for
// the next read.
void LabNode::read_replies(int fd) {
  std::string pending;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto line = Json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      {
        std::lock_guard lock(mutex_);
        // A line that is not JSON is stored as a discarded value, which the is_object checks of
        // the readers skip. lines_ and read_at_ always grow together, since wait_for_event uses
        // one index for both.
        lines_.push_back(std::move(line));
        read_at_.push_back(std::chrono::steady_clock::now());
      }
      replied_.notify_all();
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    output_ended_ = true;
  }
  // Without this last notice a call waiting for an answer from a process that has ended would
  // sleep out its whole limit.
  replied_.notify_all();
}

// Sends one request as a JSON line and waits for the line bearing the same id, so answers may come
// in any order and events in between do no harm. An error in the answer becomes a failure of the
// kind it names, or Failed when the name is unknown.
Result<Json> LabNode::call(const std::string& cmd, const Json& args, std::chrono::milliseconds limit) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  if (stdin_fd_ < 0) return fail(label_ + " is not running");
  const std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return fail(label_ + ": the request could not be written: " + std::strerror(errno));
  }
  std::unique_lock lock(mutex_);
  std::optional<Json> reply;
  // A process that ended (a crash, a kill) answers nothing more: that ends the wait at once.
  replied_.wait_for(lock, limit, [&] {
    // The answers are searched before the end mark is looked at, so one that arrived just before
    // the process ended still counts.
    for (const auto& l : lines_) {
      if (l.is_object() && l.contains("id") && l["id"] == id) {
        reply = l;
        return true;
      }
    }
    return output_ended_;
  });
  if (!reply && output_ended_) return fail(label_ + " ended before it answered " + cmd);
  if (!reply) return fail(label_ + ": no answer to " + cmd + " within the time allowed");
  if (reply->contains("error"))
    return fail((*reply)["error"].get<std::string>(),
                kind_from_name(reply->value("kind", std::string())).value_or(ErrorKind::Failed));
  return (*reply)["result"];
}

// The order matters: the reader only finishes when the process's end of the output pipe is closed,
// so joining it before the kill could block. Each step checks and clears its own field, so a
// second call does nothing.
void LabNode::kill9() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (reader_.joinable()) reader_.join();
}

// Closes the node's standard input and gives it until the limit to exit by itself, looking every
// 50 ms. The result is its exit code; an end by a signal is a failure, and a node that overstays
// is killed.
Result<int> LabNode::end_input(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return fail(label_ + " is not running");
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill9();
      return fail(label_ + " did not exit within the time allowed after its input ended");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Already reaped by the waitpid above, so the id is cleared to keep a later kill9 from
  // signalling a stranger.
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (!WIFEXITED(status)) return fail(label_ + " ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

void LabNode::stop_process() { kill9(); }

// Tells whether a started process has yet to be reaped by kill9 or end_input; the process itself
// is not polled.
bool LabNode::running() const { return pid_ > 0; }

std::string LabNode::log() const { return file_text(root_ / ("node-" + std::to_string(run_) + ".log")); }

// Searches everything read since the last start, so an event that came before the call is found
// too, and the earliest match wins. The result is the time the reader filed the line, not the time
// of the wake-up. match runs with mutex_ held and gets null when the event has no payload; it must
// not use call on the same node.
std::optional<std::chrono::steady_clock::time_point> LabNode::wait_for_event(
    const std::string& name, const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> at;
  replied_.wait_for(lock, limit, [&] {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const Json& l = lines_[i];
      if (l.is_object() && l.value("event", "") == name && match(l.contains("payload") ? l["payload"] : Json())) {
        at = read_at_[i];
        return true;
      }
    }
    return false;
  });
  return at;
}

// Reads the whole log of the current run again every 100 ms. The text is looked for before the
// time is checked, so even a limit of zero makes one full attempt.
bool LabNode::wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kalvoro::testing
