#include "client/src/tcp/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/src/yaml_net.hpp"
#include "proto/src/tcp.hpp"

namespace vantu_client::tcp {

namespace {

using Clock = std::chrono::steady_clock;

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
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, i->ifa_name, static_cast<socklen_t>(std::strlen(i->ifa_name)));
      break;
    }
  }
  ::freeifaddrs(list);
}

void reader_loop(std::shared_ptr<PendingMap> pending, int fd) {
  std::string_view reason = kConnectionClosed;
  while (true) {
    auto frame = vantu_proto::tcp::read_frame(fd);
    if (!frame) break;
    auto header = vantu_proto::parse_message_header(*frame);
    if (!header) continue;  // the length prefix keeps the stream in step
    // InvalidRequest under id 0 answers a request whose trailer or header the server could not
    // read (a wrong key, a skewed clock): nobody can tell which request it was, and every other
    // request on this link will fare the same, so all of them fail now instead of timing out.
    if (header->request_id == 0 && header->msg_type == vantu_proto::MessageType::InvalidRequest) {
      reason = kRequestRejected;
      break;
    }
    pending->deliver(header->request_id, std::move(*frame));
  }
  pending->close_all(reason);
  ::close(fd);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

// ---- reply slots and the pending map ------------------------------------------------------------

void ReplySlot::fill(vantu::Result<Bytes> r) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    value_ = std::move(r);
    done_ = true;
  }
  cv_.notify_one();
}

ReplySlot::Wait ReplySlot::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (deadline == Clock::time_point::max()) {
    cv_.wait(lock, [&] { return done_; });
    return Wait::Ready;
  }
  return cv_.wait_until(lock, deadline, [&] { return done_; }) ? Wait::Ready : Wait::TimedOut;
}

vantu::Result<Bytes> ReplySlot::take() {
  std::lock_guard lock(mu_);
  return std::move(value_);
}

std::shared_ptr<ReplySlot> PendingMap::add(std::uint64_t id) {
  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<ReplySlot> old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    auto [it, fresh] = map_.try_emplace(id, slot);
    if (!fresh) {
      old = std::move(it->second);
      it->second = slot;
    }
  }
  // A replaced waiter learns at once that its reply will never come.
  if (old) old->fill(vantu::fail(std::string(kConnectionClosed)));
  return slot;
}

void PendingMap::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  map_.erase(id);
}

void PendingMap::deliver(std::uint64_t id, Bytes frame) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    slot = std::move(it->second);
    map_.erase(it);
  }
  slot->fill(std::move(frame));
}

void PendingMap::close_all(std::string_view reason) {
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> taken;
  {
    std::lock_guard lock(mu_);
    if (!closed_) reason_ = std::string(reason);
    closed_ = true;
    taken.swap(map_);
  }
  for (auto& [id, slot] : taken) slot->fill(vantu::fail(std::string(reason)));
}

bool PendingMap::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string PendingMap::close_reason() const {
  std::lock_guard lock(mu_);
  return closed_ ? reason_ : std::string();
}

// ---- link -----------------------------------------------------------------------------------------

TcpLink::~TcpLink() {
  // Nobody waits on this socket any more: wake its reader so the thread ends instead of
  // lingering on a silent peer.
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
  s_->timeout = timeout;
}

std::string TcpConnection::timeout_message() const {
  return fmt::format("TCP request timed out after {}", format_duration(s_->timeout));
}

vantu::Result<std::shared_ptr<TcpLink>> TcpConnection::connect() const {
  {
    std::shared_lock lock(s_->mu);
    if (s_->link && !s_->link->dead()) return s_->link;
  }
  std::unique_lock lock(s_->mu);
  if (s_->link && !s_->link->dead()) return s_->link;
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
  int one = 1, buf = kSocketBuffer;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  int rfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (rfd < 0) return fail_close(vantu::Error::os(errno));
  auto pending = std::make_shared<PendingMap>();
  try {
    std::thread reader([pending, rfd, name = fmt::format("vantu-tcp-rx:{}", s_->addr)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      reader_loop(pending, rfd);
    });
    reader.detach();
  } catch (const std::system_error& e) {
    ::close(rfd);
    return fail_close(vantu::Error(fmt::format("spawn reader thread: {}", e.what())));
  }
  auto link = std::make_shared<TcpLink>(fd, std::move(pending));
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
  if (slot->wait_until(deadline) == ReplySlot::Wait::TimedOut) {
    link->pending().remove(id);
    // The reply may have landed between the timeout and the removal.
    if (slot->wait_until(Clock::now()) == ReplySlot::Wait::TimedOut) return vantu::fail(timeout_message());
  }
  auto r = slot->take();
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
