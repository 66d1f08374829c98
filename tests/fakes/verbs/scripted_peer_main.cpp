// The scripted peer as a process of its own, for tests that kill it: opens `device`, makes
// `rc` RC connections (and a DC attachment when `dc` is 1) to the server on 127.0.0.1:`port`,
// prints "ready" and the connection ids, then waits for standard input to close.
#include <iostream>
#include <string>

#include "tests/fakes/verbs/scripted_peer.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: scripted_peer <device> <port> <rc count> <dc 0|1> <dc key>\n";
    return 2;
  }
  vantu_fake_verbs::ScriptedPeer peer(argv[1], static_cast<std::uint16_t>(std::stoul(argv[2])),
                                      vantu_proto::AuthKey::development(), 1u << 20);
  if (!peer.error().empty()) {
    std::cout << "err " << peer.error() << std::endl;
    return 1;
  }
  std::string ids;
  if (std::string(argv[4]) == "1") {
    if (auto d = peer.make_dct(std::stoull(argv[5])); !d) {
      std::cout << "err " << d.error() << std::endl;
      return 1;
    }
    auto a = peer.attach();
    if (!a) {
      std::cout << "err " << a.error() << std::endl;
      return 1;
    }
    ids += " " + std::to_string(a->conn_id);
  }
  for (int i = 0; i < std::stoi(argv[3]); ++i) {
    auto l = peer.connect_rc();
    if (!l) {
      std::cout << "err " << l.error() << std::endl;
      return 1;
    }
    ids += " " + std::to_string(peer.link(*l).server.conn_id);
  }
  std::cout << "ready" << ids << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
