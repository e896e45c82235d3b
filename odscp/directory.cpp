// Searching and listing directories through the run's one directory scan.
#include "odscp/directory.hpp"

#include <cstdio>
#include <cstring>

// The scan shared by every search and listing; each call leaves in ended_by why its walk stopped,
// which is what the error report below is given.
ods2::dir_scan_state dir_scan;

std::optional<std::size_t> next_record(const file_header& dir, bool reset)
{
    const auto r = ods2::next_record(dir_scan, volume.handle, dir, reset);
    // Any empty result passes ended_by on; the header says only a failed read is reported, so the
    // normal end of the walk stays silent.
    if (!r)
        report_volume_error(dir_scan.ended_by);
    return r;
}

std::uint32_t find_entry(const file_header& dir, const lookup_key& key)
{
    // make_key ends key.text with a NUL, so strlen gives the NAME.TYPE length, e.g. "LOGIN.COM"
    // gives 9.
    const std::string_view name(key.text, std::strlen(key.text));
    const ods2::file_id fid = ods2::find_entry(dir_scan, volume.handle, dir, name, key.version);
    // File number 0 stands for no entry; ended_by then tells a failed read apart from a name that
    // is absent.
    if (fid.number == 0)
        report_volume_error(dir_scan.ended_by);
    return fid.number;
}

void list_directory(const file_header& dir)
{
    ods2::dir_entry_cursor at;
    ods2::dir_entry e;
    while (ods2::next_dir_entry(dir_scan, volume.handle, dir, at, e)) {
        std::fwrite(e.name, 1, e.name_length, stdout);
        std::printf(";%u\n", static_cast<unsigned>(e.version));
    }
    // Reached once the loop stops, whether the last entry was printed or a read cut the listing
    // short.
    report_volume_error(dir_scan.ended_by);
}

void print_entry(std::size_t record, std::size_t entry)
{
    const std::string_view name = ods2::record_name(dir_scan, record);
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::printf(";%u\n", static_cast<unsigned>(ods2::entry_version(dir_scan, entry)));
}
