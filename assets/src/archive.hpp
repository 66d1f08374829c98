// The web sites carried inside the program: each is one zstd frame of path/content records,
// turned on first use into an immutable map from path to bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantu_assets {

// Path to content, built once and never changed afterwards; lookups take no lock.
class Archive {
 public:
  // The content of exactly this path (case-sensitive, no normalisation), or none. The view lives
  // as long as the archive.
  std::optional<std::span<const std::uint8_t>> get(std::string_view path) const;
  std::size_t size() const { return entries_.size(); }
  // Every path, sorted (for checks over a whole site).
  std::vector<std::string_view> paths() const;
  bool empty() const { return entries_.empty(); }

  // Adds or replaces one entry (the later record of a path wins).
  void put(std::string path, std::vector<std::uint8_t> data);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<std::uint8_t>, Hash, std::equal_to<>> entries_;
};

// Decodes a record stream that is already decompressed. Errors: "asset archive truncated in
// path_len" / "... in path" / "... in data_len" / "... in data", or the UTF-8 check's message.
std::expected<Archive, std::string> parse_records(std::span<const std::uint8_t> stream);

// Decompresses one zstd frame and decodes its records.
std::expected<Archive, std::string> parse_archive(std::span<const std::uint8_t> blob);

// The two embedded archives, each built on its first call; a blob that fails to parse gives an
// empty archive (callers then show their built-in pages).
const Archive& docs_archive();
const Archive& console_archive();
std::optional<std::span<const std::uint8_t>> console_asset(std::string_view path);

// The response content type for a path, by the text after its last '.'.
std::string_view content_type(std::string_view path);

// ---- packing (the build step and tests) ----

// Appends one record to a stream.
void append_record(std::vector<std::uint8_t>& stream, std::string_view path, std::span<const std::uint8_t> data);
// Compresses a stream into one zstd frame.
std::expected<std::vector<std::uint8_t>, std::string> compress_stream(std::span<const std::uint8_t> stream,
                                                                      int level = 19);
// The records of every regular file under `dir` (relative paths with '/', sorted), compressed.
// Names starting with '.' are skipped. A missing directory gives an empty archive.
std::expected<std::vector<std::uint8_t>, std::string> pack_directory(const std::string& dir, int level = 19);

}  // namespace vantu_assets
