// odsfs through a real FUSE mount: trees mkvolume made compared with their
// sources, attributes, versions, text, random reads, refused writes, damaged
// volumes and the real VAX disk. Skipped, saying so, where FUSE is unusable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host/attributes.hpp"
#include "ods2/attributes.hpp"
#include "ods2/file_header.hpp"
#include "ods2/volume.hpp"
#include "records/convert.hpp"
#include "tests/damage_table.hpp"
#include "tests/odsfs_support.hpp"
#include "tests/process_support.hpp"
#include "tests/shared_data.hpp"
#include "tests/volume_e2e_support.hpp"

using namespace odsfs_support;

namespace {

// A host tree below tree/ and the volume mkvolume makes of it.
class odsfs_test : public testing::Test {
  protected:
    scratch_dir scratch;

    void SetUp() override { SKIP_WITHOUT_FUSE(); }

    std::string tree() const { return scratch.path("tree"); }
    std::string image() const { return scratch.path("volume.img"); }

    void put(const std::string& path, const std::string& bytes, std::int64_t mtime = 0) const
    {
        const fs::path p = fs::path(tree()) / path;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        if (mtime != 0) {
            // 100 ns steps, as VMS keeps time
            const struct timespec times[2] = {{mtime, 123456700}, {mtime, 123456700}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        }
    }

    void make_volume(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), MKVOLUME_BINARY);
        options.push_back(tree());
        options.push_back(image());
        const command_result r = run_command(options, scratch);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The file's converted text as the core's converter gives it, read from the
    // image in this process by the file id the mount shows.
    std::string converted_in_process(const std::string& mounted_path, const std::string& raw)
    {
        unsigned number = 0, sequence = 0, rvn = 0;
        const std::string fid = xattr(mounted_path, "user.vms.fid");
        EXPECT_EQ(std::sscanf(fid.c_str(), "(%u,%u,%u)", &number, &sequence, &rvn), 3) << fid;
        ods2::volume v;
        EXPECT_FALSE(ods2::volume::open(image().c_str(), {.read_boot_block = true}, v));
        ods2::file_header h;
        EXPECT_FALSE(v.read_header(number, h));
        ods2::file_attributes a;
        ods2::read_file_attributes(h, a);
        records::record_converter c;
        records::start_conversion(c, a, records::CONVERT_AUTO);
        std::string text;
        std::uint8_t out[4096];
        const auto* in = reinterpret_cast<const std::uint8_t*>(raw.data());
        for (std::size_t at = 0, consumed = 0; at < raw.size(); at += consumed) {
            const std::size_t n =
                records::convert_bytes(c, in + at, raw.size() - at, consumed, out, sizeof out);
            text.append(reinterpret_cast<const char*>(out), n);
        }
        for (std::size_t n = sizeof out; n == sizeof out;) {
            n = records::finish_conversion(c, out, sizeof out);
            text.append(reinterpret_cast<const char*>(out), n);
        }
        return text;
    }
};

} // namespace

// A tree stored as bytes comes back through the mount, and through cp -a,
// with its contents and modification times.
TEST_F(odsfs_test, tree_comes_back_with_contents_and_times)
{
    put("USER/LOGIN.COM", "$ set noverify\n", 1'000'000'000);
    put("USER/EMPTY.DAT", "", 1'100'000'000);
    put("USER/DATA.BIN", patterned(5000), 1'200'000'000);
    put("USER/MAIL/NOTE.TXT", std::string(70'000, 'n'), 1'300'000'000);
    put("USER/MAIL/DEEP/X.Y", "x", 1'400'000'000);
    make_volume({"-b"});
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    EXPECT_EQ(run_command({"diff", "-r", tree() + "/USER", m.path("USER")}, scratch).status, 0);
    const std::string rescue = scratch.path("rescue");
    const command_result cp = run_command({"cp", "-a", m.path("USER"), rescue}, scratch);
    EXPECT_EQ(cp.status, 0) << cp.err;
    EXPECT_EQ(run_command({"diff", "-r", tree() + "/USER", rescue}, scratch).status, 0);
    for (const char* f : {"USER/LOGIN.COM", "USER/EMPTY.DAT", "USER/DATA.BIN", "USER/MAIL/NOTE.TXT",
                          "USER/MAIL/DEEP/X.Y"}) {
        SCOPED_TRACE(f);
        struct stat source {
        }, shown{}, copied{};
        ASSERT_EQ(::stat((tree() + "/" + f).c_str(), &source), 0);
        ASSERT_EQ(::stat(m.path(f).c_str(), &shown), 0);
        ASSERT_EQ(::stat((rescue + "/" + std::string(f).substr(5)).c_str(), &copied), 0);
        EXPECT_EQ(shown.st_mtim.tv_sec, source.st_mtim.tv_sec);
        EXPECT_EQ(shown.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
        EXPECT_EQ(copied.st_mtim.tv_sec, source.st_mtim.tv_sec);
        EXPECT_EQ(shown.st_size, source.st_size);
    }
    EXPECT_EQ(listing(m.point()).count("000000"), 0u) << "the MFD's entry for itself is hidden";
    EXPECT_EQ(listing(m.point()).count("USER"), 1u);
}

// stat and the extended attributes say what the volume holds.
TEST_F(odsfs_test, stat_and_extended_attributes_show_the_header)
{
    put("USER/PROG.EXE", patterned(1500), 1'500'000'000);
    put("USER/OPEN.TXT", "a\n", 1'500'000'000);
    put("USER/MANIFEST", "");
    std::ofstream(scratch.path("manifest"))
        << "USER/PROG.EXE format=fixed size=512 owner=[100,3] protection=(RWED,RWED,RE,)\n"
        << "USER/OPEN.TXT protection=(RWED,RWED,R,RE)\n";
    make_volume({"-m", scratch.path("manifest")});
    odsfs_mount m(scratch, image(), {"-o", "uid=123,gid=456"});
    MOUNTED_OR_SKIP(m);
    struct stat st {};
    ASSERT_EQ(::stat(m.path("USER/PROG.EXE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0440u);
    EXPECT_EQ(st.st_uid, 123u);
    EXPECT_EQ(st.st_gid, 456u);
    EXPECT_EQ(st.st_size, 1500);
    EXPECT_EQ(st.st_blocks, 3);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_ctim.tv_sec, 1'500'000'000);
    EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), "user.vms.owner"), "[100,3]");
    EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), "user.vms.protection"), "(RWED,RWED,RE,)");
    EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), "user.vms.record_format"), "FIX 512");
    EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), "user.vms.contents"), "bytes");
    EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), "user.vms.revised"), "2017-07-14T02:40:00.1234567Z");
    EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), "user.vms.expires"),
              std::string("error: ") + std::strerror(ENODATA))
        << "a date not known has no attribute";
    EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), "user.vms.nonesuch"),
              std::string("error: ") + std::strerror(ENODATA));
    // Labels and ACLs are not supported at all, which ls -l learns from one file.
    for (const char* name : {"security.selinux", "system.posix_acl_access"})
        EXPECT_EQ(xattr(m.path("USER/PROG.EXE"), name),
                  std::string("error: ") + std::strerror(EOPNOTSUPP))
            << name;
    const std::string fid = xattr(m.path("USER/PROG.EXE"), "user.vms.fid");
    unsigned number = 0, sequence = 0, rvn = 0;
    ASSERT_EQ(std::sscanf(fid.c_str(), "(%u,%u,%u)", &number, &sequence, &rvn), 3) << fid;
    EXPECT_EQ(st.st_ino & 0xFFFFFF, number);
    ASSERT_EQ(::stat(m.path("USER/OPEN.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
    EXPECT_EQ(xattr(m.path("USER/OPEN.TXT"), "user.vms.record_format"), "VAR CR");
    EXPECT_EQ(xattr(m.path("USER/OPEN.TXT"), "user.vms.contents"), "text");
    ASSERT_EQ(::stat(m.path("USER").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(xattr(m.path("USER"), "user.vms.record_format"), "VAR NOSPAN");
    EXPECT_EQ(xattr(m.path("USER"), "user.vms.contents"),
              std::string("error: ") + std::strerror(ENODATA))
        << "a directory's contents are neither";
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    char names[512];
    const ssize_t n = ::listxattr(m.path("USER/PROG.EXE").c_str(), names, sizeof names);
    ASSERT_GT(n, 0);
    std::set<std::string> listed;
    for (const char* at = names; at < names + n; at += std::strlen(at) + 1)
        listed.insert(at);
    EXPECT_EQ(listed, (std::set<std::string>{"user.vms.fid", "user.vms.back_link", "user.vms.owner",
                                             "user.vms.protection", "user.vms.record_format",
                                             "user.vms.record_size", "user.vms.vfc_size",
                                             "user.vms.created", "user.vms.revised",
                                             "user.vms.revision_count",
                                             "user.vms.file_characteristics", "user.vms.contents"}))
        << "no names of dates not known";
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(m.point().c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_frsize, 512u);
    EXPECT_GT(vfs.f_blocks, 0u);
    EXPECT_LE(vfs.f_bfree, vfs.f_blocks);
    EXPECT_NE(vfs.f_flag & ST_RDONLY, 0u);
}

// The newest version under NAME.TYPE; -o versions adds NAME.TYPE;N; -o lower;
// lookups ignore case.
TEST_F(odsfs_test, versions_lower_case_and_lookups_in_any_case)
{
    put("NOTES.TXT;1", "old\n");
    put("NOTES.TXT;2", "new\n");
    put("D/F.DAT", "f\n");
    make_volume({"-b"});
    {
        odsfs_mount m(scratch, image());
        MOUNTED_OR_SKIP(m);
        EXPECT_EQ(listing(m.point()).count("NOTES.TXT"), 1u);
        EXPECT_EQ(listing(m.point()).count("NOTES.TXT;1"), 0u);
        EXPECT_EQ(slurp(m.path("NOTES.TXT")), "new\n");
        EXPECT_EQ(slurp(m.path("notes.Txt")), "new\n");
        EXPECT_EQ(slurp(m.path("d/f.dat")), "f\n");
    }
    {
        odsfs_mount m(scratch, image(), {"-o", "versions,lower"}, "mnt2");
        MOUNTED_OR_SKIP(m);
        const auto names = listing(m.point());
        for (const char* n : {"notes.txt", "notes.txt;1", "notes.txt;2", "d"})
            EXPECT_EQ(names.count(n), 1u) << n;
        EXPECT_EQ(listing(m.path("d")), (std::set<std::string>{"f.dat", "f.dat;1"}));
        EXPECT_EQ(slurp(m.path("notes.txt;1")), "old\n");
        EXPECT_EQ(slurp(m.path("NOTES.TXT;2")), "new\n");
        struct stat newest {
        }, two{};
        ASSERT_EQ(::stat(m.path("notes.txt").c_str(), &newest), 0);
        ASSERT_EQ(::stat(m.path("notes.txt;2").c_str(), &two), 0);
        EXPECT_EQ(newest.st_ino, two.st_ino);
    }
}

// -o text gives what the converter gives, and what mkvolume was given; reads
// at any offset and in small pieces agree with it.
TEST_F(odsfs_test, text_option_gives_the_converted_text)
{
    std::string lines;
    for (int i = 0; i < 3000; ++i)
        lines +=
            "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
    put("T/VAR.TXT", lines);
    put("T/LF.TXT", "one\ntwo\n");
    put("T/CR.TXT", "three\nfour\n");
    put("T/VFC.LIS", "page\nbreak\n");
    put("T/BIN.DAT", patterned(3000));
    std::ofstream(scratch.path("manifest")) << "T/LF.TXT format=stmlf\n"
                                            << "T/CR.TXT format=stmcr\n"
                                            << "T/VFC.LIS format=vfc vfc=2 carriage=print\n";
    make_volume({"-m", scratch.path("manifest")});
    odsfs_mount raw(scratch, image(), {"-o", "raw"}, "raw");
    MOUNTED_OR_SKIP(raw);
    odsfs_mount m(scratch, image(), {"-o", "text"}, "text");
    MOUNTED_OR_SKIP(m);
    for (const char* f : {"T/VAR.TXT", "T/LF.TXT", "T/CR.TXT", "T/VFC.LIS", "T/BIN.DAT"}) {
        SCOPED_TRACE(f);
        const std::string text = slurp(m.path(f));
        EXPECT_EQ(text, converted_in_process(raw.path(f), slurp(raw.path(f))));
        EXPECT_EQ(text, slurp(tree() + "/" + f));
        EXPECT_EQ(fs::file_size(m.path(f)), text.size());
    }
    const std::string text = slurp(tree() + "/T/VAR.TXT");
    const int fd = ::open(m.path("T/VAR.TXT").c_str(), O_RDONLY | O_DIRECT);
    const int plain = ::open(m.path("T/VAR.TXT").c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        const std::size_t off = random() % (text.size() + 10), len = 1 + random() % 9000;
        std::string got(len, '\0');
        const ssize_t n = ::pread(plain, got.data(), len, static_cast<off_t>(off));
        ASSERT_GE(n, 0);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(got, off < text.size() ? text.substr(off, len) : "") << off << "+" << len;
    }
    if (fd >= 0)
        ::close(fd);
    ::close(plain);
}

// By default a file shows as text when its record format gives lines and
// its data hold no NUL, else as its bytes, as odstar -x writes it; -o raw and
// -o text force either way as --raw and --text do. user.vms.contents says
// which, as odstar's does.
TEST_F(odsfs_test, the_default_rule_gives_text_for_text_and_bytes_for_the_rest)
{
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "T");
    const auto stored = [](std::uint8_t type, std::uint8_t attributes, std::uint16_t size,
                           const std::string& data) {
        return vb::file_options{.data = bytes_of(data),
                                .record_type = type,
                                .record_attributes = attributes,
                                .record_size = size};
    };
    b.add_file(dir, "VAR.TXT", vb::text_file({"one", "two"}));
    b.add_file(dir, "NUL.TXT", vb::text_file({"a", std::string("b\0c", 3)}));
    b.add_file(dir, "EMPTY.TXT", vb::text_file({}));
    b.add_file(dir, "FIX.BIN", vb::binary_file(bytes_of(patterned(1500))));
    b.add_file(dir, "LF.TXT", stored(vb::RT_STREAM_LF, vb::RA_CR, 0, "x\ny\n"));
    b.add_file(dir, "CR.TXT", stored(vb::RT_STREAM_CR, vb::RA_CR, 0, "p\rq\r"));
    b.add_file(dir, "UDF.DAT", stored(vb::RT_UNDEFINED, 0, 0, "u\nv"));
    b.add_file(dir, "CARDS.TXT", stored(vb::RT_FIXED, vb::RA_CR, 4, "abcdwxyz"));
    b.build().write_to(image());
    const struct {
        const char* mount; // -o
        const char* odstar;
    } cases[] = {{"ro", nullptr}, {"raw", "--raw"}, {"text", "--text"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount);
        const std::string out = scratch.path(std::string("x-") + c.mount);
        fs::create_directories(out);
        std::vector<std::string> args = {ODSTAR_BINARY, "-xf", image(), "-C", out};
        if (c.odstar != nullptr)
            args.emplace_back(c.odstar);
        const process::result x = process::run(args);
        ASSERT_EQ(x.status, 0) << x.err;
        odsfs_mount m(scratch, image(), {"-o", c.mount}, std::string("m-") + c.mount);
        MOUNTED_OR_SKIP(m);
        const auto extracted = files_below(out + "/T");
        EXPECT_EQ(extracted.size(), 8u);
        EXPECT_EQ(files_below(m.path("T")), extracted);
        for (const auto& [name, f] : extracted)
            EXPECT_EQ(fs::file_size(m.path("T/" + name)), f.bytes.size()) << name;
    }
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    const struct {
        const char* name;
        std::string shown;
        const char* contents;
    } rows[] = {
        {"VAR.TXT", "one\ntwo\n", "text"},
        {"NUL.TXT", std::string("\1\0a\0\3\0b\0c\0", 10), "bytes"},
        {"EMPTY.TXT", "", "text"},
        {"LF.TXT", "x\ny\n", "text"},
        {"CR.TXT", "p\nq\n", "text"},
        {"UDF.DAT", "u\nv", "bytes"},
        {"CARDS.TXT", "abcd\nwxyz\n", "text"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(slurp(m.path(std::string("T/") + r.name)), r.shown);
        EXPECT_EQ(xattr(m.path(std::string("T/") + r.name), "user.vms.contents"), r.contents);
    }
}

// Reads at random offsets give the file's bytes, through a map of several
// extents and extension headers.
TEST_F(odsfs_test, reads_at_random_offsets_give_the_bytes)
{
    const std::string bytes = patterned(700'000);
    put("BIG.DAT", bytes);
    std::ofstream(scratch.path("manifest")) << "BIG.DAT extents=40 headers=3\n";
    make_volume({"-b", "-m", scratch.path("manifest")});
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    const int fd = ::open(m.path("BIG.DAT").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::mt19937 random(11);
    for (int i = 0; i < 300; ++i) {
        const std::size_t off = random() % (bytes.size() + 100), len = 1 + random() % 200'000;
        std::string got(len, '\0');
        const ssize_t n = ::pread(fd, got.data(), len, static_cast<off_t>(off));
        ASSERT_GE(n, 0);
        got.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(got, off < bytes.size() ? bytes.substr(off, len) : "") << off << "+" << len;
    }
    ::close(fd);
    EXPECT_EQ(slurp(m.path("BIG.DAT")), bytes);
}

// Every change is refused with EROFS, and the mount ends cleanly.
TEST_F(odsfs_test, every_change_is_refused)
{
    put("D/F.TXT", "f\n");
    make_volume();
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    const std::string f = m.path("D/F.TXT"), d = m.path("D");
    const struct {
        const char* what;
        std::function<int()> change;
    } changes[] = {
        {"open for writing", [&] { return ::open(f.c_str(), O_WRONLY); }},
        {"open to append", [&] { return ::open(f.c_str(), O_RDWR | O_APPEND); }},
        {"create", [&] { return ::open((d + "/NEW").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"truncate", [&] { return ::truncate(f.c_str(), 0); }},
        {"mkdir", [&] { return ::mkdir((d + "/X").c_str(), 0755); }},
        {"unlink", [&] { return ::unlink(f.c_str()); }},
        {"rmdir", [&] { return ::rmdir(d.c_str()); }},
        {"rename", [&] { return ::rename(f.c_str(), (d + "/G.TXT").c_str()); }},
        {"link", [&] { return ::link(f.c_str(), (d + "/H.TXT").c_str()); }},
        {"symlink", [&] { return ::symlink("F.TXT", (d + "/L").c_str()); }},
        {"chmod", [&] { return ::chmod(f.c_str(), 0777); }},
        {"chown", [&] { return ::chown(f.c_str(), 1, 1); }},
        {"utimes", [&] { return ::utimes(f.c_str(), nullptr); }},
        {"setxattr", [&] { return ::setxattr(f.c_str(), "user.x", "1", 1, 0); }},
        {"removexattr", [&] { return ::removexattr(f.c_str(), "user.vms.owner"); }},
        {"mknod", [&] { return ::mknod((d + "/P").c_str(), S_IFIFO | 0644, 0); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        errno = 0;
        const int r = c.change();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EROFS) << std::strerror(errno);
        if (r >= 0)
            ::close(r);
    }
    EXPECT_EQ(slurp(f), slurp(f)); // still readable
    EXPECT_EQ(m.unmount(), 0) << m.err();
    EXPECT_FALSE(is_mount_point(m.point()));
}

// Images that are not ODS-2 volumes are refused before anything is mounted.
TEST_F(odsfs_test, images_that_are_not_volumes_are_refused_before_mounting)
{
    fs::create_directories(scratch.path("adir"));
    scratch.write("short.img", "tiny");
    scratch.write("zeros.img", std::string(64 * 512, '\0'));
    const struct {
        const char* what;
        std::string image;
        const char* says;
    } cases[] = {
        {"missing", scratch.path("nonesuch.img"), "nonesuch.img"},
        {"a directory", scratch.path("adir"), "directory"},
        {"shorter than a home block", scratch.path("short.img"), "short.img"},
        {"not ODS-2", scratch.path("zeros.img"), "zeros.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        odsfs_mount m(scratch, c.image, {}, "refused");
        EXPECT_FALSE(m.mounted());
        EXPECT_EQ(m.exit_status(), 1);
        EXPECT_NE(m.err().find(c.says), std::string::npos) << m.err();
        const std::string err = m.err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(is_mount_point(m.point()));
    }
}

namespace {

namespace vb = volbuild;

// The bytes odsfs has read with read and pread, from /proc.
std::uint64_t bytes_read_by(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

} // namespace

namespace {

// Walks everything below dir as a user would: lists, stats, reads whole files
// and their attributes. Failures are allowed; the count of calls made is returned.
int walk_everything(const std::string& dir, int depth)
{
    int calls = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return 1;
    std::vector<std::string> names;
    for (dirent* e = ::readdir(d); e != nullptr && names.size() < 10000; e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
        const std::string p = dir + "/" + n;
        struct stat st {};
        ++calls;
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        char value[256];
        calls += 2;
        (void)::getxattr(p.c_str(), "user.vms.record_format", value, sizeof value);
        (void)::listxattr(p.c_str(), value, sizeof value);
        if (S_ISDIR(st.st_mode) && depth < 6) {
            calls += walk_everything(p, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::open(p.c_str(), O_RDONLY);
            char buffer[65536];
            while (fd >= 0 && ++calls < 100000 && ::read(fd, buffer, sizeof buffer) > 0) {
            }
            if (fd >= 0)
                ::close(fd);
        }
    }
    return calls;
}

} // namespace

// Damaged volumes through the mount, by default and with -o text,lost: each
// call fails or succeeds, none crashes odsfs, and the mount keeps working
// until it is unmounted. What a rescue gets past is logged at mount: a copy
// of the home block or index file header used, an image shorter than its
// volume; a file no entry reaches is found in SYSLOST.
TEST_F(odsfs_test, damaged_volumes_fail_calls_never_the_mount)
{
    using damage_table::base_volume;
    // What odsfs makes of each kind of damage the end-to-end tests share, where
    // it is more than a mount that survives every call.
    struct expectation {
        const char* what;
        bool mounts = true;
        std::string log = {}; // a line the log must hold
        bool lists = true;    // some call on the tree succeeds
    };
    const std::string copy_used = "the home block at LBN 1 is damaged (the home block at LBN 1 "
                                  "fails its checksums); its copy at LBN 2 is used";
    const expectation expected[] = {
        {"short device", false},
        {"home block pointing at LBN 0", true, copy_used},
        {"index file header unreadable", true, copy_used},
        {"MFD header unreadable", false},
        {"pointer past the device end", true, "odsfs: [D]F.TXT;1: Read error at block "},
        // the entry names a header that another file has taken: refused
        {"a stale directory entry", true, "odsfs: [D]F.TXT;1: the header of file ("},
        {"an index file header of zeros", true, "the index file header is damaged ("},
        {"a home block that fails its checksums", true, copy_used},
    };
    struct row {
        std::string what;
        std::function<void(base_volume&)> damage;
        bool mounts = true;
        std::string log = {};
        bool lists = true;
        std::function<void(vb::volume_builder&, std::uint32_t)> add = {};
    };
    std::vector<row> rows;
    for (const auto& d : damage_table::damages()) {
        row r{d.what, d.apply};
        for (const auto& e : expected)
            if (r.what == e.what) {
                r.mounts = e.mounts;
                r.log = e.log;
                r.lists = e.lists;
            }
        rows.push_back(r);
    }
    rows.push_back({"end of file far past the map",
                    [](base_volume& b) { b.v.set_header_efblk(b.file, 0x7FFFFFFF); }, true,
                    "odsfs: [D]F.TXT;1: the file's map ends at block 3, before its end of file"});
    rows.push_back({"entries naming a file past the index file, the MFD and the directory itself",
                    [](base_volume&) {}, true, "", true,
                    [](vb::volume_builder& b, std::uint32_t dir) {
                        b.add_entry(dir, "GHOST.TXT", {.file_number = 60000});
                        b.add_entry(dir, "UP.DIR", {.file_number = vb::MFD_FILE_NUMBER});
                        b.add_entry(dir, "SELF.DIR", {.file_number = dir});
                        b.add_entry(dir, "AGAIN.DIR", {.file_number = dir});
                    }});
    rows.push_back({"names that would meet on the host: FOO. beside FOO.DIR, a.txt beside A.TXT",
                    [](base_volume&) {}, true, "", true,
                    [](vb::volume_builder& b, std::uint32_t dir) {
                        b.add_file(dir, "FOO.", vb::text_file({"foo"}));
                        b.add_directory(dir, "FOO");
                        b.add_file(dir, "f.txt", vb::text_file({"lower"}));
                    }});
    rows.push_back({"directories nested 40 deep under [D], one leading back to [D]",
                    [](base_volume&) {}, true, "", true,
                    [](vb::volume_builder& b, std::uint32_t dir) {
                        std::uint32_t parent = dir;
                        for (int level = 0; level < 40; ++level)
                            parent = b.add_directory(parent,
                                                     std::string(200, 'N') + std::to_string(level));
                        b.add_entry(parent, "BACK.DIR", {.file_number = dir});
                    }});
    rows.push_back({"a name holding ESC and BEL", [](base_volume&) {}, true, "", true,
                    [](vb::volume_builder& b, std::uint32_t dir) {
                        b.add_file(dir, "\x1b[2J\x07.TXT", vb::text_file({"bell"}));
                    }});
    for (const auto& r : rows) {
        for (const char* options : {"text,lost", "ro"}) {
            SCOPED_TRACE(r.what + " -o " + options);
            base_volume b = damage_table::base(r.add);
            r.damage(b);
            b.v.write_to(image());
            odsfs_mount m(scratch, image(), {"-o", options}, "damaged");
            if (m.lacks_permission())
                GTEST_SKIP() << "FUSE tests skipped: mounting is not permitted here: " << m.err();
            if (!r.mounts) {
                EXPECT_FALSE(m.mounted());
                EXPECT_EQ(m.exit_status(), 1) << m.err();
                EXPECT_NE(m.err(), "");
                continue;
            }
            ASSERT_TRUE(m.mounted()) << m.err();
            const int calls = walk_everything(m.point(), 0);
            if (r.lists) {
                EXPECT_GT(calls, 0);
            }
            (void)slurp(m.path("D/F.TXT"));
            if (r.what == "a stale directory entry") {
                // another file's contents are never served under the old name
                const int fd = ::open(m.path("D/F.TXT").c_str(), O_RDONLY);
                EXPECT_LT(fd, 0);
                if (fd >= 0)
                    ::close(fd);
                EXPECT_EQ(slurp(m.path("D/G.TXT")), "g\n");
            }
            if (r.what == "an entry that names no header") {
                // G.TXT's header, reached by no entry, is in SYSLOST with -o lost
                const bool lost = std::string(options).find("lost") != std::string::npos;
                EXPECT_EQ(fs::exists(m.path("SYSLOST")), lost);
                if (lost) {
                    const auto names = listing(m.path("SYSLOST"));
                    ASSERT_EQ(names.size(), 1u);
                    EXPECT_EQ(names.begin()->rfind("G_", 0), 0u) << *names.begin();
                    EXPECT_EQ(slurp(m.path("SYSLOST/" + *names.begin())), "g\n");
                }
            }
            struct stat st {};
            EXPECT_EQ(::stat(m.point().c_str(), &st), 0) << "the mount survives";
            EXPECT_EQ(m.unmount(), 0) << m.err();
            if (!r.log.empty()) {
                EXPECT_NE(m.err().find(r.log), std::string::npos) << m.err();
            }
            EXPECT_EQ(m.err().find_first_of("\x1b\x07"), std::string::npos) << "escaped";
            EXPECT_EQ(repeated_lines(m.err()), std::vector<std::string>{}) << m.err();
        }
    }
}

// An image cut short under the mount: every read that cannot return all its
// bytes ends before the first block lost, and the next read fails with EIO,
// whatever the read's size; one line per block is logged.
TEST_F(odsfs_test, reads_end_before_the_first_block_the_image_lost)
{
    const std::string bytes = patterned(243'657);
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    const auto file = b.add_file(dir, "BIG.DAT", vb::binary_file(bytes_of(bytes)));
    vb::built_volume v = b.build();
    v.write_to(image());
    const std::uint64_t cut_vbn = 40; // blocks 1-39 stay: 19,968 bytes
    ASSERT_EQ(v.lbn_of_vbn(file, cut_vbn), v.lbn_of_vbn(file, 1) + cut_vbn - 1);
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    fs::resize_file(image(), v.lbn_of_vbn(file, cut_vbn) * 512);
    const std::size_t good = (cut_vbn - 1) * 512;
    for (const std::size_t chunk :
         {std::size_t{512}, std::size_t{4096}, std::size_t{131072}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        std::string got;
        EXPECT_EQ(read_through(m.path("D/BIG.DAT"), chunk, got), EIO);
        EXPECT_EQ(got.size(), good);
        EXPECT_TRUE(got == bytes.substr(0, got.size())) << "the bytes before the cut are exact";
    }
    const int fd = ::open(m.path("D/BIG.DAT").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string buffer(200'000, '\0');
    errno = 0;
    EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 65536), -1) << "a large read past the cut";
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    const command_result cat = run_command({"cat", m.path("D/BIG.DAT")}, scratch);
    EXPECT_NE(cat.status, 0);
    EXPECT_EQ(cat.out.size(), good);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_NE(m.err().find("odsfs: [D]BIG.DAT;1: Read error at block "), std::string::npos)
        << m.err();
    EXPECT_EQ(repeated_lines(m.err()), std::vector<std::string>{}) << m.err();
}

// Entries whose host names would meet are shown under names that cannot:
// FOO.;1 beside the directory FOO.DIR;1, and with -o lower, a.txt beside
// A.TXT. A lookup ignoring case finds the name shown exactly, else the first
// entry in directory order, whatever was listed before.
TEST_F(odsfs_test, two_entries_never_share_a_name)
{
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    b.add_file(dir, "FOO.", vb::binary_file(bytes_of("the file")));
    const auto foo = b.add_directory(dir, "FOO");
    b.add_file(foo, "IN.TXT", vb::binary_file(bytes_of("inside")));
    b.add_file(dir, "A.TXT", vb::binary_file(bytes_of("upper")));
    const auto lower = b.add_file(dir, "a.txt", vb::binary_file(bytes_of("lower")));
    b.build().write_to(image());
    const std::string n = std::to_string(lower);
    const struct {
        const char* options;
        std::set<std::string> names;
        std::vector<std::pair<std::string, std::string>> contents;
    } cases[] = {
        {"ro",
         {"FOO", "FOO;1", "A.TXT", "a.txt"},
         {{"FOO;1", "the file"},
          {"FOO/IN.TXT", "inside"},
          {"A.TXT", "upper"},
          {"a.txt", "lower"},
          {"A.txt", "upper"}}},
        {"lower",
         {"foo", "foo;1", "a.txt", "a.txt~" + n},
         {{"foo;1", "the file"}, {"a.txt", "upper"}, {"a.txt~" + n, "lower"}, {"A.TXT", "upper"}}},
        {"lower,versions",
         {"foo", "foo;1", "a.txt", "a.txt;1", "a.txt~" + n, "a.txt;1~" + n},
         {{"a.txt;1", "upper"}, {"a.txt;1~" + n, "lower"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        odsfs_mount m(scratch, image(), {"-o", c.options});
        MOUNTED_OR_SKIP(m);
        EXPECT_EQ(listing(m.path("D")), c.names);
        for (const auto& [name, bytes] : c.contents)
            EXPECT_EQ(slurp(m.path("D/" + name)), bytes) << name;
    }
    // The same lookup, before any listing and after one.
    for (const bool list_first : {false, true}) {
        SCOPED_TRACE(list_first ? "after ls" : "before ls");
        odsfs_mount m(scratch, image(), {}, list_first ? "listed" : "fresh");
        MOUNTED_OR_SKIP(m);
        if (list_first)
            (void)listing(m.path("D"));
        EXPECT_EQ(slurp(m.path("D/a.TXT")), "upper");
        EXPECT_EQ(slurp(m.path("D/foo;1")), "the file");
    }
}

// Directories nest 32 levels deep at most, also along a loop of entries, and
// the mount says so in its log; the names kept for 60 levels of long names
// stay within the caches' ceiling.
TEST_F(odsfs_test, directories_nest_32_levels_at_most)
{
    vb::volume_builder b;
    std::uint32_t parent = vb::MFD_FILE_NUMBER;
    std::vector<std::uint32_t> levels;
    for (int level = 1; level <= 40; ++level) {
        parent = b.add_directory(parent, std::string("L").append(std::to_string(level)));
        levels.push_back(parent);
    }
    b.add_file(parent, "BOTTOM.TXT", vb::binary_file(bytes_of("deep")));
    // [L1.L2]BACK.DIR is [L1] again: a loop
    b.add_entry(levels[1], "BACK.DIR", {.file_number = levels[0]});
    b.build().write_to(image());
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    std::string path = m.point();
    int depth = 0;
    while (depth < 100) {
        const auto names = listing(path);
        if (names.count("L" + std::to_string(depth + 1)) == 0)
            break;
        path += "/L" + std::to_string(++depth);
    }
    EXPECT_EQ(depth, 32);
    std::string loop = m.point() + "/L1/L2";
    int around = 2;
    while (around < 100 && fs::is_directory(loop + "/BACK/L2")) {
        loop += "/BACK/L2";
        around += 2;
    }
    EXPECT_EQ(around, 32) << "the loop ends at the same depth";
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_NE(m.err().find("not shown: directories nest 32 levels deep at most"), std::string::npos)
        << m.err();
}

// A lookup of a name that is in no entry scans the directory once: after
// it, other missing names are answered without reading the directory again.
TEST_F(odsfs_test, missing_names_are_answered_without_a_scan)
{
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    for (int i = 0; i < 3000; ++i)
        b.add_entry(dir, "FILE" + std::to_string(100000 + i) + ".DAT",
                    {.file_number = static_cast<std::uint32_t>(100 + i)});
    b.build().write_to(image());
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    struct stat st {};
    EXPECT_NE(::stat(m.path("D/NOPE0").c_str(), &st), 0);
    const std::uint64_t before = bytes_read_by(m.pid());
    ASSERT_GT(before, 0u);
    for (int i = 1; i <= 50; ++i)
        EXPECT_NE(::stat(m.path("D/NOPE" + std::to_string(i)).c_str(), &st), 0);
    // a scan reads the directory's 60-odd blocks; a request is under 200 bytes
    EXPECT_LT(bytes_read_by(m.pid()) - before, 50u * 1024) << "each missing name scanned again";
}

// With -o text, a file too large to convert for its size shows its bytes'
// size, and reads give its whole text all the same; a smaller one shows its
// text's size. By default, a record file too large to read at its lookup is
// shown as its bytes, and the log says so.
TEST_F(odsfs_test, text_sizes_are_measured_up_to_a_bound)
{
    std::vector<std::string> lines;
    std::string text;
    std::uint64_t stored = 0; // each record: its length in 2 bytes, its bytes, even
    for (int i = 0; text.size() < (std::size_t{17} << 20); ++i) {
        lines.push_back("line " + std::to_string(i) + " " + std::string(i % 150, 'x'));
        text += lines.back() + "\n";
        stored += 2 + (lines.back().size() + 1) / 2 * 2;
    }
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "T");
    b.add_file(dir, "BIG.TXT", vb::text_file(lines));
    b.add_file(dir, "SMALL.TXT", vb::text_file({"one", "two"}));
    vb::built_volume v = b.build();
    v.write_to(image());
    odsfs_mount m(scratch, image(), {"-o", "text"});
    MOUNTED_OR_SKIP(m);
    struct stat st {};
    ASSERT_EQ(::stat(m.path("T/BIG.TXT").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), stored) << "the bytes' size";
    EXPECT_TRUE(slurp(m.path("T/BIG.TXT")) == text);
    EXPECT_EQ(fs::file_size(m.path("T/SMALL.TXT")), 8u);
    EXPECT_EQ(slurp(m.path("T/SMALL.TXT")), "one\ntwo\n");

    odsfs_mount by_rule(scratch, image(), {}, "by-rule");
    MOUNTED_OR_SKIP(by_rule);
    ASSERT_EQ(::stat(by_rule.path("T/BIG.TXT").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), stored);
    EXPECT_EQ(xattr(by_rule.path("T/BIG.TXT"), "user.vms.contents"), "bytes");
    const std::string bytes = slurp(by_rule.path("T/BIG.TXT"));
    EXPECT_EQ(bytes.size(), stored);
    EXPECT_EQ(bytes.substr(0, 9), std::string("\7\0line 0 ", 9)) << "the stored records";
    EXPECT_EQ(slurp(by_rule.path("T/SMALL.TXT")), "one\ntwo\n");
    EXPECT_EQ(by_rule.unmount(), 0);
    EXPECT_NE(by_rule.err().find("odsfs: [T]BIG.TXT;1: shown as its bytes: a record file larger "
                                 "than 16 MiB is not read to tell text from bytes"),
              std::string::npos)
        << by_rule.err();
}

// -o vms_timezone: the VMS clock's local times become the instants they
// name, in stat and in the date attributes, whatever the season.
TEST_F(odsfs_test, times_follow_the_vms_clocks_zone)
{
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    const std::uint64_t summer = 1593604800; // 2020-07-01 12:00 on the VMS clock
    const std::uint64_t winter = 1577880000; // 2020-01-01 12:00
    const auto ticks = [](std::uint64_t unix_seconds) {
        return (unix_seconds + 3506716800ull) * 10'000'000ull;
    };
    for (const auto& [name, when] : {std::pair{"SUMMER.TXT", summer}, {"WINTER.TXT", winter}}) {
        vb::file_options f = vb::text_file({"t"});
        f.dates = {.creation = ticks(when), .revision = ticks(when)};
        b.add_file(dir, name, f);
    }
    b.build().write_to(image());
    const struct {
        const char* options;
        std::int64_t summer_shift, winter_shift; // seconds added to the clock's time
        const char* revised;                     // SUMMER.TXT's
    } cases[] = {
        {"ro", 0, 0, "2020-07-01T12:00:00Z"},
        // a POSIX rule's commas escaped, as in any -o value
        {"vms_timezone=CET-1CEST\\,M3.5.0\\,M10.5.0/3", -7200, -3600, "2020-07-01T10:00:00Z"},
        {"vms_timezone=UTC", 0, 0, "2020-07-01T12:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        odsfs_mount m(scratch, image(), {"-o", c.options});
        MOUNTED_OR_SKIP(m);
        struct stat st {};
        ASSERT_EQ(::stat(m.path("D/SUMMER.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, static_cast<std::int64_t>(summer) + c.summer_shift);
        ASSERT_EQ(::stat(m.path("D/WINTER.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, static_cast<std::int64_t>(winter) + c.winter_shift);
        EXPECT_EQ(xattr(m.path("D/SUMMER.TXT"), "user.vms.revised"), c.revised);
    }
}

// -o lost: the files no directory entry reaches, in SYSLOST at the root,
// named NAME_N_S.TYPE after their file ids; a lost directory is walked as any
// directory. A volume with a SYSLOST of its own keeps it, and the lost files
// are in SYSLOST~LOST. Without -o lost neither is shown.
TEST_F(odsfs_test, lost_files_are_shown_in_syslost)
{
    std::uint32_t lost = 0, e_dir = 0;
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    b.add_file(dir, "F.TXT", vb::text_file({"found"}));
    b.add_directory(vb::MFD_FILE_NUMBER, "SYSLOST");
    lost = b.add_file(0, "LOST.TXT", vb::text_file({"lost"}));
    e_dir = b.add_directory(vb::MFD_FILE_NUMBER, "E");
    b.add_file(e_dir, "IN.TXT", vb::text_file({"inside"}));
    vb::built_volume v = b.build();
    // E.DIR's entry in the MFD names file number 0
    const std::uint64_t mfd = v.lbn_of_vbn(vb::MFD_FILE_NUMBER, 1);
    const vb::block block = v.image.read(mfd);
    const std::size_t at = std::string(block.begin(), block.end()).find("E.DIR");
    ASSERT_NE(at, std::string::npos);
    v.image.set_u16(mfd, at + 6 + 2, 0); // name padded to 6, version word, then the number
    v.write_to(image());
    const std::string lost_name = "LOST_" + std::to_string(lost) + "_1.TXT";
    const std::string e_name = "E_" + std::to_string(e_dir) + "_1";
    {
        odsfs_mount m(scratch, image(), {"-o", "lost"});
        MOUNTED_OR_SKIP(m);
        // looked up before any listing
        EXPECT_EQ(slurp(m.path("SYSLOST~LOST/" + e_name + "/IN.TXT")), "inside\n");
        EXPECT_EQ(listing(m.point()).count("SYSLOST~LOST"), 1u);
        EXPECT_EQ(listing(m.point()).count("SYSLOST"), 1u);
        EXPECT_EQ(listing(m.path("SYSLOST~LOST")), (std::set<std::string>{lost_name, e_name}));
        EXPECT_EQ(slurp(m.path("SYSLOST~LOST/" + lost_name)), "lost\n");
        EXPECT_EQ(listing(m.path("SYSLOST~LOST/" + e_name)), std::set<std::string>{"IN.TXT"});
        EXPECT_EQ(xattr(m.path("SYSLOST~LOST/" + lost_name), "user.vms.fid"),
                  std::string("(").append(std::to_string(lost)).append(",1,0)"));
        EXPECT_EQ(slurp(m.path("D/F.TXT")), "found\n");
    }
    // the entry that names no header stays a name that cannot be read
    odsfs_mount m(scratch, image(), {}, "plain");
    MOUNTED_OR_SKIP(m);
    EXPECT_EQ(listing(m.point()), (std::set<std::string>{"BADBLK.SYS", "BITMAP.SYS", "CORIMG.SYS",
                                                         "D", "E.DIR", "INDEXF.SYS", "SYSLOST"}));
}

// An image that ends before its volume does is logged at mount, with the
// blocks missing; the files before the cut read.
TEST_F(odsfs_test, a_short_image_is_logged_at_mount)
{
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    b.add_file(dir, "A.TXT", vb::text_file({"a"}));
    const auto big = b.add_file(dir, "BIG.DAT", vb::binary_file(bytes_of(patterned(20000))));
    vb::built_volume v = b.build();
    const std::uint64_t cut = v.lbn_of_vbn(big, 10);
    v.image.resize(cut);
    v.write_to(image());
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    EXPECT_EQ(slurp(m.path("D/A.TXT")), "a\n");
    EXPECT_EQ(m.unmount(), 0);
    const std::string err = m.err();
    const std::string told = "odsfs: " + image() + ": the image holds " + std::to_string(cut) +
                             " blocks but the volume has ";
    ASSERT_NE(err.find(told), std::string::npos) << err;
    const std::size_t at = err.find(told);
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(": blocks " + std::to_string(cut) + "-"), std::string::npos) << line;
    EXPECT_NE(line.find(" are missing"), std::string::npos) << line;
}

// Names read from the volume reach the log escaped: a name holding ESC and
// BEL cannot drive the terminal of odsfs -f.
TEST_F(odsfs_test, names_in_the_log_are_escaped)
{
    vb::volume_builder b;
    const auto dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    const auto file =
        b.add_file(dir, "\x1b]0;OWNED\x07.TXT", vb::binary_file(bytes_of(patterned(5000))));
    vb::built_volume v = b.build();
    v.image.resize(v.lbn_of_vbn(file, 2)); // blocks 2 on are gone
    v.write_to(image());
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    std::string got;
    EXPECT_EQ(read_through(m.path("D/\x1b]0;OWNED\x07.TXT"), 65536, got), EIO);
    EXPECT_EQ(m.unmount(), 0);
    const std::string err = m.err();
    EXPECT_NE(err.find("odsfs: [D]\\033]0;OWNED\\007.TXT;1: Read error at block "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find_first_of("\x1b\x07"), std::string::npos) << err;
}

// A mount that ends with directories and files still open frees them all
// (under the sanitizers, a leak fails odsfs's exit status).
TEST_F(odsfs_test, unmounting_with_directories_open_ends_cleanly)
{
    put("A/B/C/F.TXT", "f\n");
    put("A/G.TXT", "g\n");
    make_volume();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        odsfs_mount m(scratch, image(), {}, "open" + std::to_string(round));
        MOUNTED_OR_SKIP(m);
        std::vector<DIR*> open_dirs;
        for (const char* d : {"", "A", "A/B", "A/B/C"}) {
            DIR* handle = ::opendir(m.path(d).c_str());
            ASSERT_NE(handle, nullptr) << d;
            (void)::readdir(handle);
            open_dirs.push_back(handle);
        }
        const int fd = ::open(m.path("A/G.TXT").c_str(), O_RDONLY);
        scratch_dir quiet;
        EXPECT_EQ(run_command({"umount", "-l", m.point()}, quiet).status, 0);
        for (DIR* handle : open_dirs)
            ::closedir(handle);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(m.unmount(), 0) << m.err();
        EXPECT_EQ(m.err().find("LeakSanitizer"), std::string::npos) << m.err();
    }
}

// The command line as Unix programs have it: -h and -V in both forms, 2
// for a usage error, 1 for an image or mount point that cannot be used.
TEST_F(odsfs_test, command_line_statuses_and_messages)
{
    put("D/F.TXT", "f\n");
    make_volume();
    fs::create_directories(scratch.path("point"));
    const std::string point = scratch.path("point");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out; // a word standard output holds
        const char* err; // a word standard error holds
    } cases[] = {
        {{"-h"}, 0, "usage: odsfs IMAGE MOUNTPOINT", ""},
        {{"--help"}, 0, "-o versions", ""},
        {{"-V"}, 0, "odsfs version ", ""},
        {{"--version"}, 0, "odsfs version", ""},
        {{}, 2, "", "no image given"},
        {{image()}, 2, "", "no mount point given"},
        {{image(), point, point}, 2, "", "one image and one mount point"},
        {{image(), point, "-o", "uid=abc"}, 2, "", "usage: odsfs"},
        {{image(), point, "--nonesuch"}, 2, "", "usage: odsfs"},
        {{image(), scratch.path("nonesuch")}, 1, "", "nonesuch: No such file or directory"},
        {{image(), image()}, 1, "", "volume.img: not a directory"},
        {{scratch.path("none.img"), point}, 1, "", "none.img"},
        {{image(), point, "-o", "text,raw"}, 2, "", "-o text and -o raw cannot go together"},
        {{image(), point, "-o", "vms_timezone=Nowhere/Never"}, 1, "", "-o vms_timezone="},
        {{image(), point, "-o", "saveset=TAPE.BCK"}, 2, "", "-o saveset= picks a saveset"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {odsfs_binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        const process::result r = process::run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(is_mount_point(point));
    }
}

// Run set-user-id root by another user, odsfs refuses before reading anything.
TEST_F(odsfs_test, set_id_runs_are_refused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-id copy";
    const std::string copy = scratch.path("odsfs-setuid");
    fs::copy_file(odsfs_binary, copy);
    ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
    put("D/F.TXT", "f\n");
    make_volume();
    fs::create_directories(scratch.path("point"));
    const process::result r =
        process::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, image(),
                      scratch.path("point")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("refusing to run set-user-id"), std::string::npos) << r.err;
    EXPECT_FALSE(is_mount_point(scratch.path("point")));
}

// A user who may not open /dev/fuse is told what to do, and nothing is mounted.
TEST_F(odsfs_test, a_closed_dev_fuse_comes_with_a_hint)
{
    struct stat device {};
    if (::geteuid() != 0 || ::stat("/dev/fuse", &device) != 0 || (device.st_mode & S_IROTH) != 0)
        GTEST_SKIP() << "needs root, and a /dev/fuse that other users cannot open";
    put("D/F.TXT", "f\n");
    make_volume();
    fs::create_directories(scratch.path("point"));
    const process::result r =
        process::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", odsfs_binary,
                      image(), scratch.path("point")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("odsfs: /dev/fuse is not open to you"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'fuse'"), std::string::npos) << r.err;
    EXPECT_FALSE(is_mount_point(scratch.path("point")));
}

// The mount table names the image by its absolute path, as fuse.odsfs, unless
// fsname= and subtype= say otherwise; allow_other brings default_permissions,
// so each file's mode holds for every user.
TEST_F(odsfs_test, mount_table_names_and_allow_other)
{
    put("D/OPEN.TXT", "open\n");
    put("D/SHUT.TXT", "shut\n");
    put("MANIFEST", "");
    std::ofstream(scratch.path("manifest")) << "D/OPEN.TXT protection=(RWED,RWED,R,R)\n"
                                            << "D/SHUT.TXT protection=(RWED,RWED,,)\n";
    make_volume({"-b", "-m", scratch.path("manifest")});
    const auto mount_line = [](const std::string& point) {
        std::ifstream mounts("/proc/self/mounts");
        for (std::string line; std::getline(mounts, line);)
            if (line.find(" " + point + " ") != std::string::npos)
                return line;
        return std::string();
    };
    {
        odsfs_mount m(scratch, scratch.path(".") + "/./volume.img");
        MOUNTED_OR_SKIP(m);
        EXPECT_EQ(mount_line(m.point()).rfind(
                      fs::canonical(image()).string() + " " + m.point() + " fuse.odsfs ro,", 0),
                  0u)
            << mount_line(m.point());
    }
    {
        odsfs_mount m(scratch, image(), {"-o", "fsname=rescued,subtype=vms"}, "named");
        MOUNTED_OR_SKIP(m);
        EXPECT_EQ(mount_line(m.point()).rfind("rescued " + m.point() + " fuse.vms ro,", 0), 0u)
            << mount_line(m.point());
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    odsfs_mount m(scratch, image(), {"-o", "allow_other"}, "shared");
    MOUNTED_OR_SKIP(m);
    EXPECT_NE(mount_line(m.point()).find("default_permissions"), std::string::npos);
    const auto read_as_nobody = [&](const char* name) {
        return process::run(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", m.path(name)});
    };
    EXPECT_EQ(read_as_nobody("D/OPEN.TXT").out, "open\n");
    const process::result shut = read_as_nobody("D/SHUT.TXT");
    EXPECT_NE(shut.status, 0);
    EXPECT_NE(shut.err.find("Permission denied"), std::string::npos) << shut.err;
    EXPECT_EQ(slurp(m.path("D/SHUT.TXT")), "shut\n") << "the owner still reads it";
}

// The real VAX disk: its whole tree copies out with cp -a.
TEST_F(odsfs_test, real_vax_disk_copies_out_with_cp)
{
    const std::string original = shared_data::vax_volume();
    SKIP_WITHOUT_SHARED_FILE(original);
    fs::copy_file(original, image());
    odsfs_mount m(scratch, image());
    MOUNTED_OR_SKIP(m);
    const std::string rescue = scratch.path("rescue");
    const command_result cp = run_command({"cp", "-a", m.path("SYSMAINT"), rescue}, scratch);
    EXPECT_EQ(cp.status, 0) << cp.err;
    EXPECT_EQ(run_command({"diff", "-r", m.path("SYSMAINT"), rescue}, scratch).status, 0);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(rescue)) {
        ++files;
        EXPECT_EQ(fs::file_size(e.path()),
                  fs::file_size(m.path("SYSMAINT/" + e.path().filename().string())));
    }
    EXPECT_GT(files, 5u);
    EXPECT_EQ(m.err(), "");
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(slurp(image()), slurp(original)) << "the image is unchanged";
}

// The manual page renders without a warning and names every option, attribute
// and exit status; the installed tree holds the program and the page.
TEST(odsfs_manual, renders_cleanly_and_names_every_option_and_attribute)
{
    scratch_dir scratch;
    const std::string page = ODSCP_SOURCE_DIR "/man/odsfs.1";
    const command_result r = run_command({"groff", "-man", "-Tutf8", "-ww", "-z", page}, scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string text = slurp(page);
    for (const char* word : {"versions", "lower", "text", "raw", "vms_timezone=", "lost", "SYSLOST",
                             "saveset=", "uid=", "gid=", "\\-f", "\\-d", "\\-h", "\\-V", "EROFS",
                             "user.vms.saveset", "EXIT STATUS", "user_allow_other", "fusermount3"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
    for (const std::string_view name : host::ATTRIBUTE_NAMES) // the whole vocabulary
        EXPECT_NE(text.find("user.vms." + std::string(name)), std::string::npos) << name;
#ifdef ODSFS_BINARY
    const std::string root = scratch.path("root");
    const command_result install =
        run_command({"env", "DESTDIR=" + root, ODSCP_CMAKE_COMMAND, "--install", ODSCP_BUILD_DIR,
                     "--prefix", "/usr", "--component", "odscp"},
                    scratch);
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(::access((root + "/usr/bin/odsfs").c_str(), X_OK), 0);
    EXPECT_EQ(slurp(root + "/usr/share/man/man1/odsfs.1"), text);
#endif
}
