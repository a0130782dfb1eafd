/*
 * Runs a private regtest bitcoind as a child process and talks to it over JSON-RPC. start uses
 * launch to pick two loopback ports, create a temporary data directory and generate a random
 * password. spawn then forks and execs bitcoind, and wait_for_rpc polls until it answers. When the
 * child dies and its logs show a bind failure, a fresh node on new ports is tried. halt shuts the
 * process down through RPC and then signals; stop also deletes the directory and runs from the
 * destructor. restart reuses the directory, ports and password through halt and spawn.
 */
#include "support/bitcoin_core.h"
#include "support/free_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace selvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives true only for a regular file this process may execute; a missing path or an executable
// directory gives false.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Walks the PATH entries in order, skips empty ones and returns the first executable match;
// nullopt when PATH is unset or nothing matches.
std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Each character is drawn from random_device modulo 16. For example, 32 characters are used for
// the RPC password and 16 characters (8 bytes) for the reorg script.
std::string random_hex(std::size_t chars) {
  std::random_device rd;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += digits[rd() % 16];
  return out;
}

// Reads the whole file and keeps only its last max_bytes behind "...". A 5000-byte log gives "..."
// plus its final 2000 bytes; an unreadable file gives "".
std::string read_tail(const fs::path& path, std::size_t max_bytes = 2000) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > max_bytes ? "..." + text.substr(text.size() - max_bytes) : text;
}

}  // namespace

// An empty $BITCOIND counts as unset. A set but unusable one is reported as such and PATH is not
// searched.
std::optional<std::string> bitcoind_path(std::string* why_missing) {
  if (const char* env = std::getenv("BITCOIND"); env != nullptr && *env != '\0') {
    if (is_executable_file(env)) return std::string(env);
    if (why_missing) *why_missing = std::string("$BITCOIND (") + env + ") is not an executable file";
    return std::nullopt;
  }
  if (auto found = find_on_path("bitcoind")) return found->string();
  if (why_missing) *why_missing = "$BITCOIND is not set and no bitcoind is on PATH";
  return std::nullopt;
}

std::optional<std::string> bitcoin_cli_path() {
  // Likewise, a set but unusable $BITCOIN_CLI gives nullopt without any further search.
  if (const char* env = std::getenv("BITCOIN_CLI"); env != nullptr && *env != '\0') {
    return is_executable_file(env) ? std::optional<std::string>(env) : std::nullopt;
  }
  if (auto bitcoind = bitcoind_path()) {
    const fs::path beside = fs::path(*bitcoind).parent_path() / "bitcoin-cli";
    if (is_executable_file(beside)) return beside.string();
  }
  if (auto found = find_on_path("bitcoin-cli")) return found->string();
  return std::nullopt;
}

std::unique_ptr<BitcoinCoreNode> BitcoinCoreNode::start(std::string* error) {
  std::string reason;
  auto bitcoind = bitcoind_path(&reason);
  if (!bitcoind) {
    if (error) *error = reason;
    return nullptr;
  }
  // A port taken by someone else between choosing and binding it makes the
  // node exit at once; a new node on new ports then.
  std::unique_ptr<BitcoinCoreNode> node;
  // Each attempt builds a new node, so resetting `node` destroys the previous one, which stops it
  // and removes its directory. A retry happens only when the node did not come up and its logs
  // mention a bind failure. The repick step is empty because launch picks new ports itself.
  const bool started = start_on_picked_ports(
      [&] {
        node.reset(new BitcoinCoreNode());
        return node->launch(*bitcoind, &reason) && node->wait_for_rpc(&reason);
      },
      [&](bool up) { return !up && node->lost_a_port(); }, [] {});
  if (started) return node;
  if (error) *error = reason;
  return nullptr;
}

bool BitcoinCoreNode::launch(const std::string& bitcoind, std::string* error) {
  const auto ports = free_ports(2);
  // free_ports pads missing ports with trailing zeros, so a nonzero second port means both were
  // found.
  if (ports[1] == 0) {
    *error = "no free loopback port";
    return false;
  }
  rpc_port_ = ports[0];
  p2p_port_ = ports[1];
  std::string pattern = (fs::temp_directory_path() / "selvane-core-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so afterwards `pattern` holds the created directory's
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot create a temporary directory: " + std::string(std::strerror(errno));
    return false;
  }
  datadir_ = pattern;
  // The password is made once per launch; restart goes through spawn only and keeps it.
  password_ = random_hex(32);
  bitcoind_ = bitcoind;
  return spawn(error);
}

bool BitcoinCoreNode::spawn(std::string* error) {
  std::vector<std::string> args = {
      bitcoind_,
      "-regtest",
      "-datadir=" + datadir_.string(),
      "-server=1",
      "-txindex=1",
      "-rpcuser=" + user_,
      "-rpcpassword=" + password_,
      "-rpcport=" + std::to_string(rpc_port_),
      "-rpcbind=127.0.0.1",
      "-rpcallowip=127.0.0.1",
      "-bind=127.0.0.1:" + std::to_string(p2p_port_),
      "-connect=0",
      "-dnsseed=0",
      "-fixedseeds=0",
      "-discover=0",
      "-natpmp=0",
      "-listenonion=0",
      "-persistmempool=0",
      "-printtoconsole=0",
  };
  std::vector<char*> argv;
  // argv points into the strings in `args`, which stay alive until execv in the child.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = (datadir_ / "bitcoind.out").string();
  // The O_CLOEXEC flag is not carried by the dup2 copies in the child. bitcoind therefore writes
  // to this file while the original descriptor closes at exec.
  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    *error = "cannot create " + output;
    return false;
  }
  // Taken before fork so the child can tell whether its parent is still the one that started it.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The node goes when
    // the thread that started it does, so a crashed test leaves none behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl ran would never send the death signal, so the child exits
    // with 126 instead of running unowned.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(out_fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  if (pid_ < 0) {
    *error = "fork failed: " + std::string(std::strerror(errno));
    // Normalised so that halt sees no process to stop.
    pid_ = -1;
    return false;
  }
  return true;
}

bool BitcoinCoreNode::lost_a_port() const {
  // The text is searched in the last 2000 bytes of both the redirected output and debug.log.
  const std::string bind_failure = "Unable to bind";
  return read_tail(datadir_ / "bitcoind.out").find(bind_failure) != std::string::npos ||
         read_tail(datadir_ / "regtest" / "debug.log").find(bind_failure) != std::string::npos;
}

std::string BitcoinCoreNode::startup_failure_text() const {
  std::string text = read_tail(datadir_ / "bitcoind.out");
  // With -printtoconsole=0 the output file is often empty, so debug.log is the fallback.
  if (text.empty()) text = read_tail(datadir_ / "regtest" / "debug.log");
  return text;
}

bool BitcoinCoreNode::wait_for_rpc(std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns the pid only once the child has exited. Reaping it and clearing pid_ keeps
    // halt from signalling a process that is gone. `status` is the raw waitpid value.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "bitcoind exited during start-up (status " + std::to_string(status) + "): " + startup_failure_text();
      return false;
    }
    try {
      // Briefly: whoever else may hold the port answers nothing, and the
      // node's own exit is looked at between two tries.
      call_within("getblockchaininfo", nlohmann::json::array(), 10s);
      return true;
    } catch (const BitcoinCoreRpcError& e) {
      last = e.what();  // -28, still warming up
    } catch (const std::exception& e) {
      last = e.what();  // not listening yet
    }
    std::this_thread::sleep_for(50ms);
  }
  *error = "bitcoind's RPC did not answer within 120 s (" + last + "): " + startup_failure_text();
  return false;
}

BitcoinCoreNode::~BitcoinCoreNode() { stop(); }

bool BitcoinCoreNode::restart(std::string* error) {
  // halt leaves datadir_, ports and password in place, and spawn reuses them along with bitcoind_.
  halt();
  std::string reason;
  // Its ports stay (clients know them): one someone else holds for the
  // moment (the local end of a connection) is tried again a little later.
  const bool started = start_on_picked_ports([&] { return spawn(&reason) && wait_for_rpc(&reason); },
                                             [&](bool up) { return !up && lost_a_port(); },
                                             [] { std::this_thread::sleep_for(1s); });
  if (!started && error) *error = reason;
  return started;
}

void BitcoinCoreNode::stop() {
  halt();
  if (!datadir_.empty()) {
    // Errors are swallowed so that the destructor never throws.
    std::error_code ignored;
    fs::remove_all(datadir_, ignored);
  }
}

void BitcoinCoreNode::halt() {
  if (pid_ > 0) {
    try {
      // A call that throws, for example because the RPC is already down, falls back to SIGTERM.
      call("stop");
    } catch (const std::exception&) {
      ::kill(pid_, SIGTERM);
    }
    // A clean shutdown takes well under a second on an empty regtest chain.
    int status = 0;
    bool exited = false;
    // Polls up to 3000 times, 10 ms apart, for about 30 s. At poll 1500 (about 15 s) SIGTERM is
    // sent again, and after the loop SIGKILL is followed by a blocking wait.
    for (int i = 0; i < 3000 && !exited; ++i) {
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(10ms);
      if (i == 1500) ::kill(pid_, SIGTERM);
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

std::string BitcoinCoreNode::rpc_url() const { return "http://127.0.0.1:" + std::to_string(rpc_port_); }

nlohmann::json BitcoinCoreNode::call(const std::string& method, nlohmann::json params) const {
  return call_within(method, std::move(params), 300s);
}

nlohmann::json BitcoinCoreNode::call_within(const std::string& method, nlohmann::json params,
                                            std::chrono::seconds read_timeout) const {
  const nlohmann::json request = {
      {"jsonrpc", "1.0"}, {"id", "fixture"}, {"method", method}, {"params", std::move(params)}};
  // A new client per call, so no connection outlives a request and a restarted node needs nothing
  // reset.
  httplib::Client client("127.0.0.1", rpc_port_);
  client.set_basic_auth(user_, password_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(read_timeout.count(), 0);
  auto res = client.Post("/", request.dump(), "application/json");
  if (!res) throw std::runtime_error(method + ": no answer from bitcoind: " + httplib::to_string(res.error()));
  // Parsing without exceptions: invalid JSON yields a discarded value instead of throwing.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    throw std::runtime_error(method + ": bitcoind answered HTTP " + std::to_string(res->status) +
                             " without a JSON-RPC body: " + res->body.substr(0, 200));
  }
  // An RPC error is thrown only when "error" is present and non-null, with code 0 and message ""
  // as defaults. Otherwise "result" is returned whatever the HTTP status.
  if (body.contains("error") && !body["error"].is_null()) {
    throw BitcoinCoreRpcError(body["error"].value("code", 0), body["error"].value("message", ""), res->status);
  }
  return body["result"];
}

std::vector<std::string> BitcoinCoreNode::mine(int count, const std::string& address) const {
  return call("generatetoaddress", {count, address}).get<std::vector<std::string>>();
}

std::string BitcoinCoreNode::mine_block_with(const std::vector<std::string>& txids, const std::string& address) const {
  return call("generateblock", {address, txids})["hash"].get<std::string>();
}

std::vector<std::string> BitcoinCoreNode::reorg(int depth, const std::vector<std::string>& txids,
                                                std::optional<int> count) const {
  // The branch length defaults to depth + 1: depth 2 gives 3 blocks. Depth 2 with count 2 throws,
  // as does depth 0.
  const int blocks = count.value_or(depth + 1);
  if (depth < 1 || blocks <= depth) throw std::invalid_argument("reorg: the new branch must be longer");
  // At height 100 with depth 2, block 99 is invalidated, which disconnects blocks 99 and 100.
  call("invalidateblock", {call("getblockhash", {height() - depth + 1})});
  // The new blocks pay a script of their own (P2WSH of <random> OP_DROP
  // OP_TRUE): a block mined in the same second with the same coinbase and
  // transactions as one just invalidated would have its hash, and the node
  // refuses a block it knows to be invalid.
  const std::string script = "08" + random_hex(16) + "7551";
  // decodescript reports the script's P2WSH address under "segwit".
  const std::string fork_address = call("decodescript", {script})["segwit"]["address"];
  std::vector<std::string> hashes;
  // Only the first new block carries `txids`; the rest are empty.
  for (int i = 0; i < blocks; ++i) {
    hashes.push_back(mine_block_with(i == 0 ? txids : std::vector<std::string>{}, fork_address));
  }
  return hashes;
}

std::string BitcoinCoreNode::tip() const { return call("getbestblockhash").get<std::string>(); }

int BitcoinCoreNode::height() const { return call("getblockcount").get<int>(); }

}  // namespace selvane::testing
