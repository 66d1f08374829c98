// The transfer-backend host's side of the plugin boundary: the backend base classes, descriptor
// lists, memory-type codes, status values and the plugin record that the host resolves after it
// loads the library.
//
// This header is the project's own declaration of that interface, written from the behaviour the
// plugin relies on (slot order, field order, codes). It is the one place that names host types.
// A build against a host's installed headers (-DVANTU_NIXL_HOST_INCLUDE_DIR=... and
// -DVANTU_NIXL_HOST_HEADER=...) includes the host's header instead and keeps only the alias block
// at the bottom, which must then be pointed at the host's own type names (see plugin/README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#if defined(VANTU_NIXL_HOST_HEADER)
#include VANTU_NIXL_HOST_HEADER
#else

class nixlBackendMD;

// Memory-type codes (32-bit host values); code 2 and everything above 3 are not served here.
enum nixl_mem_t : std::uint32_t { DRAM_SEG = 0, VRAM_SEG = 1, OBJ_SEG = 3 };

namespace vantu_nixl::host {

// Host status values: 0 success, 1 in progress, -2 invalid argument, -3 backend failure,
// -9 not supported.
using Status = int;
inline constexpr Status kSuccess = 0;
inline constexpr Status kInProgress = 1;
inline constexpr Status kInvalidParam = -2;
inline constexpr Status kBackendError = -3;
inline constexpr Status kNotSupported = -9;

using MemType = std::uint32_t;
using Params = std::map<std::string, std::string>;
using MemList = std::vector<MemType>;

enum XferOp : int { kRead = 0, kWrite = 1 };

// A registration or query descriptor: the memory range, its device and a metadata text.
struct RegDesc {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  std::uint64_t devId = 0;
  std::string metaInfo;
};
using RegDescList = std::vector<RegDesc>;

// One descriptor of a transfer list, with the metadata object the host keeps for its memory.
struct MetaDesc {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  std::uint64_t devId = 0;
  nixlBackendMD* metadataP = nullptr;
};

struct MetaDescList {
  MemType type = DRAM_SEG;
  std::vector<MetaDesc> descs;
  MemType getType() const { return type; }
  std::size_t descCount() const { return descs.size(); }
  const MetaDesc& operator[](std::size_t i) const { return descs[i]; }
};

// Per query descriptor: a parameter map when the memory (key) exists, nothing otherwise.
using QueryResp = std::vector<std::optional<Params>>;

// What the host hands the engine constructor.
struct InitParams {
  std::string localAgent;
  std::string type;
  const Params* customParams = nullptr;
  bool enableProgTh = false;
  std::uint64_t pthrDelay = 0;
};

// Optional arguments of a transfer; the plugin passes the pointer through unread.
struct OptArgs {
  std::string notifMsg;
  bool hasNotif = false;
};

}  // namespace vantu_nixl::host

class nixlBackendMD {
 public:
  explicit nixlBackendMD(bool isPrivate) : isPrivateMD(isPrivate) {}
  virtual ~nixlBackendMD() {}
  bool isPrivate() const { return isPrivateMD; }

 private:
  bool isPrivateMD;
};

class nixlBackendReqH {
 public:
  nixlBackendReqH() = default;
  virtual ~nixlBackendReqH() {}
};

// The engine base. The virtual operations are declared in the host's slot order; the plugin
// overrides slots 2 to 14, 18 to 22 and 25 and inherits the rest.
class nixlBackendEngine {
 public:
  using Status = vantu_nixl::host::Status;
  using MemType = vantu_nixl::host::MemType;
  using Params = vantu_nixl::host::Params;
  using MemList = vantu_nixl::host::MemList;
  using RegDesc = vantu_nixl::host::RegDesc;
  using RegDescList = vantu_nixl::host::RegDescList;
  using MetaDescList = vantu_nixl::host::MetaDescList;
  using QueryResp = vantu_nixl::host::QueryResp;
  using XferOp = vantu_nixl::host::XferOp;
  using OptArgs = vantu_nixl::host::OptArgs;
  using InitParams = vantu_nixl::host::InitParams;

  explicit nixlBackendEngine(const InitParams* init)
      : backendType(init ? init->type : std::string()),
        customParams(init && init->customParams ? *init->customParams : Params()),
        localAgent(init ? init->localAgent : std::string()) {}

  virtual ~nixlBackendEngine() {}                                                           // slots 0, 1
  virtual bool supportsRemote() const = 0;                                                  // 2
  virtual bool supportsLocal() const = 0;                                                   // 3
  virtual bool supportsNotif() const = 0;                                                   // 4
  virtual MemList getSupportedMems() const = 0;                                             // 5
  virtual Status registerMem(const RegDesc& mem, const MemType& type, nixlBackendMD*& out) = 0;  // 6
  virtual Status deregisterMem(nixlBackendMD* meta) = 0;                                    // 7
  virtual Status connect(const std::string& remote_agent) = 0;                              // 8
  virtual Status disconnect(const std::string& remote_agent) = 0;                           // 9
  virtual Status unloadMD(nixlBackendMD* input) = 0;                                        // 10
  virtual Status prepXfer(const XferOp& op, const MetaDescList& local, const MetaDescList& remote,
                          const std::string& remote_agent, nixlBackendReqH*& handle,
                          const OptArgs* opt_args = nullptr) const = 0;                     // 11
  virtual Status postXfer(const XferOp& op, const MetaDescList& local, const MetaDescList& remote,
                          const std::string& remote_agent, nixlBackendReqH*& handle,
                          const OptArgs* opt_args = nullptr) const = 0;                     // 12
  virtual Status checkXfer(nixlBackendReqH* handle) const = 0;                              // 13
  virtual Status releaseReqH(nixlBackendReqH* handle) const = 0;                            // 14
  // Host operations with default bodies that this plugin does not override.
  virtual Status hostSlot15() { return vantu_nixl::host::kNotSupported; }                  // 15
  virtual Status hostSlot16() { return vantu_nixl::host::kNotSupported; }                  // 16
  virtual void hostSlot17() {}                                                              // 17
  virtual Status getPublicData(const nixlBackendMD* meta, std::string& str) const = 0;      // 18
  virtual Status getConnInfo(std::string& str) const = 0;                                   // 19
  virtual Status loadRemoteConnInfo(const std::string& remote_agent, const std::string& conn_info) = 0;  // 20
  virtual Status loadRemoteMD(const RegDesc& input, const MemType& type, const std::string& remote_agent,
                              nixlBackendMD*& output) = 0;                                  // 21
  virtual Status loadLocalMD(nixlBackendMD* input, nixlBackendMD*& output) = 0;             // 22
  virtual Status hostSlot23() { return vantu_nixl::host::kBackendError; }                  // 23
  virtual Status hostSlot24() { return vantu_nixl::host::kBackendError; }                  // 24
  virtual Status queryMem(const RegDescList& descs, QueryResp& resp) const = 0;             // 25
  virtual Status hostSlot26() { return vantu_nixl::host::kNotSupported; }                  // 26

  bool getInitErr() const { return initErr; }
  const std::string& getType() const { return backendType; }
  const Params& getCustomParams() const { return customParams; }
  const std::string& getLocalAgent() const { return localAgent; }

 protected:
  std::string backendType;
  Params customParams;
  std::string localAgent;
  bool initErr = false;
};

// The record the plugin entry point returns; the field order is the host's.
struct nixlBackendPlugin {
  std::int32_t api_version;
  nixlBackendEngine* (*create_engine)(const vantu_nixl::host::InitParams* init);
  void (*destroy_engine)(nixlBackendEngine* engine);
  const char* (*get_plugin_name)();
  const char* (*get_plugin_version)();
  vantu_nixl::host::Params (*get_backend_options)();
  vantu_nixl::host::MemList (*get_backend_mems)();
};

#endif  // VANTU_NIXL_HOST_HEADER

// The names the plugin uses for the host's types. Against a host's own header these aliases are
// the only lines to adapt.
namespace vantu_nixl::hostapi {
using Engine = nixlBackendEngine;
using MD = nixlBackendMD;
using ReqH = nixlBackendReqH;
using Record = nixlBackendPlugin;
using Status = vantu_nixl::host::Status;
using MemType = vantu_nixl::host::MemType;
using Params = vantu_nixl::host::Params;
using MemList = vantu_nixl::host::MemList;
using RegDesc = vantu_nixl::host::RegDesc;
using RegDescList = vantu_nixl::host::RegDescList;
using MetaDesc = vantu_nixl::host::MetaDesc;
using MetaDescList = vantu_nixl::host::MetaDescList;
using QueryResp = vantu_nixl::host::QueryResp;
using XferOp = vantu_nixl::host::XferOp;
using OptArgs = vantu_nixl::host::OptArgs;
using InitParams = vantu_nixl::host::InitParams;
inline constexpr XferOp kRead = vantu_nixl::host::kRead;
inline constexpr XferOp kWrite = vantu_nixl::host::kWrite;
}  // namespace vantu_nixl::hostapi
