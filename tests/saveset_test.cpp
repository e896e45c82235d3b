// The saveset library against the savesets VMS wrote, against savesets and
// tape images written by the test builder, and against damaged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backup/crc32.hpp"
#include "backup/detect.hpp"
#include "backup/index.hpp"
#include "backup/layout.hpp"
#include "backup/reader.hpp"
#include "saveset_builder/saveset_builder.hpp"
#include "saveset_support.hpp"
#include "tests/record_support.hpp"
#include "tests/shared_data.hpp"

using namespace saveset_test;
using backup::error_code;

namespace {

using namespace ods2;

using record_support::bytes_of;

// Directory prefix shared by every real-saveset test; file names are appended to it directly, so
// it must already end in a path separator. It is computed once, when the program starts.
const std::string SAVESETS = shared_data::savesets();

std::uint32_t crc_of(const std::vector<std::uint8_t>& b)
{
    // Seeds the CRC with 0, the same start value the standard check value test uses, so results
    // can be compared with the zlib CRC-32 values in the expected tables.
    return backup::crc32(0, b);
}

// Contents that show where each byte came from: the byte's offset, mixed.
std::vector<std::uint8_t> patterned(std::size_t n, unsigned seed)
{
    // Because 131 is odd, i*131 runs through all 256 byte values over any 256 consecutive offsets,
    // and i>>9 shifts the pattern once per 512 bytes. For example, with seed 1, byte 0 is 7 and
    // byte 512 is 8, so a block that lands in the wrong place does not match.
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return b;
}

// Variable-length records: a length word, the bytes, a pad byte to even.
std::vector<std::uint8_t> var_records(const std::vector<std::string>& lines)
{
    // Lengths go in as little-endian 16-bit words. For example, "abc" becomes 03 00 'a' 'b' 'c' 00
    // (six bytes), and an empty line becomes 00 00 with no pad.
    std::vector<std::uint8_t> b;
    for (const auto& l : lines) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.push_back(static_cast<std::uint8_t>(l.size() >> 8));
        b.insert(b.end(), l.begin(), l.end());
        if (l.size() % 2 != 0)
            b.push_back(0);
    }
    return b;
}

// Inverse of var_records: it returns the text of each record and skips the pad byte after an odd
// length.
std::vector<std::string> var_lines(const std::vector<std::uint8_t>& b)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Needs two bytes for the length word. A trailing single byte is ignored.
    while (at + 2 <= b.size()) {
        const std::size_t n = b[at] | static_cast<std::size_t>(b[at + 1]) << 8;
        // Stops at a length word of 0xFFFF, or at a length that would run past the buffer, rather
        // than reading beyond it. Any records after that point are dropped.
        if (n == 0xFFFF || at + 2 + n > b.size())
            break;
        lines.emplace_back(reinterpret_cast<const char*>(&b[at + 2]), n);
        // Steps over the length word, the data and any pad byte. For n = 3 the step is 2 + 3 + 1 =
        // 6. For an empty record it is 2, and an empty string is still returned.
        at += 2 + n + (n & 1);
    }
    return lines;
}

} // namespace

// ---------------------------------------------------------------------------
// CRC and detection

TEST(saveset_crc, is_the_common_crc32_and_leaves_the_crc_field_and_last_word_out)
{
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(backup::crc32(0, bytes_of("123456789")), 0xCBF43926u);
    // Passing a previous result as the start value continues the CRC, so two slices give the same
    // value as one call over the whole.
    EXPECT_EQ(backup::crc32(backup::crc32(0, bytes_of("1234")), bytes_of("56789")), 0xCBF43926u);
    // Every length through two slices and a tail, against the builder's own CRC.
    const auto data = patterned(100, 3);
    // Runs from n = 0, an empty span, through all 100 bytes inclusive.
    for (std::size_t n = 0; n <= data.size(); ++n)
        ASSERT_EQ(backup::crc32(0, std::span(data.data(), n)), ssbuild::crc32_of(data.data(), n));
    auto b = patterned(2048, 1);
    // The CRC of a whole 2048-byte block, taken once, is the reference for the changes that
    // follow.
    const std::uint32_t crc = backup::block_crc(b);
    // Offsets 0x24 to 0x27 are the CRC field, and 0xFE and 0xFF are the last word of the 256-byte
    // block header. The changes build on one another, yet the CRC never moves.
    for (std::size_t at : {0x24u, 0x25u, 0x26u, 0x27u, 0xFEu, 0xFFu}) {
        b[at] ^= 0xFF;
        EXPECT_EQ(backup::block_crc(b), crc) << at;
    }
    // Byte 0x28 is inside the header but not excluded, so a one-bit change there must change the
    // CRC.
    b[0x28] ^= 1;
    EXPECT_NE(backup::block_crc(b), crc);
}

// Each case is a buffer paired with the kind that detect must report. Anything unrecognised,
// including an empty buffer, must come back as none.
TEST(saveset_detect, tells_savesets_and_tape_images_from_anything_else)
{
    ssbuild::saveset_options o;
    o.block_size = 2048;
    const auto s = ssbuild::build_saveset(o, {{.name = "[A]B.C;1", .contents = bytes_of("x")}});
    const auto labelled = ssbuild::build_tape({s}, {.labels = true});
    const auto unlabelled = ssbuild::build_tape({s}, {.labels = false});
    // Eight zero bytes are two zero-length tape records, the tape marks the case name refers to.
    // They are placed ahead of a tape image that otherwise starts with a saveset block.
    std::vector<std::uint8_t> led_by_marks(8, 0);
    led_by_marks.insert(led_by_marks.end(), unlabelled.begin(), unlabelled.end());
    auto wrong_level = s.bytes;
    // Only the byte at 0x20 of the first header is changed, so the rest still looks like a
    // saveset. Detection must check that byte as well as the overall shape.
    wrong_level[0x20] = 2;
    struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        backup::source_kind want;
    } cases[] = {
        {"a saveset", s.bytes, backup::source_kind::saveset},
        {"a labelled tape", labelled, backup::source_kind::tape_labelled},
        {"an unlabelled tape", unlabelled, backup::source_kind::tape_unlabelled},
        {"tape marks first", led_by_marks, backup::source_kind::tape_unlabelled},
        {"nothing", {}, backup::source_kind::none},
        {"text", bytes_of("BACKUP is not here, only words about it\n"), backup::source_kind::none},
        {"zeros", std::vector<std::uint8_t>(4096, 0), backup::source_kind::none},
        {"a block header of another level", wrong_level, backup::source_kind::none},
        {"a header cut short", std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.begin() + 100),
         backup::source_kind::none},
    };
    // SCOPED_TRACE attaches the case's description to any failure inside the loop iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(backup::detect(c.bytes), c.want);
    }
}

// ---------------------------------------------------------------------------
// The savesets VMS wrote

// Expected values, from a separate decoding of the bytes (a short Python
// script following the layout in DEVELOPERS.md: block headers, records and
// attribute entries read by hand, the CRC-32 of each file's bytes from
// Python's zlib); the names and sizes agree with the listings in each
// saveset's own comments and with the kits' installation procedures.
TEST(real_savesets, list_every_file_with_its_size_format_and_contents)
{
    // One expected file: its saveset, full name, size in bytes, record format, record attributes,
    // record size and the CRC-32 of its contents.
    struct row {
        const char* saveset;
        const char* name;
        std::uint64_t size;
        unsigned format, attributes, record_size;
        std::uint32_t crc;
    };
    // Rows for each saveset are listed in the order the saveset stores its files, because the
    // listing is compared in order below.
    const row rows[] = {
        {"A1C032.A", "[JADE.A1JA$KITS101.CA]A1032COUNTRYA.REV_101;1", 372, 3, 4, 80, 0xca8b30d7},
        {"A1C032.A", "[JADE.A1JA$KITS101.CA]KIMARKET_INDEX.COM;1", 5368, 2, 2, 79, 0xb423464c},
        {"DCM_DTLVVA034.B", "[KIT_B]DCM_DTL$EXPORT_6200.EXE;1", 4608, 1, 0, 512, 0xe5d7c42f},
        {"DCM_DTLVVA034.B", "[KIT_B]DCM_DTL$IMPORT_6200.EXE;1", 4608, 1, 0, 512, 0x4ab32646},
        {"DCM_DTLVVA034.B", "[KIT_B]DCM_DTL$SRV.OBJ;1", 1746, 2, 0, 502, 0xd84e9cd4},
        {"DCM_DTLVVA034.B", "[KIT_B]DCM_DTL$SRV.OPT;1", 66, 2, 2, 30, 0xb80d881b},
        {"DCM_DTLVVA034.B", "[KIT_B]DCM_DTL$SRV_STARTUP.COM;1", 1264, 2, 2, 59, 0xbd10d71a},
        {"DCM_DTLVVA034.B", "[KIT_B]DTLNET_LIB.OLB;1", 14336, 1, 0, 512, 0x882088d3},
        {"DCM_DTLVVA034.B", "[KIT_B]DTL_SCMP_LIB.OLB;1", 5632, 1, 0, 512, 0x793576da},
        {"DCM_DTLVVA034.B", "[KIT_B]DTL_SRV_PROC.OBJ;1", 5778, 2, 0, 512, 0x360d8258},
        {"DCM_DTLVVA034.B", "[KIT_B]ILAN_DTLNET.OPT;1", 602, 2, 2, 44, 0x4c00854e},
        {"DCM_DTLVVA034.B", "[KIT_B]ILAN_DTLPEN.OPT;1", 840, 2, 2, 46, 0xb3c8e779},
        {"DCM_DTLVVA034.B", "[KIT_B]ILAN_DTL_SCMP.OPT;1", 386, 2, 2, 44, 0x4b742099},
        {"MS3013.A", "[BELL.MS300.KITA-V1_3-BL34]KITINSTAL.COM;1", 11270, 2, 2, 89, 0x8f39d8a5},
        {"MS3013.A", "[BELL.MS300.KITA-V1_3-BL34]MS3$013.RELEASE_NOTES;1", 17782, 2, 2, 74,
         0x91ddcb1f},
        {"ROBOT016.B", "[MRU.V16.KIT.VAX]MRD$RTL.EXE;1", 41854, 1, 0, 512, 0x509ea906},
        {"ROBOT016.B", "[MRU.V16.KIT.VAX]MRD$RTL.OLB;1", 74240, 1, 0, 512, 0x64a3d2b6},
        {"ROBOT016.B", "[MRU.V16.KIT.VAX]ROBOT$MESSAGE.EXE;1", 6252, 1, 0, 512, 0x97ae107d},
        {"ROBOT016.B", "[MRU.V16.KIT.VAX]ROBOT.EXE;1", 32256, 1, 0, 512, 0xbc605754},
        {"ROBOT016.B", "[MRU.V16.KIT.VAX]XROBOT.EXE;1", 100352, 1, 0, 512, 0x44adb7e3},
    };
    for (const char* saveset : {"A1C032.A", "DCM_DTLVVA034.B", "MS3013.A", "ROBOT016.B"}) {
        SCOPED_TRACE(saveset);
        const std::string path = SAVESETS + saveset;
        // Skips the test when the shared data files are not available.
        SKIP_WITHOUT_SHARED_FILE(path);
        const read_result r = read_path(path.c_str());
        EXPECT_EQ(r.status, 0);
        // The message after << is only built when the expectation fails, that is when events is
        // not empty, so front() is never called on an empty vector.
        EXPECT_TRUE(r.events.empty()) << backup::describe(r.events.front());
        ASSERT_EQ(r.savesets.size(), 1u);
        EXPECT_STREQ(r.savesets[0].info.name, saveset);
        EXPECT_TRUE(r.savesets[0].info.has_crc);
        std::vector<std::string> want;
        // Checks every attribute in the table for each of this saveset's files, and collects the
        // names in table order.
        for (const row& w : rows) {
            if (std::strcmp(w.saveset, saveset) != 0)
                continue;
            want.emplace_back(w.name);
            const read_file* f = r.find(w.name);
            ASSERT_NE(f, nullptr) << w.name;
            const file_attributes& a = f->entry.attributes;
            EXPECT_EQ(a.size_bytes, w.size) << w.name;
            // The bytes actually returned must match the size the attributes claim, not only the
            // attribute itself.
            EXPECT_EQ(f->contents.size(), w.size) << w.name;
            EXPECT_EQ(a.record_format, w.format) << w.name;
            EXPECT_EQ(a.record_attributes, w.attributes) << w.name;
            EXPECT_EQ(a.record_size, w.record_size) << w.name;
            EXPECT_EQ(crc_of(f->contents), w.crc) << w.name;
            EXPECT_TRUE(f->whole);
        }
        std::vector<std::string> got;
        for (const auto& f : r.savesets[0].files)
            got.push_back(f.name());
        // Compares against the reader's own listing, so an extra file, a missing one or a
        // different order fails here even when every lookup above succeeded.
        EXPECT_EQ(got, want);
    }
}

TEST(real_savesets, the_summary_and_every_attribute_of_a_file)
{
    const std::string path = SAVESETS + "A1C032.A";
    SKIP_WITHOUT_SHARED_FILE(path);
    const read_result r = read_path(path.c_str());
    ASSERT_EQ(r.savesets.size(), 1u);
    // Summary fields read from the saveset's first file, A1C032.A.
    const backup::saveset_info& i = r.savesets[0].info;
    EXPECT_EQ(i.block_size, 9216u); // /BLOCK=9000 rounded up to whole 512-byte blocks
    EXPECT_EQ(i.os, backup::OS_VAX);
    const backup::summary& s = i.summary;
    ASSERT_TRUE(s.known);
    // Checks only the first 41 characters, the /COMMENT qualifier and its text. The rest of the
    // command is checked by substring on the next line.
    EXPECT_EQ(std::string(s.command).substr(0, 41), "BACKUP/COMMENT=VAX/VMS SPKITBLD Procedure");
    EXPECT_NE(std::strstr(s.command, "/SAVE/BLOCK=9000/GROUP=25"), nullptr);
    EXPECT_STREQ(s.comment, "VAX/VMS SPKITBLD Procedure");
    EXPECT_STREQ(s.user, "BUILDER");
    EXPECT_STREQ(s.node, "_ZERO::");
    EXPECT_STREQ(s.device, "_DSA107:");
    EXPECT_STREQ(s.os_version, "V6.1");
    EXPECT_EQ(s.block_size, 9216u);
    EXPECT_EQ(s.group_size, 25u);
    // 1996-03-30 21:08:28.87 UTC; the index in the first file says it was
    // revised 30-MAR-1996 19:41:49.05, just before.
    EXPECT_EQ(s.written.unix_seconds, 828220108);
    const read_file* f = r.find("[JADE.A1JA$KITS101.CA]A1032COUNTRYA.REV_101;1");
    ASSERT_NE(f, nullptr);
    const backup::entry& e = f->entry;
    const file_attributes& a = e.attributes;
    // The entry splits the full name at the end of the bracketed directory, 22 characters here.
    // The attributes hold only the part after it.
    EXPECT_EQ(e.directory_length, std::strlen("[JADE.A1JA$KITS101.CA]"));
    EXPECT_STREQ(a.name, "A1032COUNTRYA.REV_101;1");
    EXPECT_EQ(a.fid.number, 0x4FDCu);
    EXPECT_EQ(a.fid.sequence, 0x1Fu);
    EXPECT_EQ(a.fid.rvn, 1u);
    EXPECT_EQ(a.back_link.number, 0x49F3u);
    EXPECT_EQ(a.back_link.sequence, 0x39u);
    EXPECT_EQ(a.owner.group, 1u);
    EXPECT_EQ(a.owner.member, 4u);
    EXPECT_EQ(a.protection, 0xFA00u);
    EXPECT_EQ(a.record_format, RECFMT_VFC);
    EXPECT_EQ(a.record_attributes, RECATTR_PRINT);
    EXPECT_EQ(a.vfc_size, 2u);
    // These agree with the 372-byte size in the listing test: (eof_block − 1) × 512 +
    // first_free_byte = 0 + 372.
    EXPECT_EQ(a.highest_block, 4u);
    EXPECT_EQ(a.eof_block, 1u);
    EXPECT_EQ(a.first_free_byte, 372u);
    EXPECT_EQ(e.allocation, 4u);
    EXPECT_EQ(a.revision_count, 4u);
    EXPECT_FALSE(a.directory);
    EXPECT_EQ(a.created.unix_seconds, 828214908); // 1996-03-30 19:41:48
    EXPECT_EQ(a.revised.unix_seconds, 828220106); // 21:08:26, as the summary's
    EXPECT_TRUE(a.expires.known);
    EXPECT_FALSE(a.backup.known);
}

// Checked by hand: KIMARKET_INDEX.COM decoded as variable-length records is a
// DCL procedure of 128 lines whose first is a line of asterisks and whose
// history names its author and date; DCM_DTL$EXPORT_6200.EXE begins with a
// VAX image header: header size 0xB0, the image name counted at byte 0x60,
// its ident "DTL V3.4A-000" (the kit's version, as the saveset's comment
// says) at 0x88, then the shareable images it links to (VAXCRTL, LIBRTL...).
TEST(real_savesets, a_text_file_and_a_binary_checked_by_hand)
{
    const std::string text_path = SAVESETS + "A1C032.A";
    const std::string binary_path = SAVESETS + "DCM_DTLVVA034.B";
    SKIP_WITHOUT_SHARED_FILE(text_path);
    SKIP_WITHOUT_SHARED_FILE(binary_path);
    const read_result t = read_path(text_path.c_str());
    const read_file* com = t.find("[JADE.A1JA$KITS101.CA]KIMARKET_INDEX.COM;1");
    ASSERT_NE(com, nullptr);
    // Decodes the procedure's contents as length-prefixed records. The counts and lines must match
    // the hand reading exactly, including trailing spaces and tabs.
    const auto lines = var_lines(com->contents);
    ASSERT_EQ(lines.size(), 128u);
    EXPECT_EQ(lines[0], "$!" + std::string(71, '*'));
    EXPECT_EQ(lines[2], "$! K I M A R K E T _ I N D E X . C O M ");
    EXPECT_EQ(lines[9], "$ a1$dialect_COUNT == 1");
    EXPECT_EQ(lines[127], "$!\t\t\t\t\t\tthe currently loaded tape.  ");

    const read_result b = read_path(binary_path.c_str());
    const read_file* exe = b.find("[KIT_B]DCM_DTL$EXPORT_6200.EXE;1");
    ASSERT_NE(exe, nullptr);
    const auto& x = exe->contents;
    ASSERT_EQ(x.size(), 4608u);
    // The first word is little-endian 0x00B0, the header size given in the comment above.
    EXPECT_EQ(x[0], 0xB0);
    EXPECT_EQ(x[1], 0x00);
    // A counted string: the length byte at 0x60, then that many characters starting at 0x61. The
    // two lines after it read the same way from 0x88 and 0x100.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&x[0x61]), x[0x60]), "DCM_DTL$EXPORT_6200");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&x[0x89]), x[0x88]), "DTL V3.4A-000");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&x[0x101]), x[0x100]), "VAXCRTL_001");
}

TEST(real_savesets, damage_rebuilt_or_reported_and_a_pipe_read_alike)
{
    const std::string path = SAVESETS + "ROBOT016.B";
    SKIP_WITHOUT_SHARED_FILE(path);
    const auto original = file_bytes(path.c_str());
    const read_result clean = read_path(path.c_str());
    ASSERT_EQ(clean.status, 0);

    // Reads the same bytes through a pipe, where the reader cannot seek. Every file's contents
    // must equal those read from the path, file by file in the same order.
    const read_result piped = read_through_pipe(original);
    EXPECT_EQ(piped.status, 0);
    ASSERT_EQ(piped.savesets.size(), 1u);
    ASSERT_EQ(piped.savesets[0].files.size(), clean.savesets[0].files.size());
    for (std::size_t i = 0; i < piped.savesets[0].files.size(); ++i)
        EXPECT_EQ(piped.savesets[0].files[i].contents, clean.savesets[0].files[i].contents);

    // One bit of block 3 (data of MRD$RTL.EXE): rebuilt, every byte as before.
    auto one = original;
    // Blocks of this saveset are 9216 bytes, numbered from 1, so this offset is 5000 bytes into
    // block 3, past its 256-byte header.
    one[9216 * 2 + 5000] ^= 0x10;
    const read_result rebuilt = read_bytes(one);
    EXPECT_EQ(rebuilt.status, 0);
    // Exactly one event: the damaged block was recovered from its group's XOR block, so the status
    // stays 0.
    EXPECT_EQ(rebuilt.codes(), std::vector{error_code::block_rebuilt});
    EXPECT_EQ(rebuilt.events[0].block, 3u);
    for (std::size_t i = 0; i < clean.savesets[0].files.size(); ++i)
        EXPECT_EQ(rebuilt.savesets[0].files[i].contents, clean.savesets[0].files[i].contents);

    // Blocks 3 and 5 of one group: neither can be rebuilt. Block 5 held the
    // second file's attribute record: block 6's header still names it.
    auto two = one;
    // 9216 × 4 + 300 is byte 300 of block 5.
    two[9216 * 4 + 300] ^= 0x10;
    const read_result lost = read_bytes(two);
    // Status 1 means the read went on with losses. This differs from status 2, which is used when
    // nothing could be read.
    EXPECT_EQ(lost.status, 1);
    const read_file* exe = lost.find("[MRU.V16.KIT.VAX]MRD$RTL.EXE;1");
    ASSERT_NE(exe, nullptr);
    EXPECT_FALSE(exe->whole);
    // The file whose attribute record was lost is absent from the listing altogether, not listed
    // as partial.
    EXPECT_EQ(lost.find("[MRU.V16.KIT.VAX]MRD$RTL.OLB;1"), nullptr);
    // A file stored after the damaged group is still read whole, so reading continues past the
    // lost blocks.
    EXPECT_TRUE(lost.find("[MRU.V16.KIT.VAX]XROBOT.EXE;1")->whole);
    std::vector<std::string> said;
    for (const auto& e : lost.events)
        said.push_back(backup::describe(e));
    // The events in the order they are raised: first the two lost blocks, then the missing ranges
    // of the file they belonged to, then the file skipped for lack of attributes.
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "block 3 is damaged and could not be rebuilt (2 blocks of its group are bad)",
                  "block 5 is damaged and could not be rebuilt (2 blocks of its group are bad)",
                  "[MRU.V16.KIT.VAX]MRD$RTL.EXE;1: blocks 34 to 50 are missing from the saveset",
                  "[MRU.V16.KIT.VAX]MRD$RTL.EXE;1: blocks 68 to 82 are missing from the saveset",
                  "[MRU.V16.KIT.VAX]MRD$RTL.OLB;1: its attributes were in a lost block; its "
                  "data is skipped",
              }));
}

// ---------------------------------------------------------------------------
// Savesets written by the builder

namespace {

// Files of every record format, a directory tree, several versions, files of
// many blocks, an empty file and one whose contents BACKUP did not save.
std::vector<ssbuild::vms_file> sample_files()
{
    using ssbuild::vms_file;
    std::vector<vms_file> files;
    // Characteristics bit 0x2000 marks a directory, as expect_files_as_written checks. This file's
    // fid is the one the next entry names as its directory.
    vms_file dir{.name = "[000000]USERS.DIR;1",
                 .contents = patterned(1024, 9),
                 .record_format = RECFMT_VARIABLE,
                 .record_attributes = RECATTR_NO_SPAN,
                 .record_size = 512,
                 .fid = {30, 2, 0},
                 .characteristics = 0x2000};
    files.push_back(dir);
    // Its directory field repeats USERS.DIR's fid {30, 2, 0}, so the back link read back must be
    // 30.
    files.push_back({.name = "[USERS]SMITH.DIR;1",
                     .contents = patterned(512, 8),
                     .fid = {31, 1, 0},
                     .directory = {30, 2, 0},
                     .characteristics = 0x2000});
    // Version 2 is added before version 1, and the reader must keep this order. The record size of
    // 14 is the length of the longest record, "second version". The owner group is octal 0200,
    // which is 128.
    files.push_back({.name = "[USERS.SMITH]NOTES.TXT;2",
                     .contents = var_records({"second version", "of the notes", ""}),
                     .record_size = 14,
                     .directory = {31, 1, 0},
                     .owner_group = 0200,
                     .owner_member = 3,
                     .protection = 0xEE00,
                     .revision = 7,
                     .created = ssbuild::vms_time(1999, 12, 31, 23, 59, 58),
                     .revised = ssbuild::vms_time(2000, 1, 1, 0, 0, 1),
                     .expires = ssbuild::vms_time(2038, 1, 19),
                     .backup = ssbuild::vms_time(2001, 9, 9, 1, 46, 40)});
    files.push_back({.name = "[USERS.SMITH]NOTES.TXT;1",
                     .contents = var_records({"first"}),
                     .directory = {31, 1, 0}});
    // 40 × 512 = 20480 bytes: a file of many whole blocks.
    files.push_back({.name = "[USERS.SMITH]IMAGE.EXE;3",
                     .contents = patterned(40 * 512, 1),
                     .record_format = RECFMT_FIXED,
                     .record_attributes = 0,
                     .record_size = 512,
                     .characteristics = 0x80});
    // 12345 bytes is 823 records of 15 bytes and ends 57 bytes into its twenty-fifth block, so the
    // last block is partial.
    files.push_back({.name = "[USERS.SMITH]ODD.DAT;1",
                     .contents = patterned(12345, 2),
                     .record_format = RECFMT_FIXED,
                     .record_attributes = 0,
                     .record_size = 15});
    files.push_back({.name = "[USERS.SMITH]PRINT.LIS;1",
                     .contents = patterned(3000, 3),
                     .record_format = RECFMT_VFC,
                     .record_attributes = RECATTR_PRINT,
                     .record_size = 133,
                     .vfc_size = 2});
    files.push_back({.name = "[USERS.SMITH]STREAM.C;1",
                     .contents = bytes_of("int main;\n"),
                     .record_format = RECFMT_STREAM_LF,
                     .record_attributes = RECATTR_IMPLIED_CR});
    files.push_back({.name = "[USERS.SMITH]STM.TXT;1",
                     .contents = bytes_of("a\r\nb\r\n"),
                     .record_format = RECFMT_STREAM});
    files.push_back({.name = "[USERS.SMITH]MAC.TXT;1",
                     .contents = bytes_of("a\rb\r"),
                     .record_format = RECFMT_STREAM_CR});
    files.push_back({.name = "[USERS.SMITH]RAW.BIN;1",
                     .contents = patterned(1000, 4),
                     .record_format = RECFMT_UNDEFINED,
                     .record_attributes = 0});
    files.push_back({.name = "[USERS.SMITH]FORTRAN.OUT;1",
                     .contents = var_records({"1PAGE"}),
                     .record_attributes = RECATTR_FORTRAN});
    // No contents and default attributes: a zero-length file must still be listed and read whole.
    files.push_back({.name = "[USERS.SMITH]EMPTY.DAT;1"});
    // save_data false: its size of 2048 is recorded, but the reader must return no contents for
    // it.
    files.push_back({.name = "[USERS.SMITH]SCRATCH.TMP;1",
                     .contents = patterned(2048, 5),
                     .characteristics = 0x0002,
                     .save_data = false});
    // The largest file, and the last; the index test reads it backwards by position.
    files.push_back(
        {.name = "[USERS.SMITH]BIG.DAT;1", .contents = patterned(100000, 6), .record_blocks = 3});
    return files;
}

void expect_files_as_written(const read_saveset& got, const std::vector<ssbuild::vms_file>& want)
{
    // Files must come back in the same count and order as they were written, because they are
    // paired by index.
    ASSERT_EQ(got.files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const ssbuild::vms_file& w = want[i];
        const read_file& f = got.files[i];
        SCOPED_TRACE(w.name);
        const file_attributes& a = f.entry.attributes;
        EXPECT_EQ(f.name(), w.name);
        EXPECT_EQ(a.size_bytes, w.contents.size());
        // For a file whose data was not saved, the size attribute still holds the original length
        // but the contents are empty.
        if (w.save_data)
            EXPECT_EQ(f.contents, w.contents);
        else
            EXPECT_TRUE(f.contents.empty());
        EXPECT_TRUE(f.whole);
        EXPECT_EQ(a.record_format, w.record_format);
        EXPECT_EQ(a.record_attributes, w.record_attributes);
        EXPECT_EQ(a.record_size, w.record_size);
        EXPECT_EQ(a.vfc_size, w.vfc_size);
        EXPECT_EQ(a.owner.group, w.owner_group);
        EXPECT_EQ(a.owner.member, w.owner_member);
        EXPECT_EQ(a.protection, w.protection);
        EXPECT_EQ(a.file_characteristics, w.characteristics);
        // The directory flag must follow characteristics bit 0x2000 and no other source.
        EXPECT_EQ(a.directory, (w.characteristics & 0x2000) != 0);
        EXPECT_EQ(a.revision_count, w.revision);
        EXPECT_EQ(a.created.ticks, w.created);
        EXPECT_EQ(a.revised.ticks, w.revised);
        EXPECT_EQ(a.expires.ticks, w.expires);
        EXPECT_EQ(a.backup.ticks, w.backup);
        // The fid is only checked when the file was given one. Otherwise whatever number the
        // builder chose is accepted.
        if (w.fid.number != 0) {
            EXPECT_EQ(a.fid.number, w.fid.number);
        }
        // A file with no directory given is expected to have back link number 4.
        EXPECT_EQ(a.back_link.number, w.directory.number != 0 ? w.directory.number : 4u);
    }
}

} // namespace

TEST(saveset_reader, gives_every_file_as_written_whatever_the_block_and_group_sizes)
{
    // Each case builds the same sample files with a different block size, group size, CRC setting
    // and operating system.
    struct {
        const char* what;
        std::uint32_t block_size, group_size;
        bool crc;
        std::uint16_t os;
    } cases[] = {
        {"small blocks, groups of 3", 2048, 3, true, ssbuild::OS_VAX},
        {"8 KiB, groups of 10", 8192, 10, true, ssbuild::OS_VAX},
        {"largest tape blocks, one block a group", 32256, 1, true, ssbuild::OS_ALPHA},
        {"no XOR blocks", 4096, 0, true, ssbuild::OS_VAX},
        {"no CRCs", 8192, 10, false, ssbuild::OS_ALPHA},
        {"groups of the most blocks", 2048, 100, true, ssbuild::OS_VAX},
    };
    const auto files = sample_files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ssbuild::saveset_options o;
        o.name = "SAMPLE.BCK";
        o.block_size = c.block_size;
        o.group_size = c.group_size;
        o.crc = c.crc;
        o.os = c.os;
        o.user = "SMITH";
        // The saveset's write time must come back unchanged in the summary, tick for tick.
        o.written = ssbuild::vms_time(2024, 2, 29, 12, 0, 0);
        const auto s = ssbuild::build_saveset(o, files);
        const read_result r = read_bytes(s.bytes);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.events.empty()) << backup::describe(r.events.front());
        ASSERT_EQ(r.savesets.size(), 1u);
        const backup::saveset_info& i = r.savesets[0].info;
        EXPECT_STREQ(i.name, "SAMPLE.BCK");
        EXPECT_EQ(i.block_size, c.block_size);
        EXPECT_EQ(i.has_crc, c.crc);
        EXPECT_EQ(i.os, c.os);
        EXPECT_STREQ(i.summary.user, "SMITH");
        EXPECT_EQ(i.summary.group_size, c.group_size);
        EXPECT_EQ(i.summary.written.ticks, o.written);
        expect_files_as_written(r.savesets[0], files);
    }
}

TEST(saveset_reader, whole_blocks_when_asked_and_the_same_from_a_pipe)
{
    ssbuild::saveset_options o;
    o.block_size = 4096;
    const std::vector<ssbuild::vms_file> files = {
        {.name = "[A]ODD.DAT;1", .contents = patterned(1500, 1)},
        {.name = "[A]EVEN.DAT;1", .contents = patterned(2048, 2)},
    };
    const auto s = ssbuild::build_saveset(o, files);
    // A pipe read must give the exact sizes, the same as a file read.
    const read_result cut = read_through_pipe(s.bytes);
    EXPECT_EQ(cut.status, 0);
    ASSERT_EQ(cut.savesets.size(), 1u);
    expect_files_as_written(cut.savesets[0], files);
    const read_result whole = read_bytes(s.bytes, {.whole_blocks = true});
    ASSERT_EQ(whole.savesets.size(), 1u);
    // With whole_blocks, 1500 bytes come back padded to 3 × 512 = 1536. The 2048-byte file is
    // unchanged because it already ends on a block boundary.
    EXPECT_EQ(whole.savesets[0].files[0].contents.size(), 1536u); // three blocks as stored
    EXPECT_EQ(whole.savesets[0].files[1].contents.size(), 2048u);
}

TEST(saveset_reader, tape_images_with_and_without_labels_one_saveset_or_several)
{
    ssbuild::saveset_options o;
    o.block_size = 2048;
    o.group_size = 4;
    std::vector<ssbuild::saveset> savesets;
    std::vector<std::vector<ssbuild::vms_file>> contents;
    // Builds three savesets, one file each, with the same options apart from the name.
    for (const char* name : {"FIRST.BCK", "SECOND.BCK", "THIRD.BCK"}) {
        o.name = name;
        // contents.size() is read before the push_back, so the files are 5000, 8000 and 11000
        // bytes.
        contents.push_back({{.name = std::string("[KIT]") + name + ";1",
                             .contents = patterned(5000 + contents.size() * 3000, 7)}});
        savesets.push_back(ssbuild::build_saveset(o, contents.back()));
    }
    struct {
        const char* what;
        bool labels;
        std::size_t count;
        const char* pick;
        std::vector<std::size_t> want; // the savesets read, by position
    } cases[] = {
        {"labelled, one", true, 1, nullptr, {0}},
        {"unlabelled, one", false, 1, nullptr, {0}},
        {"labelled, three in turn", true, 3, nullptr, {0, 1, 2}},
        {"unlabelled, three in turn", false, 3, nullptr, {0, 1, 2}},
        {"labelled, one picked by name", true, 3, "second.bck", {1}},
        {"unlabelled, one picked by the name in its blocks", false, 3, "THIRD.BCK", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The tape holds only the first count savesets.
        const std::vector<ssbuild::saveset> on_tape(savesets.begin(),
                                                    savesets.begin() + static_cast<long>(c.count));
        const auto tape = ssbuild::build_tape(on_tape, {.labels = c.labels});
        for (const bool pipe : {false, true}) {
            const read_result r = pipe ? read_through_pipe(tape, {.saveset = c.pick})
                                       : read_bytes(tape, {.saveset = c.pick});
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.events.empty()) << backup::describe(r.events.front());
            ASSERT_EQ(r.savesets.size(), c.want.size());
            for (std::size_t i = 0; i < c.want.size(); ++i) {
                const read_saveset& got = r.savesets[i];
                // Each saveset read must be the one at the expected position. The ordinal counts
                // from 1: position 1 is ordinal 2.
                EXPECT_EQ(std::string(got.info.name), savesets[c.want[i]].name);
                EXPECT_EQ(got.info.labelled, c.labels);
                EXPECT_EQ(got.info.ordinal, c.want[i] + 1);
                expect_files_as_written(got, contents[c.want[i]]);
            }
        }
    }
    // Asking for a name that is on no saveset of the tape gives status 2 and a single
    // saveset_not_found event.
    const read_result none = read_bytes(ssbuild::build_tape(savesets), {.saveset = "FOURTH.BCK"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.codes(), std::vector{error_code::saveset_not_found});
    // A raw dump of the tape's records is a saveset file.
    const read_result raw = read_bytes(savesets[1].bytes);
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.savesets.size(), 1u);
}

TEST(saveset_reader, what_is_not_a_saveset_is_refused)
{
    const read_result text = read_bytes(bytes_of("hello, world\n"));
    // Refusal shows up in open_error, not in events, and gives status 2.
    EXPECT_EQ(text.open_error.code, error_code::not_a_saveset);
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(backup::describe(text.open_error),
              "not a BACKUP saveset or a tape image holding one");
    // A path that cannot be opened is reported as open_failed, not as not_a_saveset.
    const read_result missing = read_path("/nonexistent/saveset.bck");
    EXPECT_EQ(missing.open_error.code, error_code::open_failed);
    EXPECT_EQ(missing.status, 2);
}

// ---------------------------------------------------------------------------
// Damaged savesets: one sound saveset of three files (the second spans many
// blocks) in 2048-byte blocks, groups of 3 (blocks 4, 8, 12... are XOR
// blocks), and one way of damaging it per row.

namespace {

// Size of a block header. Data records begin this far into a block that starts with data.
constexpr std::size_t HEADER = 256;

// The inputs to build_saveset, kept separate so a case can change them before the saveset is
// built.
struct fixture {
    ssbuild::saveset_options options;
    std::vector<ssbuild::vms_file> files;
};

fixture damage_fixture()
{
    fixture f;
    f.options.name = "DAMAGE.BCK";
    f.options.block_size = 2048;
    f.options.group_size = 3;
    // B is 20000 bytes, which is 40 blocks of 512 at its end. With about 1792 bytes of data per
    // 2048-byte block, it spans many saveset blocks.
    f.files = {
        {.name = "[D]A.TXT;1", .contents = var_records({"alpha", "beta", "gamma"})},
        {.name = "[D]B.DAT;1",
         .contents = patterned(20000, 11),
         .record_format = RECFMT_FIXED,
         .record_attributes = 0,
         .record_size = 512},
        {.name = "[D]C.DAT;1", .contents = patterned(1000, 12)},
    };
    return f;
}

// Writes a little-endian 16-bit value. at() throws instead of writing outside the buffer.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v)
{
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

// Where a run of bytes first appears.
std::size_t find_bytes(const std::vector<std::uint8_t>& hay, const std::string& needle)
{
    const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    // Returns hay.size() when the needle does not occur.
    return static_cast<std::size_t>(it - hay.begin());
}

struct damage_case {
    const char* what;
    // Each hook is applied in turn: change_files before building, change_bytes to the built
    // saveset, then change_tape to the tape image when tape is set.
    void (*change_files)(fixture&);          // before building, or nullptr
    void (*change_bytes)(ssbuild::saveset&); // after, or nullptr
    bool tape;                               // read as an unlabelled tape image
    void (*change_tape)(std::vector<std::uint8_t>&, const ssbuild::saveset&);
    // Compared in order with the reader's event codes.
    std::vector<error_code> codes; // the events, in order
    int status;
    // Holds one entry for each listed file only, in file order. For example, {true, true} with
    // listed {true, false, true} is A whole and C whole.
    std::vector<bool> whole; // A, B, C: read whole (absent: not listed)
    std::vector<bool> listed;
};

// The first data record of block n: its header at HEADER when the block starts with data.
std::size_t first_record(const ssbuild::saveset& s, std::uint32_t n)
{
    // Adds the header size to the start of block n, which is only the first record when block n
    // begins with data.
    return ssbuild::block_offset(s, n) + HEADER;
}

const damage_case damage_cases[] = {
    {"a flipped bit in a data block is rebuilt",
     nullptr,
     [](ssbuild::saveset& s) { ssbuild::flip_bit(s, 2, 1000); },
     false,
     nullptr,
     {error_code::block_rebuilt},
     0,
     {true, true, true},
     {true, true, true}},
    {"a flipped bit in the header of block 1 is rebuilt",
     nullptr,
     [](ssbuild::saveset& s) { ssbuild::flip_bit(s, 1, 0x22, 1); },
     false,
     nullptr,
     {error_code::block_rebuilt},
     0,
     {true, true, true},
     {true, true, true}},
    {"a damaged block size in block 1: the size is found by block 2",
     nullptr,
     [](ssbuild::saveset& s) { put16(s.bytes, 0x28, 4096); },
     false,
     nullptr,
     {error_code::block_rebuilt},
     0,
     {true, true, true},
     {true, true, true}},
    {"a flipped bit in an XOR block loses nothing",
     nullptr,
     [](ssbuild::saveset& s) { ssbuild::flip_bit(s, 4, 1000); },
     false,
     nullptr,
     {error_code::xor_block_bad},
     0,
     {true, true, true},
     {true, true, true}},
    {"two bad blocks in one group are reported with the file's blocks",
     nullptr,
     [](ssbuild::saveset& s) {
         // Blocks 5 and 6 share the group of 5 to 7 with XOR block 8. Two bad blocks in one group
         // cannot be rebuilt, and both belong to B.
         ssbuild::flip_bit(s, 5, 1000);
         ssbuild::flip_bit(s, 6, 1000);
     },
     false,
     nullptr,
     {error_code::block_lost, error_code::block_lost, error_code::file_blocks_missing},
     1,
     {true, false, true},
     {true, true, true}},
    {"a bad block without XOR blocks is lost",
     [](fixture& f) { f.options.group_size = 0; },
     [](ssbuild::saveset& s) { ssbuild::flip_bit(s, 4, 1000); },
     false,
     nullptr,
     {error_code::block_lost, error_code::file_blocks_missing},
     1,
     {true, false, true},
     {true, true, true}},
    {"cut inside a block: the files before are whole, the one cut is named",
     nullptr,
     [](ssbuild::saveset& s) { s.bytes.resize(ssbuild::block_offset(s, 7) + 100); },
     false,
     nullptr,
     {error_code::block_lost, error_code::file_blocks_missing, error_code::truncated},
     1,
     {true, false},
     {true, true, false}},
    {"cut at a block boundary",
     nullptr,
     [](ssbuild::saveset& s) { s.bytes.resize(ssbuild::block_offset(s, 7)); },
     false,
     nullptr,
     {error_code::file_blocks_missing, error_code::truncated},
     1,
     {true, false},
     {true, true, false}},
    {"a record that claims to run past its block",
     nullptr,
     [](ssbuild::saveset& s) {
         // The record's length word claims far more than a block. The CRC is then recomputed so
         // that the reader sees a sound block with a bad structure, not a CRC error that XOR would
         // repair.
         put16(s.bytes, first_record(s, 6), 0xFFF0);
         ssbuild::reseal_block(s, 6);
     },
     false,
     nullptr,
     {error_code::record_past_block, error_code::file_blocks_missing},
     1,
     {true, false, true},
     {true, true, true}},
    {"a data record that is not whole blocks",
     nullptr,
     [](ssbuild::saveset& s) {
         const std::size_t at = first_record(s, 6);
         // 1520 is not a multiple of 512. The record header is 16 bytes, so zero words are written
         // right after the shortened data and the rest of the block reads as an empty record.
         put16(s.bytes, at, 1520);
         put16(s.bytes, at + 16 + 1520, 0); // a null record after it
         put16(s.bytes, at + 16 + 1520 + 2, 0);
         ssbuild::reseal_block(s, 6);
     },
     false,
     nullptr,
     {error_code::record_bad_size, error_code::file_blocks_missing},
     1,
     {true, false, true},
     {true, true, true}},
    {"an end-of-file block that lies",
     [](fixture& f) { f.files[2].eof_block = 1000; },
     nullptr,
     false,
     nullptr,
     {error_code::file_blocks_missing},
     1,
     {true, true, false},
     {true, true, true}},
    {"an attribute of the wrong size is ignored",
     [](fixture& f) {
         // An extra attribute entry of type 0x2C with three bytes of value. The reader ignores it
         // and reports it, without any loss, so the status is 0.
         f.files[2].extra = {{0x2C, {1, 2, 3}}};
     },
     nullptr,
     false,
     nullptr,
     {error_code::attribute_bad_size},
     0,
     {true, true, true},
     {true, true, true}},
    {"an attribute entry that runs past its record",
     [](fixture& f) {
         f.files[2].extra = {{0x99, bytes_of("MARKER!!")}};
     },
     [](ssbuild::saveset& s) {
         // Overwrites the word four bytes ahead of the marker's value, the entry's length per the
         // case name, with 0x7000.
         const std::size_t at = find_bytes(s.bytes, "MARKER!!");
         put16(s.bytes, at - 4, 0x7000);
         // Converts the absolute offset to a 1-based block number. For example, an offset of 2100
         // with 2048-byte blocks gives 2100 / 2048 + 1 = block 2.
         ssbuild::reseal_block(s, static_cast<std::uint32_t>(at / s.block_size + 1));
     },
     false,
     nullptr,
     {error_code::attribute_past_record},
     1,
     {true, true, true},
     {true, true, true}},
    {"a file record without a name: its data is skipped",
     [](fixture& f) { f.files[1].name_entry = false; },
     nullptr,
     false,
     nullptr,
     {error_code::no_file_name},
     1,
     {true, true},
     {true, false, true}},
    {"the summary's group size lies",
     [](fixture& f) { f.options.summary_group_size = 7; },
     nullptr,
     false,
     nullptr,
     {},
     0,
     {true, true, true},
     {true, true, true}},
    {"a block twice",
     nullptr,
     [](ssbuild::saveset& s) {
         // at is the start of block 3, so the copied range is block 2. It is inserted in front of
         // block 3, and block 2 appears twice in a row.
         const auto at = static_cast<long>(ssbuild::block_offset(s, 3));
         std::vector<std::uint8_t> copy(s.bytes.begin() + at - s.block_size, s.bytes.begin() + at);
         s.bytes.insert(s.bytes.begin() + at, copy.begin(), copy.end());
     },
     false,
     nullptr,
     {error_code::block_out_of_order},
     0,
     {true, true, true},
     {true, true, true}},
    {"a tape record lost is rebuilt",
     nullptr,
     nullptr,
     true,
     [](std::vector<std::uint8_t>& tape, const ssbuild::saveset& s) {
         // Each tape record is the block framed by a 4-byte length before and after.
         const std::size_t record = s.block_size + 8;
         // The unlabelled image starts with block 1's record, so the sixth record, at 5 × record,
         // holds block 6. It is rebuilt from the group of 5 to 7 with XOR block 8.
         const auto at = static_cast<long>(5 * record); // block 6
         tape.erase(tape.begin() + at, tape.begin() + at + static_cast<long>(record));
     },
     {error_code::block_rebuilt},
     0,
     {true, true, true},
     {true, true, true}},
    {"a tape record whose lengths disagree ends the image",
     nullptr,
     nullptr,
     true,
     [](std::vector<std::uint8_t>& tape, const ssbuild::saveset& s) {
         // 6 × (block_size + 8) is the end of the sixth record, so the 4 bytes before it are block
         // 6's closing length word.
         tape.at(6 * (s.block_size + 8) - 4) ^= 1; // the closing length of block 6
     },
     {error_code::tape_framing, error_code::file_blocks_missing, error_code::truncated},
     1,
     {true, false},
     {true, true, false}},
};

} // namespace

TEST(saveset_damage, every_kind_of_damage_is_rebuilt_or_reported_and_the_rest_read)
{
    for (const damage_case& c : damage_cases) {
        SCOPED_TRACE(c.what);
        fixture f = damage_fixture();
        // A fresh fixture each time, so one case's changes never reach the next.
        if (c.change_files != nullptr)
            c.change_files(f);
        ssbuild::saveset s = ssbuild::build_saveset(f.options, f.files);
        if (c.change_bytes != nullptr)
            c.change_bytes(s);
        // A copy of the saveset bytes. For tape cases it is replaced by an unlabelled image and
        // then damaged.
        std::vector<std::uint8_t> input = s.bytes;
        if (c.tape) {
            input = ssbuild::build_tape({s}, {.labels = false});
            c.change_tape(input, s);
        }
        // Every case must give the same result from a file and from a pipe.
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
            const read_result r = pipe ? read_through_pipe(input) : read_bytes(input);
            std::string said;
            for (const auto& e : r.events)
                said += backup::describe(e) + "\n";
            EXPECT_EQ(r.codes(), c.codes) << said;
            EXPECT_EQ(r.status, c.status) << said;
            // An ASSERT failure returns from the whole test body, so the remaining cases are not
            // run.
            ASSERT_EQ(r.savesets.size(), 1u);
            std::size_t whole_index = 0;
            for (std::size_t i = 0; i < f.files.size(); ++i) {
                const read_file* got = r.find(f.files[i].name);
                // Looks up each file by name. A file that is expected to be absent must not be
                // found.
                EXPECT_EQ(got != nullptr, c.listed[i]) << f.files[i].name;
                if (got == nullptr)
                    continue;
                // Guards the indexing into whole, which only has entries for listed files.
                ASSERT_LT(whole_index, c.whole.size());
                EXPECT_EQ(got->whole, c.whole[whole_index++]) << f.files[i].name;
                // Contents are compared only for whole files whose eof_block the case did not
                // change.
                if (got->whole && f.files[i].eof_block == std::nullopt) {
                    EXPECT_EQ(got->contents, f.files[i].contents) << f.files[i].name;
                }
            }
        }
    }
}

TEST(saveset_damage, messages_name_the_blocks_and_the_file)
{
    fixture f = damage_fixture();
    ssbuild::saveset s = ssbuild::build_saveset(f.options, f.files);
    // Combines the rebuild of block 2 with the cut inside block 7 from the damage table.
    ssbuild::flip_bit(s, 2, 1000);
    s.bytes.resize(ssbuild::block_offset(s, 7) + 100);
    const read_result r = read_bytes(s.bytes);
    std::vector<std::string> said;
    for (const auto& e : r.events)
        said.push_back(backup::describe(e));
    ASSERT_EQ(said.size(), 4u);
    EXPECT_EQ(said[0], "block 2 rebuilt from its group's XOR block");
    // Block 7's group would need XOR block 8, which the cut removed.
    EXPECT_EQ(said[1], "block 7 is damaged and could not be rebuilt (its group's XOR block is "
                       "missing or bad)");
    // B's missing data is given in its own 512-byte block numbers, not saveset blocks.
    EXPECT_EQ(said[2], "[D]B.DAT;1: blocks 14 to 40 are missing from the saveset");
    EXPECT_EQ(said[3], "the saveset ends early, after block 7; the first file not whole is "
                       "[D]B.DAT;1");
    // A 12-byte buffer holds 11 characters and a terminating null.
    char small[12];
    // The return value is the full message length, while the buffer receives only the truncated,
    // null-terminated prefix.
    EXPECT_EQ(backup::describe(r.events[0], small, sizeof small), said[0].size());
    EXPECT_STREQ(small, "block 2 reb");
}

// ---------------------------------------------------------------------------
// The mount index and random reads

namespace {

// Reads file i of the index in pieces of the given size from offset.
std::vector<std::uint8_t> read_indexed(backup::saveset_index& x, backup::reader& r, std::size_t i,
                                       std::uint64_t offset, std::size_t piece, backup::error& e)
{
    // Collects the bytes read, asking each time at offset plus what has been read so far.
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(piece);
    // The guard limits the number of calls; a read that keeps returning bytes cannot loop forever.
    for (int guard = 0; guard < 100000; ++guard) {
        const std::size_t n = x.read(r, i, offset + out.size(), buf, e);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        // Zero bytes means the end of the file. An error stops the loop, keeping what was read
        // before it.
        if (n == 0 || e.code != error_code::none)
            break;
    }
    return out;
}

} // namespace

TEST(saveset_index, reads_any_file_at_any_offset)
{
    ssbuild::saveset_options o;
    o.block_size = 2048;
    o.group_size = 3;
    const auto files = sample_files();
    ssbuild::saveset s = ssbuild::build_saveset(o, files);
    // The damage is only in the file's bytes. The index is built over the damaged file, and reads
    // through it must still return the original data.
    ssbuild::flip_bit(s, 6, 700); // rebuilt when it is read
    scratch_file path(s.bytes);
    backup::reader r;
    ASSERT_EQ(r.open(path.path()).code, error_code::none);
    backup::saveset_index x;
    // Builds the index by scanning the saveset through the reader. Reads below need this index.
    ASSERT_EQ(x.build(r).code, error_code::none);
    ASSERT_EQ(x.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        EXPECT_EQ(x.file(i).name, files[i].name);
        // A file whose data was not saved has no contents to read back.
        if (!files[i].save_data)
            continue;
        const auto& want = files[i].contents;
        // Pieces of 1000 bytes take many calls. Pieces of 65536 cover most files in one call.
        for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
            for (const std::uint64_t from :
                 {std::uint64_t{0}, std::uint64_t{511}, std::uint64_t{5000}}) {
                backup::error e;
                const auto got = read_indexed(x, r, i, from, piece, e);
                EXPECT_EQ(e.code, error_code::none);
                // An offset past the end of the file gives an empty result. For example, reading
                // the 512-byte SMITH.DIR from offset 5000 expects nothing.
                const std::size_t start = std::min<std::size_t>(from, want.size());
                EXPECT_EQ(got, std::vector<std::uint8_t>(want.begin() + static_cast<long>(start),
                                                         want.end()));
            }
        }
    }
    // Backwards, a block at a time, through the biggest file.
    const std::size_t big = files.size() - 1;
    // The first step reads the last byte. Each later step moves back 4001 bytes, counting the
    // decrement in the condition; for the 100000-byte file the offsets read are 99999, 95998 and
    // so on. The loop stops once fewer than 4001 bytes remain.
    for (std::uint64_t at = files[big].contents.size(); at-- > 0;
         at -= std::min<std::uint64_t>(at, 4000)) {
        std::uint8_t byte = 0;
        backup::error e;
        ASSERT_EQ(x.read(r, big, at, std::span(&byte, 1), e), 1u) << at;
        ASSERT_EQ(byte, files[big].contents[at]) << at;
        // Reached only when a step lands exactly on 0. Stopping here keeps the unsigned decrement
        // from wrapping.
        if (at == 0)
            break;
    }
}

TEST(saveset_index, a_lost_block_is_an_error_and_a_pipe_cannot_be_read_at_random)
{
    fixture f = damage_fixture();
    ssbuild::saveset s = ssbuild::build_saveset(f.options, f.files);
    // As in the damage table, blocks 5 and 6 of one group are lost, and both hold B's data.
    ssbuild::flip_bit(s, 5, 1000);
    ssbuild::flip_bit(s, 6, 1000);
    scratch_file path(s.bytes);
    backup::reader r;
    ASSERT_EQ(r.open(path.path()).code, error_code::none);
    backup::saveset_index x;
    ASSERT_EQ(x.build(r).code, error_code::none);
    ASSERT_EQ(x.size(), 3u);
    EXPECT_TRUE(x.file(0).whole);
    EXPECT_FALSE(x.file(1).whole);
    backup::error e;
    // Reading B stops with vbn_not_in_saveset at the first lost block. Everything returned before
    // that point must match the original bytes.
    const auto b = read_indexed(x, r, 1, 0, 65536, e);
    EXPECT_EQ(e.code, error_code::vbn_not_in_saveset);
    EXPECT_LT(b.size(), f.files[1].contents.size());
    EXPECT_EQ(b,
              std::vector<std::uint8_t>(f.files[1].contents.begin(),
                                        f.files[1].contents.begin() + static_cast<long>(b.size())));
    // The same error object is passed again, and must read none after C is read in full.
    const auto c = read_indexed(x, r, 2, 0, 65536, e);
    EXPECT_EQ(e.code, error_code::none);
    EXPECT_EQ(c, f.files[2].contents);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The write runs on its own thread, because a write larger than the pipe's buffer blocks until
    // the other end reads. At most 60000 bytes are sent.
    std::thread writer([&] {
        (void)!::write(fds[1], s.bytes.data(), s.bytes.size() < 60000 ? s.bytes.size() : 60000);
        ::close(fds[1]);
    });
    backup::reader p;
    ASSERT_EQ(p.open(fds[0]).code, error_code::none);
    backup::saveset_index y;
    // Building an index over a pipe succeeds.
    EXPECT_EQ(y.build(p).code, error_code::none);
    std::uint8_t byte;
    // A read at an offset needs seeking, so on a pipe it returns nothing and reports not_seekable.
    EXPECT_EQ(y.read(p, 0, 0, std::span(&byte, 1), e), 0u);
    EXPECT_EQ(e.code, error_code::not_seekable);
    // Waits for the writer before closing the read end of the pipe.
    writer.join();
    ::close(fds[0]);
}
