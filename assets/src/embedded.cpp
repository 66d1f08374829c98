// The two archives the build embeds, each parsed on first use.
#include <memory>
#include <mutex>

#include "assets/src/archive.hpp"

namespace vantu_assets {

namespace {
const Archive& build_once(std::once_flag& flag, std::unique_ptr<Archive>& slot, std::span<const std::uint8_t> blob) {
  std::call_once(flag, [&] {
    auto parsed = parse_archive(blob);
    slot = std::make_unique<Archive>(parsed ? std::move(*parsed) : Archive{});
  });
  return *slot;
}
}  // namespace

}  // namespace vantu_assets

// Provided by the build's embedded blob objects.
extern "C" const std::uint8_t vantu_assets_docs_blob[];
extern "C" const std::uint8_t vantu_assets_docs_blob_end[];
extern "C" const std::uint8_t vantu_assets_console_blob[];
extern "C" const std::uint8_t vantu_assets_console_blob_end[];

namespace vantu_assets {

const Archive& docs_archive() {
  static std::once_flag flag;
  static std::unique_ptr<Archive> slot;
  return build_once(flag, slot,
                    {vantu_assets_docs_blob, static_cast<std::size_t>(vantu_assets_docs_blob_end - vantu_assets_docs_blob)});
}

const Archive& console_archive() {
  static std::once_flag flag;
  static std::unique_ptr<Archive> slot;
  return build_once(flag, slot,
                    {vantu_assets_console_blob,
                     static_cast<std::size_t>(vantu_assets_console_blob_end - vantu_assets_console_blob)});
}

std::optional<std::span<const std::uint8_t>> console_asset(std::string_view path) { return console_archive().get(path); }

}  // namespace vantu_assets
