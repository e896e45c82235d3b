// Directory scanning: records and their version entries, read through the
// directory file's map a run of blocks at a time, on a scan state the caller owns.
#include "ods2/directory.hpp"

#include <algorithm>
#include <cstring>

#include "ods2/volume.hpp"

namespace ods2 {

namespace {

// A directory's map is walked under the rules that end a map that cannot be
// sound: a walk that comes to a block it has met already is going round, and
// a directory holds no more blocks than its device.
constexpr map_rules DIRECTORY_MAP_RULES{true, true};

// Reads the run of blocks that starts at s.vbn into the read-ahead buffer;
// false when the walk ends there (s.ended_by says why, unless the map ended).
[[nodiscard]] bool read_run(dir_scan_state& s)
{
    s.run_first = s.vbn;
    s.run_blocks = 0;
    extent run;
    error e = s.map.find(static_cast<std::uint64_t>(s.vbn), run);
    if (!e) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(run.count, DIR_RUN_BLOCKS));
        e = s.source->read_blocks(run.lbn, wanted, s.run_buffer.data(), s.run_blocks);
    }
    if (e) {
        // A map that ends, or that names a block again or more blocks than
        // the device holds, ends the walk as its end: a sound directory does
        // not do the last two, and its entries up to there are all it has.
        e.what = reading::directory;
        if (e.code != errc::unmapped && e.code != errc::block_mapped_twice &&
            e.code != errc::map_past_volume)
            s.ended_by = e;
        return false;
    }
    return true;
}

// Reads block s.vbn into s.block, from the run read ahead when it holds it,
// else by reading the run that starts there.
[[nodiscard]] bool read_directory_block(dir_scan_state& s)
{
    std::int64_t index = s.vbn - s.run_first;
    if (s.run_blocks == 0 || index < 0 || index >= static_cast<std::int64_t>(s.run_blocks)) {
        if (!read_run(s))
            return false;
        index = 0;
    }
    std::memcpy(s.block.data(), s.run_buffer.data() + static_cast<std::size_t>(index) * BLOCK_SIZE,
                BLOCK_SIZE);
    return true;
}

std::uint16_t record_size(const dir_scan_state& s, std::size_t record)
{
    return get_u16_le(s.block, record + DR_SIZE);
}

std::size_t name_count(const dir_scan_state& s, std::size_t record)
{
    return get_u8(s.block, record + DR_NAME_COUNT);
}

// A record is used only when its size word, fixed part and name bytes lie
// before the end of the data; anything else ends the records of the block.
[[nodiscard]] bool record_usable(const dir_scan_state& s, std::size_t record)
{
    if (!fits(s.data_end, record, 2) || record_size(s, record) == DIR_END_MARK)
        return false;
    return fits(s.data_end, record, DR_NAME) &&
           fits(s.data_end, record + DR_NAME, name_count(s, record));
}

[[nodiscard]] std::optional<std::size_t> next_block(dir_scan_state& s, const file_header& dir)
{
    for (;;) {
        ++s.vbn;
        // A sound directory ends with ffbyte 0 in its end-of-file block; once
        // reached, that limit holds for any later block of the walk too.
        if (s.vbn == s.eof_vbn)
            s.data_end = std::min<std::size_t>(ffbyte(dir), BLOCK_SIZE);
        if (!read_directory_block(s))
            return std::nullopt;
        if (get_u16_le(s.block, 0) == DIR_END_MARK || s.data_end == 0)
            return std::nullopt;
        s.cursor = 0;
        if (record_usable(s, 0))
            return 0;
    }
}

std::uint32_t entry_file_number(const dir_scan_state& s, std::size_t entry)
{
    return static_cast<std::uint32_t>(get_u8(s.block, entry + DE_FILE_NUMBER_EXT)) << 16 |
           get_u16_le(s.block, entry + DE_FILE_NUMBER);
}

// Entries are stored highest version first: the search stops at the first
// version below the one wanted. Version 0 asks for the highest.
file_id pick_version(const dir_scan_state& s, std::size_t record, std::uint16_t wanted)
{
    const std::size_t end = entries_end(s, record);
    for (std::size_t e = first_entry(s, record); entry_fits(e, end); e += DIR_ENTRY_SIZE) {
        const std::uint16_t version = entry_version(s, e);
        if (wanted == 0 || version == wanted)
            return entry_file_id(s, e);
        if (version < wanted)
            return {};
    }
    return {};
}

// Moves the cursor to the first entry of the next record that has one; false
// when the walk has ended.
[[nodiscard]] bool next_record_with_entries(dir_scan_state& s, const volume& v,
                                            const file_header& dir, dir_entry_cursor& at)
{
    for (auto r = next_record(s, v, dir, !at.started); r; r = next_record(s, v, dir, false)) {
        at.started = true;
        at.entry = first_entry(s, *r);
        at.entries_end = entries_end(s, *r);
        if (entry_fits(at.entry, at.entries_end))
            return true;
    }
    at.started = true;
    return false;
}

// Whether a record's name is that of the record before it: its versions go on.
bool continues_previous(const dir_entry_cursor& at, const dir_entry& e)
{
    return at.has_previous && at.previous_length == e.name_length &&
           std::memcmp(at.previous, e.name, e.name_length) == 0;
}

} // namespace

std::string_view record_name(const dir_scan_state& s, std::size_t record)
{
    return {reinterpret_cast<const char*>(s.block.data() + record + DR_NAME),
            name_count(s, record)};
}

// Entries start after the name, padded to an even length.
std::size_t first_entry(const dir_scan_state& s, std::size_t record)
{
    const std::size_t n = name_count(s, record);
    return record + DR_NAME + n + (n & 1);
}

// Entries are used while all 8 bytes lie before the record's end and the data's.
std::size_t entries_end(const dir_scan_state& s, std::size_t record)
{
    return std::min(record + record_size(s, record) + 2, s.data_end);
}

bool entry_fits(std::size_t entry, std::size_t end)
{
    return fits(end, entry, DIR_ENTRY_SIZE);
}

std::uint16_t entry_version(const dir_scan_state& s, std::size_t entry)
{
    return get_u16_le(s.block, entry + DE_VERSION);
}

// The entry's file identification: number (with its high byte), sequence, RVN.
file_id entry_file_id(const dir_scan_state& s, std::size_t entry)
{
    return {entry_file_number(s, entry), get_u16_le(s.block, entry + DE_FILE_SEQUENCE),
            get_u8(s.block, entry + DE_FILE_RVN)};
}

std::optional<std::size_t> next_record(dir_scan_state& s, const volume& v, const file_header& dir,
                                       bool reset)
{
    if (reset) {
        s.source = &v;
        s.vbn = 0;
        s.eof_vbn = efblk(dir);
        s.data_end = BLOCK_SIZE;
        s.run_blocks = 0;
        s.ended_by = {};
        s.map.start(v, dir, DIRECTORY_MAP_RULES);
        return next_block(s, dir);
    }
    s.cursor += std::size_t{record_size(s, s.cursor)} + 2;
    if (record_usable(s, s.cursor))
        return s.cursor;
    return next_block(s, dir);
}

bool next_dir_entry(dir_scan_state& scan, const volume& v, const file_header& dir,
                    dir_entry_cursor& at, dir_entry& out)
{
    if (at.ended)
        return false;
    const bool same_record = at.started && entry_fits(at.entry + DIR_ENTRY_SIZE, at.entries_end);
    if (same_record) {
        at.entry += DIR_ENTRY_SIZE;
    } else if (!next_record_with_entries(scan, v, dir, at)) {
        at.ended = true;
        return false;
    }
    const std::size_t record = scan.cursor;
    out.name_length = name_count(scan, record);
    std::memcpy(out.name, scan.block.data() + record + DR_NAME, out.name_length);
    out.name[out.name_length] = '\0';
    out.version = entry_version(scan, at.entry);
    out.fid = entry_file_id(scan, at.entry);
    out.newest = !same_record && !continues_previous(at, out);
    if (!same_record) {
        std::memcpy(at.previous, out.name, out.name_length);
        at.previous_length = out.name_length;
        at.has_previous = true;
    }
    return true;
}

file_id find_entry(dir_scan_state& scan, const volume& v, const file_header& dir,
                   std::string_view name, std::uint16_t version)
{
    for (auto r = next_record(scan, v, dir, true); r; r = next_record(scan, v, dir, false)) {
        if (record_name(scan, *r) == name)
            return pick_version(scan, *r, version);
    }
    return {};
}

} // namespace ods2
