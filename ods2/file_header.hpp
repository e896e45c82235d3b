// File headers, their retrieval pointers, and a file's map as a walk over its
// extents (VBN runs and the LBN runs that hold them), continued through
// extension headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ods2/error.hpp"
#include "ods2/layout.hpp"

namespace ods2 {

class volume;

struct file_header {
    block bytes{};
    // The file number it was read as, so that a map continuing through
    // extension headers can tell when it comes back to this one; 0 when not
    // read by number.
    std::uint32_t file_number = 0;
};

// A map continues through at most this many extension headers.
inline constexpr int MAX_EXTENSION_HEADERS = 1024;

[[nodiscard]] std::uint8_t map_offset(const file_header& h);
[[nodiscard]] std::uint32_t efblk(const file_header& h);
// Blocks allocated to the file, as the header records.
[[nodiscard]] std::uint32_t hiblk(const file_header& h);
[[nodiscard]] std::uint16_t ffbyte(const file_header& h);
[[nodiscard]] std::uint8_t map_in_use(const file_header& h);
[[nodiscard]] std::uint16_t owner_group(const file_header& h);
[[nodiscard]] std::uint16_t protection(const file_header& h);
// The file number of the header that continues this one's map; 0 when none.
[[nodiscard]] std::uint32_t extension_file_number(const file_header& h);
// The header's own file id.
[[nodiscard]] file_id header_file_id(const file_header& h);
// Bytes to the end of file: whole blocks before the end-of-file block, then
// its first free byte (at most a block); 0 when the end-of-file block is 0.
[[nodiscard]] std::uint64_t file_size(const file_header& h);

// One map entry, its words as stored; only the first format + 1 words count.
struct retrieval_pointer {
    std::array<std::uint16_t, RP_MAX_WORDS> word{};
};

[[nodiscard]] unsigned pointer_format(const retrieval_pointer& p);
[[nodiscard]] std::uint32_t pointer_count(const retrieval_pointer& p);
[[nodiscard]] std::uint32_t pointer_lbn(const retrieval_pointer& p);

// The runs one header's own map area names, in order (placement words
// passed over), without following its extension header: what a scan of
// every header that counts blocks needs. Only pointers wholly inside the
// header are read.
class header_pointers {
  public:
    explicit header_pointers(const file_header& h);
    // The next run: count blocks from LBN lbn; false at the end of the map area.
    [[nodiscard]] bool next(std::uint64_t& lbn, std::uint64_t& count);

  private:
    const file_header& header_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Consecutive blocks of a file: VBNs vbn .. vbn + count - 1 lie at LBNs
// lbn .. lbn + count - 1.
struct extent {
    std::uint64_t vbn = 0;
    std::uint64_t lbn = 0;
    std::uint64_t count = 0;
};

// Extension headers are read through the index file's map, which may itself
// continue in extension headers: nesting and the header reads of one lookup
// are bounded, so that no volume can make a lookup run away.
struct map_budget {
    static constexpr int MAX_DEPTH = 4;
    static constexpr int HEADER_READS = 8 * MAX_EXTENSION_HEADERS;
    int depth = 0;
    int header_reads_left = HEADER_READS;
};

// The logical blocks a walk through a map has met, as separate ranges, so
// that a map naming a block a second time shows. Exact while the ranges do not
// merge into more than MAX_RANGES; past that, a range that merges with none is
// counted whole each time, so `distinct` is then an upper bound.
struct block_tally {
    static constexpr std::size_t MAX_RANGES = 256;
    struct range {
        std::uint64_t first = 0; // [first, end)
        std::uint64_t end = 0;
    };
    std::array<range, MAX_RANGES> ranges{};
    std::size_t count = 0;
    std::uint64_t distinct = 0; // blocks met, each counted once
};

// Adds the n blocks from lbn on to the tally.
void tally_blocks(block_tally& tally, std::uint64_t lbn, std::uint64_t n);

// How many of the n blocks from lbn on come before the first one the tally
// holds: n when none of them has been met, 0 when lbn itself has.
[[nodiscard]] std::uint64_t untallied_blocks(const block_tally& tally, std::uint64_t lbn,
                                             std::uint64_t n);

// How a walk through a map treats a map that cannot be sound.
struct map_rules {
    // A map that names a block it has named before ends there
    // (errc::block_mapped_twice): a sound file's map names each block once.
    bool end_at_block_named_twice = true;
    // A map that names more blocks than the device holds ends there
    // (errc::map_past_volume).
    bool end_past_device = true;
};

// A walk through one file's map: where it has got to (the header whose
// pointers are being walked, the primary one or a copy of an extension
// header, and the VBN its first pointer maps). A file read from VBN 1 onwards
// through one walk has each of its extension headers read once, not once per
// block. The file numbers followed are kept: a chain that comes back to a
// header it has already walked ends the map there. Owned by the caller; it
// allocates nothing.
class file_map {
  public:
    file_map() = default;
    file_map(const volume& v, const file_header& primary, map_rules rules = {});

    // Starts a walk over primary's map (which must outlive the walk).
    void start(const volume& v, const file_header& primary, map_rules rules = {});

    // The run of blocks from vbn on, as far as one retrieval pointer maps them
    // consecutively. Walks on from where the last call left off when vbn
    // lies there or later; from the start otherwise. errc::unmapped when the
    // map ends before vbn; any error reading an extension header ends it too.
    [[nodiscard]] error find(std::uint64_t vbn, extent& out);
    // The same within a lookup that has already spent part of its budget
    // (reading a header through the index file's own map).
    [[nodiscard]] error find(std::uint64_t vbn, extent& out, map_budget& budget);

    [[nodiscard]] const file_header* primary() const { return primary_; }

  private:
    void restart();
    enum class lookup { found, not_here, named_twice };
    [[nodiscard]] lookup look_in_header(const file_header& h, std::uint64_t vbn,
                                        std::uint64_t& first_vbn, extent& out);
    void tally_pointer(std::uint64_t first_vbn, std::uint64_t lbn, std::uint64_t count);
    [[nodiscard]] error follow_extension(const file_header& h, map_budget& budget);
    [[nodiscard]] error within_device(extent& run) const;

    const volume* volume_ = nullptr;
    const file_header* primary_ = nullptr;
    map_rules rules_{};
    bool in_extension_ = false;
    file_header extension_{};
    std::uint64_t first_vbn_ = 1; // the VBN the current header's first pointer maps
    int links_ = 0;               // extension headers followed
    std::array<std::uint32_t, MAX_EXTENSION_HEADERS> followed_{};
    block_tally tally_{};          // the blocks the walk has passed, once each
    std::uint64_t tallied_to_ = 1; // VBNs below this have been tallied
    // Where the map ends because a pointer names a block named before: the
    // VBN, and the LBN named again; 0 while no such pointer has been met.
    std::uint64_t repeat_vbn_ = 0;
    std::uint64_t repeat_lbn_ = 0;
};

} // namespace ods2
