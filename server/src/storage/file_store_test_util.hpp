// Helpers shared by the file-store tests: a scratch directory, deterministic value bytes and raw
// access to shard files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vantu::storage::filestore::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/vantu-fs-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Bytes that differ per value and per position, so a misplaced or stale byte shows.
inline std::vector<std::uint8_t> pattern(std::uint64_t seed, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<std::uint8_t>(x);
  }
  return v;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p, std::uint64_t off, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t r = ::pread(fd, out.data(), n, static_cast<off_t>(off));
  ::close(fd);
  out.resize(r < 0 ? 0 : static_cast<std::size_t>(r));
  return out;
}

inline void poke(const std::filesystem::path& p, std::uint64_t off, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY);
  if (fd < 0) std::abort();
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::close(fd);
}

// Creates (or truncates) the file with exactly these bytes.
inline void poke_new(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

inline std::vector<std::uint8_t> le(std::uint64_t v, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

inline std::uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace vantu::storage::filestore::testing
