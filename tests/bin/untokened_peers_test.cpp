// The built program against peers that hold no token and try to keep the
// chain node out: idle sockets in every connection slot, calls without a
// token in every call slot, request bodies, rapid resets, streams beyond
// the limit before the settings are acknowledged. Throughout, the chain
// node's calls (with the token) must be answered, the member's memory stay
// bounded, and a stop exit cleanly.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <regex>
#include <thread>

#include "../support/sanitizers.h"
#include "chain_node_calls.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "member_fixture.h"
#include "proto/selvane.grpc.pb.h"
#include "raw_peer.h"

namespace selvane::testing {
namespace {

const std::string kPath = "/selvane.Selvane/GetPendingPegouts";
// What a flood may add to the member's peak: a few hundred MB at most.
constexpr std::uint64_t kMemoryBound = 300u << 20;

std::uint64_t status_field(pid_t pid, const std::string& name) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(name + R"(:\s+([0-9]+) kB)"))) return 0;
  return std::stoull(m[1].str()) * 1024;
}

// Watches the member's resident size while a flood runs, and calls the
// flood off once it passes the limit: a member that does not hold must not
// take the machine down with it.
class MemoryWatch {
 public:
  MemoryWatch(pid_t pid, std::uint64_t limit, std::atomic<bool>& stop)
      : thread_([this, pid, limit, &stop] {
          while (!done_) {
            if (status_field(pid, "VmRSS") > limit) {
              over_ = true;
              stop = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~MemoryWatch() {
    done_ = true;
    thread_.join();
  }
  bool over() const { return over_; }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<bool> over_ = false;
  std::thread thread_;
};

using Flood = std::function<void(const std::atomic<bool>& stop)>;

class UntokenedPeersTest : public MemberProcessTest {
 protected:
  void SetUp() override {
    MemberProcessTest::SetUp();
    write_file(dir_ / "jwt.hex", std::string(kChainNodeSecretHex));
    fs::permissions(dir_ / "jwt.hex", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::unique_ptr<MemberProcess> run(const std::string& grpc_settings = "", std::optional<int> open_files = {},
                                     bool reflection = false) {
    auto args = options_.args();
    args.insert(args.end(), {"--btc-signing-server-jwt-secret", (dir_ / "jwt.hex").string()});
    if (!grpc_settings.empty() || reflection) {
      std::string toml = main_toml(reflection);
      toml.insert(toml.find('\n') + 1, grpc_settings);
      write_file(dir_ / "main.toml", toml);
      args.insert(args.end(), {"--toml", (dir_ / "main.toml").string()});
    }
    auto process = start(std::move(args), open_files);
    EXPECT_TRUE(process->wait_for_output("Telemetry is disabled.")) << process->output();
    return process;
  }

  std::shared_ptr<grpc::Channel> fresh_channel() const {
    return ::selvane::testing::fresh_channel(options_.grpc_port);
  }

  // Runs `flood` on a thread of its own for `span` while, every half
  // second, the chain node calls on its connection and on a fresh one. The
  // member's peak stays within the bound over its idle peak, and it comes
  // back to its idle size once the peers leave.
  void expect_served_and_bounded_during(MemberProcess& process, std::chrono::seconds span, const Flood& flood) {
    auto own = fresh_channel();
    ASSERT_TRUE(chain_node_call(own).ok());
    const auto idle_peak = status_field(process.pid(), "VmHWM");
    const auto idle_size = status_field(process.pid(), "VmRSS");
    std::atomic<bool> stop = false;
    std::optional<MemoryWatch> watch;
    // Resident memory means nothing under AddressSanitizer.
    if (!kAddressSanitizer) watch.emplace(process.pid(), idle_peak + kMemoryBound, stop);
    std::thread flooding([&] { flood(stop); });
    const auto end = std::chrono::steady_clock::now() + span;
    for (int round = 0; std::chrono::steady_clock::now() < end && !stop; ++round) {
      std::this_thread::sleep_for(500ms);
      const auto on_own = chain_node_call(own);
      EXPECT_TRUE(on_own.ok()) << "round " << round << ": " << on_own.error_code() << " " << on_own.error_message();
      const auto on_fresh = chain_node_call(fresh_channel());
      EXPECT_TRUE(on_fresh.ok()) << "round " << round << ": " << on_fresh.error_code() << " "
                                 << on_fresh.error_message();
    }
    stop = true;
    flooding.join();
    if (!watch) return;
    EXPECT_FALSE(watch->over()) << "the flood was called off at "
                                << (status_field(process.pid(), "VmRSS") >> 20) << " MB";
    watch.reset();
    EXPECT_LT(status_field(process.pid(), "VmHWM"), idle_peak + kMemoryBound);
    std::this_thread::sleep_for(3s);
    EXPECT_LT(status_field(process.pid(), "VmRSS"), idle_size + (64u << 20));
  }

};

// 1,100 sockets that stay silent, send only the preface, or the preface and
// settings, each reconnecting when the member closes it.
TEST_F(UntokenedPeersTest, IdleConnectionsNeverKeepTheChainNodeOut) {
  constexpr int kPeers = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kPeers + 512) GTEST_SKIP() << "hard limit " << own.rlim_max;
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  for (const std::optional<int> open_files : {std::optional<int>(), std::optional<int>(1024)}) {
    SCOPED_TRACE(open_files ? "under a limit of 1024 descriptors" : "under the usual limit");
    if (open_files && !fs::exists(kPrlimit)) continue;
    auto process = run("", open_files);
    expect_served_and_bounded_during(*process, 12s, [&](const std::atomic<bool>& stop) {
      std::vector<std::unique_ptr<RawPeer>> peers(kPeers);
      auto stage = [](int i) { return static_cast<RawPeer::Stage>(i % 3); };
      while (!stop) {
        for (int i = 0; i < kPeers && !stop; ++i) {
          if (!peers[i] || !peers[i]->read_available()) {
            peers[i] = std::make_unique<RawPeer>(options_.grpc_port, stage(i));
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// 50 connections holding 99 calls each without a token, topped up every
// second: the calls the member admits are the chain node's.
TEST_F(UntokenedPeersTest, CallsWithoutATokenTakeNoCallSlot) {
  auto process = run();
  std::atomic<std::size_t> refused = 0;
  expect_served_and_bounded_during(*process, 8s, [&](const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<RawPeer>> peers(50);
    std::vector<std::uint32_t> next(50, 1);
    while (!stop) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!peers[i] || !peers[i]->read_available()) {
          if (peers[i]) refused += peers[i]->streams_ended();
          peers[i] = std::make_unique<RawPeer>(options_.grpc_port);
          next[i] = 1;
        }
        for (int k = 0; k < 99; ++k, next[i] += 2) peers[i]->headers(next[i], kPath);
      }
      std::this_thread::sleep_for(1s);
    }
    for (auto& peer : peers) {
      peer->read_available();
      refused += peer->streams_ended();
    }
  });
  // Each was answered at once (UNAUTHENTICATED), not held.
  EXPECT_GT(refused.load(), 50u * 99u);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// 50 connections of 99 calls without a token, each announcing a 4 MB
// message and sending it as far as the windows let it.
TEST_F(UntokenedPeersTest, RequestBodiesWithoutATokenAreNeverKept) {
  auto process = run();
  constexpr std::size_t kMessage = (4u << 20) + 5;
  expect_served_and_bounded_during(*process, 8s, [&](const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 50; ++i) {
      peers.push_back(std::make_unique<RawPeer>(options_.grpc_port));
      for (std::uint32_t s = 1; s < 2 * 99; s += 2) peers.back()->headers(s, kPath);
    }
    while (!stop) {
      for (auto& peer : peers) {
        peer->read_available();
        for (std::uint32_t s = 1; s < 2 * 99 && !stop; s += 2) peer->body(s, kMessage);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// HEADERS and RST_STREAM at once, over and over, on 8 connections that
// come back when the member ends them; the member is stopped while it
// lasts.
TEST_F(UntokenedPeersTest, RapidResetLeavesTheChainNodeServedAndTheStopClean) {
  auto process = run();
  const Flood flood = [&](const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<RawPeer>> peers(8);
    std::vector<std::uint32_t> next(8, 1);
    while (!stop) {
      for (std::size_t i = 0; i < peers.size() && !stop; ++i) {
        if (!peers[i] || !peers[i]->read_available()) {
          peers[i] = std::make_unique<RawPeer>(options_.grpc_port);
          next[i] = 1;
        }
        for (int k = 0; k < 100; ++k, next[i] += 2) {
          peers[i]->headers(next[i], kPath);
          peers[i]->reset(next[i]);
        }
      }
    }
  };
  expect_served_and_bounded_during(*process, 6s, flood);

  std::atomic<bool> stop = false;
  std::thread flooding([&] { flood(stop); });
  std::this_thread::sleep_for(1s);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
  stop = true;
  flooding.join();
}

// 200 connections a second, each with a burst of calls whose "-bin" value
// is not base64 and their resets, which gRPC would end the connection for:
// the relay answers them itself, so they spend nothing of what admitted
// calls spend. A token holder's connection, one admitted call open on it
// throughout, survives its own cancels, and the chain node's calls are
// all answered.
TEST_F(UntokenedPeersTest, CallsWithUnreadableMetadataSpendNoBudgetOfAdmittedCalls) {
  auto process = run();
  RawPeer holder(options_.grpc_port);
  ASSERT_TRUE(holder.headers(1, kPath, chain_node_token()));
  std::uint32_t next = 3;
  std::string burst;
  for (std::uint32_t stream = 1; burst.size() < 16 * 1024; stream += 2) {
    burst += RawPeer::frame_bytes(0x1, 0x4, stream,
                                  RawPeer::request_fields(kPath) + RawPeer::literal("trace-proto-bin", "!not base64!"));
    burst += RawPeer::frame_bytes(0x3, 0, stream, std::string("\0\0\0\x8", 4));
  }
  expect_served_and_bounded_during(*process, 10s, [&](const std::atomic<bool>& stop) {
    auto cancelled = std::chrono::steady_clock::now();
    while (!stop) {
      const auto began = std::chrono::steady_clock::now();
      RawPeer peer(options_.grpc_port);
      peer.send_without_reading(burst);
      // The token holder cancels a call of its own four times a second,
      // as calls whose deadline passes are.
      if (began - cancelled >= 250ms) {
        cancelled = began;
        holder.headers(next, kPath, chain_node_token());
        holder.reset(next);
        next += 2;
      }
      holder.read_available();
      std::this_thread::sleep_until(began + 5ms);
    }
  });
  EXPECT_GT(next, 3u);
  EXPECT_TRUE(holder.read_available()) << "goaway " << holder.goaway_code().value_or(0);
  EXPECT_FALSE(holder.stream_ended(1));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// 20 connections with 4 health Check streams each whose request never
// ends, every stream the member ends opened again at once, and every
// connection it ends too: a health Check on a fresh connection answers
// SERVING all the same.
TEST_F(UntokenedPeersTest, AHealthCheckIsAnsweredWhateverPeersWithoutATokenHold) {
  const std::string check = "/grpc.health.v1.Health/Check";
  auto process = run("", {}, /*reflection=*/true);
  std::atomic<bool> stop = false;
  std::thread holding([&] {
    struct Held {
      std::unique_ptr<RawPeer> peer;
      std::vector<std::uint32_t> streams;
      std::uint32_t next = 1;
    };
    std::vector<Held> held(20);
    while (!stop) {
      for (auto& h : held) {
        if (!h.peer || !h.peer->read_available()) h = Held{std::make_unique<RawPeer>(options_.grpc_port), {}, 1};
        std::erase_if(h.streams, [&](std::uint32_t s) { return h.peer->stream_ended(s); });
        while (h.streams.size() < 4 && !h.peer->ended()) {
          h.peer->headers(h.next, check);
          h.streams.push_back(h.next);
          h.next += 2;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(1s);
  for (int round = 0; round < 10; ++round) {
    auto health = grpc::health::v1::Health::NewStub(fresh_channel());
    grpc::health::v1::HealthCheckRequest request;
    request.set_service("selvane.Selvane");
    grpc::health::v1::HealthCheckResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    const auto status = health->Check(&context, request, &response);
    EXPECT_TRUE(status.ok()) << "round " << round << ": " << status.error_code() << " " << status.error_message();
    EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING) << "round " << round;
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  holding.join();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// Peers without a token on `connections` connections, each holding 4
// health Check streams whose request never ends: every `renew` each resets
// its streams and opens new ones in the same write, and every `move` it
// leaves its connection for a new one. Until destroyed.
class RenewingCheckHolders {
 public:
  RenewingCheckHolders(int port, int connections, std::chrono::milliseconds renew, std::chrono::milliseconds move)
      : thread_([=, this] {
          struct Held {
            std::unique_ptr<RawPeer> peer;
            std::chrono::steady_clock::time_point since;
            std::uint32_t next = 1;
          };
          std::vector<Held> held(static_cast<std::size_t>(connections));
          while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            for (auto& h : held) {
              if (!h.peer || !h.peer->read_available() || now - h.since >= move) {
                h = Held{std::make_unique<RawPeer>(port), now, 1};
              }
              std::string write;
              for (std::uint32_t s = h.next - 8; h.next > 1 && s < h.next; s += 2) {
                write += RawPeer::frame_bytes(0x3, 0, s, std::string("\0\0\0\x8", 4));
              }
              for (int k = 0; k < 4; ++k, h.next += 2) {
                write += RawPeer::frame_bytes(0x1, 0x4, h.next, RawPeer::request_fields("/grpc.health.v1.Health/Check"));
              }
              h.peer->send_without_reading(write);
            }
            std::this_thread::sleep_for(renew);
          }
        }) {}
  ~RenewingCheckHolders() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A health Check of the member as a whole on `channel`, and what it said.
std::pair<grpc::Status, grpc::health::v1::HealthCheckResponse::ServingStatus> health_check(
    const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds deadline) {
  auto health = grpc::health::v1::Health::NewStub(channel);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("selvane.Selvane");
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  auto status = health->Check(&context, request, &response);
  return {status, response.status()};
}

// 20 connections without a token that reset and reopen their 4 Check
// streams at once, each moving to a new connection now and then: their
// calls are always young, and so are their connections when they move
// faster than every 200 ms (about 100 to 400 connections a second). An
// orchestrator's Check on a fresh channel is answered SERVING every time,
// by gRPC when a place is free, else by the relay.
TEST_F(UntokenedPeersTest, AHealthCheckIsAnsweredWhilePeersRenewTheirCallsAtOnce) {
  struct Pattern {
    std::chrono::milliseconds renew;
    std::chrono::milliseconds move;
  };
  auto process = run("", {}, /*reflection=*/true);
  for (const auto& pattern : {Pattern{100ms, 9s}, Pattern{20ms, 150ms}, Pattern{10ms, 50ms}}) {
    SCOPED_TRACE(std::to_string(pattern.renew.count()) + " ms, moving every " + std::to_string(pattern.move.count()) +
                 " ms");
    RenewingCheckHolders holders(options_.grpc_port, 20, pattern.renew, pattern.move);
    std::this_thread::sleep_for(1s);
    for (int round = 0; round < 8; ++round) {
      const auto [status, serving] = health_check(fresh_channel(), 4s);
      EXPECT_TRUE(status.ok()) << "round " << round << ": " << status.error_code() << " " << status.error_message();
      EXPECT_EQ(serving, grpc::health::v1::HealthCheckResponse::SERVING) << "round " << round;
      std::this_thread::sleep_for(500ms);
    }
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// Peers on connections so fresh that their places are spared hold every
// place; the chain node's call follows a Check 50 ms later on the same
// channel. The Check is answered SERVING (by the relay when it finds no
// place: never left behind a later stream that gRPC took first, nor
// refused for want of a place), and the call is served.
TEST_F(UntokenedPeersTest, ACheckFindingEveryPlaceHeldIsAnsweredBeforeALaterCall) {
  auto process = run("", {}, /*reflection=*/true);
  {
    RenewingCheckHolders holders(options_.grpc_port, 20, 20ms, 150ms);
    std::this_thread::sleep_for(1s);
    for (int round = 0; round < 8; ++round) {
      const auto channel = fresh_channel();
      std::pair<grpc::Status, grpc::health::v1::HealthCheckResponse::ServingStatus> checked;
      std::thread checking([&] { checked = health_check(channel, 4s); });
      std::this_thread::sleep_for(50ms);
      const auto called = chain_node_call(channel);
      checking.join();
      EXPECT_TRUE(called.ok()) << "round " << round << ": " << called.error_code() << " " << called.error_message();
      EXPECT_TRUE(checked.first.ok()) << "round " << round << ": " << checked.first.error_code() << " "
                                      << checked.first.error_message();
      EXPECT_EQ(checked.second, grpc::health::v1::HealthCheckResponse::SERVING) << "round " << round;
    }
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// One channel that asks a Check every 10 ms (within the budget of header
// blocks) while peers hold every place: each answer the relay gives takes
// 7 bytes of the client's window that gRPC learns of only from the
// client's next updates. Far more Checks than the relay may answer before
// that (146) are all answered SERVING, and the chain node's calls on the
// same channel are served.
TEST_F(UntokenedPeersTest, ChecksOnOneChannelAreAnsweredWhileEveryPlaceIsHeld) {
  auto process = run("", {}, /*reflection=*/true);
  {
    RenewingCheckHolders holders(options_.grpc_port, 20, 20ms, 150ms);
    std::this_thread::sleep_for(1s);
    const auto channel = fresh_channel();
    int serving = 0;
    for (int round = 0; round < 600; ++round) {
      const auto [status, said] = health_check(channel, 4s);
      if (status.ok() && said == grpc::health::v1::HealthCheckResponse::SERVING) {
        ++serving;
      } else {
        ADD_FAILURE() << "round " << round << ": " << status.error_code() << " " << status.error_message();
      }
      if (round % 100 == 0) {
        EXPECT_TRUE(chain_node_call(channel).ok()) << round;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(serving, 600);
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// The stream limit holds from the first stream, acknowledged settings or
// not: the connection that goes past it ends.
TEST_F(UntokenedPeersTest, StreamsBeyondTheLimitBeforeTheSettingsAreAcknowledgedEndTheConnection) {
  auto process = run("max-concurrent-streams = 10\n");
  RawPeer peer(options_.grpc_port, RawPeer::kSettings, /*ack_settings=*/false);
  const auto token = chain_node_token();
  for (std::uint32_t s = 1; s < 2 * 10; s += 2) ASSERT_TRUE(peer.headers(s, kPath, token));
  EXPECT_FALSE(peer.wait_ended(500ms));
  peer.headers(21, kPath, token);
  EXPECT_TRUE(peer.wait_ended(5s));
  EXPECT_TRUE(chain_node_call(fresh_channel()).ok());
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}


const std::string kWatch = "/grpc.health.v1.Health/Watch";
const std::string kCheck = "/grpc.health.v1.Health/Check";
constexpr std::uint8_t kHeaders = 0x1, kSettings = 0x4, kPing = 0x6;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr std::uint32_t kProtocolError = 0x1;

// Peers that come back when the member ends them, each doing `act` in turn.
void with_returning_peers(std::size_t count, const std::atomic<bool>& stop,
                          const std::function<std::unique_ptr<RawPeer>()>& connect,
                          const std::function<void(RawPeer&)>& act) {
  std::vector<std::unique_ptr<RawPeer>> peers(count);
  while (!stop) {
    for (auto& peer : peers) {
      if (stop) break;
      if (!peer || peer->ended()) peer = connect();
      act(*peer);
    }
  }
}

// A 4,000-byte field enters the member's table of each peer, then blocks
// of fifteen one-byte references to it follow: on the health stream the
// peer holds open, or on streams the member refuses.
TEST_F(UntokenedPeersTest, ReferencesToALargeTableEntryCostTheirSenderNotTheMember) {
  struct Case {
    const char* what;
    std::size_t connections;
    bool refused_streams;
  };
  for (const auto& c : {Case{"on an open health stream", 40, false}, Case{"on refused streams", 100, true}}) {
    SCOPED_TRACE(c.what);
    auto process = run("", {}, /*reflection=*/true);
    std::atomic<std::size_t> ended = 0;
    expect_served_and_bounded_during(*process, 8s, [&](const std::atomic<bool>& stop) {
      std::string references;
      for (int i = 0; i < 15; ++i) references += RawPeer::newest_entry();
      std::map<RawPeer*, std::uint32_t> next;
      with_returning_peers(c.connections, stop,
                           [&] {
                             ++ended;
                             auto peer = std::make_unique<RawPeer>(options_.grpc_port);
                             peer->block(1, RawPeer::request_fields(kWatch) +
                                                RawPeer::indexed_literal("x-big", std::string(4000, 'a')));
                             next[peer.get()] = 3;
                             return peer;
                           },
                           [&](RawPeer& peer) {
                             std::string burst;
                             auto& stream = next[&peer];
                             while (burst.size() < 16 * 1024) {
                               if (c.refused_streams) {
                                 burst += RawPeer::frame_bytes(kHeaders, kEndHeaders | kEndStream, stream,
                                                               RawPeer::request_fields(kPath) + references);
                                 stream += 2;
                               } else {
                                 burst += RawPeer::frame_bytes(kHeaders, kEndHeaders, 1, references);
                               }
                             }
                             peer.send_without_reading(burst);
                             peer.read_available();
                           });
    });
    // The peers were sent away, not served.
    EXPECT_GT(ended.load(), c.connections);
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
  }
}

// PINGs as fast as the socket takes them, from peers that read the answers
// and from peers that never do.
TEST_F(UntokenedPeersTest, APingFloodIsAnsweredOrEndedByTheRelay) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reading" : "never reading");
    auto process = run();
    expect_served_and_bounded_during(*process, 8s, [&](const std::atomic<bool>& stop) {
      std::string pings;
      for (int i = 0; i < 1000; ++i) pings += RawPeer::frame_bytes(kPing, 0, 0, std::string(8, 'p'));
      with_returning_peers(8, stop, [&] { return std::make_unique<RawPeer>(options_.grpc_port); },
                           [&](RawPeer& peer) {
                             peer.send_without_reading(pings);
                             if (reading) peer.read_available();
                             if (!reading) std::this_thread::sleep_for(1ms);
                           });
    });
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
  }
}

// Many connections sending SETTINGS and never reading the acknowledgements.
TEST_F(UntokenedPeersTest, SettingsFromPeersThatNeverReadAreNotQueued) {
  constexpr int kPeers = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kPeers + 512) GTEST_SKIP() << "hard limit " << own.rlim_max;
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  auto process = run();
  std::atomic<std::size_t> reconnected = 0;
  expect_served_and_bounded_during(*process, 10s, [&](const std::atomic<bool>& stop) {
    std::string settings;
    for (int i = 0; i < 1000; ++i) settings += RawPeer::frame_bytes(kSettings, 0, 0, "");
    std::vector<std::unique_ptr<RawPeer>> peers(kPeers);
    while (!stop) {
      for (auto& peer : peers) {
        if (!peer || peer->ended()) {
          ++reconnected;
          peer = std::make_unique<RawPeer>(options_.grpc_port, RawPeer::kSettings, /*ack_settings=*/false);
        }
        peer->send_without_reading(settings);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_GT(reconnected.load(), static_cast<std::size_t>(kPeers));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// 64 health calls without a token, each announcing a 4 MiB request and
// pushing it: gRPC's memory, which every connection shares, never sees
// more than a small request of each.
TEST_F(UntokenedPeersTest, BodiesOfCallsWithoutATokenAreBoundedBeforeGrpc) {
  auto process = run("", {}, /*reflection=*/true);
  constexpr std::uint32_t kMessage = 4u << 20;
  const std::string prefix = std::string(1, '\0') + std::string{char(kMessage >> 24), char((kMessage >> 16) & 0xff),
                                                                 char((kMessage >> 8) & 0xff), char(kMessage & 0xff)};
  expect_served_and_bounded_during(*process, 8s, [&](const std::atomic<bool>& stop) {
    with_returning_peers(16, stop,
                         [&] {
                           auto peer = std::make_unique<RawPeer>(options_.grpc_port);
                           for (std::uint32_t s = 1; s <= 7; s += 2) {
                             peer->headers(s, kCheck);
                             peer->send(0x0, 0, s, prefix);
                           }
                           return peer;
                         },
                         [&](RawPeer& peer) {
                           peer.read_available();
                           for (std::uint32_t s = 1; s <= 7 && !stop; s += 2) peer.body(s, kMessage);
                         });
  });
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// gRPC would route a block with two paths by the last one: the relay,
// which judged the first, must not let it through at all.
TEST_F(UntokenedPeersTest, ABlockWithTheHealthPathThenASelvanePathIsRefusedAsMalformed) {
  auto process = run("", {}, /*reflection=*/true);
  expect_served_and_bounded_during(*process, 4s, [&](const std::atomic<bool>& stop) {
    const auto block = RawPeer::request_fields(kCheck) + RawPeer::literal(":path", kPath);
    while (!stop) {
      RawPeer peer(options_.grpc_port);
      peer.block(1, block);
      peer.send(0x0, kEndStream, 1, std::string(5, '\0'));
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (peer.streams_ended() == 0 && !peer.ended() && std::chrono::steady_clock::now() < deadline) {
        peer.read_available();
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_EQ(peer.resets().count(1), 1u);
      EXPECT_EQ(peer.resets().at(1), kProtocolError);
      EXPECT_EQ(peer.data_frames(1), 0u);
      EXPECT_FALSE(peer.ended());
    }
  });
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// A token holder's header list larger than gRPC accepts gets a clear
// answer, and the connection carries its next call.
TEST_F(UntokenedPeersTest, ATokenHoldersOversizedHeaderBlockIsRefusedAndTheConnectionStaysUsable) {
  auto process = run();
  RawPeer peer(options_.grpc_port);
  const auto token = chain_node_token();
  const auto call = [&](std::uint32_t stream, const std::string& extra) {
    ASSERT_TRUE(peer.block(stream, RawPeer::request_fields(kPath) + RawPeer::token_field(token) + extra));
    ASSERT_TRUE(peer.send(0x0, kEndStream, stream, std::string(5, '\0')));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!peer.stream_ended(stream) && peer.read_available() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  };
  call(1, RawPeer::literal("x-pad", std::string(20000, 'p')));
  EXPECT_TRUE(peer.stream_ended(1));
  EXPECT_EQ(peer.data_frames(1), 0u);
  EXPECT_FALSE(peer.ended());
  call(3, "");
  EXPECT_TRUE(peer.stream_ended(3));
  EXPECT_GT(peer.data_frames(3), 0u);
  EXPECT_FALSE(peer.ended());
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// Thousands of connections a second at the cap, silent or stopping after
// the preface: the chain node's fresh connections carry their first calls
// at once, not after an eviction and a new connection.
TEST_F(UntokenedPeersTest, ChurnAtTheCapLeavesTheChainNodesFreshConnectionsServed) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  auto process = run("", 1024);
  std::size_t fresh_calls = 0;
  std::atomic<std::size_t> churned = 0;
  expect_served_and_bounded_during(*process, 10s, [&](const std::atomic<bool>& stop) {
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
      churners.emplace_back([&, t] {
        std::deque<std::unique_ptr<RawPeer>> held;
        // Up to 5,000 a second each: many more would overflow the
        // listening socket's queue, which drops anyone's connection
        // attempts, the chain node's among them.
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; !stop; ++i) {
          held.push_back(std::make_unique<RawPeer>(options_.grpc_port, (i + t) % 2 ? RawPeer::kSilent : RawPeer::kPreface));
          if (held.size() > 60) held.pop_front();
          ++churned;
          next += 200us;
          std::this_thread::sleep_until(next);
        }
      });
    }
    // A connection closed before it is ready counts as a failed attempt:
    // its client waits out the reconnect backoff, here longer than the
    // call's deadline, so a fresh connection evicted before its first call
    // shows as a failed call, however loaded the machine.
    while (!stop) {
      std::this_thread::sleep_for(300ms);
      grpc::ChannelArguments arguments;
      arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 60'000);
      arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 60'000);
      const auto channel = ::selvane::testing::fresh_channel(options_.grpc_port, arguments);
      const auto status = chain_node_call(channel);
      ++fresh_calls;
      EXPECT_TRUE(status.ok()) << "fresh call " << fresh_calls << ": " << status.error_code() << " "
                               << status.error_message();
    }
    for (auto& churner : churners) churner.join();
  });
  ASSERT_GT(fresh_calls, 0u);
  // Enough churn to fill the cap over and over. The listen queue turns away
  // connects past its room, whose peers then wait on their own retry, so a
  // loaded machine churns fewer than the 20,000 the peers ask for.
  EXPECT_GT(churned.load(), 3u * 1024u);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// A leaked token: calls opened and reset at once on 64 connections, each
// connecting again when the member ends it. What the resets cost is
// bounded over all connections: the member's memory stays within its
// bound and the chain node's calls are answered.
TEST_F(UntokenedPeersTest, ATokenHoldersResetsOverReconnectingConnectionsAreBounded) {
  auto process = run();
  const auto token = chain_node_token();
  std::atomic<std::size_t> reconnected = 0;
  expect_served_and_bounded_during(*process, 10s, [&](const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<RawPeer>> peers(64);
    std::vector<std::uint32_t> next(64, 1);
    while (!stop) {
      for (std::size_t i = 0; i < peers.size() && !stop; ++i) {
        if (!peers[i] || !peers[i]->read_available()) {
          if (peers[i]) ++reconnected;
          peers[i] = std::make_unique<RawPeer>(options_.grpc_port);
          next[i] = 1;
        }
        for (int k = 0; k < 20; ++k, next[i] += 2) {
          peers[i]->headers(next[i], kPath, token);
          peers[i]->reset(next[i]);
        }
      }
    }
  });
  EXPECT_GT(reconnected.load(), 64u);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}

// Whether the server sent its first bytes within `limit`.
bool server_spoke(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::recv(fd, &byte, 1, MSG_PEEK) == 1;
}

// A member killed with a call in flight and started again, and clients
// that reach it as a grpcio client may: one sends its preface only once
// the server has spoken, one sends it seconds late, on a poll of its own.
// The first connection each makes carries its call.
TEST_F(UntokenedPeersTest, AClientThatWaitsForTheServerIsServedOnItsFirstConnectionAfterARestart) {
  auto process = run();
  {
    RawPeer in_flight(options_.grpc_port);
    ASSERT_TRUE(in_flight.headers(1, kPath, chain_node_token()));
    process->signal(SIGKILL);
    ASSERT_TRUE(process->wait_exit(15s));
  }
  process = run();
  struct Case {
    const char* what;
    bool waits_for_the_server;
    std::chrono::milliseconds late;
  };
  for (const auto& c : {Case{"speaking once the server has", true, 0ms}, Case{"speaking 6 s late", false, 6000ms}}) {
    SCOPED_TRACE(c.what);
    RawPeer peer(options_.grpc_port, RawPeer::kSilent);
    if (c.waits_for_the_server) {
      ASSERT_TRUE(server_spoke(peer.fd(), 10s));
    }
    std::this_thread::sleep_for(c.late);
    ASSERT_TRUE(peer.send_without_reading("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    ASSERT_TRUE(peer.send(kSettings, 0, 0, ""));
    ASSERT_TRUE(peer.headers(1, kPath, chain_node_token()));
    ASSERT_TRUE(peer.send(0x0, kEndStream, 1, std::string(5, '\0')));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!peer.stream_ended(1) && peer.read_available() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(peer.stream_ended(1));
    EXPECT_GT(peer.data_frames(1), 0u);
    EXPECT_FALSE(peer.ended());
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
}
}  // namespace
}  // namespace selvane::testing
