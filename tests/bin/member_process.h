#pragma once
// Test fixture: one member process (the built program, or the test program
// with its misbehaving handler) with its own folder, federation file, p2p
// key and ports, its standard error in a file the test reads.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "support/free_ports.h"

extern char** environ;

namespace selvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket that holds a port (any address) for the life of the object: one
// of its own, or `port`.
class BusyPort {
 public:
  explicit BusyPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// A secp256k1 key pair: 64 hex digits of the secret, 66 of the compressed
// public key.
struct P2pKey {
  std::string secret_hex;
  std::string public_hex;

  static P2pKey random() {
    EVP_PKEY* pkey = EVP_EC_gen("secp256k1");
    BIGNUM* priv = nullptr;
    EVP_PKEY_get_bn_param(pkey, "priv", &priv);
    unsigned char secret[32];
    BN_bn2binpad(priv, secret, 32);
    // The uncompressed point (04 || x || y), compressed by the parity of y.
    unsigned char point[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, "encoded-pub-key", point, sizeof point, &len);
    unsigned char pub[33];
    pub[0] = (point[64] & 1) ? 0x03 : 0x02;
    std::copy(point + 1, point + 33, pub + 1);
    BN_clear_free(priv);
    EVP_PKEY_free(pkey);
    return {hex(secret, 32), hex(pub, 33)};
  }
};

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A federation of three members: keys, files, a folder per member.
struct Federation {
  fs::path dir;
  std::vector<P2pKey> keys;

  explicit Federation(fs::path base) : dir(std::move(base)) {
    fs::create_directories(dir);
    std::string toml =
        "korvane-fee-recipient = \"0x1111111111111111111111111111111111111111\"\n"
        "minting-contract-bytecode = \"0x6080\"\n"
        "lst-fee-receiver = \"0x2222222222222222222222222222222222222222\"\n";
    for (int i = 0; i < 3; ++i) {
      keys.push_back(P2pKey::random());
      toml += "[[federation-member-public-key]]\nkey = \"" + keys.back().public_hex +
              "\"\nsocket-addr = \"127.0.0.1:0\"\n";
      write_file(dir / ("p2p" + std::to_string(i) + ".key"), keys.back().secret_hex + "\n");
    }
    write_file(federation_file(), toml);
  }
  fs::path federation_file() const { return dir / "federation.toml"; }
  fs::path key_file(int i) const { return dir / ("p2p" + std::to_string(i) + ".key"); }
};

// A main TOML file with the ten required keys.
inline std::string main_toml(bool reflection) {
  return std::string("[grpc]\nenable-reflection = ") + (reflection ? "true" : "false") +
         "\nmax-decoding-message-size = 4194304\nmax-encoding-message-size = 4194304\n"
         "max-channel-size = 0\ntimeout = 30\nconcurrency-limit-per-connection = 64\n"
         "http2-keepalive-interval = 60\nhttp2-keepalive-timeout = 20\ntcp-nodelay = true\n"
         "draw-lookahead-period-count = 0\n";
}

// The command line of member `i` of `federation`, pointed at a node.
struct MemberOptions {
  fs::path db;
  fs::path federation_file;
  fs::path p2p_key;
  int identifier = 0;
  int grpc_port = 0;
  std::optional<int> metrics_port;
  std::optional<fs::path> toml;
  std::string node_url = "http://127.0.0.1:1";
  std::string node_user = "selvane";
  std::string node_password = "unused";

  std::vector<std::string> args() const {
    std::vector<std::string> a = {
        "--db", db.string(), "--btc-network", "regtest", "--identifier", std::to_string(identifier),
        "--federation-config-path", federation_file.string(), "--p2p-secret-key", p2p_key.string(),
        "--address", "127.0.0.1:" + std::to_string(grpc_port), "--max-signers", "3", "--min-signers", "2",
        "--bitcoind-url", node_url, "--bitcoind-user", node_user, "--bitcoind-pass", node_password};
    if (metrics_port) a.insert(a.end(), {"--metrics-port", std::to_string(*metrics_port)});
    if (toml) a.insert(a.end(), {"--toml", toml->string()});
    return a;
  }
};

// One running program; standard output and error go to one file.
class MemberProcess {
 public:
  MemberProcess(const fs::path& program, const std::vector<std::string>& args, const fs::path& log,
                const std::map<std::string, std::string>& env = {})
      : log_(log) {
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("SELVANE_LOG_STYLE=never");
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MemberProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  MemberProcess(const MemberProcess&) = delete;
  MemberProcess& operator=(const MemberProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool ended() const { return exited(); }
  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }
  std::string output() const { return read_file(log_); }

  // Waits until the output holds `text`; false after `limit`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      if (exited()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit status (or 128 + the signal that ended it); nothing after
  // `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      if (!exited()) std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  bool exited() const {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_ = -1;
  fs::path log_;
  mutable std::optional<int> status_;
};

// The line a member writes once it has bound every port it was given.
inline std::string serving_line(bool metrics) {
  return metrics ? "Metrics HTTP server started on port" : "Telemetry is disabled.";
}

// Whether a member ended during start-up because a port it was given was
// taken: its gRPC port (the listener's Bind error) or its metrics port.
inline bool lost_its_port(MemberProcess& process) {
  if (!process.ended()) return false;
  const auto output = process.output();
  return output.find("Error: Grpc(Bind(") != std::string::npos ||
         output.find("Address already in use") != std::string::npos;
}

// Starts a member with `launch(options)` and waits (up to `limit`) until it
// has bound its ports. When a port picked free was taken by someone else in
// the meantime, the member has ended: new ports in `options`, and it starts
// again. Only for ports picked free: a port a test holds on purpose is lost
// every time.
template <class Launch>
std::unique_ptr<MemberProcess> start_member(MemberOptions& options, Launch launch,
                                            std::chrono::milliseconds limit = 60s) {
  return start_on_picked_ports(
      [&] {
        std::unique_ptr<MemberProcess> process = launch(static_cast<const MemberOptions&>(options));
        if (process->started()) process->wait_for_output(serving_line(options.metrics_port.has_value()), limit);
        return process;
      },
      [](const std::unique_ptr<MemberProcess>& process) { return process->started() && lost_its_port(*process); },
      [&] {
        const auto ports = free_ports(2);
        options.grpc_port = ports[0];
        if (options.metrics_port) options.metrics_port = ports[1];
      });
}

// Counts the occurrences of `text` in `haystack`.
inline std::size_t count_of(const std::string& haystack, const std::string& text) {
  std::size_t n = 0;
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

// Whether the lines holding `texts` appear in this order.
inline bool in_order(const std::string& haystack, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    auto found = haystack.find(text, at);
    if (found == std::string::npos) return false;
    at = found + text.size();
  }
  return true;
}

}  // namespace selvane::testing
