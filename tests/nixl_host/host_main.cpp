// vantu_nixl_host LIBRARY SERVER: loads the plugin as a transfer host does and drives every
// operation of the plugin record and of one engine against the store named by the client
// configuration (VANTU_SERVERS, VANTU_TRANSPORT, ...). SERVER is the "servers" backend parameter
// that queryMem asks. Prints one line per check and exits 0 when all of them held.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/nixl_host/host.hpp"

using namespace vantu::nixl_host;

namespace {

// Decides the exit status; expect only counts, so one failed check does not stop the later ones.
int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937 g(seed);
  for (auto& c : b) c = static_cast<std::uint8_t>(g());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY SERVER\n", argv[0]);
    return 2;
  }
  std::string why;
  auto lib = Library::open(argv[1], &why);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], why.c_str());
    return 1;
  }
  h::Record* rec = lib->record;
  // The call inside Library::open was the first, so this one tests that a repeated init hands back
  // the same pointer.
  expect(lib->init() == rec, "nixl_plugin_init returns the same record again");
  expect(rec->api_version == 1, "api_version 1");
  expect(std::string(rec->get_plugin_name()) == "VANTU", "plugin name VANTU");
  expect(std::string(rec->get_plugin_version()) == "1.0.0", "plugin version 1.0.0");
  const auto opts = rec->get_backend_options();
  expect(opts == h::Params{{"servers", "127.0.0.1:9900"}, {"rdma_device", "mlx5_0"}}, "backend options");
  expect(rec->get_backend_mems() == h::MemList{0, 1, 3}, "backend mems [0, 1, 3]");

  // Keeps a reference to *lib and destroys its engine through the record, so lib must outlive it.
  HostEngine e(*lib, {{"servers", argv[2]}});
  if (!e) {
    std::fprintf(stderr, "create_engine returned null\n");
    return 1;
  }
  expect(!e->supportsRemote() && e->supportsLocal() && !e->supportsNotif(), "slots 2-4: remote no, local yes, notif no");
  expect(e->getSupportedMems() == h::MemList{0, 1, 3}, "slot 5: supported mems");

  constexpr std::size_t n = 64;
  std::vector<std::uint64_t> lens;
  // The integer step is 1044480 / 63 = 16579, giving 4096, 20675 and so on up to 1048573, just
  // under 1 MiB. Most lengths are therefore not multiples of a page.
  for (std::size_t i = 0; i < n; ++i) lens.push_back(4096 + i * (((1u << 20) - 4096) / (n - 1)));
  std::size_t total = 0;
  for (auto l : lens) total += l;
  // One contiguous source region, and scattered destinations.
  std::vector<std::uint8_t> src = pattern(total, 42);
  std::vector<std::vector<std::uint8_t>> dst;
  for (auto l : lens) dst.emplace_back(l, 0);

  h::MD* md = nullptr;
  h::RegDesc reg{addr_of(src.data()), src.size(), 0, ""};
  expect(e->registerMem(reg, DRAM_SEG, md) == 0 && md != nullptr, "slot 6: registerMem DRAM");
  // A marker that is never dereferenced: a refused registration must leave the output handle as it
  // was.
  h::MD* none = reinterpret_cast<h::MD*>(0x1);
  expect(e->registerMem(reg, 2, none) == -9 && none == reinterpret_cast<h::MD*>(0x1), "slot 6: memory type 2 is -9");
  h::MD* obj_md = nullptr;
  expect(e->registerMem({0, 0, 9, ""}, OBJ_SEG, obj_md) == 0 && obj_md != nullptr, "slot 6: registerMem OBJ_SEG");

  h::MetaDescList local;
  local.type = DRAM_SEG;
  std::size_t at = 0;
  for (auto l : lens) {
    // All descriptors are slices of the single registration, so they share md.
    local.descs.push_back({addr_of(src.data() + at), l, 0, md});
    at += l;
  }
  // Spaces concurrent runs 100 blocks apart. Process 1234 gets base 623400, writes 623400 to
  // 623463 and asks for 623465 as the absent one; process 1235 starts at 623500.
  const std::uint64_t base = 500000 + static_cast<std::uint64_t>(::getpid()) * 100;
  const auto remote = objects(base, lens);
  // transfer leaves this alone when prepXfer fails, so a 0 afterwards shows that checkXfer ran.
  int check = 99;
  expect(transfer(e.get(), h::kWrite, local, remote, &check) == 0 && check == 0, "slots 11-14: write 64 descriptors");
  h::MetaDescList back;
  back.type = DRAM_SEG;
  // These destinations carry no registration handle, so the read also covers memory the engine was
  // never told about.
  for (auto& d : dst) back.descs.push_back({addr_of(d.data()), d.size(), 0, nullptr});
  expect(transfer(e.get(), h::kRead, back, remote, &check) == 0 && check == 0, "slots 11-14: read them back");
  bool same = true;
  at = 0;
  for (auto& d : dst) {
    same = same && std::memcmp(d.data(), src.data() + at, d.size()) == 0;
    at += d.size();
  }
  expect(same, "bytes read back equal the bytes written");

  h::ReqH* null_req = nullptr;
  expect(e->postXfer(h::kWrite, local, remote, "", null_req) == -2, "slot 12: null request handle is -2");
  // Block ids map to store keys as "nixl_" plus the decimal id. The descriptors below hold raw
  // addresses into these strings, so both must live until queryMem returns.
  const std::string k_absent = "nixl_" + std::to_string(base + n + 1), k_present = "nixl_" + std::to_string(base);
  h::RegDescList q = {{addr_of(k_absent.data()), k_absent.size(), 0, ""},
                      {addr_of(k_present.data()), k_present.size(), 0, ""},
                      {addr_of(k_absent.data()), k_absent.size(), 0, ""}};
  // Answers come back by position: the absent key on both sides of the present one would expose a
  // shifted or merged result. A present key yields an engaged but empty value.
  h::QueryResp resp;
  expect(e->queryMem(q, resp) == 0 && resp.size() == 3 && !resp[0] && resp[1] && resp[1]->empty() && !resp[2],
         "slot 25: queryMem [absent, present, absent]");

  std::string text = "untouched";
  expect(e->getPublicData(md, text) == -9 && text == "untouched", "slot 18: getPublicData -9");
  // Two outcomes are accepted: success, which may rewrite text, or -9 with text left unchanged.
  const int ci = e->getConnInfo(text);
  expect(ci == 0 || (ci == -9 && text == "untouched"), "slot 19: getConnInfo");
  expect(e->loadRemoteConnInfo("peer", "devices=x;rails=1") == 0, "slot 20: loadRemoteConnInfo");
  h::MD* rmd = nullptr;
  expect(e->loadRemoteMD({0, 0, 11, ""}, OBJ_SEG, "peer", rmd) == 0 && rmd && !rmd->isPrivate(), "slot 21: loadRemoteMD");
  h::MD* lmd = nullptr;
  // lmd is the same handle as md, not a second one, so it is not unloaded separately below.
  expect(e->loadLocalMD(md, lmd) == 0 && lmd == md, "slot 22: loadLocalMD returns its input");
  expect(e->connect("peer") == 0 && e->disconnect("peer") == 0, "slots 8-9: connect/disconnect by alias");
  expect(e->connect("192.0.2.1:9900") == -2, "slot 8: an address that is not a configured server is -2");

  h::MetaDescList empty;
  // An empty list still gives a header to free, with null descs; only a null input gives null.
  FlatDescList* fl = lib->extract(&empty);
  expect(fl && fl->count == 0 && fl->descs == nullptr, "nixl_extract_desc_list of an empty list");
  lib->free_list(fl);
  lib->free_list(nullptr);
  FlatDescList* f2 = lib->extract(&remote);
  // Entry 3 must name block base + 3, which shows that order and ids survive the copy.
  expect(f2 && f2->count == n && f2->mem_type == OBJ_SEG && f2->descs[3].devId == base + 3 && f2->descs[3].md == nullptr,
         "nixl_extract_desc_list copies descriptors");
  lib->free_list(f2);
  expect(lib->extract(nullptr) == nullptr, "nixl_extract_desc_list of null");

  // Handles are released before fini, and null has to be accepted as a successful no-op here and
  // in deregisterMem.
  expect(e->unloadMD(rmd) == 0 && e->unloadMD(nullptr) == 0, "slot 10: unloadMD");
  expect(e->deregisterMem(obj_md) == 0 && e->deregisterMem(md) == 0 && e->deregisterMem(nullptr) == 0,
         "slot 7: deregisterMem");
  lib->fini();
  if (failures == 0) std::printf("all slots passed\n");
  return failures == 0 ? 0 : 1;
}
