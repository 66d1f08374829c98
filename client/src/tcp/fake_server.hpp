// A scripted protocol peer on 127.0.0.1:0 for transport tests: each request frame is handed to a
// script that may answer, answer late, answer wrongly, cut the stream or close it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/src/messages.hpp"
#include "proto/src/tcp.hpp"

namespace vantu_client::tcp::testing {

using vantu_proto::Bytes;
using vantu_proto::MessageType;

inline std::shared_ptr<const vantu_proto::AuthKey> fake_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return std::make_shared<const vantu_proto::AuthKey>(vantu_proto::AuthKey::from_bytes(k));
}

// One accepted connection as the script sees it.
class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}
  void send(const Bytes& message) {
    std::lock_guard lock(mu_);
    (void)vantu_proto::tcp::write_frame(fd_, message);
  }
  void send(const vantu_proto::PayloadMessage& message) {
    std::lock_guard lock(mu_);
    (void)vantu_proto::tcp::write_frame(fd_, message);
  }
  void raw(const Bytes& bytes) {
    std::lock_guard lock(mu_);
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  std::mutex mu_;
  int fd_;
};

struct Request {
  vantu_proto::MessageHeader header;
  Bytes frame;
  vantu_proto::ByteView message() const { return {frame.data(), frame.size() - vantu_proto::TRAILER_LEN}; }
};

class FakeServer {
 public:
  using Script = std::function<void(FakeConn&, const Request&)>;
  explicit FakeServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    FakeConn conn(c);
    while (true) {
      auto frame = vantu_proto::tcp::read_frame(c);
      if (!frame) return;
      auto h = vantu_proto::parse_message_header(*frame);
      if (!h) continue;
      ++requests_;
      script_(conn, Request{*h, std::move(*frame)});
    }
  }
  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace vantu_client::tcp::testing
