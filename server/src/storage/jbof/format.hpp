// Formatting one drive as an empty member of a drive set: layout, zeroed metadata, both
// superblocks, an empty journal, two empty trees and two all-free bitmap copies.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/errors.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::storage::jbof {

using SetId = std::array<std::uint8_t, 16>;
using KeyCheck = std::array<std::uint8_t, kKeyCheckBytes>;

// `secure` also zeroes the data slots.
std::expected<void, JbofError> format_drive(const DriveHandle& drive, std::uint64_t block_size, std::uint32_t device_id,
                                            std::uint32_t device_count, const SetId& set_id,
                                            const std::optional<KeyCheck>& key_check, bool secure);

}  // namespace vantu::storage::jbof
