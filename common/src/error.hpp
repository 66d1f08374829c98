// Error values with a chain of context messages, the form commands and start-up return upward.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu {

// An error message plus the ordered causes below it. `context()` wraps: the new text becomes the
// message and the previous message becomes the first cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Operating-system error text, as "<strerror> (os error N)".
  static Error os(int errnum);
  // Context over an operating-system error.
  static Error os(int errnum, std::string context) { return os(errnum).context(std::move(context)); }

  Error& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::string& message() const;
  // Causes, nearest first (everything below the top message).
  std::vector<std::string> causes() const { return {chain_.begin() + (chain_.empty() ? 0 : 1), chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }

  // The whole block the program prints for a failed command: "Error: ...", then "Caused by:".
  std::string render() const;
  // The chain joined by ": " on one line, for log fields.
  std::string one_line() const;

 private:
  std::vector<std::string> chain_;
};

// "<strerror> (os error N)" for an errno value.
std::string os_error_text(int errnum);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds context to the error of an expected, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) r.error().context(std::move(message));
  return r;
}

}  // namespace vantu
