// Reading every header slot of the index file in order, with its bitmap bit.
#include "ods2/index_scan.hpp"

#include <algorithm>
#include <cstring>

#include "ods2/home.hpp"
#include "ods2/volume.hpp"

namespace ods2 {

namespace {

constexpr std::size_t RUN_HEADERS = 64;
constexpr std::uint32_t BITS_PER_BLOCK = BLOCK_SIZE * 8;
// File numbers are limited to 24 bits.
constexpr std::uint32_t MAX_FILE_NUMBER = (1u << 24) - 1;

bool all_zero(const block& b)
{
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

} // namespace

header_state classify_header(const file_header& h, std::uint32_t file_number, error* why)
{
    // An all-zero slot, or one holding file number 0, is free without its checksum being judged.
    if (all_zero(h.bytes) || header_file_id(h).number == 0)
        return header_state::free; // VMS clears the file number of a deleted file's header
    // LBN 0 is only a placeholder here; next() sets the real block in failure afterwards.
    error e = check_header_at(h, 0, file_number);
    if (!e && get_u16_le(h.bytes, FH_STRUCTURE_LEVEL) >> 8 != STRUCTURE_LEVEL_ODS2) {
        e.code = errc::structure_level;
        // count holds the whole structure level word, not just its level byte.
        e.count = get_u16_le(h.bytes, FH_STRUCTURE_LEVEL);
    }
    if (e) {
        if (why != nullptr)
            *why = e;
        return header_state::damaged;
    }
    // A sound header with a segment number that is not 0 is an extension header.
    return get_u16_le(h.bytes, FH_SEGMENT) != 0 ? header_state::extension : header_state::primary;
}

index_scan::index_scan(const volume& v) : volume_(v), run_(RUN_HEADERS * BLOCK_SIZE)
{
    // With both map_rules off, a map that repeats a block or runs past the device does not end the
    // scan's walk.
    reader_.start(v, v.index_header(), map_rules{false, false}, file_extent::allocated_blocks);
    const std::uint64_t first_header_vbn = v.header_vbn(1);
    const std::uint64_t index_blocks = hiblk(v.index_header());
    // The slot count is the least of three things: the header blocks from header 1's VBN through
    // hiblk (for example, hiblk 100 with header 1 at VBN 20 holds 81), the bits in the index
    // bitmap, and the 24-bit limit.
    const std::uint64_t held =
        index_blocks >= first_header_vbn ? index_blocks - first_header_vbn + 1 : 0;
    const std::uint64_t bits = std::uint64_t{ibmap_size(v.home())} * BITS_PER_BLOCK;
    slots_ = static_cast<std::uint32_t>(std::min({held, bits, std::uint64_t{MAX_FILE_NUMBER}}));
}

// Reads the headers from next_number_ on, as many as one run of the map
// holds; false when the map has ended.
bool index_scan::fill_run()
{
    run_first_ = next_number_;
    run_count_ = 0;
    // Near the end only the remaining slots are asked for: with 100 slots and next_number_ 90,
    // that is 11.
    const std::size_t want = std::min<std::size_t>(RUN_HEADERS, slots_ - next_number_ + 1);
    const error e =
        reader_.read_blocks(volume_.header_vbn(next_number_), want, run_.data(), run_count_);
    if (!e)
        return true;
    // A block read error costs only this slot, which next() marks unreadable, and the next call
    // tries a fresh run from the following number. Any other error ends the scan and is kept in
    // ended_by_.
    if (!is_block_read_error(e)) {
        ended_by_ = e;
        return false;
    }
    return true; // run_count_ 0: this header alone could not be read
}

bool index_scan::bitmap_bit(std::uint32_t number, bool& known)
{
    // File number n is bit n - 1 of the index bitmap, so number BITS_PER_BLOCK + 1 is bit 0 of the
    // bitmap's second block.
    const std::uint64_t vbn = ibmap_vbn(volume_.home()) + (number - 1) / BITS_PER_BLOCK;
    // One bitmap block is cached. A failed read is cached as well, so it is not retried for
    // numbers in the same block.
    if (vbn != bitmap_vbn_) {
        bitmap_vbn_ = vbn;
        file_reader bitmap(volume_, volume_.index_header(), map_rules{false, false},
                           file_extent::allocated_blocks);
        std::size_t got = 0;
        bitmap_ok_ = !bitmap.read_blocks(vbn, 1, bitmap_.data(), got) && got == 1;
    }
    known = bitmap_ok_;
    const std::uint32_t bit = (number - 1) % BITS_PER_BLOCK;
    // Bits are taken least significant first within each byte.
    return bitmap_ok_ && (bitmap_[bit / 8] >> (bit % 8) & 1u) != 0;
}

bool index_scan::next(header_slot& out)
{
    if (next_number_ > slots_ || ended_by_)
        return false;
    // A new run is read only when next_number_ lies outside the headers already held.
    const bool in_run = next_number_ >= run_first_ && next_number_ < run_first_ + run_count_;
    if (!in_run && !fill_run())
        return false;
    out = header_slot{};
    out.number = next_number_;
    out.marked = bitmap_bit(out.number, out.marked_known);
    extent where;
    // out.lbn stays 0 when the map cannot place this header.
    if (!reader_.find(volume_.header_vbn(out.number), where))
        out.lbn = where.lbn;
    if (run_count_ == 0) {
        out.state = header_state::unreadable;
        // The single block is read again to get the device's own reason for the failure. If that
        // read succeeds, read_failed is still reported against the LBN.
        out.failure = volume_.read_block(out.lbn, out.header.bytes); // its own reason
        if (!out.failure) {
            out.failure.code = errc::read_failed;
            out.failure.block = out.lbn;
        }
        out.failure.what = reading::file_header;
        out.failure.fid.number = out.number;
        out.header = file_header{};
    } else {
        const std::size_t at = out.number - run_first_;
        std::memcpy(out.header.bytes.data(), run_.data() + at * BLOCK_SIZE, BLOCK_SIZE);
        out.header.file_number = out.number;
        // When the volume notes a problem with the index header, slot 1 shows the copy in use and
        // its LBN rather than the block just read.
        if (out.number == INDEX_FILE_NUMBER && volume_.notes().index_problem) {
            out.header = volume_.index_header(); // the copy in use; its damage is told apart
            out.lbn = volume_.notes().index_header_lbn;
        }
        out.state = classify_header(out.header, out.number, &out.failure);
        out.failure.block = out.lbn;
    }
    // The number advances even for an unreadable slot, so the scan never stalls on one header.
    ++next_number_;
    return true;
}

} // namespace ods2
