// Checking a whole volume: its structures, every block, every header, the
// blocks each header maps, the tree and the lost files.
#include "ods2/check.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/home.hpp"
#include "ods2/index_scan.hpp"
#include "ods2/lost.hpp"
#include "ods2/tree.hpp"
#include "ods2/volume.hpp"

namespace ods2 {

namespace {

using finding = check_finding;
using tell_fn = std::function<void(const check_finding&)>;

constexpr std::size_t SURFACE_RUN = 256;
// Blocks mapped twice whose first owner is looked for in a second pass.
constexpr std::size_t NAMED_COLLISIONS = 64;

finding make(finding::kind what)
{
    finding f;
    f.what = what;
    return f;
}

// The header's stored name with its file id, for a finding about a header.
std::string header_text(const file_header& h)
{
    file_attributes a;
    read_file_attributes(h, a);
    std::string text = a.ident_known ? std::string(a.name, a.name_length) : std::string("?");
    return text + " (" + std::to_string(a.fid.number) + "," + std::to_string(a.fid.sequence) + ")";
}

void check_structures(const volume& v, const volume_size& size, check_summary& sum,
                      const tell_fn& tell)
{
    const mount_notes& notes = v.notes();
    if (notes.home_problem) {
        finding f = make(finding::kind::home_block);
        f.first = notes.home_lbn;
        f.failure = notes.home_problem;
        ++sum.structures;
        tell(f);
    }
    if (notes.index_problem) {
        finding f = make(finding::kind::index_header);
        f.first = notes.index_header_lbn;
        f.failure = notes.index_problem;
        ++sum.structures;
        tell(f);
    }
    if (size.volume_blocks == 0 || (size.at_least && !size.image_short())) {
        finding f = make(finding::kind::volume_size);
        f.failure = size.why;
        ++sum.structures;
        tell(f);
    } else if (size.image_short()) {
        finding f = make(finding::kind::image_short);
        f.first = size.image_blocks;
        f.last = size.volume_blocks - 1;
        f.at_least = size.at_least;
        sum.blocks_missing = size.volume_blocks - size.image_blocks;
        tell(f);
    }
}

// Reads every block of the volume the image holds, a run at a time; the
// blocks that fail are told as ranges.
void check_surface(const volume& v, const volume_size& size, check_summary& sum,
                   const tell_fn& tell)
{
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    if (size.volume_blocks != 0)
        end = size.volume_blocks;
    if (v.device_blocks() != 0)
        end = std::min(end, v.device_blocks());
    std::vector<std::uint8_t> run(SURFACE_RUN * BLOCK_SIZE);
    finding bad = make(finding::kind::unreadable_blocks);
    bool in_bad = false;
    auto flush = [&] {
        if (in_bad) {
            sum.blocks_unreadable += bad.last - bad.first + 1;
            tell(bad);
        }
        in_bad = false;
    };
    for (std::uint64_t at = v.options().read_boot_block ? 0 : 1; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(SURFACE_RUN, end - at));
        std::size_t got = 0;
        const error e = v.read_blocks(at, want, run.data(), got);
        if (got > 0) {
            flush();
            at += got;
            continue;
        }
        if (e.code == errc::past_end && v.device_blocks() == 0)
            break; // a device that does not tell its size ends here
        if (!in_bad) {
            bad.first = at;
            bad.failure = e;
            in_bad = true;
        }
        bad.last = at;
        ++at;
    }
    flush();
}

// One bit per block (or cluster) of the volume: which blocks some header
// has mapped already.
class block_owners {
  public:
    // False when the volume has too many clusters for the bound.
    bool start(std::uint64_t volume_blocks, std::uint16_t cluster)
    {
        blocks_ = volume_blocks;
        unit_ = 1;
        if (blocks_ > CHECK_BITMAP_BITS) {
            unit_ = std::max<std::uint64_t>(cluster, 1);
            if (blocks_ / unit_ >= CHECK_BITMAP_BITS)
                return false;
        }
        bits_.assign(static_cast<std::size_t>(blocks_ / unit_ + 1), false);
        budget_ = 2 * bits_.size() + (std::uint64_t{1} << 20);
        return true;
    }

    // Marks count blocks from lbn; each run of them marked before goes to
    // seen(first, last). False when the work allowed is spent (a crafted
    // map naming the volume again and again).
    template <typename F> bool mark(std::uint64_t lbn, std::uint64_t count, F seen)
    {
        if (lbn >= blocks_)
            return true;
        const std::uint64_t last = std::min(blocks_ - 1, lbn + count - 1);
        std::uint64_t dup_first = 0;
        bool in_dup = false;
        for (std::uint64_t u = lbn / unit_; u <= last / unit_; ++u) {
            if (budget_-- == 0)
                return false;
            const auto i = static_cast<std::size_t>(u);
            if (bits_[i] && !in_dup) {
                dup_first = std::max(u * unit_, lbn);
                in_dup = true;
            } else if (!bits_[i] && in_dup) {
                seen(dup_first, u * unit_ - 1);
                in_dup = false;
            }
            bits_[i] = true;
        }
        if (in_dup)
            seen(dup_first, last);
        return true;
    }

  private:
    std::vector<bool> bits_;
    std::uint64_t blocks_ = 0;
    std::uint64_t unit_ = 1;
    std::uint64_t budget_ = 0;
};

bool counts(const header_slot& slot)
{
    return slot.marked || !slot.marked_known;
}

bool sound(const header_slot& slot)
{
    return slot.state == header_state::primary || slot.state == header_state::extension;
}

struct collision {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint32_t number = 0; // the header that mapped them second
    file_header header{};
    bool named = false;
    file_header other{};
};

// The first header, in slot order, that maps part of each collision.
void name_first_owners(const volume& v, std::vector<collision>& found)
{
    index_scan scan(v);
    header_slot slot;
    while (scan.next(slot)) {
        if (!sound(slot) || !counts(slot))
            continue;
        header_pointers pointers(slot.header);
        std::uint64_t lbn = 0;
        std::uint64_t count = 0;
        while (pointers.next(lbn, count)) {
            for (collision& c : found) {
                const bool overlaps = lbn <= c.last && c.first <= lbn + count - 1;
                if (!c.named && slot.number <= c.number && overlaps) {
                    c.named = true;
                    c.other = slot.header;
                }
            }
        }
    }
}

// Blocks a header maps that some header mapped before; the same header
// naming the same blocks again and again is one range, counted once.
void note_collision(std::vector<collision>& found, const header_slot& slot, std::uint64_t first,
                    std::uint64_t last, check_summary& sum)
{
    if (!found.empty()) {
        collision& c = found.back();
        if (c.number == slot.number && first <= c.last + 1 && c.first <= last + 1) {
            const std::uint64_t before = c.last - c.first + 1;
            c.first = std::min(c.first, first);
            c.last = std::max(c.last, last);
            sum.blocks_mapped_twice += (c.last - c.first + 1) - before;
            return;
        }
    }
    sum.blocks_mapped_twice += last - first + 1;
    if (found.size() < NAMED_COLLISIONS)
        found.push_back({first, last, slot.number, slot.header, false, {}});
}

// Every header in use: the damaged ones told, the blocks each sound one maps
// counted against all the others'.
void check_headers(const volume& v, const volume_size& size, check_summary& sum,
                   const tell_fn& tell)
{
    block_owners owners;
    // blocks past the image's end hold nothing to read: they are not counted
    std::uint64_t blocks = size.volume_blocks != 0 ? size.volume_blocks : v.device_blocks();
    if (v.device_blocks() != 0)
        blocks = std::min(blocks, v.device_blocks());
    bool counting = owners.start(blocks, cluster_factor(v.home()));
    std::vector<collision> found;
    index_scan scan(v);
    header_slot slot;
    while (scan.next(slot)) {
        if (!counts(slot))
            continue;
        if (!sound(slot)) {
            if (slot.state == header_state::free)
                continue;
            finding f = make(finding::kind::damaged_header);
            f.fid.number = slot.number;
            f.failure = slot.failure;
            ++sum.damaged_headers;
            tell(f);
            continue;
        }
        header_pointers pointers(slot.header);
        std::uint64_t lbn = 0;
        std::uint64_t count = 0;
        while (counting && pointers.next(lbn, count)) {
            counting = owners.mark(lbn, count, [&](std::uint64_t first, std::uint64_t last) {
                note_collision(found, slot, first, last, sum);
            });
        }
    }
    if (scan.ended_by()) {
        finding f = make(finding::kind::not_checked);
        f.path = "[000000]INDEXF.SYS;1";
        f.failure = scan.ended_by();
        ++sum.not_checked;
        tell(f);
    }
    if (!counting) {
        finding f = make(finding::kind::not_checked);
        f.path = "blocks mapped by two files";
        ++sum.not_checked;
        tell(f);
    }
    name_first_owners(v, found);
    for (const collision& c : found) {
        finding f = make(finding::kind::mapped_twice);
        f.first = c.first;
        f.last = c.last;
        f.fid = header_file_id(c.header);
        f.path = header_text(c.header);
        if (c.named) {
            f.other = header_file_id(c.other);
            if (f.other.number != f.fid.number)
                f.path += " and " + header_text(c.other);
        }
        tell(f);
    }
}

void check_tree(const volume& v, check_summary& sum, const tell_fn& tell)
{
    tree_walk walk(v);
    walk_event e;
    while (walk.next(e)) {
        if (e.what != walk_event::kind::problem)
            continue;
        finding f = make(finding::kind::damaged_directory);
        f.failure = e.failure;
        f.path = *e.directory;
        if (e.failure.code == errc::too_deep) {
            f.what = finding::kind::not_checked;
            ++sum.not_checked;
        } else if (e.item != nullptr) {
            f.what = finding::kind::bad_entry;
            f.path += std::string(e.item->name_text()) + ";" + std::to_string(e.item->version);
            f.fid = e.item->fid;
            ++sum.bad_entries;
        } else {
            ++sum.damaged_directories;
        }
        tell(f);
    }
}

void check_lost(const volume& v, check_summary& sum, const tell_fn& tell)
{
    lost_file_scan scan;
    const error e = scan.run(v);
    std::uint32_t cursor = 0;
    lost_file lost;
    while (scan.next(v, cursor, lost)) {
        finding f = make(finding::kind::lost_file);
        f.fid = lost.attributes.fid;
        f.path = std::string("[") + LOST_DIRECTORY + "]" + lost.name + ";" +
                 std::to_string(lost.version);
        ++sum.lost_files;
        tell(f);
    }
    if (e) {
        finding f = make(finding::kind::not_checked);
        f.path = "lost files";
        f.failure = e;
        ++sum.not_checked;
        tell(f);
    }
}

} // namespace

check_summary check_volume(const volume& v, const tell_fn& tell)
{
    check_summary sum;
    const volume_size size = measure_volume(v);
    check_structures(v, size, sum, tell);
    check_surface(v, size, sum, tell);
    check_headers(v, size, sum, tell);
    check_tree(v, sum, tell);
    check_lost(v, sum, tell);
    return sum;
}

} // namespace ods2
