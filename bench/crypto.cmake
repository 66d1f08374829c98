vantu_benchmark(crypto_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp
  DEPS vantu_crypto vantu_storage)
