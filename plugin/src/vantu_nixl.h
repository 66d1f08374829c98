/* The exported C interface of libvantu_nixl: engine life cycle, registration, metadata,
 * connections, memory query and transfer requests. Every function tolerates null pointers. */
#ifndef VANTU_NIXL_H
#define VANTU_NIXL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VANTU_NIXL_API __attribute__((visibility("default")))
/* Nothing is thrown across this interface; out-of-memory ends the process. */
#ifdef __cplusplus
#define VANTU_NIXL_NOEXCEPT noexcept
#else
#define VANTU_NIXL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The plugin engine handle. */
typedef struct vantu_engine vantu_engine;
/* The C side's metadata record (opaque). */
typedef struct PluginMd PluginMd;

typedef struct MemRegDesc {
  uint64_t addr;
  uint64_t len;
  uint64_t devId;
  uint32_t mem_type;
} MemRegDesc;

typedef struct FlatDesc {
  uint64_t addr;
  uint64_t len;
  uint64_t devId;
  PluginMd* md;
} FlatDesc;

typedef struct FlatDescList {
  uint32_t mem_type;
  uint32_t count;
  FlatDesc* descs;
} FlatDescList;

/* The transfer handle the host holds; opaque to it. */
typedef struct XferHandle XferHandle;

VANTU_NIXL_API vantu_engine* vantu_engine_create(const void* init_params) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API void vantu_engine_destroy(vantu_engine* engine) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_register_mem(vantu_engine* engine, const MemRegDesc* desc, PluginMd** out) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_deregister_mem(vantu_engine* engine, PluginMd* md) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_unload_md(vantu_engine* engine, PluginMd* md) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_load_remote_md(vantu_engine* engine, const void* desc, const uint32_t* mem_type,
                                        const char* remote_agent, uint64_t dev_id, PluginMd** out) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_load_local_md(vantu_engine* engine, const PluginMd* input, PluginMd** out) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_load_remote_conn_info(vantu_engine* engine, const char* remote_agent, const char* conn,
                                               size_t len) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_get_public_data(vantu_engine* engine, const PluginMd* md, char* buf, size_t* len) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_get_conn_info(vantu_engine* engine, char* buf, size_t* len) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_connect(vantu_engine* engine, const char* remote_agent) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_disconnect(vantu_engine* engine, const char* remote_agent) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_query_mem(vantu_engine* engine, const char* server, const char** keys, size_t count,
                                   int* found) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API bool vantu_supports_local(void) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API bool vantu_supports_remote(void) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API bool vantu_supports_notif(void) VANTU_NIXL_NOEXCEPT;

VANTU_NIXL_API int vantu_prep_xfer(vantu_engine* engine, int op, const void* unused_local, const void* unused_remote,
                                   const char* remote_agent, XferHandle** out, const void* options) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_post_xfer_with_descs(vantu_engine* engine, XferHandle* handle, int op,
                                              const FlatDescList* local, const FlatDescList* object) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_check_xfer(vantu_engine* engine, XferHandle* handle) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API int vantu_release_req(vantu_engine* engine, XferHandle* handle) VANTU_NIXL_NOEXCEPT;
VANTU_NIXL_API bool vantu_drain_pending(vantu_engine* engine, uint64_t timeout_ms) VANTU_NIXL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
