// Telling a saveset from a tape image holding savesets, and both from
// anything else, by their first bytes, whatever the file is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace backup {

enum class source_kind {
    none,            // neither
    saveset,         // a saveset's blocks one after another (a disk saveset, a raw tape dump)
    tape_labelled,   // a tape image whose first record is an ANSI label
    tape_unlabelled, // a tape image whose first record is a saveset block
};

// Bytes that detect() reads at most. detect(b) tells by the first bytes b.
inline constexpr std::size_t DETECT_BYTES = 1024;

[[nodiscard]] source_kind detect(std::span<const std::uint8_t> b);
// Reads the first bytes of fd at offset 0 (pread: the offset is left alone);
// none when it cannot.
[[nodiscard]] source_kind detect(int fd);

// True when bytes start with what a saveset block header holds: the header
// size, the structure level, a known block kind and a block size in range.
[[nodiscard]] bool looks_like_block_header(std::span<const std::uint8_t> bytes);

// True when bytes are an 80-byte ANSI label of the kind named ("HDR1"...).
[[nodiscard]] bool is_label(std::span<const std::uint8_t> bytes, const char* id);

} // namespace backup
