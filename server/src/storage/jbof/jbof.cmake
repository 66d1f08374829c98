vantu_library(vantu_jbof
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/superblock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/btree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bitmap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/extent_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fsck.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/btree.cpp
  DEPS vantu_common_core fmt::fmt Threads::Threads)

vantu_test(jbof_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/errors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/superblock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/btree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bitmap_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/extent_index_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fsck_test.cpp
  DEPS vantu_jbof)

vantu_fuzzer(fuzz_jbof
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jbof_fuzz.cpp
  DEPS vantu_jbof)

# The running drive set: its state, writer threads and background workers.
vantu_library(vantu_jbof_set
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/checkpoint.cpp
    ${CMAKE_CURRENT_LIST_DIR}/failure_worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/free.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend_ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/open.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
    ${CMAKE_CURRENT_LIST_DIR}/enumerate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reset.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/read.cpp ${CMAKE_CURRENT_LIST_DIR}/free.cpp ${CMAKE_CURRENT_LIST_DIR}/reset.cpp
  DEPS vantu_jbof vantu_storage vantu_metrics vantu_common_core PkgConfig::URING PkgConfig::XXHASH OpenSSL::Crypto fmt::fmt
       Threads::Threads)

vantu_test(jbof_set_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/writer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workers_test.cpp
  DEPS vantu_jbof_set
  TIMEOUT 300)

# The drive set as a storage backend: writes, reads, frees, keys and spanning writes on loop devices.
vantu_test(jbof_io_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/io_test.cpp
  DEPS vantu_jbof_set vantu_crypto
  TIMEOUT 300)

# Rewrites through the block manager on a real drive set.
vantu_test(jbof_rewrite_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rewrite_test.cpp
  DEPS vantu_jbof_set vantu_block vantu_memory
  TIMEOUT 300)

# Opening a set again: refusals, clean reopen, recovery after a crash, shutdown, enumerations.
vantu_test(jbof_open_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/open_test.cpp
  DEPS vantu_jbof_set vantu_crypto PkgConfig::XXHASH
  TIMEOUT 300)
