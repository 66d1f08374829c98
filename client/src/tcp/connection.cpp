#include "client/src/tcp/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <optional>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "common/src/yaml_net.hpp"
#include "proto/src/tcp.hpp"

namespace vantu_client::tcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vantu_client::tcp";

vantu::Error io_error(const vantu_proto::tcp::IoError& e) { return vantu::Error(e.message); }

// A deadline that does not fit the clock waits without limit.
Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// Splits "host:port", "[v6]:port" at the last colon; brackets are removed from the host.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(port)};
}

int wait_connected(int fd, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT | POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) continue;
    int err = 0;
    socklen_t l = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) return err;
    if (p.revents & (POLLERR | POLLHUP)) return -1;  // no error set after POLLHUP
    return 0;
  }
}

// Binds `fd` to the interface that carries exactly `ip`; needs privileges, so failure is tolerated.
void bind_to_device(int fd, const vantu::yaml::SocketAddress& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    bool same = false;
    if (i->ifa_addr->sa_family == AF_INET && !ip.is_v6()) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      same = std::memcmp(&a->sin_addr, ip.ip_bytes().data(), 4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip.is_v6()) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      same = std::memcmp(&a->sin6_addr, ip.ip_bytes().data(), 16) == 0;
    }
    if (same) {
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, i->ifa_name, static_cast<socklen_t>(std::strlen(i->ifa_name))) !=
          0)
        vantu::log::write(vantu::log::Level::Debug, kTarget,
                          "SO_BINDTODEVICE failed; falling back to source-address bind only",
                          {{"error", vantu::os_error_text(errno)}, {"ip", ip.ip_string()}, {"interface", i->ifa_name}});
      break;
    }
  }
  ::freeifaddrs(list);
}

}  // namespace

Bytes FramePool::take(std::size_t len) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < free_.size(); ++i) {
    if (free_[i].capacity() < len) continue;
    Bytes b = std::move(free_[i]);
    free_[i] = std::move(free_.back());
    free_.pop_back();
    kept_ -= b.capacity();
    return b;
  }
  return {};
}

void FramePool::give(Bytes b) {
  if (b.capacity() <= kShortFrame) return;
  b.clear();
  std::lock_guard lock(mu_);
  if (kept_ + b.capacity() > kKeptBytes) return;  // freed on leaving
  kept_ += b.capacity();
  free_.push_back(std::move(b));
}

std::size_t FramePool::kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

FramePool& process_frame_pool() {
  static FramePool* pool = new FramePool();  // outlives every link, even at exit
  return *pool;
}

namespace {

vantu::Status recv_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k > 0) {
      p += k;
      n -= static_cast<std::size_t>(k);
      continue;
    }
    if (k == 0) return vantu::fail(io_error(vantu_proto::tcp::IoError::unexpected_eof()));
    if (errno == EINTR) continue;
    return vantu::fail(io_error(vantu_proto::tcp::IoError::os(errno)));
  }
  return {};
}

// The message of a frame of `len` bytes whose first `head.size()` bytes were already read.
vantu::Result<Bytes> read_frame_body(int fd, std::size_t len, ByteView head, FrameBudget& budget,
                                     Clock::time_point deadline) {
  Bytes message;
  if (len <= kShortFrame) {
    message.resize(len);
    if (!head.empty()) std::memcpy(message.data(), head.data(), head.size());
    if (auto r = recv_exact(fd, message.data() + head.size(), len - head.size()); !r)
      return vantu::fail(std::move(r.error()));
    return message;
  }
  // The whole frame is reserved before the rest of it is read: readers that each held part of
  // the budget and waited for more would wait on each other.
  auto pause = std::chrono::microseconds(200);
  while (!budget.try_take(len)) {
    if (Clock::now() >= deadline) return vantu::fail(std::string("frame budget exhausted"));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  struct Refund {
    FrameBudget& b;
    std::uint64_t n;
    ~Refund() { b.give(n); }
  } refund{budget, len};
  // A kept buffer already holds its memory; a new one still grows only as bytes arrive.
  message = process_frame_pool().take(len);
  message.insert(message.end(), head.begin(), head.end());
  while (message.size() < len) {
    const std::size_t have = message.size();
    message.resize(vantu_proto::tcp::next_frame_size(have, len));
    if (auto r = recv_exact(fd, message.data() + have, message.size() - have); !r)
      return vantu::fail(std::move(r.error()));
  }
  return message;
}

}  // namespace

vantu::Result<Bytes> read_frame_within(int fd, FrameBudget& budget, Clock::time_point deadline) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = recv_exact(fd, prefix.data(), 4); !r) return vantu::fail(std::move(r.error()));
  auto len = vantu_proto::tcp::check_frame_length(prefix);
  if (!len) return vantu::fail(io_error(len.error()));
  return read_frame_body(fd, *len, {}, budget, deadline);
}

bool is_development_key(const vantu_proto::AuthKey& key) {
  auto dev = vantu_proto::derive_loopback_dev_key(vantu_proto::loopback_dev_key_home());
  const bool same = dev == key.bytes();
  ::explicit_bzero(dev.data(), dev.size());
  return same;
}

std::string http_answer_hint(std::string_view addr) {
  auto hp = split_host_port(addr);
  return hp ? vantu_proto::tcp::http_answer_hint(hp->first, hp->second) : vantu_proto::tcp::http_answer_hint(addr, {});
}

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

// ---- reply slots and the pending map ------------------------------------------------------------
//
// Why no reply is lost or handed to the wrong caller: a reply is only ever put into the slot
// registered under its id, under `mu_`, and a slot once filled stays filled until its caller takes
// it. Why no waiter waits while a reply sits unread: the reader role (`reading_`) is taken and
// given back under `mu_`; a waiter whose slot is empty either takes the role or sleeps in
// `sleepers_`, and the role is only ever given back by a reader that then leaves `wait`, which
// wakes the oldest sleeper (`hand_off_locked`) on its way out. Every other way out of `wait`
// (filled, timed out, closed) also hands off while nobody reads, so a sleeper woken for its own
// reply passes the wake on. A woken sleeper that finds the role taken sleeps again: someone reads.

void PendingMap::fill_locked(ReplySlot& slot, vantu::Result<Bytes> r) {
  if (slot.done_) return;
  slot.value_ = std::move(r);
  slot.done_ = true;
  if (slot.sleeping_) slot.cv_.notify_one();
}

void PendingMap::hand_off_locked() {
  if (!reading_ && !sleepers_.empty()) sleepers_.front()->cv_.notify_one();
}

std::shared_ptr<ReplySlot> PendingMap::add(std::uint64_t id) {
  auto slot = std::make_shared<ReplySlot>();
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto [it, fresh] = map_.try_emplace(id, slot);
  if (!fresh) {
    // A replaced waiter learns at once that its reply will never come.
    fill_locked(*it->second, vantu::fail(std::string(kConnectionClosed)));
    it->second = slot;
  }
  return slot;
}

void PendingMap::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  map_.erase(id);
}

void PendingMap::deliver(std::uint64_t id, Bytes frame) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  auto slot = std::move(it->second);
  map_.erase(it);
  fill_locked(*slot, std::move(frame));
}

void PendingMap::close_locked(std::string_view reason) {
  if (!closed_) reason_ = std::string(reason);
  closed_ = true;
  auto taken = std::move(map_);
  map_.clear();
  for (auto& [id, slot] : taken) fill_locked(*slot, vantu::fail(std::string(reason)));
}

void PendingMap::close_all(std::string_view reason) {
  std::lock_guard lock(mu_);
  close_locked(reason);
}

bool PendingMap::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string PendingMap::close_reason() const {
  std::lock_guard lock(mu_);
  return closed_ ? reason_ : std::string();
}

bool PendingMap::fill_rx() {
  if (!rx_) rx_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRxBuffer);
  if (rx_begin_ == rx_end_) {
    rx_begin_ = rx_end_ = 0;
  } else if (rx_end_ == kRxBuffer) {
    std::memmove(rx_.get(), rx_.get() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  for (;;) {
    const ssize_t k = ::recv(fd_, rx_.get() + rx_end_, kRxBuffer - rx_end_, 0);
    if (k > 0) {
      rx_end_ += static_cast<std::size_t>(k);
      return true;
    }
    if (k < 0 && errno == EINTR) continue;
    return false;
  }
}

namespace {

// The reply to a small request is back within a few tens of microseconds, sooner than a thread
// that went to sleep is woken again (on a virtual machine each wake-up costs that much again). So
// one waiting reader at a time polls for that long before it sleeps; more spinning threads would
// take CPUs from the server when it runs on the same host.
constexpr auto kReplySpin = std::chrono::microseconds(30);
std::atomic<int> g_spinners{0};

// poll(2)'s answer once the socket is readable within the spin, 0 when it is not (or when another
// reader spins already), -1 on an error.
int spin_for_reply(pollfd& p) {
  int r = 0;
  if (g_spinners.fetch_add(1, std::memory_order_relaxed) == 0) {
    const auto until = Clock::now() + kReplySpin;
    while ((r = ::poll(&p, 1, 0)) == 0 && Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  g_spinners.fetch_sub(1, std::memory_order_relaxed);
  return r;
}

}  // namespace

PendingMap::Read PendingMap::read_one(Clock::time_point deadline, Bytes& frame, std::string& reason) {
  // Bytes already read belong to the next frame: the socket need not be readable for them.
  while (rx_begin_ == rx_end_) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Read::Idle;
      ms = static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd p{fd_, POLLIN, 0};
    int r = spin_for_reply(p);
    if (r == 0) r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      reason = kConnectionClosed;
      return Read::Closed;
    }
    if (r == 0) continue;  // the deadline is checked above
    if (!fill_rx()) {
      reason = kConnectionClosed;
      return Read::Closed;
    }
  }
  // From here the frame is read whole, as the socket's receive timeout allows.
  while (rx_end_ - rx_begin_ < 4) {
    if (!fill_rx()) {
      reason = kConnectionClosed;
      return Read::Closed;
    }
  }
  std::array<std::uint8_t, 4> prefix{};
  std::memcpy(prefix.data(), rx_.get() + rx_begin_, 4);
  rx_begin_ += 4;
  auto len = vantu_proto::tcp::check_frame_length(prefix);
  if (!len) {
    reason = kConnectionClosed;
    // An HTTP server answers a frame it cannot parse with its status line.
    if (std::memcmp(prefix.data(), "HTTP", 4) == 0) reason += "\n" + http_answer_hint(peer_);
    return Read::Closed;
  }
  // What the buffer holds of the frame comes first; the rest is read straight into the frame.
  const std::size_t have = std::min<std::size_t>(*len, rx_end_ - rx_begin_);
  const ByteView head(rx_.get() + rx_begin_, have);
  rx_begin_ += have;
  auto& budget = *vantu_proto::tcp::process_frame_budget(vantu_proto::tcp::FrameReceiver::Client);
  auto got = read_frame_body(fd_, *len, head, budget, deadline_after(kRequestTimeout));
  if (!got) {
    reason = kConnectionClosed;
    return Read::Closed;
  }
  frame = std::move(*got);
  return Read::Frame;
}

ReplySlot::Wait PendingMap::wait(std::uint64_t id, ReplySlot& slot, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  struct HandOff {
    PendingMap& m;
    ~HandOff() { m.hand_off_locked(); }
  } on_leaving{*this};
  for (;;) {
    if (slot.done_) return ReplySlot::Wait::Ready;
    if (closed_) {
      // A slot withdrawn from the map before it closed is not filled by the closing.
      fill_locked(slot, vantu::fail(reason_));
      return ReplySlot::Wait::Ready;
    }
    if (Clock::now() >= deadline) {
      map_.erase(id);
      return ReplySlot::Wait::TimedOut;
    }
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      Bytes frame;
      std::string reason;
      const Read got = read_one(deadline, frame, reason);
      std::optional<vantu_proto::MessageHeader> header;
      if (got == Read::Frame) {
        if (auto h = vantu_proto::parse_message_header(frame))
          header = *h;
        else
          vantu::log::write(vantu::log::Level::Debug, kTarget, "TCP reader: malformed frame, dropping",
                            {{"error", h.error().message()}});
      }
      lock.lock();
      reading_ = false;
      if (got == Read::Closed) {
        // Nothing more is read from this socket: the reading side of the link ends here.
        if (!closed_)
          vantu::log::write(vantu::log::Level::Debug, kTarget, "TCP reader thread exiting", {{"error", reason}});
        close_locked(reason);
        ::shutdown(fd_, SHUT_RDWR);
      } else if (got == Read::Frame && header) {
        // InvalidRequest under id 0 answers a request whose trailer or header the server could
        // not read (a wrong key, a skewed clock): nobody can tell which request it was, and every
        // other request on this link will fare the same, so all of them fail now instead of
        // timing out.
        if (header->request_id == 0 && header->msg_type == vantu_proto::MessageType::InvalidRequest) {
          close_locked(development_key_ ? std::string(kRequestRejected) + "\n" + std::string(kDevelopmentKeyHint)
                                        : std::string(kRequestRejected));
          ::shutdown(fd_, SHUT_RDWR);
        } else if (auto it = map_.find(header->request_id); it != map_.end()) {
          auto to = std::move(it->second);
          map_.erase(it);
          fill_locked(*to, std::move(frame));
        }
      }
      // A frame without a readable header is skipped: the length prefix keeps the stream in step.
      continue;
    }
    slot.sleeping_ = true;
    sleepers_.push_back(&slot);
    if (deadline == Clock::time_point::max())
      slot.cv_.wait(lock);
    else
      slot.cv_.wait_until(lock, deadline);
    slot.sleeping_ = false;
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &slot));
  }
}

vantu::Result<Bytes> PendingMap::take(ReplySlot& slot) {
  std::lock_guard lock(mu_);
  return std::move(slot.value_);
}

bool PendingMap::peer_gone() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    // In use: its reader notices a closed socket.
    if (reading_ || !map_.empty()) return false;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  bool gone = (p.revents & (POLLERR | POLLHUP)) != 0;
  if (!gone && (p.revents & POLLIN)) {
    std::uint8_t b;
    gone = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  if (!gone) return false;
  close_all(kConnectionClosed);
  return true;
}

// ---- link -----------------------------------------------------------------------------------------

TcpLink::~TcpLink() {
  // Nobody waits on this socket any more.
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

vantu::Status TcpLink::write(ByteView message) {
  std::lock_guard lock(writer_);
  auto r = vantu_proto::tcp::write_frame(fd_, message);
  if (!r) return vantu::fail(io_error(r.error()));
  return {};
}

vantu::Status TcpLink::write(const vantu_proto::PayloadMessage& message) {
  std::lock_guard lock(writer_);
  auto r = vantu_proto::tcp::write_tcp_frame(fd_, message);
  if (!r) return vantu::fail(io_error(r.error()));
  return {};
}

// ---- connection -----------------------------------------------------------------------------------

vantu::Result<std::pair<sockaddr_storage, unsigned>> resolve_first(const std::string& addr) {
  auto hp = split_host_port(addr);
  if (!hp) return vantu::fail(fmt::format("no socket addr resolved for {}", addr));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (res) ::freeaddrinfo(res);
    if (rc != 0 && rc != EAI_NONAME && rc != EAI_NODATA)
      return vantu::fail(vantu::Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc))));
    return vantu::fail(fmt::format("no socket addr resolved for {}", addr));
  }
  std::pair<sockaddr_storage, unsigned> out{};
  std::memcpy(&out.first, res->ai_addr, res->ai_addrlen);
  out.second = static_cast<unsigned>(res->ai_addrlen);
  ::freeaddrinfo(res);
  return out;
}

TcpConnection::TcpConnection(std::string addr, std::optional<std::string> bind,
                             std::shared_ptr<const vantu_proto::AuthKey> key, std::chrono::nanoseconds timeout)
    : s_(std::make_shared<Shared>()) {
  s_->addr = std::move(addr);
  s_->bind = std::move(bind);
  s_->key = std::move(key);
  s_->development_key = s_->key && is_development_key(*s_->key);
  s_->timeout = timeout;
}

std::string TcpConnection::timeout_message() const {
  return fmt::format("TCP request timed out after {}", format_duration(s_->timeout));
}

vantu::Result<std::shared_ptr<TcpLink>> TcpConnection::connect() const {
  {
    std::shared_lock lock(s_->mu);
    // A peer that closed an idle socket is noticed here, before a request is written into it.
    if (s_->link && !s_->link->pending().peer_gone()) return s_->link;
  }
  std::unique_lock lock(s_->mu);
  if (s_->link && !s_->link->pending().peer_gone()) return s_->link;
  s_->link.reset();
  return open_locked();
}

vantu::Result<std::shared_ptr<TcpLink>> TcpConnection::open_locked() const {
  auto target = resolve_first(s_->addr);
  if (!target) return vantu::fail(std::move(target.error()));
  const int family = target->first.ss_family;
  std::optional<vantu::yaml::SocketAddress> local;
  if (s_->bind) {
    std::string text = *s_->bind;
    if (text.find(':') == std::string::npos) text += ":0";
    local = vantu::yaml::SocketAddress::parse(text);
    if (!local) return vantu::fail(fmt::format("invalid bind address {}: invalid socket address syntax", text));
    if (local->is_v6() != (family == AF_INET6))
      return vantu::fail(fmt::format("bind {} and target {} have different address families", text, s_->addr));
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return vantu::fail(vantu::Error::os(errno));
  auto fail_close = [&](vantu::Error e) {
    ::close(fd);
    return vantu::fail(std::move(e));
  };
  if (local) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind_to_device(fd, *local);
    sockaddr_storage ls{};
    socklen_t ll = local->to_sockaddr(ls);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ls), ll) != 0) return fail_close(vantu::Error::os(errno));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target->first), target->second) != 0) {
    if (errno != EINPROGRESS) return fail_close(vantu::Error::os(errno));
    int err = wait_connected(fd, deadline_after(s_->timeout));
    if (err == -1) return fail_close(vantu::Error("no error set after POLLHUP"));
    if (err == ETIMEDOUT) return fail_close(vantu::Error("connection timed out"));
    if (err != 0) return fail_close(vantu::Error::os(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(s_->timeout).count();
  timeval tv{static_cast<time_t>(secs / 1000000), static_cast<suseconds_t>(secs % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail_close(vantu::Error::os(errno));
  // A reply that stops part-way cannot hold its reader past the timeout.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_close(vantu::Error::os(errno));
  int one = 1, buf = kSocketBuffer;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  vantu::log::write(vantu::log::Level::Debug, kTarget, "TCP connection established (multiplexed)",
                    {{"addr", s_->addr}, {"bind", s_->bind ? *s_->bind : std::string("None")}});
  auto link = std::make_shared<TcpLink>(fd, s_->addr, s_->development_key);
  s_->generation.fetch_add(1, std::memory_order_acq_rel);
  s_->link = link;
  return link;
}

void TcpConnection::close() const {
  std::shared_ptr<TcpLink> old;
  std::unique_lock lock(s_->mu);
  old.swap(s_->link);
}

void TcpConnection::close_if(const std::shared_ptr<TcpLink>& link) const {
  std::shared_ptr<TcpLink> old;
  std::unique_lock lock(s_->mu);
  if (s_->link == link) old.swap(s_->link);
}

vantu::Result<Bytes> TcpConnection::await_reply(const std::shared_ptr<TcpLink>& link, std::uint64_t id,
                                                const std::shared_ptr<ReplySlot>& slot,
                                                Clock::time_point deadline) const {
  if (link->pending().wait(id, *slot, deadline) == ReplySlot::Wait::TimedOut) return vantu::fail(timeout_message());
  auto r = link->pending().take(*slot);
  if (!r) close_if(link);
  return r;
}

template <class M>
vantu::Result<Bytes> TcpConnection::request_impl(const M& message, std::uint64_t request_id) const {
  auto link = connect();
  if (!link) return vantu::fail(std::move(link.error()));
  auto slot = (*link)->pending().add(request_id);
  if (!slot) {
    close_if(*link);
    return vantu::fail((*link)->pending().close_reason());
  }
  if (auto w = (*link)->write(message); !w) {
    (*link)->pending().remove(request_id);
    close_if(*link);
    return vantu::fail(std::move(w.error()));
  }
  return await_reply(*link, request_id, slot, deadline_after(s_->timeout));
}

vantu::Result<Bytes> TcpConnection::request(ByteView message, std::uint64_t request_id) const {
  return request_impl(message, request_id);
}
vantu::Result<Bytes> TcpConnection::request(const vantu_proto::PayloadMessage& message, std::uint64_t request_id) const {
  return request_impl(message, request_id);
}

}  // namespace vantu_client::tcp
