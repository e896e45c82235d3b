// The health report of a volume: every block read once, every header slot,
// the whole tree and the lost-file scan, each fault found handed to the
// caller as it is met, with a count of each kind. Nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ods2/error.hpp"

namespace ods2 {

class volume;

struct check_finding {
    enum class kind {
        home_block,        // LBN 1's home block was damaged (failure); the one used lies at first
        index_header,      // the index file's header was damaged (failure); the one used at first
        volume_size,       // the volume's size is unknown (failure)
        image_short,       // the image holds first blocks of the volume's last + 1 (at least)
        unreadable_blocks, // LBNs first..last could not be read (failure: the first's reason)
        damaged_header,    // the header of file fid, marked in use, is damaged (failure)
        bad_entry,         // the entry path is stale or names no header (failure)
        damaged_directory, // the directory path could not be read whole (failure)
        lost_file,         // file fid, presented as path, is reached by no directory entry
        mapped_twice,      // LBNs first..last are mapped by file fid's header and file other's
        not_checked,       // a part of the check could not be made (failure, path says which)
    };
    kind what = kind::unreadable_blocks;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    file_id fid{};
    file_id other{};
    std::string path{}; // a VMS path: an entry, a directory, a lost file's [SYSLOST] name
    error failure{};
    bool at_least = false; // image_short: the volume's size is a lower bound (volume_size)
};

struct check_summary {
    std::uint64_t structures = 0;        // home block, index file header, volume size
    std::uint64_t blocks_unreadable = 0; // inside the image
    std::uint64_t blocks_missing = 0;    // past the image's end
    std::uint64_t damaged_headers = 0;
    std::uint64_t bad_entries = 0;
    std::uint64_t damaged_directories = 0;
    std::uint64_t lost_files = 0;
    std::uint64_t blocks_mapped_twice = 0;
    std::uint64_t not_checked = 0;

    [[nodiscard]] bool sound() const
    {
        return structures + blocks_unreadable + blocks_missing + damaged_headers + bad_entries +
                   damaged_directories + lost_files + blocks_mapped_twice + not_checked ==
               0;
    }
};

// Blocks mapped by two files are found with a bitmap of the volume, one bit a
// block up to this many blocks (32 MiB of bits, a volume of 128 GiB); past
// it, one bit a cluster (the home block's cluster factor: no two files share
// a cluster on a sound volume) while the clusters stay within the bound; a
// volume with more is not checked for them (not_checked).
inline constexpr std::uint64_t CHECK_BITMAP_BITS = std::uint64_t{1} << 28;

// Checks v, handing each finding to tell in order: the structures, the
// blocks, the headers, the blocks mapped twice, the tree, the lost files.
[[nodiscard]] check_summary check_volume(const volume& v,
                                         const std::function<void(const check_finding&)>& tell);

} // namespace ods2
