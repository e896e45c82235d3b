// odstar end to end: host trees through mkvolume and back, listings against the
// attributes written, patterns, hostile names, read errors, usage, and the real
// VAX volume extracted whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness_support.hpp"
#include "tests/process_support.hpp"
#include "tests/shared_data.hpp"
#include "volume_builder/volume_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace vb = volbuild;

using odstar_result = process::result;

// Runs program with args, standard input from /dev/null, in cwd when given.
odstar_result run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd = {})
{
    // The program path comes first in argv, followed by the arguments unchanged, so each argument
    // reaches the program as one word, with no shell splitting or quoting.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv, {}, cwd);
}

// ODSTAR_BINARY names the binary under test. cwd matters only to the tests that name the image
// relative to a working directory, or rely on the default output directory.
odstar_result odstar(const std::vector<std::string>& args, const std::string& cwd = {})
{
    return run_program(ODSTAR_BINARY, args, cwd);
}

// Reads in binary mode, so line ends come back exactly as written. A missing or unreadable file
// gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates every missing parent directory first, so a test can write a file deep in a tree with one
// call. An empty string still leaves an empty file.
void write_file(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The first timespec sets the access time and the second the modification time; both get the same
// whole second. AT_SYMLINK_NOFOLLOW changes a link itself rather than its target. ASSERT_EQ stops
// the calling test when the call fails.
void set_mtime(const fs::path& p, std::time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Uses lstat, so a symbolic link reports its own time. Seconds only, matching set_mtime. A path
// that cannot be stat'ed gives -1, which tree_of then shows as "@-1".
std::time_t mtime_of(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Every path below root with its kind, contents (size and hash) and modification time.
std::map<std::string, std::string> tree_of(const fs::path& root)
{
    // The map is keyed by path relative to root, so two trees built in different places compare
    // equal when their shapes and contents match.
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // Directories carry a time too, so the comparison fails unless extraction also restores
        // directory modification times, not just file times.
        const std::string when = std::to_string(mtime_of(e.path()));
        // Files are compared by size and std::hash of the bytes, not by the bytes themselves. Both
        // trees are hashed in one process, so equal bytes always give equal strings.
        const std::string bytes = e.is_directory() ? "" : read_file(e.path());
        tree[rel] = e.is_directory()
                        ? "dir@" + when
                        : std::to_string(bytes.size()) + " bytes, hash " +
                              std::to_string(std::hash<std::string>{}(bytes)) + " @" + when;
    }
    return tree;
}

// Splits on '\n' only. A trailing newline adds no empty last line, so "a\nb\n" gives {"a", "b"}
// and "" gives an empty vector.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A repeatable pattern with no zero runs and no line ends at regular places. For example, i = 1
// gives 131, and i = 7 gives (917 + 1) & 0xFF = 150.
std::string binary_bytes(std::size_t n)
{
    // Every byte is overwritten below; the zero fill only sizes the string.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

class odstar_e2e : public testing::Test {
  protected:
    scratch_dir scratch;

    // None of these paths is created by the fixture. write_file creates tree() as files are
    // written, and each test creates out() or its subdirectories itself.
    fs::path tree() const { return scratch.path("tree"); }
    fs::path out() const { return scratch.path("out"); }
    std::string image() const { return scratch.path("volume.img"); }

    // options is taken by value so the tree and image can be appended. Any options the caller
    // passes, such as -m MANIFEST, therefore come before the two positional arguments mkvolume
    // takes.
    void make_volume(std::vector<std::string> options = {})
    {
        options.push_back(tree().string());
        options.push_back(image());
        // ASSERT_EQ reports mkvolume's standard error and ends the test, so no later step runs
        // against a missing or stale image.
        const odstar_result r = run_program(MKVOLUME_BINARY, options);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Writes a volume built in memory to the same path make_volume would use, and returns that
    // path for use as odstar's -f argument.
    std::string write(const vb::built_volume& v)
    {
        v.write_to(image());
        return image();
    }

    // Nothing but the expected names below out: no temporary file is left.
    std::set<std::string> names_below(const fs::path& root) const
    {
        // Holds directories as well as files, so a stray empty directory shows up alongside a
        // leftover temporary file.
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root))
            names.insert(fs::relative(e.path(), root).string());
        return names;
    }
};

} // namespace

// A host tree made into a volume comes back byte for byte with its modification
// times: nested directories, text and binary files, an empty file.
TEST_F(odstar_e2e, extracts_a_host_tree_back_byte_for_byte_with_times)
{
    // Covers a two-line text file, an empty file, one line longer than 2048 bytes, a binary file
    // of many blocks, and one of 513 bytes (one byte past a block) nested three levels down.
    write_file(tree() / "LOGIN.COM", "$ SET DEFAULT [USER]\n$ EXIT\n");
    write_file(tree() / "EMPTY.TXT", "");
    write_file(tree() / "USER" / "NOTES.TXT",
               "one\n\ntwo lines and a long one " + std::string(3000, 'x') + "\n");
    write_file(tree() / "USER" / "PROG.EXE", binary_bytes(70000));
    write_file(tree() / "USER" / "MAIL" / "DEEP" / "ODD.BIN", binary_bytes(513));
    // An empty directory must survive the round trip with its time, since tree_of lists
    // directories too.
    fs::create_directories(tree() / "EMPTYDIR");
    // Each path gets its own time an hour apart, the first being 1'500'003'600. A time assigned to
    // the wrong path would therefore show in the comparison.
    std::time_t when = 1'500'000'000;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(tree()))
        paths.push_back(e.path());
    // In descending order a directory sorts after every path below it, because each of those has
    // the directory's path as a prefix.
    std::sort(paths.rbegin(), paths.rend()); // contents before their directories
    for (const fs::path& p : paths)
        set_mtime(p, when += 3600);
    make_volume();
    fs::create_directories(out());
    // Extracts everything into out(); -C sets the directory the volume's tree is rebuilt in.
    const odstar_result r = odstar({"-x", "-f", image(), "-C", out().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A clean run writes nothing to standard error, not even warnings.
    EXPECT_EQ(r.err, "");
    // the volume's own files (INDEXF.SYS...) are not among the user's
    EXPECT_EQ(tree_of(out()), tree_of(tree()));
}

// Versions: the newest as NAME.TYPE, every version as NAME.TYPE;N with
// --all-versions; --lower; -v names each file on standard output.
TEST_F(odstar_e2e, versions_lower_case_and_verbose)
{
    // The ";1" and ";2" suffixes in host names become VMS versions, so NOTES.TXT exists in two
    // versions and A.DAT only as version 7.
    write_file(tree() / "NOTES.TXT;1", "first\n");
    write_file(tree() / "NOTES.TXT;2", "second\n");
    write_file(tree() / "SUB" / "A.DAT;7", "seven\n");
    make_volume();
    fs::create_directories(out() / "newest");
    fs::create_directories(out() / "all");
    odstar_result r =
        odstar({"-xv", "-f", image(), "-C", (out() / "newest").string(), "--lower", "*.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[000000]NOTES.TXT;2\n");
    EXPECT_EQ(read_file(out() / "newest" / "notes.txt"), "second\n");
    EXPECT_EQ(names_below(out() / "newest"), (std::set<std::string>{"notes.txt"}));
    // "[...]" selects every directory. With --all-versions each host name keeps its version, even
    // for a single version such as A.DAT;7.
    r = odstar({"-x", "--all-versions", "-f", image(), "-C", (out() / "all").string(), "[...]"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out() / "all" / "NOTES.TXT;1"), "first\n");
    EXPECT_EQ(read_file(out() / "all" / "NOTES.TXT;2"), "second\n");
    EXPECT_EQ(read_file(out() / "all" / "SUB" / "A.DAT;7"), "seven\n");
}

// -t, -tv and --json show the attributes the manifest wrote.
TEST_F(odstar_e2e, listings_show_the_attributes_written)
{
    write_file(tree() / "USER" / "REPORT.LIS", "line one\nline two\n");
    write_file(tree() / "USER" / "PROG.EXE", binary_bytes(1500));
    write_file(tree() / "USER" / "NOTES.TXT", "a\n");
    // The time is set before mkvolume runs, so it becomes the file's revision time in the volume
    // and shows in both listings below.
    set_mtime(tree() / "USER" / "NOTES.TXT", 1'700'000'000); // 2023-11-14T22:13:20Z
    write_file(scratch.path("manifest"),
               "USER/REPORT.LIS format=vfc vfc=2 carriage=print\n"
               "USER/PROG.EXE format=fixed size=512 owner=[100,3]\n"
               "USER/NOTES.TXT format=stmlf protection=(RWED,RWED,RE,)\n");
    // The manifest gives each file a record format and optionally owner and protection. Attributes
    // it leaves out take mkvolume's defaults, which the expected lines below show.
    make_volume({"-m", scratch.path("manifest")});

    // Plain -t prints one VMS path per line, sorted by name within the directory.
    odstar_result r = odstar({"-tf", image(), "[USER]"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[USER]NOTES.TXT;1\n[USER]PROG.EXE;1\n[USER]REPORT.LIS;1\n");

    r = odstar({"-tvf", image(), "[USER]"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    // ASSERT_EQ guards the indexing of lines below.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // NOTES.TXT holds "a\n": size 2, 1 block used of 1 allocated, owner [1,1] because the manifest
    // gave none. The -tv time is shown to the minute.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\(RWED,RWED,RE,\) +\[1,1\] +2 +1/1 +)"
                                                      R"(2023-11-14T22:13Z +STMLF CR +)"
                                                      R"(\[USER\]NOTES\.TXT;1)")))
        << lines[0];
    // 1500 bytes take 3 blocks of 512 (1500 / 512 rounded up). The protection here is the default,
    // since the manifest set only owner and format.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\(RWED,RWED,RE,RE\) +\[100,3\] +1500 +)"
                                                      R"(3/3 +\S+ +FIX 512 +\[USER\]PROG\.EXE;1)")))
        << lines[1];
    EXPECT_NE(lines[2].find(" VFC 2 PRN "), std::string::npos) << lines[2];

    // --json with one file selected gives one line. That line carries the revision time to the
    // second, unlike the -tv column.
    r = odstar({"-t", "--json", "-f", image(), "[USER]NOTES.TXT"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* field :
         {"\"path\":\"[USER]NOTES.TXT;1\"", "\"size\":2", "\"record_format\":\"STMLF CR\"",
          "\"owner\":\"[1,1]\"", "\"protection\":\"(RWED,RWED,RE,)\"",
          "\"revised\":\"2023-11-14T22:13:20Z\"", "\"blocks_allocated\":1"})
        EXPECT_NE(r.out.find(field), std::string::npos) << field << " in " << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// Which files a pattern selects, against one tree.
TEST_F(odstar_e2e, patterns_select_in_vms_syntax)
{
    // AB/Q.EXE lies next to A, so a pattern for [A] that also matched [AB] would show up. The ";1"
    // and ";2" suffixes give X.TXT two versions.
    for (const char* p :
         {"TOP.TXT", "A/X.TXT;1", "A/X.TXT;2", "A/Y.EXE", "A/B/Z.EXE", "A/B/C/W.DAT", "AB/Q.EXE"})
        write_file(tree() / p, "x\n");
    make_volume();
    const struct {
        std::vector<std::string> patterns;
        std::vector<std::string> listed;
    } cases[] = {
        {{"[A]*.*"}, {"[A]B.DIR;1", "[A]X.TXT;2", "[A]Y.EXE;1"}},
        {{"[A]*.*;*"}, {"[A]B.DIR;1", "[A]X.TXT;2", "[A]X.TXT;1", "[A]Y.EXE;1"}},
        {{"[A]*.TXT;*"}, {"[A]X.TXT;2", "[A]X.TXT;1"}},
        {{"[a]x.txt;1"}, {"[A]X.TXT;1"}},
        // a directory's files come before its subdirectories' files
        {{"[A...]*.EXE"}, {"[A]Y.EXE;1", "[A.B]Z.EXE;1"}},
        {{"[...]*.EXE"}, {"[A]Y.EXE;1", "[A.B]Z.EXE;1", "[AB]Q.EXE;1"}},
        {{"*.EXE"}, {"[A]Y.EXE;1", "[A.B]Z.EXE;1", "[AB]Q.EXE;1"}},
        {{"[%]*.*"}, {"[A]B.DIR;1", "[A]X.TXT;2", "[A]Y.EXE;1"}},
        {{"[A%]*"}, {"[AB]Q.EXE;1"}},
        {{"[A.*]*"}, {"[A.B]C.DIR;1", "[A.B]Z.EXE;1"}},
        {{"[A.B.C]W.DAT", "[000000]TOP.*"}, {"[000000]TOP.TXT;1", "[A.B.C]W.DAT;1"}},
        {{"[000000]*.DIR"}, {"[000000]000000.DIR;1", "[000000]A.DIR;1", "[000000]AB.DIR;1"}},
        {{"DKA0:[A]Y"}, {"[A]Y.EXE;1"}},
        {{"[A]%.TXT;2"}, {"[A]X.TXT;2"}},
        {{"[NONE]*"}, {}}, // said, and status 1
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-tf", image()};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        const odstar_result r = odstar(args);
        // A pattern that selects nothing makes the status 1; any match gives 0.
        EXPECT_EQ(r.status, c.listed.empty() ? 1 : 0) << r.err;
        EXPECT_EQ(lines_of(r.out), c.listed) << testing::PrintToString(c.patterns);
    }
    // "[A.]X" has an empty directory part after the dot. It is refused as a usage error, status 2,
    // and the message quotes the pattern.
    const odstar_result bad = odstar({"-tf", image(), "[A.]X"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("pattern '[A.]X'"), std::string::npos) << bad.err;
}

// Names that would leave -C, or hold bytes a terminal obeys: each is refused for
// that file with a message, nothing is created outside -C, the rest is extracted.
TEST_F(odstar_e2e, hostile_names_create_nothing_outside_the_directory)
{
    // The volume builder takes names mkvolume could never make from a host tree: names with '/',
    // "." and "..", and a name with control bytes.
    vb::volume_builder v;
    for (const char* name : {"../ESCAPE.TXT", "A/B.TXT", "..", ".", "\x1b]2;X\x07.TXT"})
        v.add_file(vb::MFD_FILE_NUMBER, name, vb::text_file({"hostile"}));
    const auto up = v.add_directory(vb::MFD_FILE_NUMBER, "..");
    v.add_file(up, "UNDER.TXT", vb::text_file({"under"}));
    // A directory whose name holds '/' must be refused together with everything below it, not just
    // its own entry.
    const auto slash = v.add_directory(vb::MFD_FILE_NUMBER, "X/Y");
    v.add_file(slash, "UNDER.TXT", vb::text_file({"under"}));
    v.add_file(vb::MFD_FILE_NUMBER, "GOOD.TXT", vb::text_file({"good"}));
    write(v.build());
    const fs::path inner = out() / "inner";
    fs::create_directories(inner);
    const odstar_result r = odstar({"-x", "-f", image(), "-C", inner.string()});
    // Status 1 because some names were refused while the run went on. Only GOOD.TXT and the
    // control-byte name reach disk, and nothing at all appears beside inner.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_below(out()),
              (std::set<std::string>{"inner", "inner/GOOD.TXT", "inner/\x1b]2;X\x07.TXT"}));
    // Matched with find, so other messages, such as those for "." and "..", may appear in the
    // output without failing the test.
    for (const char* message :
         {"[000000]../ESCAPE.TXT;1: not extracted: the name holds a '/'\n",
          "[000000]A/B.TXT;1: not extracted: the name holds a '/'\n",
          "[000000]X/Y.DIR;1: not extracted, nor anything below it: the name holds a '/'\n",
          "[000000]...DIR;1: not extracted, nor anything below it: the name is \"..\"\n"})
        EXPECT_NE(r.err.find(message), std::string::npos) << message << "in\n" << r.err;
    // Listings escape what a terminal would obey.
    const odstar_result listed = odstar({"-tf", image(), "*.TXT"});
    // In a plain listing each control byte is written as a backslash and three octal digits; the
    // check after it makes sure no raw ESC byte is left.
    EXPECT_NE(listed.out.find("[000000]\\033]2;X\\007.TXT;1\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    const odstar_result json = odstar({"-t", "--json", "-f", image(), "*.TXT"});
    EXPECT_NE(json.out.find("\"name\":\"\\u001b]2;X\\u0007.TXT\""), std::string::npos) << json.out;
}

// A symbolic link in the output tree is replaced, never followed.
TEST_F(odstar_e2e, symbolic_links_in_the_output_are_not_followed)
{
    write_file(tree() / "SUB" / "F.TXT", "inside\n");
    write_file(tree() / "G.TXT", "top\n");
    make_volume();
    fs::create_directories(out() / "target");
    fs::create_directories(out() / "x");
    // SUB points at a real directory outside x, and G.TXT at a missing file there. Following
    // either link would put extracted data in target.
    fs::create_directory_symlink("../target", out() / "x" / "SUB");
    fs::create_symlink("../target/g", out() / "x" / "G.TXT");
    const odstar_result r = odstar({"-x", "-f", image(), "-C", (out() / "x").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // target staying empty shows that neither link was written through.
    EXPECT_TRUE(fs::is_empty(out() / "target"));
    EXPECT_FALSE(fs::is_symlink(out() / "x" / "SUB"));
    EXPECT_EQ(read_file(out() / "x" / "SUB" / "F.TXT"), "inside\n");
    EXPECT_EQ(read_file(out() / "x" / "G.TXT"), "top\n");
}

// -k keeps existing files and reports each; without it they are replaced.
TEST_F(odstar_e2e, keep_old_files_keeps_and_reports)
{
    write_file(tree() / "A.TXT", "new\n");
    make_volume();
    write_file(out() / "A.TXT", "old\n");
    // With -k an existing host file is kept and reported, and the status becomes 1 even though
    // nothing failed to read.
    odstar_result r = odstar({"-xk", "-f", image(), "-C", out().string(), "A.TXT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[000000]A.TXT;1: a host file of its name exists; kept (-k)\n");
    EXPECT_EQ(read_file(out() / "A.TXT"), "old\n");
    // Without -k the same run replaces the old file and ends with status 0.
    r = odstar({"-x", "-f", image(), "-C", out().string(), "A.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out() / "A.TXT"), "new\n");
}

// The volume being read is never replaced nor removed by a name from it,
// whichever way the command names it: the run goes on with the rest, reports
// the one name, and ends with status 1.
TEST_F(odstar_e2e, never_replaces_the_volume_it_reads)
{
    const struct {
        const char* what;
        const char* host_file; // below the tree mkvolume makes the volume from
        const char* image_name;
        bool lower;
        const char* message;
    } volumes[] = {
        {"a directory, --lower", "DISK/A.TXT", "disk", true,
         "[000000]DISK.DIR;1: not extracted, nor anything below it: its host name disk is the "
         "volume being read\n"},
        {"a file, --lower", "DISK.IMG", "disk.img", true,
         "[000000]DISK.IMG;1: not extracted: its host name disk.img is the volume being read\n"},
        {"a file", "DISK.IMG", "DISK.IMG", false,
         "[000000]DISK.IMG;1: not extracted: its host name DISK.IMG is the volume being read\n"},
        {"a directory", "FOO/A.TXT", "FOO", false,
         "[000000]FOO.DIR;1: not extracted, nor anything below it: its host name FOO is the "
         "volume being read\n"},
        {"a file with an empty type", "FOO", "FOO", false,
         "[000000]FOO.;1: not extracted: its host name FOO is the volume being read\n"},
    };
    // How the command names the image, in here/, from a working directory.
    enum class naming { relative, absolute, symbolic_link, hard_link, directory_option };
    const struct {
        const char* what;
        naming how;
    } namings[] = {
        {"relative", naming::relative},
        {"absolute", naming::absolute},
        {"through a symbolic link", naming::symbolic_link},
        {"through a hard link", naming::hard_link},
        {"-C at its folder", naming::directory_option},
    };
    // run numbers every tree, built image and run directory. The tree and image take its value
    // before the inner loop adds 5, so they are tree0, tree5 and so on, and never clash.
    int run = 0;
    for (const auto& v : volumes) {
        const fs::path source = scratch.path("tree" + std::to_string(run));
        write_file(source / v.host_file, "contents\n");
        write_file(source / "OTHER.TXT", "other\n");
        const std::string built = scratch.path("built" + std::to_string(run) + ".img");
        // One image per volume case, copied fresh into each run so a damaged copy cannot leak into
        // the next naming.
        const odstar_result made = run_program(MKVOLUME_BINARY, {source.string(), built});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string bytes = read_file(built);
        for (const auto& n : namings) {
            SCOPED_TRACE(std::string(v.what) + ", named " + n.what);
            const fs::path base = scratch.path("run" + std::to_string(run++));
            const fs::path here = base / "here";
            const fs::path elsewhere = base / "elsewhere";
            fs::create_directories(here);
            fs::create_directories(elsewhere);
            // The image sits in here/ under the very host name odstar would give the clashing file
            // or directory, so writing that name would overwrite or remove the volume being read.
            const fs::path image = here / v.image_name;
            fs::copy_file(built, image);
            std::vector<std::string> args{"-x", "-f"};
            std::string cwd = here.string();
            switch (n.how) {
            case naming::relative:
                args.push_back(v.image_name);
                break;
            case naming::absolute:
                args.push_back(image.string());
                break;
            case naming::symbolic_link:
                // Through the link, the path odstar is given names a file in elsewhere/, while the
                // clash is in here/.
                fs::create_symlink(image, elsewhere / "link");
                args.push_back((elsewhere / "link").string());
                break;
            case naming::hard_link:
                // A hard link has no target to resolve; only the file itself ties elsewhere/hard
                // to here/.
                fs::create_hard_link(image, elsewhere / "hard");
                args.push_back((elsewhere / "hard").string());
                break;
            case naming::directory_option:
                // Here the working directory is elsewhere/ and -C reaches here/ by a relative
                // path, so the clash shows only after both paths are resolved.
                args.insert(args.end(), {image.string(), "-C", "../here"});
                cwd = elsewhere.string();
                break;
            }
            if (v.lower)
                args.push_back("--lower");
            const odstar_result r = odstar(args, cwd);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, v.message);
            // symlink_status makes sure the image is still a regular file, not replaced by a link
            // or a directory of the same name.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(image)));
            EXPECT_TRUE(read_file(image) == bytes) << "the image changed";
            // OTHER.TXT is extracted next to the image, showing that only the clashing name was
            // skipped.
            EXPECT_TRUE(fs::exists(here / (v.lower ? "other.txt" : "OTHER.TXT")))
                << "the rest is extracted";
        }
    }
    // A symbolic link to the image where a file goes is replaced; the image is not.
    const fs::path image = scratch.path("run0/here/disk");
    const fs::path other = scratch.path("other");
    fs::create_directories(other);
    fs::create_symlink(image, other / "disk");
    // The output directory holds a link named disk pointing at the image. Because the host name is
    // a link rather than the image, it is replaced by a real directory, and the status is 0.
    const odstar_result r = odstar({"-x", "--lower", "-f", image.string(), "-C", other.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(other / "disk" / "a.txt"), "contents\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(image)));
}

// Host names this run wrote are never replaced nor removed by it: of two VMS
// names with one host name, in either order, files or directories, the first
// is extracted and the second reported with both names. Host files from before
// the run are replaced as they always were, unless -k keeps them.
TEST_F(odstar_e2e, two_names_for_one_host_name_keep_the_first)
{
    const std::string earlier = ", extracted earlier in this run";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // VMS DIR/NAME.TYPE, contents
        bool lower;
        std::vector<std::string> options_and_patterns;
        std::map<std::string, std::string> before; // host files there before the run
        std::vector<std::string> messages;
        std::vector<std::string> listed; // by -v
        std::map<std::string, std::string> after;
    } cases[] = {
        {"a file, then a directory of its name",
         {{"FOO.", "file"}, {"FOO/IN.TXT", "in"}},
         false,
         {},
         {},
         {"[000000]FOO.DIR;1: not extracted, nor anything below it: its host name FOO is taken by "
          "[000000]FOO.;1" +
          earlier},
         {"[000000]FOO.;1"},
         {{"FOO", "file\n"}}},
        {"the same, the directory wanted only for a file below it",
         {{"FOO.", "file"}, {"FOO/IN.TXT", "in"}},
         false,
         {"FOO.", "[FOO]*"},
         {},
         {"[000000]FOO.DIR;1: not extracted, nor anything below it: its host name FOO is taken by "
          "[000000]FOO.;1" +
          earlier},
         {"[000000]FOO.;1"},
         {{"FOO", "file\n"}}},
        // a directory's files come before its subdirectories, so the file
        // wins even where its entry follows the directory's
        {"a file after a directory of its name in directory order",
         {{"A/IN.TXT", "in"}, {"a.", "file"}},
         true,
         {},
         {},
         {"[000000]A.DIR;1: not extracted, nor anything below it: its host name a is taken by "
          "[000000]a.;1" +
          earlier},
         {"[000000]a.;1"},
         {{"a", "file\n"}}},
        {"a file, then a directory, by case",
         {{"A.", "file"}, {"a/IN.TXT", "in"}},
         true,
         {},
         {},
         {"[000000]a.DIR;1: not extracted, nor anything below it: its host name a is taken by "
          "[000000]A.;1" +
          earlier},
         {"[000000]A.;1"},
         {{"a", "file\n"}}},
        {"two files",
         {{"A.TXT", "upper"}, {"a.txt", "lower"}},
         true,
         {},
         {},
         {"[000000]a.txt;1: not extracted: its host name a.txt is taken by [000000]A.TXT;1" +
          earlier},
         {"[000000]A.TXT;1"},
         {{"a.txt", "upper\n"}}},
        {"two directories",
         {{"A/IN.TXT", "upper"}, {"a/IN.TXT", "lower"}},
         true,
         {},
         {},
         {"[000000]a.DIR;1: not extracted, nor anything below it: its host name a is taken by "
          "[000000]A.DIR;1" +
          earlier},
         {"[A]IN.TXT;1"},
         {{"a/in.txt", "upper\n"}}},
        {"two files in a subdirectory, the names escaped",
         {{"SUB/\033A.TXT", "upper"}, {"SUB/\033a.txt", "lower"}},
         true,
         {},
         {},
         {"[SUB]\\033a.txt;1: not extracted: its host name \\033a.txt is taken by "
          "[SUB]\\033A.TXT;1" +
          earlier},
         {"[SUB]\\033A.TXT;1"},
         {{"sub/\033a.txt", "upper\n"}}},
        {"two files, the host name there before the run",
         {{"A.TXT", "upper"}, {"a.txt", "lower"}},
         true,
         {},
         {{"a.txt", "old"}},
         {"[000000]a.txt;1: not extracted: its host name a.txt is taken by [000000]A.TXT;1" +
          earlier},
         {"[000000]A.TXT;1"},
         {{"a.txt", "upper\n"}}},
        {"the same with -k",
         {{"A.TXT", "upper"}, {"a.txt", "lower"}},
         true,
         {"-k"},
         {{"a.txt", "old"}},
         {"[000000]A.TXT;1: a host file of its name exists; kept (-k)",
          "[000000]a.txt;1: a host file of its name exists; kept (-k)"},
         {},
         {{"a.txt", "old"}}},
        {"a host file before the run where a directory goes",
         {{"FOO/IN.TXT", "in"}},
         false,
         {},
         {{"FOO", "old"}},
         {},
         {"[FOO]IN.TXT;1"},
         {{"FOO/IN.TXT", "in\n"}}},
        {"the same with -k",
         {{"FOO/IN.TXT", "in"}},
         false,
         {"-k"},
         {{"FOO", "old"}},
         {"[000000]FOO.DIR;1: a host file that is not a directory has its name; kept (-k), "
          "nothing extracted below it"},
         {},
         {{"FOO", "old"}}},
        {"a host directory before the run",
         {{"FOO/IN.TXT", "in"}},
         false,
         {},
         {{"FOO/OLD.TXT", "old"}},
         {},
         {"[FOO]IN.TXT;1"},
         {{"FOO/IN.TXT", "in\n"}, {"FOO/OLD.TXT", "old"}}},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vb::volume_builder v;
        // Keyed by the top-level directory name. Paths are split at their first '/' only, so every
        // case uses at most one directory level.
        std::map<std::string, std::uint32_t> directories;
        for (const auto& [path, contents] : c.files) {
            std::uint32_t dir = vb::MFD_FILE_NUMBER;
            std::string name = path;
            if (const std::size_t slash = path.find('/'); slash != std::string::npos) {
                const std::string dir_name = path.substr(0, slash);
                if (directories.count(dir_name) == 0)
                    directories[dir_name] = v.add_directory(vb::MFD_FILE_NUMBER, dir_name);
                dir = directories[dir_name];
                name = path.substr(slash + 1);
            }
            // Each contents string is a single text line, so the host file ends with "\n", as the
            // expected after maps show.
            v.add_file(dir, name, vb::text_file({contents}));
        }
        write(v.build());
        // Each case extracts into its own numbered directory, so files from one case never meet
        // another's.
        const fs::path into = out() / std::to_string(run++);
        fs::create_directories(into);
        // Files written here exist before the run, so odstar treats them as older host files
        // rather than names it wrote itself.
        for (const auto& [path, contents] : c.before)
            write_file(into / path, contents);
        std::vector<std::string> args{"-xv", "-f", image(), "-C", into.string()};
        if (c.lower)
            args.push_back("--lower");
        args.insert(args.end(), c.options_and_patterns.begin(), c.options_and_patterns.end());
        const odstar_result r = odstar(args);
        // Any message makes the status 1; a case without messages must end with 0.
        EXPECT_EQ(r.status, c.messages.empty() ? 0 : 1);
        EXPECT_EQ(lines_of(r.err), c.messages);
        EXPECT_EQ(lines_of(r.out), c.listed);
        std::map<std::string, std::string> after;
        // Only files are gathered, so an empty directory left behind would not fail the
        // comparison.
        for (const auto& e : fs::recursive_directory_iterator(into))
            if (!e.is_directory())
                after[fs::relative(e.path(), into).string()] = read_file(e.path());
        EXPECT_EQ(after, c.after);
    }
}

// A read error inside a file (the image ends in the middle of it) leaves no
// file, neither under its name nor a temporary one; the other files are done.
TEST_F(odstar_e2e, a_read_error_leaves_no_partial_file)
{
    vb::volume_builder v;
    // GOOD.DAT is two blocks and is expected to be laid out before BIG.DAT, so it lies wholly
    // inside the shortened image.
    v.add_file(vb::MFD_FILE_NUMBER, "GOOD.DAT",
               vb::binary_file(std::vector<std::uint8_t>(1024, 7)));
    const auto big = v.add_file(vb::MFD_FILE_NUMBER, "BIG.DAT",
                                vb::binary_file(std::vector<std::uint8_t>(200 * 512, 9)));
    vb::built_volume vol = v.build();
    // cut is the logical block of BIG.DAT's 100th virtual block of 200. The image is cut there, so
    // reading fails halfway through the file.
    const std::uint64_t cut = vol.lbn_of_vbn(big, 100);
    // The assertion makes sure the cut falls within 150 blocks of the layout's end, so no file
    // other than BIG.DAT is cut.
    ASSERT_GE(cut, vol.layout_end() - 150) << "BIG.DAT is expected to be laid out last";
    vol.image.resize(cut);
    write(vol);
    fs::create_directories(out());
    // --raw writes bytes without conversion, so only the read error can stop BIG.DAT.
    const odstar_result r = odstar({"-x", "--raw", "-f", image(), "-C", out().string(), "*.DAT"});
    EXPECT_EQ(r.status, 1);
    // the image is shorter than its volume: said once, first
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "[000000]BIG.DAT;1: Read error at block " +
                                                      std::to_string(cut) +
                                                      ": past the end of the device\n");
    // The first line of standard error reports the image as shorter than the volume and gives cut
    // as its block count.
    EXPECT_NE(r.err.find(": the image holds " + std::to_string(cut) + " blocks but the volume"),
              std::string::npos)
        << r.err;
    // Only GOOD.DAT remains, with no partial BIG.DAT and no temporary file beside it.
    EXPECT_EQ(names_below(out()), (std::set<std::string>{"GOOD.DAT"}));
}

// Wrong usage and volumes that cannot be read give status 2 and say why.
TEST_F(odstar_e2e, usage_and_unreadable_volumes)
{
    // 8192 zero bytes make 16 blocks with no valid home block, which must be refused as not ODS-2
    // rather than read.
    write_file(scratch.path("zeros.img"), std::string(8192, '\0'));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-f", "x.img"}, "one of -t and -x is needed"},
        {{"-t"}, "one of -f IMAGE and -d NAME is needed"},
        // - reads a saveset from standard input (here /dev/null)
        {{"-tf", "-"}, "-: not a BACKUP saveset or a tape image holding one"},
        {{"-t", "-x", "-f", "x.img"}, "-t and -x exclude each other"},
        {{"-t", "--convert=text", "-f", "x.img"}, "--convert takes only auto"},
        {{"-t", "--bogus"}, "unrecognized option '--bogus'"},
        {{"-tf", scratch.path("none.img")}, "Can't open"},
        {{"-tf", scratch.path("zeros.img")}, "Not an ODS-2 volume"},
    };
    for (const auto& c : cases) {
        // Every refusal goes to standard error, and standard output stays empty.
        const odstar_result r = odstar(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // An empty volume is built and its home block edited in memory before it is written.
    vb::volume_builder v;
    vb::built_volume vol = v.build();
    // The structure level is set before the checksums are computed, so both checksums cover the
    // new value.
    vol.image.set_u16(vb::HOME_LBN, vb::HB_STRUCTURE_LEVEL, 0x0501);
    // its checksums right: a sound home block of another level, not a damaged one
    for (const std::size_t at : {vb::HB_CHECKSUM1, vb::HB_CHECKSUM2}) {
        // Each checksum is the 16-bit sum of the words before it, truncated by the cast. If
        // CHECKSUM2 comes after CHECKSUM1, its sum includes the first checksum just stored, so the
        // order of the list matters.
        unsigned sum = 0;
        for (std::size_t i = 0; i < at; i += 2)
            sum += vol.image.get_u16(vb::HOME_LBN, i);
        vol.image.set_u16(vb::HOME_LBN, at, static_cast<std::uint16_t>(sum));
    }
    write(vol);
    const odstar_result ods5 = odstar({"-tf", image()});
    EXPECT_EQ(ods5.status, 2);
    // A home block that checks out but has another level must be refused by name, not as a damaged
    // volume.
    EXPECT_NE(ods5.err.find("ODS-5 volume: not supported"), std::string::npos) << ods5.err;
    // --help succeeds and lists the options; the check looks for one of them.
    const odstar_result help = odstar({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--all-versions"), std::string::npos);
}

// The VAX system disk, written by VMS: every file extracted, status 0; each
// executable (fixed 512-byte records, ECSAA.EXE with carriage control too)
// as its exact bytes, the size the listing gives, as --raw writes it; --text
// would add a line end after every record. The volume's own files only when
// named: INDEXF.SYS then begins with the boot block (LBN 0).
TEST_F(odstar_e2e, extracts_the_real_vax_volume_whole)
{
    const std::string source = shared_data::vax_volume();
    // The test is skipped when the shared volume is not present.
    SKIP_WITHOUT_SHARED_FILE(source);
    const std::string copy = scratch.path("vax.dsk");
    // Working on a copy keeps every run away from the shared file.
    fs::copy_file(source, copy);
    const fs::path raw = out() / "raw";
    const fs::path text = out() / "text";
    fs::create_directories(raw);
    fs::create_directories(text);
    fs::create_directories(out() / "auto");
    // With neither --raw nor --text, each file is converted in auto mode. This run's -v output is
    // counted against the listing below.
    const odstar_result r = odstar({"-xvf", copy, "-C", (out() / "auto").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(odstar({"-xf", copy, "--raw", "-C", raw.string()}).status, 0);
    ASSERT_EQ(odstar({"-xf", copy, "--text", "-C", text.string()}).status, 0);
    const odstar_result listed = odstar({"-tvf", copy, "[...]*.*"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::size_t files = 0;
    for (const std::string& line : lines_of(listed.out)) {
        // The path is the last space-separated field of a -tv line. The name is the text between
        // ']' and ';', without the version.
        const std::size_t name_at = line.rfind(' ') + 1;
        const std::string path = line.substr(name_at);
        // Files in [000000] and directory files are skipped, so only the user files under SYSMAINT
        // are counted.
        if (path.find(".DIR;") != std::string::npos || path.rfind("[000000]", 0) == 0)
            continue; // directories, and the volume's own files
        ++files;
        const std::string name =
            path.substr(path.find(']') + 1, path.find(';') - path.find(']') - 1);
        std::istringstream fields(line);
        std::string protection, owner, size_text;
        // The first three fields of a -tv line are protection, owner and size in bytes; the size
        // is taken from the third.
        fields >> protection >> owner >> size_text;
        const std::uint64_t size = std::stoull(size_text);
        SCOPED_TRACE(path);
        const std::string bytes = read_file(out() / "auto" / "SYSMAINT" / name);
        EXPECT_EQ(bytes.size(), size);
        // Auto mode must give the same bytes as --raw for each of these files.
        EXPECT_TRUE(bytes == read_file(raw / "SYSMAINT" / name)) << "not its bytes";
    }
    // -v named exactly the files counted, none of the volume's own files.
    EXPECT_EQ(lines_of(r.out).size(), files);
    EXPECT_EQ(files, 9u);
    EXPECT_EQ(fs::file_size(out() / "auto" / "SYSMAINT" / "ECSAA.EXE"), 139264u);
    // --text adds one line end per 512-byte record: 139264 / 512 = 272 records, giving 139536
    // bytes.
    EXPECT_EQ(fs::file_size(text / "SYSMAINT" / "ECSAA.EXE"), 139264u + 139264u / 512);
    EXPECT_FALSE(fs::exists(out() / "auto" / "INDEXF.SYS"));
    // The extracted directory gets the revision time from the volume, checked as a fixed count of
    // seconds.
    EXPECT_EQ(mtime_of(out() / "auto" / "SYSMAINT"), 1538018930); // 2018-09-27T03:28:50Z

    const fs::path index = out() / "index";
    fs::create_directories(index);
    // Naming INDEXF.SYS explicitly extracts it, though a whole-volume run leaves it out.
    ASSERT_EQ(odstar({"-xf", copy, "-C", index.string(), "INDEXF.SYS"}).status, 0);
    EXPECT_EQ(fs::file_size(index / "INDEXF.SYS"), 55296u);
    // The first 1024 bytes are two 512-byte blocks, so the file's first two blocks must be the
    // image's logical blocks 0 and 1.
    EXPECT_EQ(read_file(index / "INDEXF.SYS").substr(0, 1024), read_file(copy).substr(0, 1024));
}
