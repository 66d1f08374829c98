// vantu-kv: stores, loads and deletes one value on a running server over TCP.
//   vantu-kv [--addr HOST:PORT] put KEY VALUE | put KEY - | get KEY | delete KEY
// The key is VANTU_AUTH_KEY, or the loopback development key when it is unset.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/start_kv_client.hpp"

namespace {

constexpr const char* kUsageLine = "usage: vantu-kv [--addr HOST:PORT] put KEY VALUE | put KEY - | get KEY | delete KEY";

constexpr const char* kHelp =
    "\n"
    "Stores, loads or deletes one value on a running vantu server over TCP.\n"
    "  --addr HOST:PORT  the server's data address: a host name, an IPv4 address or an IPv6\n"
    "                    address in brackets, and the port (default 127.0.0.1:9900)\n"
    "  -h, --help        print this help and exit\n"
    "\n"
    "put KEY VALUE stores VALUE; put KEY - stores standard input, byte for byte.\n"
    "get KEY writes the value to standard output exactly as stored (a newline is added only\n"
    "when standard output is a terminal). A key holds at most 512 bytes, a value at most 16 MiB.\n"
    "\n"
    "The auth key is VANTU_AUTH_KEY (64 hex characters), or, when it is unset, the development key\n"
    "that a server bound to a loopback address derives from $HOME: run vantu-kv as the user that\n"
    "started the server.\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 3 key not found.\n";

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// HOST:PORT with HOST a name, an IPv4 address or a bracketed IPv6 address.
std::optional<Address> parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return Address{host, static_cast<std::uint16_t>(port)};
}

// Standard input, up to one byte past the limit so that a longer input can be refused.
std::optional<std::string> read_stdin(std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

int usage_error() {
  std::fprintf(stderr, "%s (--help for more)\n", kUsageLine);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only in the command's place: a key or a value may well read "-h".
  auto help = [&] { return !args.empty() && (args[0] == "--help" || args[0] == "-h"); };
  auto print_help = [] { return std::printf("%s\n%s", kUsageLine, kHelp) < 0 ? 1 : 0; };
  if (help()) return print_help();
  std::string addr = "127.0.0.1:9900";
  if (args.size() >= 2 && args[0] == "--addr") {
    addr = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (help()) return print_help();
  const bool ok_shape = (args.size() == 3 && args[0] == "put") ||
                        (args.size() == 2 && (args[0] == "get" || args[0] == "delete"));
  if (!ok_shape) return usage_error();
  const auto where = parse_address(addr);
  if (!where) {
    std::fprintf(stderr, "bad address %s: give HOST:PORT, such as 127.0.0.1:9900, localhost:9900 or [::1]:9900\n",
                 addr.c_str());
    return 2;
  }
  std::string value;
  if (args[0] == "put") {
    if (args[2] == "-") {
      auto in = read_stdin(vantu_proto::TCP_VALUE_MAX);
      if (!in) {
        std::fprintf(stderr, "put failed: cannot read standard input: %s\n", std::strerror(errno));
        return 1;
      }
      value = std::move(*in);
    } else {
      value = args[2];
    }
    if (value.size() > vantu_proto::TCP_VALUE_MAX) {
      std::fprintf(stderr, "put failed: the value is larger than %zu bytes (16 MiB), the most vantu-kv stores\n",
                   vantu_proto::TCP_VALUE_MAX);
      return 1;
    }
  }
  auto key = vantu::e2e::client_key_from_env();
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  vantu::e2e::KvClient client(key->key, key->development);
  if (auto c = client.connect(where->host, where->port); !c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 1;
  }
  if (args[0] == "put") {
    auto r = client.put(args[1], value);
    if (!r) {
      std::fprintf(stderr, "put failed: %s\n", r.error().c_str());
      // Whether the value could ever fit, and whether retrying can help, is for the store's size and
      // its evictor to say: the admin API tells both.
      if (r.error().ends_with("server error NoSpace"))
        std::fprintf(stderr, "%s\n",
                     vantu::e2e::no_space_hint(value.size(), vantu::e2e::ask_store_size(where->host, where->port),
                                               vantu::e2e::ask_eviction_passes(where->host, where->port))
                         .c_str());
      return 1;
    }
    std::printf("stored %zu byte%s under %s\n", value.size(), value.size() == 1 ? "" : "s", args[1].c_str());
    return 0;
  }
  if (args[0] == "get") {
    auto r = client.get(args[1]);
    if (!r) {
      std::fprintf(stderr, "get failed: %s\n", r.error().c_str());
      return 1;
    }
    if (!*r) {
      std::fprintf(stderr, "not found: %s\n", args[1].c_str());
      return 3;
    }
    const std::string& v = **r;
    bool ok = write_all(STDOUT_FILENO, v.data(), v.size());
    // A terminal gets its prompt back on a line of its own; a pipe or file gets the bytes alone.
    if (ok && ::isatty(STDOUT_FILENO) && (v.empty() || v.back() != '\n')) ok = write_all(STDOUT_FILENO, "\n", 1);
    if (!ok) {
      std::fprintf(stderr, "get failed: cannot write standard output: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  auto r = client.remove(args[1]);
  if (!r) {
    std::fprintf(stderr, "delete failed: %s\n", r.error().c_str());
    return 1;
  }
  if (!*r) {
    std::fprintf(stderr, "not found: %s\n", args[1].c_str());
    return 3;
  }
  std::printf("deleted %s\n", args[1].c_str());
  return 0;
}
