// Decoding a block's records, the summary and file attribute records.
#include "backup/records.hpp"

#include <algorithm>
#include <cstring>

#include "backup/layout.hpp"
#include "ods2/layout.hpp"

namespace backup {

namespace {

// Entries a summary or file record may hold: each takes at least four bytes
// of a record of at most 65,535.
constexpr std::size_t MAX_ENTRIES = 65535 / 4 + 1;

// Decodes a block's records and the contents of two record kinds. record_at splits a block into
// typed records by their headers, and for_each_entry walks the code, size and value entries of a
// summary or file attribute record. read_summary and read_file_record turn those entries into a
// summary and an entry. Values are read little-endian, after fits checks or checks of the value's
// size. Badly sized entries in a file record are reported to the event queue, while those in a
// summary are passed over.
std::uint64_t get_u64_le(std::span<const std::uint8_t> b, std::size_t off)
{
    // The low 32-bit half comes first.
    return static_cast<std::uint64_t>(get_u32_le(b, off)) |
           static_cast<std::uint64_t>(get_u32_le(b, off + 4)) << 32;
}

// Cuts to N - 1 bytes, then strips trailing spaces and NULs, so "DKA0:  " becomes "DKA0:".
template <std::size_t N> void copy_text(char (&out)[N], std::span<const std::uint8_t> v)
{
    std::size_t n = std::min(v.size(), N - 1);
    std::memcpy(out, v.data(), n);
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\0'))
        --n;
    out[n] = '\0';
}

file_id read_fid(std::span<const std::uint8_t> v)
{
    file_id id;
    // The number is 24 bits: the high byte shifted by 16, or'ed with the low word.
    id.number =
        static_cast<std::uint32_t>(get_u8(v, FID_NUMBER_HIGH)) << 16 | get_u16_le(v, FID_NUMBER);
    id.sequence = get_u16_le(v, FID_SEQUENCE);
    id.rvn = get_u8(v, FID_RVN);
    return id;
}

uic read_uic(std::span<const std::uint8_t> v)
{
    uic u;
    u.member = get_u16_le(v, 0);
    u.group = get_u16_le(v, 2);
    return u;
}

// Two little-endian words stored high one first: bytes 01 00 02 00 give 0x00010002, that is 65538.
std::uint32_t high_word_first(std::span<const std::uint8_t> v, std::size_t at)
{
    return static_cast<std::uint32_t>(get_u16_le(v, at)) << 16 | get_u16_le(v, at + 2);
}

// Calls each(code, value) for every entry up to the end entry. false when an
// entry runs past the record.
template <typename F> bool for_each_entry(std::span<const std::uint8_t> record, F each)
{
    std::size_t at = ATTR_ENTRIES;
    // MAX_ENTRIES bounds the walk even if the entries never reach an end entry.
    for (std::size_t n = 0; n < MAX_ENTRIES; ++n) {
        if (!fits(record.size(), at, AE_VALUE))
            return true; // the record's end (or its last few bytes) closes it as an end entry does
        const std::size_t size = get_u16_le(record, at + AE_SIZE);
        const std::uint16_t code = get_u16_le(record, at + AE_CODE);
        if (code == ATTR_END)
            return true;
        // A value running past the record stops the walk and makes it false, and no callback is
        // made for that entry.
        if (!fits(record.size(), at + AE_VALUE, size))
            return false;
        each(code, record.subspan(at + AE_VALUE, size));
        at += AE_VALUE + size;
    }
    return true;
}

void summary_entry(std::uint16_t code, std::span<const std::uint8_t> v, summary& s)
{
    // Text values are taken at any length. Fixed-size values of the wrong size are passed over, so
    // group_size_known is set only by a two-byte value.
    switch (code) {
    case SUM_SAVESET:
        copy_text(s.saveset, v);
        break;
    case SUM_COMMAND:
        copy_text(s.command, v);
        break;
    case SUM_COMMENT:
        copy_text(s.comment, v);
        break;
    case SUM_USER:
        copy_text(s.user, v);
        break;
    case SUM_OS_VERSION:
        copy_text(s.os_version, v);
        break;
    case SUM_NODE:
        copy_text(s.node, v);
        break;
    case SUM_DEVICE:
        copy_text(s.device, v);
        break;
    case SUM_BACKUP_VERSION:
        copy_text(s.backup_version, v);
        break;
    case SUM_UIC:
        if (v.size() == 4)
            s.owner = read_uic(v);
        break;
    case SUM_DATE:
        if (v.size() == TIME_BYTES)
            s.written = to_vms_time(get_u64_le(v, 0));
        break;
    case SUM_OS:
        if (v.size() == 2)
            s.os = get_u16_le(v, 0);
        break;
    case SUM_BLOCK_SIZE:
        if (v.size() == 4)
            s.block_size = get_u32_le(v, 0);
        break;
    case SUM_GROUP_SIZE:
        if (v.size() == 2) {
            s.group_size = get_u16_le(v, 0);
            s.group_size_known = true;
        }
        break;
    default:
        break;
    }
}

// Whole 512-byte blocks to the end of file and the bytes in them, as on a
// volume: a first free byte above 512 counts as 512.
void derive_sizes(file_attributes& a)
{
    // Example: eof_block 3 and first free byte 100 give 2 * 512 + 100 = 1124 bytes in 3 blocks. A
    // first free byte of 0 gives 1024 bytes in 2 blocks, and 600 counts as 512, giving 1536 bytes.
    // An eof_block of 0 leaves both sizes as they were.
    if (a.eof_block == 0)
        return;
    const std::uint32_t last = std::min<std::uint32_t>(a.first_free_byte, VMS_BLOCK);
    a.size_bytes = std::uint64_t{a.eof_block - 1u} * VMS_BLOCK + last;
    a.blocks_used = last == 0 ? a.eof_block - 1 : a.eof_block;
}

void read_record_attributes(std::span<const std::uint8_t> v, entry& e)
{
    // A shorter area (none was seen) is read as far as it goes, the rest zero.
    std::uint8_t area[RA_SIZE] = {};
    // The value is copied into a zeroed area the full size of the layout, so later reads stay in
    // bounds.
    std::memcpy(area, v.data(), std::min(v.size(), RA_SIZE));
    const std::span<const std::uint8_t> a(area);
    file_attributes& f = e.attributes;
    const std::uint8_t type = get_u8(a, RA_TYPE);
    // The type byte holds the record format in its masked low bits and the organization above the
    // shift.
    f.record_format = type & FH_RECORD_FORMAT_MASK;
    f.organization = static_cast<std::uint8_t>(type >> FH_ORGANIZATION_SHIFT);
    f.record_attributes = get_u8(a, RA_ATTRIBUTES);
    f.record_size = get_u16_le(a, RA_RECORD_SIZE);
    f.highest_block = high_word_first(a, RA_HIBLK_HIGH);
    f.eof_block = high_word_first(a, RA_EFBLK_HIGH);
    f.first_free_byte = get_u16_le(a, RA_FFBYTE);
    f.vfc_size = get_u8(a, RA_VFC_SIZE);
    derive_sizes(f);
    // The size counts as known only when the value reached through the first free byte word, so
    // the end of file was really stored.
    e.size_known = v.size() >= RA_FFBYTE + 2;
}

// The size a file entry's value must have; 0 for text and codes not read.
std::size_t expected_size(std::uint16_t code)
{
    switch (code) {
    case FILE_ID:
    case FILE_DIRECTORY_ID:
        return FID_BYTES;
    case FILE_ALLOCATION:
    case FILE_OWNER:
    case FILE_CHARACTERISTICS:
        return 4;
    case FILE_PROTECTION:
    case FILE_REVISION:
        return 2;
    case FILE_CREATED:
    case FILE_REVISED:
    case FILE_EXPIRES:
    case FILE_BACKUP:
        return TIME_BYTES;
    default:
        return 0;
    }
}

void file_value(std::uint16_t code, std::span<const std::uint8_t> v, entry& e)
{
    // Only called with values whose size matched expected_size, so each read stays within v.
    file_attributes& f = e.attributes;
    switch (code) {
    case FILE_ID:
        f.fid = read_fid(v);
        break;
    case FILE_DIRECTORY_ID:
        f.back_link = read_fid(v);
        break;
    case FILE_ALLOCATION:
        e.allocation = get_u32_le(v, 0);
        break;
    case FILE_OWNER:
        f.owner = read_uic(v);
        break;
    case FILE_PROTECTION:
        f.protection = get_u16_le(v, 0);
        break;
    case FILE_CHARACTERISTICS:
        f.file_characteristics = get_u32_le(v, 0);
        f.directory = (f.file_characteristics & FILE_CHAR_DIRECTORY) != 0;
        break;
    case FILE_REVISION:
        f.revision_count = get_u16_le(v, 0);
        break;
    case FILE_CREATED:
        f.created = to_vms_time(get_u64_le(v, 0));
        break;
    case FILE_REVISED:
        f.revised = to_vms_time(get_u64_le(v, 0));
        break;
    case FILE_EXPIRES:
        f.expires = to_vms_time(get_u64_le(v, 0));
        break;
    case FILE_BACKUP:
        f.backup = to_vms_time(get_u64_le(v, 0));
        break;
    default:
        break;
    }
}

// The name as stored, where its directory part ends, and NAME.TYPE;V as the
// attributes' own name.
void read_name(std::span<const std::uint8_t> v, std::uint32_t block, entry& e, event_queue& events)
{
    // A name over MAX_FILE_NAME is reported, then kept cut to that length.
    if (v.size() > MAX_FILE_NAME) {
        error x;
        x.code = error_code::name_too_long;
        x.block = block;
        x.value = static_cast<std::uint32_t>(v.size());
        events.push(x);
    }
    e.name_length = std::min(v.size(), MAX_FILE_NAME);
    std::memcpy(e.name, v.data(), e.name_length);
    e.name[e.name_length] = '\0';
    e.directory_length = 0;
    // The directory part ends at the last ']' or '>': in "[A.B]X.DAT;1" that is 5, leaving
    // "X.DAT;1".
    for (std::size_t i = e.name_length; i > 0; --i) {
        if (e.name[i - 1] == ']' || e.name[i - 1] == '>') {
            e.directory_length = i;
            break;
        }
    }
    file_attributes& f = e.attributes;
    const std::size_t n = e.name_length - e.directory_length;
    // A name part longer than ods2::MAX_IDENT_NAME is not copied: the attributes' name stays empty
    // and ident_known false.
    f.ident_known = n <= ods2::MAX_IDENT_NAME;
    f.name_length = f.ident_known ? n : 0;
    std::memcpy(f.name, e.name + e.directory_length, f.name_length);
    f.name[f.name_length] = '\0';
}

} // namespace

// A REC_NULL type also ends the block. The header fields are still filled into out when it does.
record_step record_at(std::span<const std::uint8_t> block, std::size_t offset, record_ref& out)
{
    // Fewer bytes than a record header after the last record are padding.
    if (!fits(block.size(), offset, RECORD_HEADER_SIZE))
        return record_step::end;
    out = record_ref{};
    out.offset = offset;
    out.type = get_u16_le(block, offset + RH_TYPE);
    out.flags = get_u32_le(block, offset + RH_FLAGS);
    out.address = get_u32_le(block, offset + RH_ADDRESS);
    if (out.type == REC_NULL)
        return record_step::end;
    const std::size_t size = get_u16_le(block, offset + RH_SIZE);
    // A size running past the block is reported as past_block, and out.bytes is left empty.
    if (!fits(block.size(), offset + RECORD_HEADER_SIZE, size))
        return record_step::past_block;
    out.bytes = block.subspan(offset + RECORD_HEADER_SIZE, size);
    return record_step::record;
}

void read_summary(std::span<const std::uint8_t> record, summary& out)
{
    // known is set even when an entry ran past the record; what came before it is kept.
    out = summary{};
    out.known = true;
    (void)for_each_entry(record, [&](std::uint16_t code, std::span<const std::uint8_t> v) {
        summary_entry(code, v, out);
    });
}

bool read_file_record(std::span<const std::uint8_t> record, std::uint32_t block, entry& out,
                      event_queue& events)
{
    out = entry{};
    out.block = block;
    bool named = false;
    const bool whole =
        for_each_entry(record, [&](std::uint16_t code, std::span<const std::uint8_t> v) {
            // Only the first non-empty name counts; later ones are passed over.
            if (code == FILE_NAME && !named && !v.empty()) {
                read_name(v, block, out, events);
                named = true;
            } else if (code == FILE_RECORD_ATTRIBUTES) {
                read_record_attributes(v, out);
            } else if (const std::size_t want = expected_size(code); want != 0) {
                if (v.size() == want) {
                    file_value(code, v, out);
                    return;
                }
                error e;
                e.code = error_code::attribute_bad_size;
                e.value = code;
                e.expected = static_cast<std::uint32_t>(want);
                e.block = block;
                // The error names the file only if its name entry came earlier in the record.
                set_name(e.file, out.name, out.name_length);
                events.push(e);
            }
        });
    out.attributes_complete = whole;
    // An unnamed record is not reported here; the caller reports it as having no name.
    if (!whole && named) {
        error e;
        e.code = error_code::attribute_past_record;
        e.block = block;
        set_name(e.file, out.name, out.name_length);
        events.push(e);
    }
    return named;
}

} // namespace backup
