// Errors of the volume library worded as plain English sentences.
#include "ods2/error.hpp"

#include <cstdio>
#include <cstring>

#include "ods2/layout.hpp"

namespace ods2 {

namespace {

// Formats into a 160-byte buffer, and snprintf truncates longer text rather than overrun it. Both
// numbers are always passed as unsigned long long, so each %llu or %04llX in the pattern takes a,
// then b.
std::string format(const char* pattern, unsigned long long a = 0, unsigned long long b = 0)
{
    char text[160];
    // a pattern with one conversion leaves b unused, as printf allows
    // cppcheck-suppress wrongPrintfScanfArgNum
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// Words a file id as "(number,sequence)" and leaves the RVN out: number 12 and sequence 3 give
// "(12,3)".
std::string fid_text(const file_id& fid)
{
    // appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) on "(" + std::string
    std::string text = "(";
    text.append(std::to_string(fid.number)).append(",").append(std::to_string(fid.sequence));
    return text.append(")");
}

// describe sends here every code it does not word itself, which is the opening codes and
// device_too_small.
std::string describe_open(const error& e)
{
    switch (e.code) {
    case errc::open_failed:
        return std::string("Can't open: ") + std::strerror(e.sys_errno);
    case errc::is_directory:
        return "Is a directory, not a volume";
    case errc::not_a_volume_file:
        return "Not a regular file or device";
    case errc::too_short:
        return format("Too short for a home block: %llu bytes", e.count);
    case errc::not_files11:
        return std::string("Not an ODS-2 volume: the home block lacks \"") + HB_FORMAT_TEXT + "\"";
    case errc::ods5:
        return "ODS-5 volume: not supported yet";
    case errc::structure_level:
        return format("Not an ODS-2 volume: structure level 0x%04llX", e.count);
    default:
        // This is device_too_small: count is the device's size in blocks and block is the LBN the
        // index file needs, so count 100 and block 250 read "Device too small: 100 blocks, but the
        // index file needs block 250".
        return format("Device too small: %llu blocks, but the index file needs block %llu", e.count,
                      e.block);
    }
}

std::string describe_read(const error& e)
{
    switch (e.code) {
    case errc::read_failed:
        return format("Read error at block %llu: ", e.block) + std::strerror(e.sys_errno);
    case errc::past_end:
        return format("Read error at block %llu: past the end of the device", e.block);
    default:
        // Only boot_block reaches this default, since describe sends just the three read codes
        // here.
        return "Read error at block 0: the boot block is not read";
    }
}

std::string describe_map(const error& e)
{
    switch (e.code) {
    case errc::unmapped:
        // When unmapped comes from reading a header by number, the index file has no block for
        // that file number, so the sentence names the file, not a VBN.
        if (e.what == reading::file_header || e.what == reading::extension_header)
            return "no file header for file number " + std::to_string(e.fid.number);
        // A nonzero count is the last VBN the end of file needs: block 7 and count 10 read "the
        // file's map ends at block 7, before its end of file (block 10)".
        if (e.count != 0)
            return format("the file's map ends at block %llu, before its end of file (block %llu)",
                          e.block, e.count);
        return format("the file's map ends before block %llu", e.block);
    case errc::map_too_long:
        return "the file's map is too long: read as far as its extension headers were followed";
    case errc::map_past_volume:
        return format("the file's map names more blocks than the volume holds (%llu and on)",
                      e.block);
    // Only block_mapped_twice reaches this default. Its block is the LBN named again, and its
    // count is the VBN where the repeat falls.
    default:
        return format("the file's map names block %llu a second time (at block %llu of the file)",
                      e.block, e.count);
    }
}

} // namespace

bool is_block_read_error(const error& e)
{
    return e.code == errc::read_failed || e.code == errc::past_end || e.code == errc::boot_block;
}

std::string describe(const error& e)
{
    switch (e.code) {
    case errc::ok:
        return "no error";
    case errc::read_failed:
    case errc::past_end:
    case errc::boot_block:
        return describe_read(e);
    case errc::unmapped:
    case errc::map_too_long:
    case errc::map_past_volume:
    case errc::block_mapped_twice:
        return describe_map(e);
    case errc::too_deep:
        return format("directory nested deeper than %llu levels, not entered", e.count);
    // A checksum failure is worded by what was being read: the home block, a file's blocks (a
    // storage control block), or else a header.
    case errc::bad_checksum:
        if (e.what == reading::home_block)
            return format("the home block at LBN %llu fails its checksums", e.block);
        if (e.what == reading::file)
            return format("the storage control block at LBN %llu fails its checks", e.block);
        return format("the header at LBN %llu fails its checksum", e.block);
    case errc::wrong_header:
        return format("the header at LBN %llu holds file number %llu", e.block, e.count) +
               " instead of " + std::to_string(e.fid.number);
    case errc::stale_entry:
        return "the header of file " + fid_text(e.fid) + " belongs to another file " +
               fid_text(e.found) + ": a stale entry";
    // The opening codes and device_too_small fall through to describe_open.
    default:
        return describe_open(e);
    }
}

} // namespace ods2
