// Feeds arbitrary bytes to header parsing, trailer verification and every body decoder. The first
// byte picks the decoder cap so that both the cap check and the field decoding are reached.
#include <cstddef>
#include <cstdint>

#include "proto/src/messages.hpp"

namespace {

using namespace vantu_proto;

const AuthKey& fuzz_key() {
  static const AuthKey k = *AuthKey::from_hex(std::string(64, '5'));
  return k;
}

template <class R>
void try_decode(ByteView m, std::size_t cap) {
  auto r = decode<R>(m, cap);
  if (r) {
    // A decoded record re-encodes to the very body it came from.
    Bytes body(body_size(*r));
    write_body(body.data(), *r);
    const ByteView orig = m.subspan(HEADER_LEN);
    if (body.size() != orig.size() || !std::equal(body.begin(), body.end(), orig.begin())) __builtin_trap();
  } else {
    (void)r.error().message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t caps[] = {BODY_CAP_CTRL, BODY_CAP_BATCH, BODY_CAP_TCP, 16, 0};
  const std::size_t cap = caps[data[0] % 5];
  const ByteView input(data + 1, size - 1);

  (void)parse_message_header(input);
  if (auto v = verify_message(fuzz_key(), input); v) (void)parse_message_header(*v);
  else (void)v.error().message();
  // A fixed clock so that the MAC comparison is reached for in-window timestamps too.
  (void)verify_message_at(fuzz_key(), input, 0);

  try_decode<AllocateRequest>(input, cap);
  try_decode<KeyRequest>(input, cap);
  try_decode<CommitRequest>(input, cap);
  try_decode<ConnectRequest>(input, cap);
  try_decode<TransferRequest>(input, cap);
  try_decode<ExistsRequest>(input, cap);
  try_decode<AllocateResponse>(input, cap);
  try_decode<LookupResponse>(input, cap);
  try_decode<DeleteResponse>(input, cap);
  try_decode<CommitResponse>(input, cap);
  try_decode<ConnectResponse>(input, cap);
  try_decode<NodeInfoResponse>(input, cap);
  try_decode<ReadResponse>(input, cap);
  try_decode<WriteResponse>(input, cap);
  try_decode<ExistsResponse>(input, cap);
  try_decode<BatchRequest>(input, cap);
  try_decode<BatchResponse>(input, cap);
  try_decode<TcpPutRequest>(input, cap);
  try_decode<BlockLenResponse>(input, cap);
  try_decode<TcpGetResponse>(input, cap);
  try_decode<TcpPutBeginRequest>(input, cap);
  try_decode<TcpPutBeginResponse>(input, cap);
  try_decode<TcpPutChunkRequest>(input, cap);
  try_decode<TcpPutChunkResponse>(input, cap);
  try_decode<TcpPutCommitRequest>(input, cap);
  try_decode<TcpGetChunkRequest>(input, cap);
  try_decode<TcpGetChunkResponse>(input, cap);
  try_decode<TcpAttachResponse>(input, cap);
  try_decode<TcpDetachRequest>(input, cap);
  return 0;
}
