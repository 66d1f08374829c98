// A writer process for the concurrency checker to kill: it puts one value of the checker's model
// (key id, version, length) and says on standard output how far it got, so that the checker can
// send SIGKILL at a step of its choosing.
//
//   concurrency_checker_writer <server> <auth key hex> <device> <how> <key> <key id> <version> <len>
//
// how: "allocated", "partial" or "written" make an RC connection by hand, Allocate, write nothing,
// half or all of the value into the granted run, print "allocated", "partial" or "written", and
// then wait on standard input for ever (the checker kills them there); "engine-rc" and
// "engine-tcp" print "putting" and put the value through an engine (RC or TCP), then print
// "acked" or "failed <why>" and exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/src/engine/engine.hpp"
#include "proto/src/auth.hpp"
#include "tests/e2e/concurrency_model.hpp"
#include "tests/e2e/e2e_raw_rdma.hpp"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Until the checker's SIGKILL (or its end, which closes the pipe).
[[noreturn]] void hold() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s <server> <auth key hex> <device> <how> <key> <key id> <version> <len>\n", argv[0]);
    return 2;
  }
  const std::string server = argv[1], key_hex = argv[2], device = argv[3], how = argv[4], key = argv[5];
  const vantu::e2e::checker::ValueId id{static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10)),
                                        std::strtoull(argv[7], nullptr, 10), std::strtoull(argv[8], nullptr, 10)};
  const auto value = vantu::e2e::checker::make_value(id);
  auto auth = vantu_proto::AuthKey::from_hex(key_hex);
  if (!auth) {
    say("failed bad key");
    return 2;
  }

  if (how == "engine-rc" || how == "engine-tcp") {
    using vantu_client::engine::TransportMode;
    vantu_client::engine::PluginConfig c;
    c.servers = {server};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = how == "engine-tcp" ? std::vector<std::string>{} : std::vector<std::string>{device};
    c.transport = how == "engine-tcp" ? TransportMode::Tcp : TransportMode::RdmaRc;
    c.auth_key = key_hex;
    c.num_connections = 1;
    c.staging_size_mb = 4;
    c.staging_slot_mb = 2;
    auto e = vantu_client::engine::Engine::create(std::move(c));
    if (!e) {
      say("failed " + e.error().one_line());
      return 1;
    }
    say("putting");
    auto st = (*e)->put(vantu::e2e::RawRc::as_view(key), vantu_proto::ByteView(value));
    say(st ? "acked" : "failed " + st.error().one_line());
    return 0;
  }

  auto dev = vantu::e2e::open_rc_device(device);
  if (!dev) {
    say("failed " + dev.error().one_line());
    return 1;
  }
  vantu::e2e::RawRc rc(*dev, server, std::make_shared<vantu_proto::AuthKey>(*auth));
  if (!rc.connected()) {
    say("failed " + rc.why());
    return 1;
  }
  auto grant = rc.allocate(key, id.len);
  if (!grant) {
    say("failed allocate refused");
    return 1;
  }
  if (how == "allocated") {
    say("allocated");
    hold();
  }
  const std::uint64_t n = how == "partial" ? id.len / 2 : id.len;
  if (auto w = rc.write(*grant, value.data(), n)) {
    say("failed " + *w);
    return 1;
  }
  say(how == "partial" ? "partial" : "written");
  hold();
}
