#pragma once
// A connection's socket for httplib, with the bytes the gate already read
// from it in front: the header section, and maybe what followed it.
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

namespace selvane::http::detail {

class BufferedStream : public httplib::Stream {
 public:
  // Every read from the socket ends by `read_deadline`, one for the whole
  // request. The whole answer is to be written within `answer_timeout` of
  // its first write: a deadline for each write alone would let a peer that
  // reads a little at a time hold the worker for as long as it likes.
  BufferedStream(int fd, std::string buffered, std::chrono::steady_clock::time_point read_deadline,
                 std::chrono::milliseconds answer_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // What was read from the socket and not used: a pipelined next request.
  std::string unread() const { return buffered_.substr(pos_); }

 private:
  bool socket_readable() const;
  std::chrono::steady_clock::time_point answer_deadline() const;

  int fd_;
  std::string buffered_;
  std::size_t pos_ = 0;
  std::chrono::steady_clock::time_point read_deadline_;
  std::chrono::milliseconds answer_timeout_;
  mutable std::optional<std::chrono::steady_clock::time_point> answer_deadline_;  // from the first write on
};

}  // namespace selvane::http::detail
