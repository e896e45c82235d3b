// odsfs on BACKUP savesets and tape images through a real FUSE mount: the
// real savesets read back as odstar -x extracts them, a saveset of the test
// builder with directories, versions and a directory file, tape images with
// several savesets, and damaged savesets read as far as they go. Skipped,
// saying so, where FUSE is unusable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "saveset_builder/saveset_builder.hpp"
#include "tests/odsfs_support.hpp"
#include "tests/process_support.hpp"

using namespace odsfs_support;

namespace {

std::string shared_savesets()
{
    const char* shared = std::getenv("ODSCP_SHARED");
    return (shared != nullptr ? std::string(shared) : std::string(ODSCP_SOURCE_DIR "/../shared")) +
           "/savesets";
}

std::vector<std::uint8_t> bytes_of(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Text as VMS stores it in variable-length records: a length word, the
// bytes, a pad byte after an odd length.
std::vector<std::uint8_t> records_of(const std::vector<std::string>& lines)
{
    std::vector<std::uint8_t> out;
    for (const std::string& l : lines) {
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.push_back(static_cast<std::uint8_t>(l.size() >> 8));
        out.insert(out.end(), l.begin(), l.end());
        if (l.size() % 2 != 0)
            out.push_back(0);
    }
    return out;
}

std::string binary(std::size_t n, unsigned seed)
{
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xFF);
    return b;
}

class odsfs_saveset : public testing::Test {
  protected:
    scratch_dir scratch;

    void SetUp() override { SKIP_WITHOUT_FUSE(); }

    std::string write(const std::vector<std::uint8_t>& bytes, const std::string& name) const
    {
        const std::string p = scratch.path(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    // A saveset of a small tree: the MFD's entry for itself, as a saveset of
    // a whole volume holds it; a directory file for [USER], a file in two
    // versions, binary and text files over several saveset blocks, a file
    // whose records hold a NUL, and NAME. beside the directory NAME.DIR.
    static ssbuild::saveset tree_saveset(const std::string& name = "TREE.BCK")
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 700; ++i)
            lines.push_back("line " + std::to_string(i));
        const std::string prog = binary(20000, 1);
        std::vector<ssbuild::vms_file> files = {
            {.name = "[000000]000000.DIR;1",
             .contents = std::vector<std::uint8_t>(512, 0),
             .fid = {.number = 4, .sequence = 4},
             .characteristics = 0x2000},
            {.name = "[000000]USER.DIR;1",
             .contents = std::vector<std::uint8_t>(512, 0),
             .record_format = 2,
             .record_attributes = 8,
             .protection = 0xFE00,
             .characteristics = 0x2000,
             .revised = ssbuild::vms_time(2001, 2, 3, 4, 5, 6)},
            {.name = "[USER]FOO.;1", .contents = records_of({"foo"})},
            {.name = "[USER]LOGIN.COM;2",
             .contents = records_of({"$ set noverify", "$ exit"}),
             .revised = ssbuild::vms_time(2020, 7, 1, 12)},
            {.name = "[USER]LOGIN.COM;1", .contents = records_of({"$ exit"})},
            {.name = "[USER]NUL.DAT;1", .contents = records_of({"a", std::string("b\0c", 3)})},
            {.name = "[USER]PROG.EXE;1",
             .contents = bytes_of(prog),
             .record_format = 1,
             .record_attributes = 0,
             .record_size = 512},
            {.name = "[USER.FOO]IN.TXT;1", .contents = records_of({"in"})},
            {.name = "[USER.MAIL]LONG.TXT;1", .contents = records_of(lines)},
        };
        for (ssbuild::vms_file& f : files) { // VMS dates every file
            f.created = ssbuild::vms_time(1999, 12, 31, 23, 59, 59);
            if (f.revised == 0)
                f.revised = f.created;
        }
        return ssbuild::build_saveset({.name = name,
                                       .block_size = 2048,
                                       .group_size = 4,
                                       .written = ssbuild::vms_time(2021, 1, 2, 3, 4, 5)},
                                      files);
    }
};

process::result odstar(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ODSTAR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv);
}

} // namespace

// The four real savesets: every file reads back as odstar -x writes it by
// default (text or its exact bytes, by the one rule), with its time and its
// user.vms.contents; the root carries the saveset's summary.
TEST_F(odsfs_saveset, real_savesets_read_back_as_odstar_extracts_them)
{
    if (!fs::exists(shared_savesets() + "/A1C032.A"))
        GTEST_SKIP() << "the real savesets are not at " << shared_savesets()
                     << " (set ODSCP_SHARED to the folder holding savesets/)";
    for (const char* name : {"A1C032.A", "DCM_DTLVVA034.B", "MS3013.A", "ROBOT016.B"}) {
        SCOPED_TRACE(name);
        const std::string saveset = shared_savesets() + "/" + name;
        const std::string out = scratch.path(std::string("x-") + name);
        fs::create_directories(out);
        const process::result x = odstar({"-xf", saveset, "-C", out});
        ASSERT_EQ(x.status, 0) << x.err;
        odsfs_mount m(scratch, saveset, {}, std::string("m-") + name);
        MOUNTED_OR_SKIP(m);
        const auto extracted = files_below(out);
        EXPECT_GT(extracted.size(), 1u);
        EXPECT_EQ(files_below(m.point()), extracted);
        EXPECT_EQ(xattr(m.point(), "user.vms.saveset"), name);
        EXPECT_EQ(xattr(m.point(), "user.vms.saveset.command").rfind("BACKUP", 0), 0u);
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_EQ(m.err(), "");
    }
}

// A builder saveset: directories from the files' names, a directory file's
// attributes on its directory, the newest version as NAME.TYPE and every one
// with -o versions, NAME. beside NAME.DIR as NAME;1, text by the rule (a
// record holding a NUL gives the bytes), reads at any offset, and the same
// tree as odstar -x gives.
TEST_F(odsfs_saveset, a_saveset_tree_shows_directories_versions_and_attributes)
{
    const ssbuild::saveset s = tree_saveset();
    const std::string path = write(s.bytes, "tree.bck");
    odsfs_mount m(scratch, path);
    MOUNTED_OR_SKIP(m);
    // the MFD's entry for itself gives the root its attributes
    EXPECT_EQ(listing(m.point()), std::set<std::string>{"USER"});
    EXPECT_EQ(xattr(m.point(), "user.vms.fid"), "(4,4,0)");
    EXPECT_EQ(listing(m.path("USER")),
              (std::set<std::string>{"FOO", "FOO;1", "LOGIN.COM", "MAIL", "NUL.DAT", "PROG.EXE"}));
    EXPECT_EQ(slurp(m.path("USER/LOGIN.COM")), "$ set noverify\n$ exit\n");
    EXPECT_EQ(fs::file_size(m.path("USER/LOGIN.COM")), 22u);
    EXPECT_EQ(slurp(m.path("USER/FOO;1")), "foo\n");
    EXPECT_EQ(slurp(m.path("USER/FOO/IN.TXT")), "in\n");
    EXPECT_EQ(slurp(m.path("user/mail/long.txt")).size(), 700 * 6 + 10 * 1 + 90 * 2 + 600 * 3);
    // a NUL in a record's data: the bytes as stored
    EXPECT_EQ(slurp(m.path("USER/NUL.DAT")), std::string("\1\0a\0\3\0b\0c\0", 10));
    EXPECT_EQ(xattr(m.path("USER/NUL.DAT"), "user.vms.contents"), "bytes");
    EXPECT_EQ(xattr(m.path("USER/LOGIN.COM"), "user.vms.contents"), "text");
    const std::string prog = binary(20000, 1);
    EXPECT_TRUE(slurp(m.path("USER/PROG.EXE")) == prog);
    const int fd = ::open(m.path("USER/PROG.EXE").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::mt19937 random(5);
    for (int i = 0; i < 100; ++i) {
        const std::size_t off = random() % (prog.size() + 10), len = 1 + random() % 5000;
        std::string got(len, '\0');
        const ssize_t n = ::pread(fd, got.data(), len, static_cast<off_t>(off));
        ASSERT_GE(n, 0);
        got.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(got, off < prog.size() ? prog.substr(off, len) : "") << off << "+" << len;
    }
    ::close(fd);
    // the directory file's attributes on USER; MAIL, of which the saveset
    // holds no directory file, has none and the saveset's date
    struct stat st {};
    ASSERT_EQ(::stat(m.path("USER").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0550u);
    EXPECT_EQ(xattr(m.path("USER"), "user.vms.revised"), "2001-02-03T04:05:06Z");
    ASSERT_EQ(::stat(m.path("USER/MAIL").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1609556645); // 2021-01-02 03:04:05 UTC
    char names[64];
    EXPECT_EQ(::listxattr(m.path("USER/MAIL").c_str(), names, sizeof names), 0);
    ASSERT_EQ(::stat(m.path("USER/LOGIN.COM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1593604800); // 2020-07-01 12:00 UTC
    // the same files as odstar -x gives, but for FOO.;1 and the directory
    // FOO, which odstar -x cannot both give on the host (it says so)
    const std::string out = scratch.path("x");
    fs::create_directories(out);
    const process::result x = odstar({"-xf", path, "-C", out});
    EXPECT_NE(x.err.find("its host name FOO is taken by [USER]FOO.;1"), std::string::npos) << x.err;
    auto shown = files_below(m.point());
    auto extracted = files_below(out);
    EXPECT_EQ(shown.erase("USER/FOO;1") + shown.erase("USER/FOO/IN.TXT"), 2u);
    EXPECT_EQ(extracted.erase("USER/FOO"), 1u);
    EXPECT_EQ(shown, extracted);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.err(), "");

    // the VMS clock's zone moves the files' times and the saveset's date
    odsfs_mount zoned(scratch, path, {"-o", "vms_timezone=EST5"}, "zoned");
    MOUNTED_OR_SKIP(zoned);
    ASSERT_EQ(::stat(zoned.path("USER/LOGIN.COM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1593604800 + 5 * 3600);
    EXPECT_EQ(xattr(zoned.point(), "user.vms.saveset.written"), "2021-01-02T08:04:05Z");

    odsfs_mount all(scratch, path, {"-o", "versions,lower,raw"}, "versions");
    MOUNTED_OR_SKIP(all);
    EXPECT_EQ(listing(all.path("user")),
              (std::set<std::string>{"foo", "foo;1", "login.com", "login.com;1", "login.com;2",
                                     "mail", "nul.dat", "nul.dat;1", "prog.exe", "prog.exe;1"}));
    EXPECT_EQ(slurp(all.path("user/login.com;1")), std::string("\6\0$ exit", 8));
    struct stat newest {
    }, two{};
    ASSERT_EQ(::stat(all.path("user/login.com").c_str(), &newest), 0);
    ASSERT_EQ(::stat(all.path("user/login.com;2").c_str(), &two), 0);
    EXPECT_EQ(newest.st_ino, two.st_ino);
}

// A tape image of two savesets, labelled or not: each is a top directory
// named after it, carrying its summary; -o saveset=NAME mounts one alone
// (case ignored), as a tape of one saveset is; a name the tape lacks is
// refused.
TEST_F(odsfs_saveset, tape_images_show_each_saveset_or_the_one_named)
{
    const ssbuild::saveset first = tree_saveset("FIRST.BCK");
    const ssbuild::saveset second = ssbuild::build_saveset(
        {.name = "SECOND.BCK"}, {{.name = "[OTHER]NOTE.TXT;1", .contents = records_of({"hi"})}});
    for (const bool labels : {true, false}) {
        SCOPED_TRACE(labels ? "labelled" : "unlabelled");
        const std::string tape = write(ssbuild::build_tape({first, second}, {.labels = labels}),
                                       labels ? "labelled.tap" : "plain.tap");
        {
            odsfs_mount m(scratch, tape, {}, "both");
            MOUNTED_OR_SKIP(m);
            EXPECT_EQ(listing(m.point()), (std::set<std::string>{"FIRST.BCK", "SECOND.BCK"}));
            EXPECT_EQ(slurp(m.path("SECOND.BCK/OTHER/NOTE.TXT")), "hi\n");
            EXPECT_EQ(slurp(m.path("first.bck/USER/LOGIN.COM")), "$ set noverify\n$ exit\n");
            EXPECT_EQ(xattr(m.path("SECOND.BCK"), "user.vms.saveset"), "SECOND.BCK");
            EXPECT_EQ(xattr(m.point(), "user.vms.saveset"),
                      std::string("error: ") + std::strerror(ENODATA));
        }
        odsfs_mount one(scratch, tape, {"-o", "saveset=second.bck"}, "one");
        MOUNTED_OR_SKIP(one);
        EXPECT_EQ(listing(one.point()), std::set<std::string>{"OTHER"});
        EXPECT_EQ(xattr(one.point(), "user.vms.saveset"), "SECOND.BCK");
    }
    // a tape of one saveset is mounted as a saveset file is
    odsfs_mount single(scratch, write(ssbuild::build_tape({second}), "single.tap"), {}, "single");
    MOUNTED_OR_SKIP(single);
    EXPECT_EQ(listing(single.point()), std::set<std::string>{"OTHER"});
    odsfs_mount none(scratch, scratch.path("labelled.tap"), {"-o", "saveset=NONE.BCK"}, "none");
    EXPECT_FALSE(none.mounted());
    EXPECT_EQ(none.exit_status(), 1);
    EXPECT_NE(none.err().find("no saveset named NONE.BCK"), std::string::npos) << none.err();
}

// Options that do not fit what the image holds are usage errors.
TEST_F(odsfs_saveset, options_for_volumes_alone_or_tapes_alone_are_refused)
{
    const std::string saveset = write(tree_saveset().bytes, "tree.bck");
    odsfs_mount lost(scratch, saveset, {"-o", "lost"}, "lost");
    EXPECT_FALSE(lost.mounted());
    EXPECT_EQ(lost.exit_status(), 2);
    EXPECT_NE(lost.err().find("-o lost"), std::string::npos) << lost.err();
}

// Damage: one bad block of a group is rebuilt (said, the file whole); two
// lose part of a file, whose reads end short before the missing blocks and
// fail with EIO there, while the blocks after them still read; a saveset cut
// short gives every file before the cut. The library's words are logged.
TEST_F(odsfs_saveset, damaged_savesets_read_as_far_as_they_go)
{
    const std::vector<ssbuild::vms_file> files = {
        {.name = "[D]A.TXT;1", .contents = records_of({"alpha", "beta", "gamma"})},
        {.name = "[D]B.DAT;1",
         .contents = bytes_of(binary(20000, 11)),
         .record_format = 1,
         .record_attributes = 0,
         .record_size = 512},
        {.name = "[D]C.DAT;1", .contents = records_of({"c"})},
    };
    const ssbuild::saveset sound =
        ssbuild::build_saveset({.name = "DAMAGE.BCK", .block_size = 2048, .group_size = 3}, files);
    const std::string b = binary(20000, 11);

    ssbuild::saveset rebuilt = sound;
    ssbuild::flip_bit(rebuilt, 2, 1000);
    {
        odsfs_mount m(scratch, write(rebuilt.bytes, "rebuilt.bck"), {}, "rebuilt");
        MOUNTED_OR_SKIP(m);
        EXPECT_TRUE(slurp(m.path("D/B.DAT")) == b);
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_NE(m.err().find("block 2 rebuilt from its group's XOR block"), std::string::npos)
            << m.err();
    }

    ssbuild::saveset two_bad = sound;
    ssbuild::flip_bit(two_bad, 5, 1000);
    ssbuild::flip_bit(two_bad, 6, 1000);
    {
        odsfs_mount m(scratch, write(two_bad.bytes, "two-bad.bck"), {}, "two-bad");
        MOUNTED_OR_SKIP(m);
        EXPECT_EQ(slurp(m.path("D/A.TXT")), "alpha\nbeta\ngamma\n");
        EXPECT_EQ(fs::file_size(m.path("D/B.DAT")), b.size());
        for (const std::size_t chunk : {std::size_t{512}, std::size_t{4096}, std::size_t{65536}}) {
            SCOPED_TRACE(chunk);
            std::string got;
            EXPECT_EQ(read_through(m.path("D/B.DAT"), chunk, got), EIO);
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), b.size());
            EXPECT_EQ(got.size() % 512, 0u);
            EXPECT_TRUE(got == b.substr(0, got.size())) << "the bytes before the gap are exact";
        }
        // the file's last block is after the blocks lost, and reads
        const int fd = ::open(m.path("D/B.DAT").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string tail(100, '\0');
        EXPECT_EQ(::pread(fd, tail.data(), tail.size(), static_cast<off_t>(b.size() - 100)), 100);
        EXPECT_TRUE(tail == b.substr(b.size() - 100));
        ::close(fd);
        EXPECT_EQ(m.unmount(), 0);
        const std::string err = m.err();
        EXPECT_NE(err.find("could not be rebuilt"), std::string::npos) << err;
        EXPECT_NE(err.find("missing from the saveset"), std::string::npos) << err;
        EXPECT_NE(err.find("odsfs: [D]B.DAT;1: block "), std::string::npos) << err;
        EXPECT_EQ(repeated_lines(err), std::vector<std::string>{}) << err;
    }

    std::vector<std::uint8_t> cut = sound.bytes;
    cut.resize(ssbuild::block_offset(sound, 7));
    odsfs_mount m(scratch, write(cut, "cut.bck"), {}, "cut");
    MOUNTED_OR_SKIP(m);
    EXPECT_EQ(slurp(m.path("D/A.TXT")), "alpha\nbeta\ngamma\n");
    std::string got;
    EXPECT_EQ(read_through(m.path("D/B.DAT"), 65536, got), EIO);
    EXPECT_TRUE(got == b.substr(0, got.size()));
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_NE(m.err().find("the saveset ends early"), std::string::npos) << m.err();
}
