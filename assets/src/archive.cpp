#include "assets/src/archive.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace vantu_assets {

namespace {

// Stops a corrupt or hostile frame from claiming all memory while it is expanded.
constexpr std::size_t kMaxDecompressed = std::size_t{1} << 30;

std::uint64_t read_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The error texts of a strict UTF-8 decoder: the offset where valid text ends and, for a bad
// sequence, how long it is.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = s[i + k];
      const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> Archive::paths() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& [path, data] : entries_) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::span<const std::uint8_t>> Archive::get(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

void Archive::put(std::string path, std::vector<std::uint8_t> data) { entries_.insert_or_assign(std::move(path), std::move(data)); }

std::expected<Archive, std::string> parse_records(std::span<const std::uint8_t> stream) {
  Archive archive;
  const std::size_t len = stream.size();
  std::size_t p = 0;
  while (p < len) {
    if (len - p < 4) return std::unexpected("asset archive truncated in path_len");
    const std::uint64_t path_len = read_le(stream.data() + p, 4);
    p += 4;
    if (len - p < path_len) return std::unexpected("asset archive truncated in path");
    auto path = stream.subspan(p, path_len);
    if (auto err = utf8_error(path)) return std::unexpected(*err);
    p += path_len;
    if (len - p < 8) return std::unexpected("asset archive truncated in data_len");
    const std::uint64_t data_len = read_le(stream.data() + p, 8);
    p += 8;
    // Compared against what is left, so a length near 2^64 cannot wrap the position.
    if (len - p < data_len) return std::unexpected("asset archive truncated in data");
    auto data = stream.subspan(p, data_len);
    archive.put(std::string(reinterpret_cast<const char*>(path.data()), path.size()),
                std::vector<std::uint8_t>(data.begin(), data.end()));
    p += data_len;
  }
  return archive;
}

std::expected<Archive, std::string> parse_archive(std::span<const std::uint8_t> blob) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return std::unexpected("zstd: cannot allocate a decompression context");
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const std::size_t left = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(left)) return std::unexpected(std::string(ZSTD_getErrorName(left)));
    if (out.size() + o.pos > kMaxDecompressed) return std::unexpected("asset archive exceeds 1 GiB decompressed");
    out.insert(out.end(), chunk.data(), chunk.data() + o.pos);
    const bool input_done = in.pos == in.size;
    if (left == 0 && input_done) break;  // the (last) frame ended exactly with the input
    // With the input used up and room left in the output, the decoder has nothing more to give.
    if (input_done && o.pos < o.size) return std::unexpected("zstd: incomplete frame (input ended inside the frame)");
  }
  return parse_records(out);
}

std::string_view content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

void append_record(std::vector<std::uint8_t>& stream, std::string_view path, std::span<const std::uint8_t> data) {
  const std::uint32_t pl = static_cast<std::uint32_t>(path.size());
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(pl >> (8 * i)));
  stream.insert(stream.end(), path.begin(), path.end());
  const std::uint64_t dl = data.size();
  for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(dl >> (8 * i)));
  stream.insert(stream.end(), data.begin(), data.end());
}

std::expected<std::vector<std::uint8_t>, std::string> compress_stream(std::span<const std::uint8_t> stream, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(stream.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), stream.data(), stream.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> pack_directory(const std::string& dir, int level) {
  namespace fs = std::filesystem;
  std::vector<std::uint8_t> stream;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return compress_stream(stream, level);
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files.emplace_back(fs::relative(it->path(), dir).generic_string(), it->path());
  }
  if (ec) return std::unexpected(fmt::format("walk {}: {}", dir, ec.message()));
  std::sort(files.begin(), files.end());
  for (const auto& [rel, full] : files) {
    std::ifstream f(full, std::ios::binary);
    if (!f) return std::unexpected(fmt::format("open {}: {}", full.string(), std::strerror(errno)));
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::unexpected(fmt::format("read {}", full.string()));
    append_record(stream, rel, data);
  }
  return compress_stream(stream, level);
}

}  // namespace vantu_assets
