// The volume's first structures judged and their copies found: a home block's
// checksums, the bounded search for its alternate, the index file header's
// soundness, and the volume's own size against the image that holds it.
#pragma once

#include <cstdint>

#include "ods2/error.hpp"
#include "ods2/file_header.hpp"
#include "ods2/layout.hpp"

namespace ods2 {

class volume;

// Blocks after LBN 1 that the search for a home block's copy reads at most
// (128 MiB): VMS writes the copy one step of its search sequence further on,
// a step of about one cylinder (LBN 47 on the real VAX disk).
inline constexpr std::uint64_t HOME_SEARCH_BLOCKS = std::uint64_t{1} << 18;

// Whether the block's 16-bit words before byte at sum to the word there.
[[nodiscard]] bool checksum_right(const block& b, std::size_t at);

// Whether b is a sound home block: "DECFILE11B" and both checksums right.
[[nodiscard]] bool home_block_sound(const block& b);

// Whether b, read at lbn, is a copy the search may take: sound, and naming
// lbn as its own LBN (HB_HOME_LBN).
[[nodiscard]] bool home_block_copy_at(const block& b, std::uint64_t lbn);

// Finds the first copy of the home block after LBN 1: the LBN hint first
// (the alternate that a readable but damaged home block names; 0 for none),
// then LBN 2 on, at most HOME_SEARCH_BLOCKS. Blocks that cannot be read are
// passed over. False when none is found.
[[nodiscard]] bool find_home_copy(const volume& v, std::uint64_t hint, block& out,
                                  std::uint64_t& lbn);

// Why h, read at lbn, cannot be file number's primary header: its checksum
// (errc::bad_checksum) or the number it holds (errc::wrong_header); ok when
// it can.
[[nodiscard]] error check_header_at(const file_header& h, std::uint64_t lbn,
                                    std::uint32_t file_number);

// The volume's size as its storage control block states it, and the image's.
struct volume_size {
    std::uint64_t volume_blocks = 0; // 0: unknown (why says why)
    std::uint64_t image_blocks = 0;  // whole blocks the image holds; 0: the device does not tell
    // The storage control block lies past the image's end: volume_blocks is
    // then only what the volume has at least (one past the last block its
    // index file and storage bitmap map).
    bool at_least = false;
    error why{};

    // The image ends before the volume does: blocks past its end cannot be read.
    [[nodiscard]] bool image_short() const
    {
        return volume_blocks != 0 && image_blocks != 0 && image_blocks < volume_blocks;
    }
};

// Reads the storage control block (VBN 1 of BITMAP.SYS) and takes its volume
// size when the block is sound: its checksum right, its cluster factor the
// home block's, its structure level 2. An image longer than the volume
// (an emulator's footer, a partial last track) is not short. When the block
// lies past the image's end, the image is short by at least what the index
// file and the storage bitmap map beyond it (at_least).
[[nodiscard]] volume_size measure_volume(const volume& v);

} // namespace ods2
