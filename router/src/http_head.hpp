// The head of an HTTP message serialized to bytes, so that body bytes can follow it in the same
// write. Included only by the HTTP client and server sources: it pulls in Beast.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstddef>
#include <string>

namespace vantu_router::http_head {

template <bool IsRequest, class Body, class Fields>
std::string serialize(boost::beast::http::message<IsRequest, Body, Fields>& msg, std::size_t reserve) {
  boost::beast::http::serializer<IsRequest, Body, Fields> sr{msg};
  sr.split(true);
  std::string out;
  out.reserve(reserve);
  boost::system::error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

}  // namespace vantu_router::http_head
