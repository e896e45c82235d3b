// Directory files: walking their records block by block on a scan state the
// caller owns, handing out entries as data, and finding one name and version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ods2/error.hpp"
#include "ods2/file_header.hpp"
#include "ods2/layout.hpp"

namespace ods2 {

class volume;

// Blocks a scan reads ahead with one call, within one walk of one directory.
inline constexpr std::size_t DIR_RUN_BLOCKS = 64;

// One scan of one directory: where it is, the block being walked and the run
// of blocks read ahead. It allocates nothing; a program that walks several
// directories at once owns one state for each.
struct dir_scan_state {
    const volume* source = nullptr;               // the volume being read
    std::int64_t vbn = 0;                         // VBN of the block held in block
    std::int64_t eof_vbn = 0;                     // the directory's end-of-file block
    std::size_t data_end = 0;                     // end of the valid data in block
    std::array<std::uint8_t, BLOCK_SIZE> block{}; // the directory block being walked
    std::size_t cursor = 0;                       // start of the current record in block
    // Blocks are read ahead a run at a time within one walk, never kept from
    // one walk to the next.
    std::int64_t run_first = 0; // VBN of the first block read ahead
    std::size_t run_blocks = 0; // blocks read ahead
    file_map map;               // where the walk is in the directory's map
    // Why the walk ended, when a failure ended it: a block that could not be
    // read, or a map too long to follow. (A map that names a block again, or
    // more blocks than the device holds, ends the walk quietly there.)
    error ended_by{};
    std::array<std::uint8_t, DIR_RUN_BLOCKS * BLOCK_SIZE> run_buffer{};
};

// The record after the current one, or the first when reset is set (dir's
// first, on volume v); none when the walk has ended. The record's fixed part
// and name lie inside the data.
[[nodiscard]] std::optional<std::size_t> next_record(dir_scan_state& scan, const volume& v,
                                                     const file_header& dir, bool reset);

// The record's name bytes as stored, and its entries' extent.
[[nodiscard]] std::string_view record_name(const dir_scan_state& scan, std::size_t record);
[[nodiscard]] std::size_t first_entry(const dir_scan_state& scan, std::size_t record);
[[nodiscard]] std::size_t entries_end(const dir_scan_state& scan, std::size_t record);
// Whether a whole entry lies at entry, before end.
[[nodiscard]] bool entry_fits(std::size_t entry, std::size_t end);
[[nodiscard]] std::uint16_t entry_version(const dir_scan_state& scan, std::size_t entry);
[[nodiscard]] file_id entry_file_id(const dir_scan_state& scan, std::size_t entry);

// A directory entry as data. The name is the record's NAME.TYPE exactly as
// stored: a damaged volume may put any byte there, NUL included, so its length
// is name_length; a NUL follows it.
inline constexpr std::size_t MAX_ENTRY_NAME = 255;

struct dir_entry {
    char name[MAX_ENTRY_NAME + 1] = {};
    std::size_t name_length = 0;
    std::uint16_t version = 0;
    file_id fid;
    // The first (highest) version of its name in the directory.
    bool newest = false;

    [[nodiscard]] std::string_view name_text() const { return {name, name_length}; }
};

// Where a walk through a directory's entries is: reset it (value-initialize)
// to start from the first.
struct dir_entry_cursor {
    bool started = false;
    bool ended = false;
    std::size_t entry = 0; // offset in scan.block of the entry handed out last
    std::size_t entries_end = 0;
    // The name of the record before: a name whose versions fill more than
    // one record goes on in the next, whose first entry is then not newest.
    char previous[MAX_ENTRY_NAME] = {};
    std::size_t previous_length = 0;
    bool has_previous = false;
};

// The next entry of dir in directory order into out; false when the walk has
// ended (scan.ended_by says whether by a failure).
[[nodiscard]] bool next_dir_entry(dir_scan_state& scan, const volume& v, const file_header& dir,
                                  dir_entry_cursor& at, dir_entry& out);

// The file id of the entry for name (NAME.TYPE as stored, compared exactly)
// and version (0: the highest) in dir; number 0 when there is none.
[[nodiscard]] file_id find_entry(dir_scan_state& scan, const volume& v, const file_header& dir,
                                 std::string_view name, std::uint16_t version);

} // namespace ods2
