// Laying out a volume: block allocation, maps and extension headers, the index file
// and the home block, then the image.
#include "volume_builder/volume_builder.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>

namespace volbuild {

namespace {

// Bits in one block: the header slots one index bitmap block covers, and the blocks one storage
// bitmap block covers.
constexpr std::uint64_t BITS_PER_BLOCK = BLOCK_SIZE * 8;
// The most times with_settled_plan plans again before it gives up.
constexpr int MAX_LAYOUT_PASSES = 8;

// Rounds up: 0 bytes give 0 blocks, 512 give 1 and 513 give 2.
std::uint64_t blocks_for(std::uint64_t bytes)
{
    return (bytes + BLOCK_SIZE - 1) / BLOCK_SIZE;
}

// Throws invalid_argument with the given message rather than truncating the value.
std::uint32_t to_u32(std::uint64_t value, const char* what)
{
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument(what);
    return static_cast<std::uint32_t>(value);
}

// Hands out runs of free blocks in ascending order from a cursor, around runs taken
// by fixed structures and explicit placements.
class lbn_allocator {
  public:
    // Runs are half-open [start, end) and are merged whenever they overlap or touch. For example,
    // with {10,20} taken, reserve(20, 5) leaves the single run {10,25}.
    void reserve(std::uint64_t lbn, std::uint64_t count)
    {
        if (count == 0)
            return;
        std::uint64_t start = lbn;
        std::uint64_t end = lbn + count;
        // Steps back to a run that starts before lbn but reaches it, so that run is merged as
        // well.
        auto it = taken_.lower_bound(start);
        if (it != taken_.begin() && std::prev(it)->second >= start)
            --it;
        // Absorbs every run that starts at or before the new end, widening the range to cover each
        // one.
        while (it != taken_.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = taken_.erase(it);
        }
        taken_.emplace(start, end);
    }

    [[nodiscard]] bool is_free(std::uint64_t lbn, std::uint64_t count) const
    {
        return conflict(lbn, count) == taken_.end();
    }

    // First fit from the cursor: each conflicting run moves the candidate to that run's end. For
    // example, with the cursor at 16 and {16,30},{32,40} taken, allocate(3) tries 30, then
    // conflicts at 32 and returns 40. The cursor then moves past the result, so the gap at 30-31
    // is not used later.
    std::uint64_t allocate(std::uint64_t count)
    {
        std::uint64_t lbn = cursor_;
        for (auto c = conflict(lbn, count); c != taken_.end(); c = conflict(lbn, count))
            lbn = c->second;
        reserve(lbn, count);
        cursor_ = lbn + count;
        allocated_end_ = std::max(allocated_end_, cursor_);
        return lbn;
    }

    // Moves the cursor only; blocks already handed out are not affected.
    void set_cursor(std::uint64_t lbn) { cursor_ = lbn; }
    // Leaves a gap of count blocks before the next allocation.
    void skip(std::uint64_t count) { cursor_ += count; }
    // Counts a reserved structure in allocated_end, which otherwise moves only with allocate.
    void note_fixed(std::uint64_t end) { allocated_end_ = std::max(allocated_end_, end); }
    [[nodiscard]] std::uint64_t allocated_end() const { return allocated_end_; }
    // Also covers reserved runs past the allocations, such as explicit placements, so the device
    // reaches them.
    [[nodiscard]] std::uint64_t end() const
    {
        return std::max(allocated_end_, taken_.empty() ? 0 : std::prev(taken_.end())->second);
    }

  private:
    using run_map = std::map<std::uint64_t, std::uint64_t>; // start -> end, merged

    // Returns a taken run that overlaps [lbn, lbn + count). The run just before upper_bound may
    // start below lbn yet cover it. Otherwise the next run conflicts only if it starts before the
    // range ends.
    [[nodiscard]] run_map::const_iterator conflict(std::uint64_t lbn, std::uint64_t count) const
    {
        auto it = taken_.upper_bound(lbn);
        if (it != taken_.begin() && std::prev(it)->second > lbn)
            return std::prev(it);
        if (it != taken_.end() && it->first < lbn + count)
            return it;
        return taken_.end();
    }

    run_map taken_;
    std::uint64_t cursor_ = 0;
    std::uint64_t allocated_end_ = 0;
};

// One file as laid out. Kept small: a volume may have hundreds of thousands of them.
// The map words of each header are made again when the headers are written.
struct planned_file {
    // Points into the builder's nodes_ map, whose elements stay in place, so it remains valid
    // while the builder lives.
    const file_node* node = nullptr;
    // Views either the node's data or the encoded directory bytes that with_settled_plan keeps
    // alive.
    std::span<const std::uint8_t> contents; // written from VBN 1 on (none when produced)
    std::uint64_t content_size = 0;         // bytes written from VBN 1 on
    std::vector<extent> runs;
    std::vector<std::uint32_t> extensions; // the extension headers' file numbers, in order
    // Set from split_map, and may exceed header_count() until assign_headers has spare numbers for
    // every extension.
    std::uint32_t segments = 1;            // headers the map needs
    std::uint32_t used_blocks = 0;
    // Blocks mapped by the runs.
    std::uint32_t hiblk = 0;
    std::uint32_t efblk = 1;
    std::uint16_t ffbyte = 0;

    // In a settled plan this equals segments, since every extension got a spare number.
    [[nodiscard]] std::size_t header_count() const { return 1 + extensions.size(); }
    [[nodiscard]] std::uint32_t header(std::size_t i) const
    {
        return i == 0 ? node->number : extensions[i - 1];
    }
};

struct volume_plan {
    std::uint16_t ibmap_size = 0;
    std::uint32_t header_slots = 0;
    std::uint32_t primary_slots = 0;
    std::uint64_t alternate_lbn = 0; // index VBN 3 on: alternate home block, backup header
    std::uint64_t alternate_count = 0;
    std::vector<planned_file> files;   // by file number
    std::vector<std::uint32_t> in_use; // every header number written

    // A binary search, so files must be sorted by file number; plan() arranges that order.
    [[nodiscard]] const planned_file* find(std::uint32_t number) const
    {
        const auto it = std::lower_bound(
            files.begin(), files.end(), number,
            [](const planned_file& f, std::uint32_t n) { return f.node->number < n; });
        return it != files.end() && it->node->number == number ? &*it : nullptr;
    }
    // Every extension header the files asked for, counted even when the spare numbers ran out.
    std::size_t extensions_needed = 0;
    std::uint64_t layout_end = 0;
    std::uint64_t device_end = 0;
};

// Cuts each run into pointers of at most 2^30 blocks and at most max_count of the format used.
// With FORMAT_AUTO each piece gets the smallest format that holds it. Each piece starts where the
// one before ended.
std::vector<pointer> pointers_for(const std::vector<extent>& runs, int format)
{
    if (format == 0)
        throw std::invalid_argument("format 0 maps no blocks");
    std::vector<pointer> out;
    for (const auto& r : runs) {
        std::uint64_t lbn = r.lbn;
        std::uint64_t left = r.count;
        while (left > 0) {
            const auto at = to_u32(lbn, "LBN beyond 32 bits");
            const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 1U << 30));
            const int f = format == FORMAT_AUTO ? smallest_format(want, at) : format;
            const std::uint32_t take = std::min(want, max_count(f));
            out.push_back(run(take, at, f));
            lbn += take;
            left -= take;
        }
    }
    return out;
}

// For example, 2 leading words with placement_between set turn the map [A, B] into [P, P, A, P,
// B].
std::vector<pointer> with_placement_words(const std::vector<pointer>& map, const placement& p)
{
    std::vector<pointer> out(p.leading_placement_words, placement_word());
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (i > 0 && p.placement_between)
            out.push_back(placement_word());
        out.push_back(map[i]);
    }
    return out;
}

// The words of each pointer, none larger than one header's map may hold.
std::vector<std::vector<std::uint16_t>> encoded_pointers(const std::vector<pointer>& map,
                                                         std::size_t limit)
{
    // Each pointer is encoded on its own, so a split between headers never cuts a pointer in two.
    std::vector<std::vector<std::uint16_t>> out;
    for (const auto& ptr : map) {
        out.push_back(encode_pointer(ptr));
        if (out.back().size() > limit)
            throw std::invalid_argument("a pointer does not fit in one header's map");
    }
    return out;
}

// The pointers spread evenly over p.headers headers, the first ones taking one more.
std::vector<std::vector<std::uint16_t>>
split_evenly(const std::vector<std::vector<std::uint16_t>>& pointers, const placement& p,
             std::size_t limit)
{
    // For example, 5 pointers over 2 headers give 3 and 2. Asking for more headers than pointers
    // would leave a header empty, so it throws.
    if (p.headers > pointers.size())
        throw std::invalid_argument("more headers asked for than the map has pointers");
    std::vector<std::vector<std::uint16_t>> segments(p.headers);
    std::size_t next = 0;
    for (std::size_t h = 0; h < segments.size(); ++h) {
        // The first pointers.size() % headers headers take one extra pointer.
        const std::size_t take = pointers.size() / p.headers + (h < pointers.size() % p.headers);
        for (std::size_t i = 0; i < take; ++i, ++next)
            segments[h].insert(segments[h].end(), pointers[next].begin(), pointers[next].end());
        if (segments[h].size() > limit)
            throw std::invalid_argument("the pointers given to one header do not fit its map");
    }
    return segments;
}

// Whole pointers per header, as many as the limit allows, or spread over p.headers.
std::vector<std::vector<std::uint16_t>> split_map(const std::vector<pointer>& map,
                                                  const placement& p)
{
    // The map words a header has room for from map_offset up to the checksum. map_offset is
    // clamped, so an offset past that gives an area of 0 rather than an underflow.
    const std::size_t area = HEADER_WORDS_BEFORE_CHECKSUM -
                             std::min<std::size_t>(p.map_offset, HEADER_WORDS_BEFORE_CHECKSUM);
    const std::size_t limit =
        p.max_map_words == 0 ? area : std::min<std::size_t>(p.max_map_words, area);
    const auto pointers = encoded_pointers(map, limit);
    // With headers at 0 or 1, the map is packed greedily instead.
    if (p.headers > 1)
        return split_evenly(pointers, p, limit);
    // Starts with one segment, so even an empty map yields one header. A new segment begins
    // whenever the next pointer would pass the limit.
    std::vector<std::vector<std::uint16_t>> segments(1);
    for (const auto& words : pointers) {
        if (segments.back().size() + words.size() > limit)
            segments.emplace_back();
        segments.back().insert(segments.back().end(), words.begin(), words.end());
    }
    return segments;
}

// Drops empty runs and joins runs that touch. For example, {0,2},{2,0},{16,5},{21,3} become
// {0,2},{16,8}.
std::vector<extent> merged(const std::vector<extent>& runs)
{
    std::vector<extent> out;
    for (const auto& r : runs) {
        if (r.count == 0)
            continue;
        if (!out.empty() && out.back().lbn + out.back().count == r.lbn)
            out.back().count += r.count;
        else
            out.push_back(r);
    }
    return out;
}

std::uint64_t total_blocks(const std::vector<extent>& runs)
{
    std::uint64_t total = 0;
    for (const auto& r : runs)
        total += r.count;
    return total;
}

// The map words each header of f holds: its explicit map, or pointers to its runs in
// the placement's format and with its placement words, cut as the placement says.
std::vector<std::vector<std::uint16_t>> map_segments(const planned_file& f)
{
    // Repeats the computation place_blocks made, on the same runs and placement, so the segment
    // count agrees with f.segments and with the extensions assigned.
    file_options scratch;
    const placement& place = f.node->options(scratch).place;
    if (place.kind == layout::explicit_map)
        return split_map(place.pointers, place);
    return split_map(with_placement_words(pointers_for(f.runs, place.format), place), place);
}

// Holds references to the options, nodes and encoded directories. plan() may be called again and
// resets all of its own state each time.
class planner {
  public:
    planner(const volume_options& options, const std::map<std::uint32_t, file_node>& nodes,
            const std::map<std::uint32_t, std::vector<std::uint8_t>>& directories)
        : o_(options), nodes_(nodes), directories_(directories)
    {
        // LBN 0 and 1 are the boot and home blocks, which place_fixed reserves.
        if (o_.ibmap_vbn == 0 || o_.ibmap_lbn < 2)
            throw std::invalid_argument("the bitmap needs ibmap_vbn >= 1 and ibmap_lbn >= 2");
    }

    volume_plan plan(std::size_t extensions)
    {
        // Everything from an earlier pass is cleared, so each pass starts from the same state and
        // differs only in the spare count.
        p_ = volume_plan{};
        p_.files.reserve(nodes_.size());
        a_ = lbn_allocator{};
        tail_lbn_ = 0;
        // Spare numbers are picked first, because they can raise the highest header number and
        // with it the index size.
        const auto spare = spare_numbers(extensions);
        size_index(spare);
        // Fixed structures and explicit maps are reserved before any file is allocated, so
        // allocations go around them.
        place_fixed();
        for (const auto& [number, node] : nodes_)
            if (number != INDEX_FILE_NUMBER && number != BITMAP_FILE_NUMBER)
                p_.files.push_back(plan_file(node));
        // The index tail follows every file's data. The storage bitmap comes next, since its size
        // depends on the device end, and the index file last, since its runs need the tail and
        // alternate LBNs.
        place_index_tail();
        p_.files.push_back(plan_storage_bitmap());
        p_.files.push_back(plan_index_file());
        // Files 1 and 2 first, the rest already in order of their numbers.
        std::rotate(p_.files.begin(), p_.files.end() - 2, p_.files.end());
        // After the two pushes the order is [others, bitmap, index]. The rotate gives [bitmap,
        // index, others] and the swap gives [index, bitmap, others], the sorted order find's
        // binary search needs.
        std::swap(p_.files[0], p_.files[1]);
        // Runs after sorting, so extension numbers are given out in file-number order.
        assign_headers(spare);
        p_.layout_end = a_.allocated_end();
        p_.device_end = a_.end();
        return std::move(p_);
    }

  private:
    // The lowest numbers not held by files, for extension headers.
    std::vector<std::uint32_t> spare_numbers(std::size_t count) const
    {
        std::vector<std::uint32_t> out;
        for (std::uint32_t n = FIRST_USER_FILE_NUMBER; out.size() < count; ++n)
            if (nodes_.count(n) == 0)
                out.push_back(n);
        return out;
    }

    void size_index(const std::vector<std::uint32_t>& spare)
    {
        // nodes_ is never empty, because the constructor adds the system files.
        std::uint32_t highest = nodes_.rbegin()->first;
        if (!spare.empty())
            highest = std::max(highest, spare.back());
        if (o_.header_slots != 0 && o_.header_slots < highest)
            throw std::invalid_argument("header_slots below the highest file number");
        p_.header_slots = o_.header_slots != 0 ? o_.header_slots : highest;
        // One bit per header slot, at least one block. With 512-byte blocks, 5000 slots give 2
        // bitmap blocks.
        const std::uint64_t bitmap =
            std::max<std::uint64_t>(1, (p_.header_slots + BITS_PER_BLOCK - 1) / BITS_PER_BLOCK);
        p_.ibmap_size = o_.ibmap_size != 0 ? o_.ibmap_size : static_cast<std::uint16_t>(bitmap);
        // Clamped to header_slots, so the tail count header_slots - primary_slots never
        // underflows.
        p_.primary_slots = o_.primary_header_slots != 0
                               ? std::min(o_.primary_header_slots, p_.header_slots)
                               : p_.header_slots;
    }

    // Boot and home block, the bitmap with the primary headers, the alternate home
    // block and backup index file header, and every explicit placement.
    void place_fixed()
    {
        a_.reserve(0, 2);
        // The bitmap and primary headers lie in one block range from ibmap_lbn. For example,
        // ibmap_lbn 16, ibmap_size 2 and 30 primary slots take LBN 16 to 47, with index_end 48.
        const std::uint64_t index_end =
            std::uint64_t{o_.ibmap_lbn} + p_.ibmap_size + p_.primary_slots;
        a_.reserve(o_.ibmap_lbn, index_end - o_.ibmap_lbn);
        // The range was reserved rather than allocated, so it must be counted in layout_end here.
        a_.note_fixed(index_end);
        for (const auto& entry : nodes_)
            reserve_explicit(entry.second);
        // The index VBNs between the home block and the bitmap: 2 for ibmap_vbn 5, 1 for 4, and
        // none for 3 or less.
        p_.alternate_count = o_.ibmap_vbn > 3 ? o_.ibmap_vbn - 3U : 0;
        // They go at LBN 2, right after the home block, when that range is free. Otherwise they
        // are allocated after the primary headers.
        const bool low = p_.alternate_count != 0 && a_.is_free(2, p_.alternate_count);
        if (low) {
            p_.alternate_lbn = 2;
            a_.reserve(2, p_.alternate_count);
        }
        // File data is allocated after the primary headers.
        a_.set_cursor(index_end);
        if (p_.alternate_count != 0 && !low)
            p_.alternate_lbn = a_.allocate(p_.alternate_count);
    }

    void reserve_explicit(const file_node& node)
    {
        file_options scratch;
        const placement& place = node.options(scratch).place;
        if (place.kind != layout::explicit_map)
            return;
        // Format 0 words are placement words and map no blocks.
        for (const auto& ptr : place.pointers)
            if (ptr.format != 0)
                a_.reserve(ptr.lbn, ptr.count);
    }

    // Headers past the primary slots lie in one extent after the data, apart from it.
    void place_index_tail()
    {
        if (p_.header_slots <= p_.primary_slots)
            return;
        // Leaves one free block between the last data and the tail.
        a_.skip(1);
        tail_lbn_ = a_.allocate(p_.header_slots - p_.primary_slots);
    }

    std::vector<extent> allocate_runs(const placement& place, std::uint64_t blocks)
    {
        // No blocks give no runs and so an empty map.
        if (blocks == 0)
            return {};
        if (place.kind == layout::contiguous)
            return {extent{a_.allocate(blocks), blocks}};
        // Fragments are clamped to [1, blocks]. For example, 5 blocks in 2 fragments give 3 and 2,
        // and 10 fragments of 3 blocks give 3 runs of 1.
        const std::uint64_t n = std::clamp<std::uint64_t>(place.fragments, 1, blocks);
        std::vector<extent> runs;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t size = blocks / n + (i < blocks % n ? 1 : 0);
            runs.push_back(extent{a_.allocate(size), size});
            a_.skip(1); // keeps the next fragment from touching this one
        }
        return runs;
    }

    // Format 0 and empty pointers are left out, and the VBNs follow the order of the pointers as
    // given.
    std::vector<extent> explicit_runs(const placement& place) const
    {
        std::vector<extent> runs;
        for (const auto& ptr : place.pointers)
            if (ptr.format != 0 && ptr.count != 0)
                runs.push_back(extent{ptr.lbn, ptr.count});
        return runs;
    }

    std::span<const std::uint8_t> contents_of(const file_node& node, const file_options& o) const
    {
        if (node.directory)
            return directories_.at(node.number);
        return o.data; // a plain node has none: o is not its own
    }

    planned_file plan_file(const file_node& node)
    {
        // The planner allocates only what plan_file asks here; the runs of the bitmap and index
        // files are replaced by their own planners afterwards.
        planned_file f;
        f.node = &node;
        file_options scratch;
        const file_options& o = node.options(scratch);
        // A source supplies bytes only for a file of known size. Directory contents always come
        // from their entries.
        if (o.source != nullptr && (node.directory || !o.size_bytes))
            throw std::invalid_argument("produced contents need size_bytes, and a file");
        f.contents = o.source != nullptr ? std::span<const std::uint8_t>() : contents_of(node, o);
        f.content_size = o.source != nullptr ? *o.size_bytes : f.contents.size();
        const std::uint64_t length = node.directory ? 0 : o.size_bytes.value_or(o.data.size());
        // Blocks for the larger of the stated size and the contents. For example, data of 1000
        // bytes with size_bytes 3000 needs 6 blocks.
        const std::uint64_t used = std::max(blocks_for(length), blocks_for(f.content_size));
        // allocated_blocks can only add blocks; it never shortens the map below what the contents
        // need.
        place_blocks(f, o.place, std::max<std::uint64_t>(used, o.allocated_blocks.value_or(0)));
        f.used_blocks = to_u32(blocks_for(f.content_size), "file too large");
        // Allocated runs always cover the contents, so this throws only for an explicit map that
        // is too short.
        if (f.hiblk < f.used_blocks)
            throw std::invalid_argument("the file's data is longer than its map");
        // For the example above, efblk is 3000 / 512 + 1 = 6 and ffbyte 3000 % 512 = 440. A
        // directory of 3 blocks gets efblk 4 and ffbyte 0. Values the caller gives are used as
        // they stand.
        const std::uint64_t eof = node.directory ? f.used_blocks + 1ULL : length / BLOCK_SIZE + 1;
        f.efblk = o.efblk.value_or(to_u32(eof, "file too large"));
        const std::uint64_t last = node.directory ? 0 : length % BLOCK_SIZE;
        f.ffbyte = o.ffbyte.value_or(static_cast<std::uint16_t>(last));
        return f;
    }

    // Allocates the file's runs, or takes them from its explicit map, and cuts the map
    // into the pieces each header holds.
    void place_blocks(planned_file& f, const placement& place, std::uint64_t blocks)
    {
        // Explicit maps are written exactly as given, placement words included. Allocated runs get
        // their pointers rebuilt from the runs.
        std::vector<pointer> map = place.pointers;
        if (place.kind == layout::explicit_map) {
            f.runs = explicit_runs(place);
        } else {
            f.runs = allocate_runs(place, blocks);
            map = with_placement_words(pointers_for(f.runs, place.format), place);
        }
        // Splitting here also throws during planning when a pointer or a requested header split
        // does not fit.
        f.segments = static_cast<std::uint32_t>(split_map(map, place).size());
        f.hiblk = to_u32(total_blocks(f.runs), "file too large");
    }

    // One storage control block and one bit per cluster of the device.
    planned_file plan_storage_bitmap()
    {
        const file_node& node = nodes_.at(BITMAP_FILE_NUMBER);
        std::uint64_t blocks = 1;
        // Finds the smallest count of blocks that holds one control block plus one bit for every
        // block up to the device end, counting its own blocks. For example, with a_.end() at
        // 10000, 4 blocks pass: 1 + ceil(10004 / 4096) = 4.
        while (1 + (a_.end() + blocks + BITS_PER_BLOCK - 1) / BITS_PER_BLOCK > blocks)
            ++blocks;
        // The node's options set no data, so plan_file maps nothing. The runs and counts are then
        // set here.
        planned_file f = plan_file(node);
        f.runs = {extent{a_.allocate(blocks), blocks}};
        f.segments = static_cast<std::uint32_t>(map_segments(f).size());
        f.hiblk = to_u32(blocks, "device too large");
        f.efblk = f.hiblk + 1;
        return f;
    }

    // VBN 1 and 2: boot and home block; then the alternate blocks, the bitmap, the
    // headers.
    planned_file plan_index_file()
    {
        const file_node& node = nodes_.at(INDEX_FILE_NUMBER);
        planned_file f = plan_file(node);
        std::vector<extent> runs;
        // VBN 1 and 2 at LBN 0 and 1, or only LBN 0 when ibmap_vbn is 2. The runs before the
        // bitmap then total ibmap_vbn - 1 blocks, so index_vbn_of lands on ibmap_lbn.
        runs.push_back(extent{0, std::min<std::uint64_t>(2, o_.ibmap_vbn - 1U)});
        runs.push_back(extent{p_.alternate_lbn, p_.alternate_count});
        runs.push_back(extent{o_.ibmap_lbn, std::uint64_t{p_.ibmap_size} + p_.primary_slots});
        runs.push_back(extent{tail_lbn_, p_.header_slots - std::uint64_t{p_.primary_slots}});
        // Empty runs are dropped and adjacent ones joined. By default, the alternates at LBN 2
        // join the boot and home blocks as {0,4}.
        f.runs = merged(runs);
        f.segments = static_cast<std::uint32_t>(map_segments(f).size());
        // The index file gets no extension headers, so its whole map must fit in one header.
        if (f.segments != 1)
            throw std::invalid_argument("the index file's map does not fit its header");
        f.hiblk = to_u32(total_blocks(f.runs), "index file too large");
        f.efblk = f.hiblk + 1;
        return f;
    }

    void assign_headers(const std::vector<std::uint32_t>& spare)
    {
        std::size_t next = 0;
        for (auto& f : p_.files) {
            p_.in_use.push_back(f.node->number);
            // next counts every extension wanted, even past the spare numbers. When more are
            // wanted than given, with_settled_plan plans again with that many.
            for (std::size_t i = 1; i < f.segments; ++i, ++next) {
                if (next < spare.size()) {
                    f.extensions.push_back(spare[next]);
                    p_.in_use.push_back(spare[next]);
                }
            }
        }
        p_.extensions_needed = next;
    }

    const volume_options& o_;
    const std::map<std::uint32_t, file_node>& nodes_;
    const std::map<std::uint32_t, std::vector<std::uint8_t>>& directories_;
    volume_plan p_;
    lbn_allocator a_;
    std::uint64_t tail_lbn_ = 0;
};

std::map<std::uint32_t, std::vector<std::uint8_t>>
encode_directories(const std::map<std::uint32_t, file_node>& nodes)
{
    std::map<std::uint32_t, std::vector<std::uint8_t>> out;
    for (const auto& [number, node] : nodes) {
        if (!node.directory)
            continue;
        std::vector<dir_record> records;
        // One record per name holding all its versions. Names come in the std::map's sorted order.
        for (const auto& [name, versions] : node.entries)
            records.push_back(dir_record{name, node.version_limit, 0, versions});
        auto& bytes = out[number];
        // The directory's blocks are joined into one byte vector, its contents from VBN 1.
        for (const auto& b : encode_directory(std::move(records), node.max_entries_per_record))
            bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return out;
}

bool all_zero(std::span<const std::uint8_t> bytes)
{
    // An empty span counts as all zero.
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Gathers blocks into runs of consecutive LBNs for the sink, at most RUN_BYTES at a
// time; blocks of zeros stay out. Notes the end of everything written.
class run_writer {
  public:
    // 256 blocks, 128 KiB with 512-byte blocks.
    static constexpr std::size_t RUN_BYTES = 256 * BLOCK_SIZE;

    explicit run_writer(image_sink& sink) : sink_(sink) { pending_.reserve(RUN_BYTES); }

    // One block, up to 512 bytes (the rest zeros), at lbn.
    void put(std::uint64_t lbn, std::span<const std::uint8_t> bytes)
    {
        // Zero blocks are never passed on, since a sink reads what it was not given as zeros. They
        // do not move end_ either.
        if (all_zero(bytes))
            return;
        // Flushes when lbn is not the block right after those pending, or the run is full. For
        // example, with 3 blocks pending from 100 a block at 103 joins, but one at 105 flushes
        // first.
        if (!pending_.empty() &&
            (lbn != start_ + pending_.size() / BLOCK_SIZE || pending_.size() >= RUN_BYTES))
            flush();
        if (pending_.empty())
            start_ = lbn;
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        // Pads a short block to a whole one, so pending_.size() / BLOCK_SIZE stays the block
        // count.
        pending_.resize(pending_.size() + BLOCK_SIZE - bytes.size(), 0);
        // One past the highest block written, used for the default device size.
        end_ = std::max(end_, lbn + 1);
    }

    void flush()
    {
        if (!pending_.empty())
            sink_.write(start_, pending_);
        // Emptying pending_ makes the next put start a new run at its own LBN.
        pending_.clear();
    }

    [[nodiscard]] std::uint64_t end() const { return end_; }

  private:
    image_sink& sink_;
    std::vector<std::uint8_t> pending_;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
};

// Walks a file's runs block by block, from VBN 1.
class vbn_cursor {
  public:
    explicit vbn_cursor(const std::vector<extent>& runs) : runs_(runs) {}

    // The LBN of the next VBN; none past the runs.
    std::optional<std::uint64_t> next()
    {
        // Skips empty runs as well as finished ones. runs_ is a reference, so the runs must
        // outlive the cursor.
        while (run_ < runs_.size() && at_ >= runs_[run_].count) {
            ++run_;
            at_ = 0;
        }
        if (run_ == runs_.size())
            return std::nullopt;
        return runs_[run_].lbn + at_++;
    }

  private:
    const std::vector<extent>& runs_;
    std::size_t run_ = 0;
    std::uint64_t at_ = 0;
};

// A produced file's contents, cut into blocks as they come.
class produced_blocks {
  public:
    produced_blocks(const planned_file& f, run_writer& out)
        : cursor_(f.runs), out_(out), expected_(f.content_size)
    {
    }

    void take(std::span<const std::uint8_t> bytes)
    {
        // Compares against the bytes remaining, which cannot overflow the way adding to taken_
        // could.
        if (bytes.size() > expected_ - taken_)
            throw std::runtime_error("the contents grew past their size while they were written");
        taken_ += bytes.size();
        while (!bytes.empty()) {
            // Fills block_ from the piece and emits each block once it is full. A block can be
            // filled by several pieces, or one piece can fill several blocks.
            const std::size_t n = std::min(BLOCK_SIZE - fill_, bytes.size());
            std::copy_n(bytes.begin(), n, block_.begin() + static_cast<std::ptrdiff_t>(fill_));
            fill_ += n;
            bytes = bytes.subspan(n);
            if (fill_ == BLOCK_SIZE)
                emit();
        }
    }

    void finish()
    {
        if (taken_ != expected_)
            throw std::runtime_error("the contents shrank below their size while they were "
                                     "written");
        // The short last block is emitted with fill_ bytes, and run_writer pads the rest with
        // zeros.
        if (fill_ > 0)
            emit();
    }

  private:
    void emit()
    {
        // The cursor moves on even for a zero block that run_writer drops, so the following blocks
        // stay at their VBNs.
        const auto lbn = cursor_.next();
        if (!lbn)
            throw std::runtime_error("the contents are longer than the file's map");
        out_.put(*lbn, std::span<const std::uint8_t>(block_.data(), fill_));
        fill_ = 0;
    }

    vbn_cursor cursor_;
    run_writer& out_;
    std::uint64_t expected_;
    std::uint64_t taken_ = 0;
    block block_{};
    std::size_t fill_ = 0;
};

// Writes the plan through a sink: every file's contents, then the headers, the index
// file's bitmap and the home block and its copies.
class renderer {
  public:
    renderer(const volume_options& o, const volume_plan& p, image_sink& sink)
        : o_(o), p_(p), sink_(sink), out_(sink)
    {
    }

    // Contents come before headers, and headers before the home blocks, so index_header_ is set
    // before its backup is written. The storage control block is written last, because it needs
    // the device size, which depends on everything else written.
    void render()
    {
        for (const auto& entry : p_.files)
            write_contents(entry);
        for (const auto& entry : p_.files)
            write_headers(entry);
        write_index_bitmap();
        const block home = home_block();
        out_.put(HOME_LBN, home);
        if (p_.alternate_count >= 1)
            out_.put(p_.alternate_lbn, alternate_home_block(home));
        if (p_.alternate_count >= 2)
            out_.put(p_.alternate_lbn + 1, index_header_);
        // A device_blocks of 0 gives the larger of the planned end and the end actually written. A
        // given size is passed to the sink, which drops blocks past it.
        const std::uint64_t device_blocks =
            o_.device_blocks != 0 ? o_.device_blocks : std::max(p_.device_end, out_.end());
        write_storage_control(device_blocks);
        out_.flush();
        sink_.finish(device_blocks);
    }

    // The storage control block, VBN 1 of BITMAP.SYS: the volume's size.
    void write_storage_control(std::uint64_t device_blocks)
    {
        block b{};
        put_u16(b, SCB_STRUCTURE_LEVEL, STRUCTURE_LEVEL);
        put_u16(b, SCB_CLUSTER, o_.cluster);
        // The volume size field is 32 bits, so larger devices are stored as 0xFFFFFFFF.
        put_u32(b, SCB_VOLUME_SIZE,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(device_blocks, 0xFFFFFFFF)));
        put_block_checksum(b);
        // plan_storage_bitmap always gives the bitmap exactly one run, and its first block is VBN
        // 1.
        out_.put(p_.find(BITMAP_FILE_NUMBER)->runs.front().lbn, b);
    }

    [[nodiscard]] std::uint64_t header_lbn(std::uint32_t number) const
    {
        // The same formula as built_volume::header_vbn, but through the plan's index runs. It
        // throws invalid_argument instead of out_of_range.
        const std::uint64_t vbn = index_vbn_of(number, o_.ibmap_vbn, p_.ibmap_size);
        const auto lbn = lbn_in_runs(p_.find(INDEX_FILE_NUMBER)->runs, vbn);
        if (!lbn)
            throw std::invalid_argument("a header lies past the index file's map");
        return *lbn;
    }

  private:
    void write_contents(const planned_file& f)
    {
        file_options scratch;
        const content_source* source = f.node->options(scratch).source;
        // A produced file is streamed block by block. produced_blocks checks that exactly
        // content_size bytes came.
        if (source != nullptr) {
            produced_blocks blocks(f, out_);
            source->produce([&blocks](std::span<const std::uint8_t> bytes) { blocks.take(bytes); });
            blocks.finish();
            return;
        }
        vbn_cursor cursor(f.runs);
        const auto bytes = f.contents;
        // The last piece may be short. Mapped blocks past the contents are never written, so they
        // read as zeros.
        for (std::size_t at = 0; at < bytes.size(); at += BLOCK_SIZE) {
            const auto lbn = cursor.next();
            if (!lbn)
                throw std::invalid_argument("the file's data is longer than its map");
            out_.put(*lbn, bytes.subspan(at, std::min(BLOCK_SIZE, bytes.size() - at)));
        }
    }
    file_id id_of(std::uint32_t number) const
    {
        const planned_file* f = p_.find(number);
        file_options scratch;
        // Numbers without a planned file get sequence 1.
        const std::uint16_t seq = f != nullptr ? f->node->options(scratch).sequence : 1;
        return file_id{number, seq, 0};
    }

    header_fields fields_for(const planned_file& f, std::size_t segment,
                             std::vector<std::uint16_t> map) const
    {
        const file_node& n = *f.node;
        file_options scratch;
        const file_options& o = n.options(scratch);
        header_fields h;
        // The primary carries the file's own id. Extension headers carry their spare number with
        // sequence 1. Each header links to the next, and the last links to none.
        h.id = segment == 0 ? id_of(n.number) : file_id{f.header(segment), 1, 0};
        h.segment = static_cast<std::uint16_t>(segment);
        if (segment + 1 < f.header_count())
            h.extension = file_id{f.header(segment + 1), 1, 0};
        h.record_type = o.record_type;
        h.record_attributes = o.record_attributes;
        h.record_size = o.record_size;
        h.vfc_size = o.vfc_size;
        h.max_record = o.max_record;
        h.hiblk = f.hiblk;
        h.efblk = f.efblk;
        h.ffbyte = f.ffbyte;
        h.file_characteristics = n.file_characteristics;
        h.owner_member = o.owner_member;
        h.owner_group = o.owner_group;
        h.protection = o.protection;
        // The primary's back link is the one given, or else the parent directory's id, or else an
        // empty id for parent 0. Extension headers link back to the primary.
        h.back_link = segment == 0
                          ? o.back_link.value_or(n.parent != 0 ? id_of(n.parent) : file_id{})
                          : id_of(n.number);
        h.ident_name = o.ident_name.value_or(n.name + ";" + std::to_string(o.version));
        h.dates = o.dates;
        h.revision_count = o.revision_count;
        h.ident_offset = o.ident_offset;
        h.map_offset = o.place.map_offset;
        h.map = std::move(map);
        return h;
    }

    void write_headers(const planned_file& f)
    {
        // One segment per header, each moved out in order. at() throws if the map split into fewer
        // segments than there are headers.
        auto segments = map_segments(f);
        for (std::size_t i = 0; i < f.header_count(); ++i) {
            const block b = encode_header(fields_for(f, i, std::move(segments.at(i))));
            // The index file's primary is kept for the backup header written at alternate_lbn + 1.
            if (f.node->number == INDEX_FILE_NUMBER && i == 0)
                index_header_ = b;
            out_.put(header_lbn(f.header(i)), b);
        }
    }

    // Bit n - 1 for every header in use, as far as the bitmap reaches.
    void write_index_bitmap()
    {
        // Bit n - 1 marks file n. For example, file 4097 sets bit 4096: the second bitmap block,
        // byte 0, lowest bit. Numbers past a bitmap smaller than needed are skipped, and only
        // blocks with a bit set are written.
        const std::uint64_t bits = std::uint64_t{p_.ibmap_size} * BITS_PER_BLOCK;
        std::map<std::uint64_t, block> touched;
        for (const std::uint32_t n : p_.in_use) {
            const std::uint64_t bit = n - 1ULL;
            if (bit >= bits)
                continue;
            block& b = touched[o_.ibmap_lbn + bit / BITS_PER_BLOCK];
            b[(bit % BITS_PER_BLOCK) / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        for (const auto& [lbn, b] : touched)
            out_.put(lbn, b);
    }

    static void put_text(block& b, std::size_t offset, const std::string& text)
    {
        // Pads with spaces to HB_TEXT_FIELD, and a longer text is cut at that length.
        for (std::size_t i = 0; i < HB_TEXT_FIELD; ++i)
            b[offset + i] = static_cast<std::uint8_t>(i < text.size() ? text[i] : ' ');
    }

    // Where the index file and its copies lie; the checksum covers these fields.
    void put_home_layout(block& b) const
    {
        const bool alt_home = p_.alternate_count >= 1;
        const bool alt_index = p_.alternate_count >= 2;
        put_u32(b, HB_HOME_LBN, static_cast<std::uint32_t>(HOME_LBN));
        put_u32(b, HB_ALT_HOME_LBN, static_cast<std::uint32_t>(alt_home ? p_.alternate_lbn : 0));
        put_u32(b, HB_ALT_INDEX_LBN,
                static_cast<std::uint32_t>(alt_index ? p_.alternate_lbn + 1 : 0));
        put_u16(b, HB_STRUCTURE_LEVEL, STRUCTURE_LEVEL);
        put_u16(b, HB_CLUSTER, o_.cluster);
        // The home block is index VBN 2 only when ibmap_vbn is above 2. With ibmap_vbn 2 the index
        // file maps only LBN 0 before the bitmap.
        put_u16(b, HB_HOME_VBN, o_.ibmap_vbn > 2 ? 2 : 0);
        put_u16(b, HB_ALT_HOME_VBN, alt_home ? 3 : 0);
        put_u16(b, HB_ALT_INDEX_VBN, alt_index ? 4 : 0);
        put_u16(b, HB_IBMAP_VBN, o_.ibmap_vbn);
        put_u32(b, HB_IBMAP_LBN, o_.ibmap_lbn);
        // One file per bitmap bit. For example, 2 blocks give 8192.
        const std::uint64_t max_files = std::uint64_t{p_.ibmap_size} * BITS_PER_BLOCK;
        put_u32(b, HB_MAX_FILES, to_u32(max_files, "bitmap too large"));
        put_u16(b, HB_IBMAP_SIZE, p_.ibmap_size);
        put_u16(b, HB_RESERVED_FILES, static_cast<std::uint16_t>(CORIMG_FILE_NUMBER));
        put_u16(b, HB_OWNER_MEMBER, o_.owner_member);
        put_u16(b, HB_OWNER_GROUP, o_.owner_group);
        put_u16(b, HB_FILE_PROTECTION, PROT_DEFAULT);
        // Computed after every layout field is written, so any field added above must come before
        // it.
        put_u16(b, HB_CHECKSUM1, word_sum(b, HB_CHECKSUM1_WORDS));
    }

    void put_home_labels(block& b) const
    {
        put_u64(b, HB_CREATION_DATE, DEFAULT_DATE);
        b[HB_WINDOW] = 7;
        b[HB_LRU_LIMIT] = 16;
        put_u16(b, HB_EXTEND, 5);
        put_u64(b, HB_REVISION_DATE, DEFAULT_DATE);
        put_u32(b, HB_SERIAL_NUMBER, 0x0D5C0001);
        put_text(b, HB_STRUCTURE_NAME, "");
        put_text(b, HB_VOLUME_NAME, o_.volume_name);
        put_text(b, HB_OWNER_NAME, o_.owner_name);
        put_text(b, HB_FORMAT, "DECFILE11B");
    }

    // The copy names its own LBN and VBN, as VMS writes it; its checksums follow.
    block alternate_home_block(block b) const
    {
        // b is a copy, so the primary home block is left unchanged. Both checksums are recomputed
        // after the two fields change.
        put_u32(b, HB_HOME_LBN, static_cast<std::uint32_t>(p_.alternate_lbn));
        put_u16(b, HB_HOME_VBN, 3);
        put_u16(b, HB_CHECKSUM1, word_sum(b, HB_CHECKSUM1_WORDS));
        put_block_checksum(b);
        return b;
    }

    block home_block() const
    {
        block b{};
        put_home_layout(b);
        put_home_labels(b);
        // The block checksum comes last, because it covers both checksum1 and the labels.
        put_block_checksum(b);
        return b;
    }

    const volume_options& o_;
    const volume_plan& p_;
    image_sink& sink_;
    run_writer out_;
    block index_header_{};
};

// The in-memory image as a sink.
class memory_sink final : public image_sink {
  public:
    explicit memory_sink(block_image& image) : image_(image) {}
    void write(std::uint64_t lbn, std::span<const std::uint8_t> bytes) override
    {
        // Splits a run into blocks, the last one possibly short.
        for (std::size_t at = 0; at < bytes.size(); at += BLOCK_SIZE, ++lbn)
            image_.write_block(lbn, bytes.subspan(at, std::min(BLOCK_SIZE, bytes.size() - at)));
    }
    // Sets the image to exactly device_blocks blocks, cutting any written past them.
    void finish(std::uint64_t device_blocks) override { image_.resize(device_blocks); }

  private:
    block_image& image_;
};

// Lays the volume out, planning again while extension headers need more numbers, and
// hands the settled plan to use; the directories' bytes live through the call.
template <typename Use>
void with_settled_plan(const volume_options& options,
                       const std::map<std::uint32_t, file_node>& nodes, Use&& use)
{
    // Encoded once, outside the loop, so every pass's spans into them stay valid through use.
    const auto directories = encode_directories(nodes);
    planner plan(options, nodes, directories);
    std::size_t extensions = 0;
    // The first pass has no spare numbers. If it needs, say, 2 extension headers, the next pass
    // gets 2 spares. A larger count is passed on until a pass needs no more than it was given.
    for (int pass = 0; pass < MAX_LAYOUT_PASSES; ++pass) {
        const volume_plan p = plan.plan(extensions);
        if (p.extensions_needed > extensions) {
            extensions = p.extensions_needed;
            continue;
        }
        // use gets the plan while both it and the directories are alive. The planned files point
        // into them.
        use(p);
        return;
    }
    // Thrown after MAX_LAYOUT_PASSES passes that each needed more extension numbers.
    throw std::invalid_argument("the layout does not settle");
}

} // namespace

built_volume volume_builder::build() const
{
    built_volume v;
    // Rendering and the copying of the layout both run inside the callback, while the plan is
    // still alive.
    with_settled_plan(options_, nodes_, [&](const volume_plan& p) {
        memory_sink sink(v.image);
        renderer(options_, p, sink).render();
        v.ibmap_vbn_ = options_.ibmap_vbn;
        v.ibmap_lbn_ = options_.ibmap_lbn;
        v.ibmap_size_ = p.ibmap_size;
        v.layout_end_ = p.layout_end;
        for (const planned_file& f : p.files) {
            std::vector<std::uint32_t> headers{f.node->number};
            headers.insert(headers.end(), f.extensions.begin(), f.extensions.end());
            // Each file's headers are listed primary first, then its extensions in order. The runs
            // are copied, because the plan does not outlive the call.
            v.files_[f.node->number] = file_layout{f.runs, std::move(headers), f.used_blocks};
        }
    });
    return v;
}

void volume_builder::write(image_sink& sink) const
{
    // Renders straight to the caller's sink, and no layout is kept after the call.
    with_settled_plan(options_, nodes_,
                      [&](const volume_plan& p) { renderer(options_, p, sink).render(); });
}

} // namespace volbuild
