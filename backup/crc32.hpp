// CRC-32 (the polynomial 0xEDB88320, reflected, as zlib and Ethernet use it)
// and the CRC a saveset block carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace backup {

// Continues a CRC-32 over bytes: crc32(0, a) then crc32(that, b) is the CRC of a then b.
[[nodiscard]] std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The CRC of a whole block as BACKUP computes it: over every byte, with the
// CRC field and the header's last word taken as zero. The block holds at
// least a header.
[[nodiscard]] std::uint32_t block_crc(std::span<const std::uint8_t> block);

} // namespace backup
