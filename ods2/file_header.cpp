// File header fields, retrieval pointer decoding and the walk of a file's map.
#include "ods2/file_header.hpp"

#include <algorithm>

#include "ods2/volume.hpp"

namespace ods2 {

std::uint8_t map_offset(const file_header& h)
{
    return get_u8(h.bytes, FH_MAP_OFFSET);
}

// The end-of-file block is stored as two 16-bit words, with the high word first in meaning: high 1
// and low 2 give 65538.
std::uint32_t efblk(const file_header& h)
{
    return static_cast<std::uint32_t>(get_u16_le(h.bytes, FH_EFBLK_HIGH)) << 16 |
           get_u16_le(h.bytes, FH_EFBLK_LOW);
}

std::uint32_t hiblk(const file_header& h)
{
    return static_cast<std::uint32_t>(get_u16_le(h.bytes, FH_HIBLK_HIGH)) << 16 |
           get_u16_le(h.bytes, FH_HIBLK_LOW);
}

std::uint16_t ffbyte(const file_header& h)
{
    return get_u16_le(h.bytes, FH_FFBYTE);
}

std::uint8_t map_in_use(const file_header& h)
{
    return get_u8(h.bytes, FH_MAP_IN_USE);
}

std::uint16_t owner_group(const file_header& h)
{
    return get_u16_le(h.bytes, FH_OWNER_GROUP);
}

std::uint16_t protection(const file_header& h)
{
    return get_u16_le(h.bytes, FH_PROTECTION);
}

// The extension's file number has 24 bits, with its high byte placed above the 16-bit word.
std::uint32_t extension_file_number(const file_header& h)
{
    return static_cast<std::uint32_t>(get_u8(h.bytes, FH_EXT_FILE_NUMBER_HIGH)) << 16 |
           get_u16_le(h.bytes, FH_EXT_FILE_NUMBER);
}

file_id header_file_id(const file_header& h)
{
    file_id id;
    id.number = static_cast<std::uint32_t>(get_u8(h.bytes, FH_FILE_NUMBER_HIGH)) << 16 |
                get_u16_le(h.bytes, FH_FILE_NUMBER);
    id.sequence = get_u16_le(h.bytes, FH_FILE_SEQUENCE);
    id.rvn = get_u8(h.bytes, FH_FILE_RVN);
    return id;
}

// Gives the file's size in bytes: the whole blocks before the end-of-file block, plus ffbyte
// capped at 512. With efblk 3 and ffbyte 100 the size is 2*512+100 = 1124. An efblk of 0 means no
// data, and returning early also keeps eof - 1 from wrapping.
std::uint64_t file_size(const file_header& h)
{
    const std::uint32_t eof = efblk(h);
    if (eof == 0)
        return 0;
    return std::uint64_t{eof - 1u} * BLOCK_SIZE + std::min<std::uint32_t>(ffbyte(h), BLOCK_SIZE);
}

unsigned pointer_format(const retrieval_pointer& p)
{
    return p.word[0] >> RP_FORMAT_SHIFT;
}

// The count field stores blocks minus one. Format 1 holds it in 8 bits (1 to 256 blocks), format 2
// in 14 bits, and format 3 in 30 bits, with word 0's low 14 bits above word 1. A format-1 word 0
// whose low byte is 7 gives 8 blocks.
std::uint32_t pointer_count(const retrieval_pointer& p)
{
    const std::uint32_t w0 = p.word[0];
    switch (pointer_format(p)) {
    case 1:
        return (w0 & 0xFFu) + 1;
    case 2:
        return (w0 & 0x3FFFu) + 1;
    case 3:
        return ((w0 & 0x3FFFu) << 16 | p.word[1]) + 1;
    default:
        return 0; // placement information only
    }
}

// Format 1 holds a 22-bit LBN: bits 8 to 13 of word 0 lie above word 1. Formats 2 and 3 hold a
// 32-bit LBN: words 2 and 1 for format 2, words 3 and 2 for format 3, high word first.
std::uint32_t pointer_lbn(const retrieval_pointer& p)
{
    switch (pointer_format(p)) {
    case 1:
        return ((p.word[0] >> 8) & 0x3Fu) << 16 | p.word[1];
    case 2:
        return static_cast<std::uint32_t>(p.word[2]) << 16 | p.word[1];
    case 3:
        return static_cast<std::uint32_t>(p.word[3]) << 16 | p.word[2];
    default:
        return 0;
    }
}

// Adds the half-open range [lbn, lbn+n) to the tally. Every kept range that overlaps it or touches
// it merges into one range, and distinct grows only by blocks that no overlapping range held. With
// [10,20) kept, adding lbn 15 and n 10 overlaps 5 blocks, so fresh is 5, the merged range is
// [10,25) and distinct grows by 5.
void tally_blocks(block_tally& tally, std::uint64_t lbn, std::uint64_t n)
{
    const std::uint64_t first = lbn;
    const std::uint64_t end = lbn + n;
    std::uint64_t fresh = n;
    block_tally::range merged{first, end};
    std::size_t keep = 0;
    for (std::size_t i = 0; i < tally.count; ++i) {
        const block_tally::range r = tally.ranges[i];
        // A range that ends exactly at first, or starts exactly at end, is adjacent and is merged
        // too, which keeps the list short.
        if (r.end < first || r.first > end) {
            tally.ranges[keep++] = r;
            continue;
        }
        // the ranges kept are separate, so their overlaps with this one are too
        const std::uint64_t lo = std::max(r.first, first);
        const std::uint64_t hi = std::min(r.end, end);
        if (hi > lo)
            fresh -= hi - lo;
        merged.first = std::min(merged.first, r.first);
        merged.end = std::max(merged.end, r.end);
    }
    tally.count = keep;
    if (tally.count < block_tally::MAX_RANGES)
        tally.ranges[tally.count++] = merged;
    tally.distinct += fresh;
}

// Counts how many blocks from lbn onward are untallied, stopping at the first tallied block. The
// result is 0 when lbn lies inside a range, else the gap to the nearest range above it, capped at
// n. With [20,30) tallied, lbn 15 and n 10 give 5.
std::uint64_t untallied_blocks(const block_tally& tally, std::uint64_t lbn, std::uint64_t n)
{
    std::uint64_t fresh = n;
    for (std::size_t i = 0; i < tally.count; ++i) {
        const block_tally::range& r = tally.ranges[i];
        if (r.first <= lbn && lbn < r.end)
            return 0;
        if (r.first > lbn)
            fresh = std::min(fresh, r.first - lbn);
    }
    return fresh;
}

namespace {

// Decodes the pointer at byte pos of the header; false when it does not lie
// wholly inside the 512 bytes (the map ends there).
[[nodiscard]] bool pointer_at(const file_header& h, std::size_t pos, retrieval_pointer& p,
                              std::size_t& words)
{
    // The first word must fit before the format can be read, because the format sets the pointer's
    // length: format f takes f+1 words, so format 2 takes 3 words, or 6 bytes.
    if (!fits(BLOCK_SIZE, pos, 2))
        return false;
    p.word[0] = get_u16_le(h.bytes, pos);
    words = pointer_format(p) + 1;
    if (!fits(BLOCK_SIZE, pos, words * 2))
        return false;
    for (std::size_t i = 1; i < words; ++i)
        p.word[i] = get_u16_le(h.bytes, pos + 2 * i);
    return true;
}

error map_error(errc code, std::uint64_t block)
{
    error e;
    e.code = code;
    e.what = reading::file;
    e.block = block;
    return e;
}

} // namespace

// map_offset and map_in_use count 16-bit words, so they are doubled to get bytes, and the end is
// clamped to the 512-byte header.
header_pointers::header_pointers(const file_header& h)
    : header_(h), pos_(std::size_t{map_offset(h)} * 2),
      end_(std::min(pos_ + std::size_t{map_in_use(h)} * 2, BLOCK_SIZE))
{
}

// Yields each pointer of this one header in order and skips format-0 placement pointers; extension
// headers are not followed. Once no pointer fits, pos_ is set to end_, so every later call returns
// false at once.
bool header_pointers::next(std::uint64_t& lbn, std::uint64_t& count)
{
    retrieval_pointer p;
    std::size_t words = 0;
    while (pos_ < end_ && pointer_at(header_, pos_, p, words)) {
        pos_ += words * 2;
        if (pointer_format(p) == 0)
            continue;
        lbn = pointer_lbn(p);
        count = pointer_count(p);
        return true;
    }
    pos_ = end_;
    return false;
}

file_map::file_map(const volume& v, const file_header& primary, map_rules rules)
{
    start(v, primary, rules);
}

// The map keeps the addresses of v and primary, so both must stay alive while find is used.
void file_map::start(const volume& v, const file_header& primary, map_rules rules)
{
    volume_ = &v;
    primary_ = &primary;
    rules_ = rules;
    restart();
}

// Returns to the primary header at VBN 1 with an empty tally, so the next find walks from the
// start.
void file_map::restart()
{
    in_extension_ = false;
    first_vbn_ = 1;
    links_ = 0;
    tally_.count = 0;
    tally_.distinct = 0;
    tallied_to_ = 1;
    repeat_vbn_ = 0;
    repeat_lbn_ = 0;
}

// The first time the walk passes a pointer its blocks join the tally; a
// pointer that names a block met before ends the map at that block.
void file_map::tally_pointer(std::uint64_t first_vbn, std::uint64_t lbn, std::uint64_t count)
{
    // tallied_to_ is the VBN past the last pointer tallied. A pointer passed again on a later
    // find, when the walk resumes in the same header, is not counted twice. Once a repeat is
    // recorded, the tally stops growing.
    if (first_vbn < tallied_to_ || count == 0)
        return;
    tallied_to_ = first_vbn + count;
    if (!rules_.end_at_block_named_twice || repeat_vbn_ != 0)
        return;
    // Suppose the tally holds [100,110) and the pointer maps VBN 5 onward at LBN 95 for 10 blocks.
    // Then fresh is 5, repeat_vbn_ becomes 10 and repeat_lbn_ becomes 100, so VBNs 1 to 9 stay
    // usable.
    const std::uint64_t fresh = untallied_blocks(tally_, lbn, count);
    tally_blocks(tally_, lbn, fresh);
    if (fresh < count) {
        repeat_vbn_ = first_vbn + fresh;
        repeat_lbn_ = lbn + fresh;
    }
}

// Looks for vbn among the pointers of one header, whose first pointer maps
// first_vbn; when it is not there, first_vbn moves past the blocks the
// header maps. Only pointers wholly inside the 512 bytes are used: a map
// area or a pointer that reaches past the header ends the map.
file_map::lookup file_map::look_in_header(const file_header& h, std::uint64_t vbn,
                                          std::uint64_t& first_vbn, extent& out)
{
    const std::size_t begin = std::size_t{map_offset(h)} * 2;
    const std::size_t end = std::min(begin + std::size_t{map_in_use(h)} * 2, BLOCK_SIZE);
    std::size_t words = 0;
    retrieval_pointer p;
    for (std::size_t pos = begin; pos < end && pointer_at(h, pos, p, words); pos += words * 2) {
        const std::uint64_t count = pointer_count(p);
        const std::uint64_t lbn = pointer_lbn(p);
        tally_pointer(first_vbn, lbn, count);
        if (repeat_vbn_ != 0 && vbn >= repeat_vbn_)
            return lookup::named_twice;
        if (vbn < first_vbn + count) {
            // A run that would reach the repeated block is cut short just before it.
            const std::uint64_t stop = repeat_vbn_ != 0 ? repeat_vbn_ : first_vbn + count;
            // The run goes from vbn to the end of the pointer: with first_vbn 1, LBN 500, count 8
            // and vbn 3, out is {3, 502, 6}.
            out = {vbn, lbn + (vbn - first_vbn), std::min(stop, first_vbn + count) - vbn};
            return lookup::found;
        }
        first_vbn += count;
    }
    return lookup::not_here;
}

// Moves the walk on to the extension header that continues h's map.
error file_map::follow_extension(const file_header& h, map_budget& budget)
{
    // A next number of 0 ends the map, and so does a number already followed in this walk or the
    // primary's own, which would loop; both report unmapped.
    const std::uint32_t next = extension_file_number(h);
    const auto walked = followed_.begin();
    const bool looped = next == primary_->file_number ||
                        std::find(walked, walked + links_, next) != walked + links_;
    if (next == 0 || looped)
        return map_error(errc::unmapped, 0);
    if (links_ >= MAX_EXTENSION_HEADERS || budget.header_reads_left <= 0)
        return map_error(errc::map_too_long, 0);
    if (budget.depth >= map_budget::MAX_DEPTH)
        return map_error(errc::unmapped, 0);
    // The depth is raised around read_header, which is given the same budget, so nested map walks
    // share one limit on depth and on header reads.
    ++budget.depth;
    --budget.header_reads_left;
    // The header is read into extension_, replacing the one before it; an earlier header is
    // reached again only through restart. in_extension_ changes only after the read succeeds.
    error e = volume_->read_header(next, extension_, budget);
    --budget.depth;
    if (e) {
        if (e.what == reading::file_header)
            e.what = reading::extension_header;
        return e;
    }
    in_extension_ = true;
    followed_[static_cast<std::size_t>(links_)] = next;
    ++links_;
    return {};
}

// A sound file maps no more blocks than its device holds: a map that goes on
// past them names blocks again.
error file_map::within_device(extent& run) const
{
    // A device size of 0 means the size is unknown, and no limit applies. Otherwise the run is
    // clipped: with 1000 blocks and a run at VBN 995 for 10 blocks, count becomes 6.
    const std::uint64_t blocks = volume_->device_blocks();
    if (!rules_.end_past_device || blocks == 0)
        return {};
    if (run.vbn > blocks)
        return map_error(errc::map_past_volume, run.vbn);
    run.count = std::min(run.count, blocks - run.vbn + 1);
    return {};
}

error file_map::find(std::uint64_t vbn, extent& out)
{
    // Each call made without a budget gets a fresh one.
    map_budget budget;
    return find(vbn, out, budget);
}

error file_map::find(std::uint64_t vbn, extent& out, map_budget& budget)
{
    // VBNs count from 1, so VBN 0, or a map never started, reports unmapped at that VBN.
    if (volume_ == nullptr || primary_ == nullptr || vbn < 1)
        return map_error(errc::unmapped, vbn);
    // The walk only moves forward. A VBN before the current header's first one sends the walk back
    // to the primary header, so reading VBNs in rising order reads each header once.
    if (vbn < first_vbn_)
        restart();
    for (;;) {
        const file_header& h = in_extension_ ? extension_ : *primary_;
        // look_in_header moves next_first past this header's blocks. first_vbn_ takes that value
        // only once the walk has moved on to the next header.
        std::uint64_t next_first = first_vbn_;
        const lookup found = look_in_header(h, vbn, next_first, out);
        if (found == lookup::found)
            return within_device(out);
        if (found == lookup::named_twice) {
            // block is the LBN that is named again, and count is the VBN where the repeat falls.
            error e = map_error(errc::block_mapped_twice, repeat_lbn_);
            e.count = repeat_vbn_;
            return e;
        }
        error e = follow_extension(h, budget);
        if (e) {
            restart(); // the walk starts afresh next time
            // The map's end, reported by follow_extension as unmapped at 0, is given the VBN that
            // was asked for.
            if (e.code == errc::unmapped && e.what == reading::file)
                e.block = vbn;
            return e;
        }
        first_vbn_ = next_first;
    }
}

} // namespace ods2
