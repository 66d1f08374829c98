vantu_library(vantu_crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/key.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aead.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto_backend.cpp
  DEPS vantu_storage vantu_common_core OpenSSL::Crypto fmt::fmt)

vantu_test(crypto_key_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_test.cpp
  DEPS vantu_crypto)

vantu_test(crypto_backend_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_backend_test.cpp
  DEPS vantu_crypto)
