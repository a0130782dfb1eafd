#pragma once
// A loopback HTTP server in front of a real node that passes every request
// through, except that, while armed, it answers a JSON-RPC batch asking
// gettxout as a node whose work queue is full does: HTTP 503 "Work queue
// depth exceeded". A real node cannot be made to answer so on demand.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace selvane::signing_e2e {

class BusyNode {
 public:
  explicit BusyNode(std::string node_url) : node_url_(std::move(node_url)) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusyNode() {
    server_.stop();
    thread_.join();
  }
  BusyNode(const BusyNode&) = delete;
  BusyNode& operator=(const BusyNode&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The next `count` gettxout batches are answered 503.
  void refuse_batches(int count) { armed_ = count; }
  // How many batches were answered 503.
  int refused() const { return refused_; }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const bool batch = req.body.find_first_not_of(" \t\r\n") != std::string::npos &&
                       req.body[req.body.find_first_not_of(" \t\r\n")] == '[';
    if (batch && req.body.find("\"gettxout\"") != std::string::npos) {
      for (int armed = armed_; armed > 0;) {
        if (!armed_.compare_exchange_weak(armed, armed - 1)) continue;
        ++refused_;
        res.status = 503;
        res.set_content("Work queue depth exceeded", "text/html; charset=ISO-8859-1");
        return;
      }
    }
    httplib::Client node(node_url_);
    node.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers headers;
    if (req.has_header("Authorization")) headers.emplace("Authorization", req.get_header_value("Authorization"));
    const auto passed = node.Post("/", headers, req.body, "application/json");
    if (!passed) {
      res.status = 502;
      return;
    }
    res.status = passed->status;
    res.set_content(passed->body, passed->get_header_value("Content-Type"));
  }

  std::string node_url_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> armed_{0};
  std::atomic<int> refused_{0};
};

}  // namespace selvane::signing_e2e
