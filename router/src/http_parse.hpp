// Beast's HTTP/1.1 message parsers with the router's own field list. Beast's field container
// throws on a field of 64 KiB or more; these parsers store a field of any length, or refuse it
// with an error code, so that no byte a peer sends can raise an exception. Trailer fields count
// against the header limit together with the head. Included only by the HTTP client and server
// sources: it pulls in Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "router/src/http.hpp"

namespace vantu_router::http_parse {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Text = boost::beast::string_view;

inline std::string_view view(Text t) { return std::string_view(t.data(), t.size()); }

// The fields of a message in arrival order, trailer fields after the head's.
template <bool IsRequest>
class FieldParser : public bhttp::basic_parser<IsRequest> {
 public:
  http::Headers headers;
  int version = 11;

  // Bytes the head took (set by the caller once the head is read): the trailer may use what the
  // header limit leaves.
  void head_done(std::size_t head_bytes, std::size_t header_limit) {
    trailer_room_ = header_limit > head_bytes ? header_limit - head_bytes : 0;
  }

 protected:
  void on_field_impl(bhttp::field, Text name, Text value, error_code& ec) override {
    if (this->is_header_done()) {
      // "name: value" and its line end.
      const std::size_t size = name.size() + value.size() + 4;
      if (size > trailer_room_) {
        ec = bhttp::error::header_limit;
        return;
      }
      trailer_room_ -= size;
    }
    headers.emplace_back(std::string(view(name)), std::string(view(value)));
  }
  void on_header_impl(error_code&) override {}
  void on_chunk_header_impl(std::uint64_t, Text, error_code&) override {}
  void on_finish_impl(error_code&) override {}

 private:
  std::size_t trailer_room_ = 0;
};

// A request read whole: method, target, fields and the body bytes.
class RequestParser final : public FieldParser<true> {
 public:
  std::string method;
  std::string target;
  std::string body;

 protected:
  void on_request_impl(bhttp::verb, Text method_text, Text target_text, int v, error_code&) override {
    method.assign(view(method_text));
    target.assign(view(target_text));
    version = v;
  }
  void on_response_impl(int, Text, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Reached only after the body was admitted (the head is read on its own first).
    if (length) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(Text s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  std::size_t on_chunk_body_impl(std::uint64_t, Text s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
};

// A response whose body is read piece by piece into the caller's memory: the caller points
// `body_data` at `body_size` free bytes before each read; the parser stops (need_buffer) when
// they are full.
class ResponseParser final : public FieldParser<false> {
 public:
  unsigned status = 0;
  char* body_data = nullptr;
  std::size_t body_size = 0;

 protected:
  void on_request_impl(bhttp::verb, Text, Text, int, error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_response_impl(int code, Text, int v, error_code&) override {
    status = static_cast<unsigned>(code);
    version = v;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(Text s, error_code& ec) override { return take(view(s), ec); }
  std::size_t on_chunk_body_impl(std::uint64_t, Text s, error_code& ec) override { return take(view(s), ec); }

 private:
  std::size_t take(std::string_view s, error_code& ec) {
    if (!body_data) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body_size, s.size());
    if (n > 0) std::memcpy(body_data, s.data(), n);
    body_data += n;
    body_size -= n;
    if (n < s.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

// What a parser that ran out of buffer room was waiting for, from the bytes it left unparsed
// after a chunked body's data: the end of the trailer section when a complete chunk line is
// there (only the last chunk's line stays unparsed once complete), else the end of a chunk line.
inline bool waiting_for_trailer(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  return pending.find("\r\n") != std::string_view::npos;
}

}  // namespace vantu_router::http_parse
