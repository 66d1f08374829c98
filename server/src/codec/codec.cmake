# Reply encoding and the per-type body caps, shared by the handlers and the RDMA rails.
vantu_library(vantu_codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
  DEPS vantu_proto vantu_common_core fmt::fmt)
