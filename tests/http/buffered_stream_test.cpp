#include "http/detail/buffered_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace selvane::http::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A peer that keeps the socket full: whenever the stream polls, there is
// something to read.
class Flood {
 public:
  Flood() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    theirs_ = fds[1];
    writer_ = std::thread([this] {
      const std::string block(4096, 'x');
      while (!stop_ && ::send(theirs_, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      }
    });
  }
  ~Flood() {
    stop_ = true;
    ::shutdown(ours, SHUT_RDWR);  // ends a send that waits for room
    writer_.join();
    ::close(ours);
    ::close(theirs_);
  }

  int ours = -1;

 private:
  int theirs_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST(BufferedStream, ReadsEndAtTheDeadlineWhileThePeerKeepsSending) {
  Flood flood;
  const auto start = Clock::now();
  BufferedStream stream(flood.ours, "GET", start + 300ms, 1s);
  char byte;
  std::string head;
  ssize_t n = 0;
  // Small reads, as httplib's line reader makes: each finds data waiting.
  while ((n = stream.read(&byte, 1)) > 0 && Clock::now() - start < 20s) {
    if (head.size() < 3) head += byte;
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(head, "GET");  // the buffered bytes come first
  EXPECT_EQ(n, -1);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_FALSE(stream.is_readable());
}

// A peer that reads, but slowly: every write finds some room.
class SlowReader {
 public:
  SlowReader() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    theirs_ = fds[1];
    reader_ = std::thread([this] {
      char chunk[1024];
      while (!stop_ && ::recv(theirs_, chunk, sizeof(chunk), 0) > 0) std::this_thread::sleep_for(5ms);
    });
  }
  ~SlowReader() {
    stop_ = true;
    ::shutdown(theirs_, SHUT_RDWR);  // ends a recv that waits for data
    reader_.join();
    ::close(ours);
    ::close(theirs_);
  }

  int ours = -1;

 private:
  int theirs_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TEST(BufferedStream, AnAnswerEndsAtItsDeadlineWhileThePeerKeepsReading) {
  SlowReader peer;
  const auto start = Clock::now();
  BufferedStream stream(peer.ours, "", start + 1s, 300ms);
  const std::string block(4096, 'x');
  ssize_t n = 0;
  // As httplib writes an answer: write after write, each taking what fits.
  while ((n = stream.write(block.data(), block.size())) > 0 && Clock::now() - start < 20s) {
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(n, -1);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_FALSE(stream.is_writable());
}

}  // namespace
}  // namespace selvane::http::detail
