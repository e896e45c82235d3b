// odstar on BACKUP savesets and tape images: the real savesets listed and
// extracted byte for byte, savesets of the test builder with directories and
// versions, tape images with and without labels and several savesets, a
// saveset through a pipe, and damaged savesets: a block rebuilt, blocks lost,
// a saveset cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/xattr.h>

#include "saveset_builder/saveset_builder.hpp"
#include "tests/harness_support.hpp"
#include "tests/odstar_support.hpp"
#include "tests/process_support.hpp"
#include "tests/record_support.hpp"
#include "tests/shared_data.hpp"

namespace {

namespace fs = std::filesystem;
using odstar_support::lines_of;
using odstar_support::odstar;
using odstar_support::read_file;
using record_support::bytes_of;
using record_support::records_of;

std::vector<std::uint8_t> binary(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + i / 509) & 0xFF);
    return b;
}

// Every file below root with its contents.
std::map<std::string, std::string> files_below(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = read_file(e.path());
    return out;
}

class odstar_saveset : public testing::Test {
  protected:
    scratch_dir scratch;

    std::string write(const std::vector<std::uint8_t>& bytes, const std::string& name)
    {
        const std::string p = scratch.path(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    fs::path out(const std::string& name)
    {
        const fs::path p = scratch.path(name);
        fs::create_directories(p);
        return p;
    }

    // A saveset of a small tree: two directories, a file in two versions,
    // text and binary files over several saveset blocks.
    static ssbuild::saveset tree_saveset(const std::string& name = "TREE.BCK")
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 700; ++i)
            lines.push_back("line " + std::to_string(i));
        const std::vector<ssbuild::vms_file> files = {
            {.name = "[USER]LOGIN.COM;2", .contents = records_of({"$ set noverify", "$ exit"})},
            {.name = "[USER]LOGIN.COM;1", .contents = records_of({"$ exit"})},
            {.name = "[USER]PROG.EXE;1",
             .contents = binary(20000, 1),
             .record_format = 1,
             .record_attributes = 0,
             .record_size = 512},
            {.name = "[USER.MAIL]LONG.TXT;1", .contents = records_of(lines)},
        };
        return ssbuild::build_saveset({.name = name, .block_size = 2048, .group_size = 4}, files);
    }
};

} // namespace

// The four real savesets: every file listed, and extracted --raw exactly as
// its data records hold it (the CRC-32 of each was computed from the data
// records by a decoder written apart from the library, and the text and the
// binary checked by hand: KIMARKET_INDEX.COM is a DCL procedure of 128 lines,
// DCM_DTL$EXPORT_6200.EXE a VAX image whose header names itself).
TEST_F(odstar_saveset, real_savesets_list_and_extract_as_their_data_records_hold_them)
{
    struct row {
        const char* saveset;
        const char* path; // on the host, below -C
        const char* vms;  // as listed
        std::size_t size;
        std::uint32_t crc;
    } rows[] = {
        {"A1C032.A", "JADE/A1JA$KITS101/CA/KIMARKET_INDEX.COM",
         "[JADE.A1JA$KITS101.CA]KIMARKET_INDEX.COM;1", 5368, 0xb423464c},
        {"A1C032.A", "JADE/A1JA$KITS101/CA/A1032COUNTRYA.REV_101",
         "[JADE.A1JA$KITS101.CA]A1032COUNTRYA.REV_101;1", 372, 0xca8b30d7},
        {"DCM_DTLVVA034.B", "KIT_B/DCM_DTL$EXPORT_6200.EXE", "[KIT_B]DCM_DTL$EXPORT_6200.EXE;1",
         4608, 0xe5d7c42f},
        {"DCM_DTLVVA034.B", "KIT_B/DTL_SRV_PROC.OBJ", "[KIT_B]DTL_SRV_PROC.OBJ;1", 5778,
         0x360d8258},
        {"MS3013.A", "BELL/MS300/KITA-V1_3-BL34/KITINSTAL.COM",
         "[BELL.MS300.KITA-V1_3-BL34]KITINSTAL.COM;1", 11270, 0x8f39d8a5},
        {"ROBOT016.B", "MRU/V16/KIT/VAX/MRD$RTL.OLB", "[MRU.V16.KIT.VAX]MRD$RTL.OLB;1", 74240,
         0x64a3d2b6},
    };
    SKIP_WITHOUT_SHARED_FILE(shared_data::savesets() + "A1C032.A");
    for (const row& r : rows) {
        SCOPED_TRACE(r.vms);
        const std::string saveset = shared_data::savesets() + r.saveset;
        const process::result listed = odstar({"-tf", saveset});
        EXPECT_EQ(listed.status, 0) << listed.err;
        const std::vector<std::string> names = lines_of(listed.out);
        EXPECT_NE(std::find(names.begin(), names.end(), r.vms), names.end()) << listed.out;
        const fs::path into = out(std::string("raw-") + r.saveset);
        const process::result x = odstar({"-xf", saveset, "--raw", "-C", into.string()});
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        const std::string bytes = read_file(into / r.path);
        EXPECT_EQ(bytes.size(), r.size);
        EXPECT_EQ(
            ssbuild::crc32_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            r.crc);
    }
    // the long listing begins with the saveset's summary
    const process::result summary = odstar({"-tvf", shared_data::savesets() + "MS3013.A"});
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(summary.out.rfind("Saveset: MS3013.A\nCommand: BACKUP/", 0), 0u) << summary.out;
    EXPECT_NE(summary.out.find("\nNode: _GROOTE::\n"), std::string::npos);
    // converted, the procedure is its lines
    const fs::path text = out("text");
    ASSERT_EQ(odstar({"-xf", shared_data::savesets() + "A1C032.A", "-C", text.string()}).status, 0);
    const std::vector<std::string> procedure =
        lines_of(read_file(text / "JADE/A1JA$KITS101/CA/KIMARKET_INDEX.COM"));
    ASSERT_EQ(procedure.size(), 128u);
    EXPECT_EQ(procedure[0].substr(0, 4), "$!**");
}

// The real savesets by default: every binary (.EXE, .OBJ, .OLB; VMS stores
// object files as variable-length records) comes out as its exact bytes,
// every .COM as its lines; each file as the listing says (JSON "contents")
// and as its user.vms.contents attribute says.
TEST_F(odstar_saveset, real_savesets_give_binaries_as_their_bytes_and_procedures_as_text)
{
    SKIP_WITHOUT_SHARED_FILE(shared_data::savesets() + "A1C032.A");
    int binaries = 0;
    int procedures = 0;
    for (const char* name : {"A1C032.A", "DCM_DTLVVA034.B", "MS3013.A", "ROBOT016.B"}) {
        SCOPED_TRACE(name);
        const std::string saveset = shared_data::savesets() + name;
        const fs::path automatic = out(std::string("auto-") + name);
        const fs::path raw = out(std::string("raw-") + name);
        const fs::path text = out(std::string("text-") + name);
        ASSERT_EQ(odstar({"-xf", saveset, "-C", automatic.string()}).status, 0);
        ASSERT_EQ(odstar({"-xf", saveset, "--raw", "-C", raw.string()}).status, 0);
        ASSERT_EQ(odstar({"-xf", saveset, "--text", "-C", text.string()}).status, 0);
        const process::result listed = odstar({"-t", "--json", "-f", saveset});
        ASSERT_EQ(listed.status, 0) << listed.err;
        for (const std::string& line : lines_of(listed.out)) {
            const std::size_t at = line.find("\"path\":\"[");
            if (at == std::string::npos || line.find("\"is_directory\":true") != std::string::npos)
                continue;
            const std::size_t from = at + 8; // the '['
            const std::string path = line.substr(from, line.find('"', from) - from);
            SCOPED_TRACE(path);
            std::string host = path.substr(1, path.find(';') - 1);
            std::replace(host.begin(), host.end(), '.', '/');
            host.replace(host.find(']'), 1, "/");
            host.replace(host.rfind('/'), 1, "."); // the type's dot, made a slash above
            ASSERT_TRUE(fs::exists(automatic / host)) << host;
            const std::string written = read_file(automatic / host);
            const bool as_text = line.find("\"contents\":\"text\"") != std::string::npos;
            EXPECT_TRUE(as_text || line.find("\"contents\":\"bytes\"") != std::string::npos);
            EXPECT_TRUE(written == read_file((as_text ? text : raw) / host));
            char held[16] = {};
            const ssize_t n =
                ::getxattr((automatic / host).c_str(), "user.vms.contents", held, sizeof held);
            EXPECT_EQ(std::string(held, n > 0 ? static_cast<std::size_t>(n) : 0),
                      as_text ? "text" : "bytes");
            const std::string type = path.substr(path.rfind('.'), path.find(';') - path.rfind('.'));
            if (type == ".EXE" || type == ".OBJ" || type == ".OLB") {
                EXPECT_FALSE(as_text);
                ++binaries;
            } else if (type == ".COM") {
                EXPECT_TRUE(as_text);
                EXPECT_EQ(written.find('\0'), std::string::npos);
                EXPECT_EQ(written.back(), '\n');
                ++procedures;
            }
        }
    }
    EXPECT_EQ(binaries, 11);
    EXPECT_EQ(procedures, 3);
}

// A saveset of a tree: its directories become host directories, the newest
// version its name, older ones with -all-versions their ;N names; listings
// show every version, directories' files before their subdirectories'.
TEST_F(odstar_saveset, a_tree_comes_back_with_its_directories_and_versions)
{
    const ssbuild::saveset s = tree_saveset();
    const std::string path = write(s.bytes, "tree.bck");
    const process::result listed = odstar({"-tf", path});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(lines_of(listed.out),
              (std::vector<std::string>{"[USER]LOGIN.COM;2", "[USER]LOGIN.COM;1",
                                        "[USER]PROG.EXE;1", "[USER.MAIL]LONG.TXT;1"}));
    const fs::path into = out("tree");
    const process::result x = odstar({"-xf", path, "-C", into.string(), "--all-versions"});
    EXPECT_EQ(x.status, 0) << x.err;
    const auto files = files_below(into);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at("USER/LOGIN.COM;2"), "$ set noverify\n$ exit\n");
    EXPECT_EQ(files.at("USER/LOGIN.COM;1"), "$ exit\n");
    const std::vector<std::uint8_t> prog = binary(20000, 1);
    EXPECT_EQ(files.at("USER/PROG.EXE;1"), std::string(prog.begin(), prog.end()));
    EXPECT_EQ(lines_of(files.at("USER/MAIL/LONG.TXT;1")).size(), 700u);
    // patterns select, and a directory no pattern matches in is passed over
    const process::result picked = odstar({"-tf", path, "[USER.MAIL]*"});
    EXPECT_EQ(lines_of(picked.out), std::vector<std::string>{"[USER.MAIL]LONG.TXT;1"});
}

// A tape image holding two savesets, with ANSI labels and without: each
// listed in turn, or one picked by name; a raw dump through a pipe.
TEST_F(odstar_saveset, tape_images_list_every_saveset_or_the_one_named)
{
    const ssbuild::saveset first = tree_saveset("FIRST.BCK");
    const ssbuild::saveset second = ssbuild::build_saveset(
        {.name = "SECOND.BCK"}, {{.name = "[OTHER]NOTE.TXT;1", .contents = records_of({"hi"})}});
    for (const bool labels : {true, false}) {
        SCOPED_TRACE(labels ? "labelled" : "unlabelled");
        const std::string tape = write(ssbuild::build_tape({first, second}, {.labels = labels}),
                                       labels ? "labelled.tap" : "plain.tap");
        const process::result all = odstar({"-tf", tape});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(lines_of(all.out).size(), 5u) << all.out;
        EXPECT_NE(all.out.find("[OTHER]NOTE.TXT;1"), std::string::npos);
        const process::result one = odstar({"-tf", tape, "--saveset", "second.bck"});
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(lines_of(one.out), std::vector<std::string>{"[OTHER]NOTE.TXT;1"});
        const fs::path into = out(labels ? "labelled" : "plain");
        EXPECT_EQ(odstar({"-xf", tape, "-C", into.string()}).status, 0);
        EXPECT_EQ(read_file(into / "OTHER/NOTE.TXT"), "hi\n");
    }
    const std::string tape = scratch.path("labelled.tap");
    const process::result missing = odstar({"-tf", tape, "--saveset", "NONE.BCK"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no saveset named NONE.BCK"), std::string::npos) << missing.err;
    // a saveset read from standard input, as from a pipe or a tape drive
    const std::string saveset = write(first.bytes, "first.bck");
    const process::result piped =
        process::run({"/bin/sh", "-c", "cat '" + saveset + "' | '" ODSTAR_BINARY "' -tf -"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(lines_of(piped.out).size(), 4u);
}

// Damage: a flipped bit is rebuilt from the group's XOR block and said, and
// counts as clean; two bad blocks of one group lose the files in them, which
// are named and not extracted, the rest extracted; a saveset cut short gives
// every file before the cut; what is neither a saveset nor a volume gives 2.
TEST_F(odstar_saveset, damaged_savesets_give_what_can_be_read_and_say_what_cannot)
{
    const ssbuild::saveset sound = tree_saveset();
    ASSERT_GE(sound.blocks, 10u);

    ssbuild::saveset flipped = sound;
    ssbuild::flip_bit(flipped, 3, 700);
    const fs::path rebuilt = out("rebuilt");
    const process::result r =
        odstar({"-xf", write(flipped.bytes, "flipped.bck"), "-C", rebuilt.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("block 3 rebuilt from its group's XOR block"), std::string::npos) << r.err;
    EXPECT_EQ(files_below(rebuilt), files_below([&] {
                  const fs::path clean = out("clean");
                  EXPECT_EQ(
                      odstar({"-xf", write(sound.bytes, "sound.bck"), "-C", clean.string()}).status,
                      0);
                  return clean;
              }()));

    ssbuild::saveset two_bad = sound;
    ssbuild::flip_bit(two_bad, 3, 700);
    ssbuild::flip_bit(two_bad, 4, 900);
    const fs::path lost = out("lost");
    const process::result l =
        odstar({"-xf", write(two_bad.bytes, "two-bad.bck"), "-C", lost.string()});
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.err.find("could not be rebuilt"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("missing from the saveset"), std::string::npos) << l.err;
    EXPECT_TRUE(fs::exists(lost / "USER/LOGIN.COM")) << l.err;
    // --keep-partial: the file that lost blocks is kept at its whole size,
    // the blocks the saveset lacks as zeros, each range named
    const fs::path kept = out("kept");
    const process::result k = odstar({"-xf", write(two_bad.bytes, "two-bad.bck"), "-C",
                                      kept.string(), "--keep-partial", "--raw"});
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.err.find("could not be read and are written as zeros"), std::string::npos) << k.err;
    const auto whole = files_below(rebuilt);
    const auto partial = files_below(kept);
    EXPECT_EQ(partial.size(), whole.size()) << k.err;
    for (const auto& [name, bytes] : partial) {
        SCOPED_TRACE(name);
        ASSERT_EQ(whole.count(name), 1u);
        if (name == "USER/PROG.EXE") { // raw: the bytes, not converted
            const std::vector<std::uint8_t> want = binary(20000, 1);
            ASSERT_EQ(bytes.size(), want.size());
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (bytes[i] != '\0') {
                    ASSERT_EQ(static_cast<std::uint8_t>(bytes[i]), want[i]) << "byte " << i;
                }
            }
        }
    }

    std::vector<std::uint8_t> cut = sound.bytes;
    cut.resize(ssbuild::block_offset(sound, sound.blocks - 2));
    const fs::path shorter = out("cut");
    const process::result c = odstar({"-xf", write(cut, "cut.bck"), "-C", shorter.string()});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("the saveset ends early"), std::string::npos) << c.err;
    EXPECT_TRUE(fs::exists(shorter / "USER/LOGIN.COM"));

    const process::result neither = odstar({"-tf", write(bytes_of("just text"), "text.txt")});
    EXPECT_EQ(neither.status, 2);
    EXPECT_NE(neither.err.find("Not an ODS-2 volume nor a BACKUP saveset"), std::string::npos)
        << neither.err;
}
