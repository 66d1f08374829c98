// Without the software provider: the system's rdma-core on this device-less machine, and the
// deliverables, which must not depend on any verbs or GPU library at link time.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

TEST(RealVerbs, SystemRdmaCoreListsNoDevice) {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  // With the fake's directory on the search path, dlopen would find the fake under the same
  // library name, so the test skips rather than judge the wrong library.
  if (ld && std::string(ld).find(vantu_fake_verbs::FakeRdma::library_dir()) != std::string::npos)
    GTEST_SKIP() << "the software provider is on LD_LIBRARY_PATH";
  void* h = ::dlopen("libibverbs.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!h) GTEST_SKIP() << "rdma-core is not installed: " << ::dlerror();
  EXPECT_EQ(::dlsym(h, "vantu_fake_verbs_pinning_enabled"), nullptr) << "the software provider was opened";
  // decltype does not evaluate its operand, so the header supplies the function's type without
  // this program linking against libibverbs.
  auto list = reinterpret_cast<decltype(&::ibv_get_device_list)>(::dlsym(h, "ibv_get_device_list"));
  auto free_list = reinterpret_cast<decltype(&::ibv_free_device_list)>(::dlsym(h, "ibv_free_device_list"));
  ASSERT_NE(list, nullptr);
  // Starting at -1 keeps a call that never writes the count from passing as zero devices.
  int n = -1;
  ibv_device** devs = list(&n);
  if (devs) free_list(devs);
  EXPECT_EQ(n, 0);
}

TEST(RealVerbs, DeliverablesNeedNoVerbsOrGpuLibrary) {
  std::vector<std::string> deliverables{VANTU_BINARY};
#ifdef VANTU_PRELOAD_LIBRARY
  deliverables.push_back(VANTU_PRELOAD_LIBRARY);
#endif
  for (const auto& path : deliverables) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("readelf -d " + path + " 2>&1").c_str(), "r"), ::pclose);
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p.get())) out += buf;
    // If readelf is missing or the path is wrong, there is no NEEDED line; without this guard the
    // absence checks below would pass on output that says nothing.
    ASSERT_NE(out.find("NEEDED"), std::string::npos) << path << ": " << out;
    for (const char* lib : {"libibverbs", "libmlx5", "libcuda", "libcudart", "libamdhip64", "libhsa"})
      EXPECT_EQ(out.find(lib), std::string::npos) << lib << " is NEEDED by " << path;
  }
}

}  // namespace
