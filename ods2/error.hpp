// What went wrong in a call of the volume library, as a value: a code, what
// was being read, and the numbers that say where. The library never prints;
// each program words an error in one place of its own (describe gives the
// plain English sentence that odstar and odsfs use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ods2 {

enum class errc : std::uint8_t {
    ok = 0,
    // Opening.
    open_failed,       // the system refused the open (sys_errno)
    is_directory,      // a directory, not a volume
    not_a_volume_file, // a FIFO or socket: neither a regular file nor a device
    too_short,         // no whole home block (count: the bytes it holds)
    not_files11,       // the home block lacks "DECFILE11B"
    ods5,              // structure level 5: not supported
    structure_level,   // another structure level (count: the level)
    device_too_small,  // the index file's first headers lie past the end (count: blocks, block: the
                       // LBN needed)
    // Block reads.
    read_failed, // the system's error (sys_errno) at LBN block
    past_end,    // LBN block lies past the end of the device
    boot_block,  // LBN 0, which the volume was opened not to read
    // Maps.
    // VBN block lies beyond the file's map (count: the last VBN its end of file
    // needs); reading a header, the index file has no block for fid.number.
    unmapped,
    map_too_long,       // the map goes on past the extension headers a walk may follow
    map_past_volume,    // the map names more blocks than the device holds
    block_mapped_twice, // the map names LBN block a second time (at VBN count)
    // Entries and the walk.
    stale_entry, // the header at fid.number belongs to another file (found)
    too_deep,    // a directory nested deeper than count levels, not entered
    // Damaged structures, found when a volume is opened or scanned.
    bad_checksum, // the home block or header at LBN block fails its checksum
    wrong_header, // the header at LBN block is not file fid.number's (count: the number it holds)
};

// The structure that was being read when the error happened; a program may
// word the same read error differently for each.
enum class reading : std::uint8_t {
    unknown = 0,
    home_block,
    index_header,
    mfd_header,
    file_header,      // a header read by file number (fid.number)
    extension_header, // a header that continues a map (fid.number)
    directory,        // a directory file's blocks
    file,             // a file's blocks
};

struct file_id {
    std::uint32_t number = 0;   // 24 bits: the high byte from the extension field
    std::uint16_t sequence = 0; // reuse count of the header slot
    std::uint8_t rvn = 0;       // relative volume number, 0 on a volume alone
};

struct error {
    errc code = errc::ok;
    reading what = reading::unknown;
    int sys_errno = 0;       // read_failed, open_failed
    std::uint64_t block = 0; // an LBN or VBN, as the code says
    std::uint64_t count = 0; // a second number, as the code says
    file_id fid{};           // the file concerned, when known
    file_id found{};         // stale_entry: whose header it is

    [[nodiscard]] explicit operator bool() const { return code != errc::ok; }
};

// Whether the error came from reading a block (read_failed, past_end,
// boot_block): the kinds that a damaged medium gives.
[[nodiscard]] bool is_block_read_error(const error& e);

// The error as one English sentence without a trailing full stop, for
// example "read error at block 1234: Input/output error" or "the header of
// file (12,3) belongs to another file (12,4): a stale entry".
[[nodiscard]] std::string describe(const error& e);

} // namespace ods2
