// vantu-kv: stores, loads and deletes one value on a running server over TCP.
//   vantu-kv [--addr 127.0.0.1:9900] put KEY VALUE | get KEY | delete KEY
// The key is VANTU_AUTH_KEY, or the loopback development key when it is unset.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/start_kv_client.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vantu-kv [--addr IP:PORT] put KEY VALUE | get KEY | delete KEY\n"
    "\n"
    "Stores, loads or deletes one value on a running vantu server over TCP.\n"
    "  --addr IP:PORT  the server's data address (default 127.0.0.1:9900)\n"
    "  -h, --help      print this help and exit\n"
    "\n"
    "The auth key is VANTU_AUTH_KEY (64 hex characters), or, when it is unset, the development key\n"
    "that a server bound to a loopback address derives from $HOME.\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 3 key not found.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only in the command's place: a key or a value may well read "-h".
  auto help = [&] { return !args.empty() && (args[0] == "--help" || args[0] == "-h"); };
  if (help()) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
  std::string addr = "127.0.0.1:9900";
  if (args.size() >= 2 && args[0] == "--addr") {
    addr = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (help()) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
  const bool ok_shape = (args.size() == 3 && args[0] == "put") ||
                        (args.size() == 2 && (args[0] == "get" || args[0] == "delete"));
  if (!ok_shape) {
    std::fprintf(stderr, "usage: vantu-kv [--addr IP:PORT] put KEY VALUE | get KEY | delete KEY (--help for more)\n");
    return 2;
  }
  const auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(addr.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) {
    std::fprintf(stderr, "bad address %s\n", addr.c_str());
    return 2;
  }
  auto key = vantu::e2e::client_key_from_env();
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  vantu::e2e::KvClient client(*key);
  if (auto c = client.connect(host, static_cast<std::uint16_t>(port)); !c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 1;
  }
  if (args[0] == "put") {
    auto r = client.put(args[1], args[2]);
    if (!r) {
      std::fprintf(stderr, "put failed: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("stored %zu bytes under %s\n", args[2].size(), args[1].c_str());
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
    std::fwrite((*r)->data(), 1, (*r)->size(), stdout);
    std::fputc('\n', stdout);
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
