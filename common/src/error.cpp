/*
 * Turns a chain of messages, outermost first, into a report of several lines or a single line
 * joined by colons.
 */
#include "common/src/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace vantu {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf unused, so the returned pointer is the
  // one to print.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error Error::os(int errnum) { return Error(os_error_text(errnum)); }

const std::string& Error::message() const {
  // The function returns a reference, so an empty chain needs a string that outlives the call.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

namespace {
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) out.append(indent, ' ');
    out.append(line);
    out.push_back('\n');
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string Error::render() const {
  std::string out = "Error: ";
  append_indented(out, message(), 0);
  if (chain_.size() <= 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // Five columns, a colon and a space make seven, the indent of continuation lines. Numbering
    // starts at 0 with the first cause.
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, chain_[i], 7);
  }
  return out;
}

std::string Error::one_line() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace vantu
