// Judging the home block and the index file header, finding their copies,
// and measuring the volume against its image.
#include "ods2/home.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "ods2/file_reader.hpp"
#include "ods2/volume.hpp"

namespace ods2 {

namespace {

// Blocks the copy search reads with one call.
constexpr std::size_t SEARCH_RUN = 128;

bool identified(const block& b)
{
    // The terminating null of HB_FORMAT_TEXT is left out of the comparison.
    const std::size_t n = sizeof HB_FORMAT_TEXT - 1;
    return std::memcmp(b.data() + HB_FORMAT, HB_FORMAT_TEXT, n) == 0;
}

block block_at(const std::uint8_t* p)
{
    block b{};
    std::memcpy(b.data(), p, BLOCK_SIZE);
    return b;
}

// The copy among count blocks read from first on, if any.
bool copy_among(const std::uint8_t* blocks, std::size_t count, std::uint64_t first, block& out,
                std::uint64_t& lbn)
{
    // Returns the first block in the buffer that is a sound copy naming its own LBN, with that LBN
    // being first + i.
    for (std::size_t i = 0; i < count; ++i) {
        const block b = block_at(blocks + i * BLOCK_SIZE);
        if (home_block_copy_at(b, first + i)) {
            out = b;
            lbn = first + i;
            return true;
        }
    }
    return false;
}

// One past the last block the header's own map names.
std::uint64_t mapped_end(const file_header& h)
{
    header_pointers pointers(h);
    std::uint64_t lbn = 0;
    std::uint64_t count = 0;
    std::uint64_t end = 0;
    // end is the largest lbn + count over the runs; it is 0 when the map area names no runs.
    while (pointers.next(lbn, count))
        end = std::max(end, lbn + count);
    return end;
}

} // namespace

bool checksum_right(const block& b, std::size_t at)
{
    // The sum runs over little-endian words in [0, at) and wraps to 16 bits before the comparison.
    unsigned sum = 0;
    for (std::size_t i = 0; i < at; i += 2)
        sum += get_u16_le(b, i);
    return static_cast<std::uint16_t>(sum) == get_u16_le(b, at);
}

bool home_block_sound(const block& b)
{
    return identified(b) && checksum_right(b, HB_CHECKSUM1) && checksum_right(b, HB_CHECKSUM2);
}

bool home_block_copy_at(const block& b, std::uint64_t lbn)
{
    return home_block_sound(b) && get_u32_le(b, HB_HOME_LBN) == lbn;
}

bool find_home_copy(const volume& v, std::uint64_t hint, block& out, std::uint64_t& lbn)
{
    block b{};
    // A hint at or below HOME_LBN is ignored. Otherwise the hint is taken only when it reads
    // without error and is a copy that names its own LBN.
    if (hint > HOME_LBN && !v.read_block(hint, b) && home_block_copy_at(b, hint)) {
        out = b;
        lbn = hint;
        return true;
    }
    std::vector<std::uint8_t> run(SEARCH_RUN * BLOCK_SIZE);
    // The search covers HOME_SEARCH_BLOCKS blocks after HOME_LBN. It is cut at the device's end
    // when the device reports a size; a size of 0 means unknown.
    std::uint64_t end = HOME_LBN + 1 + HOME_SEARCH_BLOCKS;
    if (v.device_blocks() != 0)
        end = std::min(end, v.device_blocks());
    for (std::uint64_t at = HOME_LBN + 1; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(SEARCH_RUN, end - at));
        std::size_t got = 0;
        const error e = v.read_blocks(at, want, run.data(), got);
        // Blocks that were read are searched before the error is looked at, so a run that was cut
        // short still has its good blocks checked.
        if (copy_among(run.data(), got, at, out, lbn))
            return true;
        // Past the device's end no further block can hold a copy.
        if (e.code == errc::past_end)
            return false;
        // When got is 0, the run was stopped at its first block, so stepping by one passes over
        // just that block.
        at += got == 0 ? 1 : got; // a block that cannot be read is passed over
    }
    return false;
}

error check_header_at(const file_header& h, std::uint64_t lbn, std::uint32_t file_number)
{
    error e;
    // The error is labelled as index header or file header, and it stays ok unless a check below
    // fails. The checksum is judged first, and wrong_header keeps the file number actually found
    // in count.
    e.what = file_number == INDEX_FILE_NUMBER ? reading::index_header : reading::file_header;
    e.block = lbn;
    e.fid.number = file_number;
    const file_id held = header_file_id(h);
    if (!checksum_right(h.bytes, FH_CHECKSUM))
        e.code = errc::bad_checksum;
    else if (held.number != file_number) {
        e.code = errc::wrong_header;
        e.count = held.number;
    }
    return e;
}

volume_size measure_volume(const volume& v)
{
    volume_size out;
    out.image_blocks = v.device_blocks();
    file_header bitmap;
    if ((out.why = v.read_header(BITMAP_FILE_NUMBER, bitmap)))
        return out;
    // Reading allocated blocks makes VBN 1 readable whatever the bitmap's end-of-file says.
    file_reader reader(v, bitmap, {}, file_extent::allocated_blocks);
    file_header scb; // the control block is checked as a header is: a checksum at 510
    std::size_t got = 0;
    if ((out.why = reader.read_blocks(1, 1, scb.bytes.data(), got))) {
        if (out.why.code == errc::past_end) {
            // Only the two headers' own map areas are measured, so this value is a lower bound.
            out.volume_blocks = std::max(mapped_end(v.index_header()), mapped_end(bitmap));
            out.at_least = true;
        }
        return out;
    }
    const block& home = v.home();
    // The control block counts as sound only when its checksum is right, its cluster factor
    // matches the home block's, and the high byte of its structure level word is ODS-2.
    if (!checksum_right(scb.bytes, SCB_CHECKSUM) ||
        get_u16_le(scb.bytes, SCB_CLUSTER) != cluster_factor(home) ||
        get_u16_le(scb.bytes, SCB_STRUCTURE_LEVEL) >> 8 != STRUCTURE_LEVEL_ODS2) {
        extent run;
        out.why.code = errc::bad_checksum;
        out.why.what = reading::file;
        out.why.fid.number = BITMAP_FILE_NUMBER;
        // The LBN of VBN 1 is given when the map finds it, and 0 when the map cannot.
        out.why.block = reader.find(1, run) ? 0 : run.lbn;
        return out;
    }
    out.volume_blocks = get_u32_le(scb.bytes, SCB_VOLUME_SIZE);
    return out;
}

} // namespace ods2
