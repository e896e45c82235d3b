// mkvolume: the host names it takes and refuses, refusals that leave nothing written,
// its options, host trees that come back unchanged through odscp, and manifests of
// record formats, owners, protections and extents, read back field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/process_support.hpp"
#include "tests/volume_e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The usage line mkvolume writes after each usage error's message. Each usage-error case compares
// standard error to its message followed by exactly this text, and help output must begin with it.
const std::string USAGE = "usage: mkvolume [-bv] [-n label] source-dir image\n";

// Reads the whole file as bytes. A file that cannot be opened gives the same empty string as an
// empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes path below root: a name ending in '/' is a directory, '@' a symbolic link, '|' a
// named pipe (the marks are not part of the name); anything else a file holding bytes.
void put(const fs::path& root, std::string path, const std::string& bytes = "x\n")
{
    // The last character picks the kind of entry and is dropped from the name. For example,
    // put(root, "SUB/") makes root/SUB, and put(root, "LINK.TXT@") makes a link named LINK.TXT
    // that points at "elsewhere".
    const char mark = path.back();
    if (mark == '/' || mark == '@' || mark == '|')
        path.pop_back();
    const fs::path p = root / path;
    // Parents are made first for every kind of entry, so "USER/MAIL/DATA.BIN" needs no separate
    // put for USER/ or USER/MAIL/.
    fs::create_directories(p.parent_path());
    if (mark == '/')
        fs::create_directories(p);
    else if (mark == '@')
        fs::create_symlink("elsewhere", p);
    else if (mark == '|')
        ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << p;
    else
        std::ofstream(p, std::ios::binary) << bytes;
}

// Collects bare names, not paths. Tests compare the result with the exact set of files they expect
// in images/, which shows that mkvolume left nothing else there.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// getline drops the newline that ends each line, so a trailing newline adds no empty element.
// Sorting lets a listing be compared without depending on the order it was printed in.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

using mkvolume_result = process::result;

// The project's version, as the top CMakeLists.txt gives it: "project(odscp VERSION 0.1".
std::string project_version()
{
    const std::string top = read_file(std::string(ODSCP_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string mark = "project(odscp VERSION ";
    const std::size_t at = top.find(mark);
    if (at == std::string::npos)
        return "(no version in CMakeLists.txt)";
    // The version runs up to the first blank or ')' after the mark, so "project(odscp VERSION 0.1
    // LANGUAGES CXX)" gives "0.1". Without the mark, the returned text cannot match mkvolume's
    // output, and the version check fails.
    const std::size_t start = at + mark.size();
    return top.substr(start, top.find_first_of(" )", start) - start);
}

// A host tree in tree/, images in images/, and mkvolume run on them.
class host_tree {
  public:
    // Both directories exist before any entry is put or mkvolume is run. An empty images/ after a
    // run therefore shows that mkvolume created nothing there.
    host_tree()
    {
        fs::create_directories(tree());
        fs::create_directories(images());
    }

    fs::path tree() const { return scratch_.path("tree"); }
    fs::path images() const { return scratch_.path("images"); }
    // Only builds the path; nothing exists at it until a test or mkvolume writes it.
    std::string image(const std::string& name = "volume.img") const
    {
        return (images() / name).string();
    }
    void put(const std::string& path, const std::string& bytes = "x\n") const
    {
        ::put(tree(), path, bytes);
    }

    // Runs mkvolume with args; "TREE" and "IMAGE" stand for the tree and the image path.
    mkvolume_result run(std::vector<std::string> args) const
    {
        // Only arguments equal to "TREE" or "IMAGE" are swapped, so labels, owners and manifest
        // paths pass through unchanged. IMAGE always becomes the default volume.img.
        for (std::string& a : args)
            a = a == "TREE" ? tree().string() : a == "IMAGE" ? image() : a;
        std::vector<std::string> argv{MKVOLUME_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        const mkvolume_result r = process::run(argv);
        // If the binary cannot be started, this records one failure naming the binary and returns
        // a default-constructed result in place of r.
        if (!r.started) {
            ADD_FAILURE() << "cannot run " << MKVOLUME_BINARY;
            return {};
        }
        return r;
    }

  private:
    // The source of both tree() and images(); each host_tree has its own.
    scratch_dir scratch_;
};

// Fixture for runs of odscp on volumes mkvolume made.
class made_volume : public end_to_end {
  protected:
    // Each test of the fixture has its own tree and image path, and make() and odscp() both use
    // that one image.
    host_tree host;

    // Makes the volume from the tree with the given options; it must succeed.
    void make(std::vector<std::string> options = {})
    {
        // The operands go after any options, so make({"-b"}) runs mkvolume -b TREE IMAGE.
        options.push_back("TREE");
        options.push_back("IMAGE");
        const mkvolume_result r = host.run(options);
        // Both checks are fatal failures. Any text on standard error fails them even when the
        // status is 0, and mkvolume's messages are shown with the failure.
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    // Runs odscp with the volume attached as the default device and as DKA0.
    harness::result odscp(std::vector<std::string> args)
    {
        // The same image file is attached under both names, so specs that name no device, such as
        // "[000000]" or "[user]login.com", reach it.
        return run_odscp(
            {.images = {{"users", host.image()}, {"DKA0", host.image()}}, .args = std::move(args)});
    }
};

} // namespace

// Names that fit, and what they become on the volume.
TEST_F(made_volume, host_names_become_ods2_names)
{
    // Each host name is put at the top of the tree, as a directory when it ends in '/'. The listed
    // field is how the MFD listing must show it: upper case, a dot before an empty type, ";1" when
    // no version is given, leading zeros dropped ("n.t;007" gives "N.T;7"), and ".DIR;1" for
    // directories.
    const struct {
        const char* host;
        const char* listed;
    } cases[] = {
        {"login.com", "LOGIN.COM;1"},
        {"Mixed.Txt", "MIXED.TXT;1"},
        {"README", "README.;1"},
        {"EMPTY.", "EMPTY.;1"},
        {"123456789.ABC", "123456789.ABC;1"},
        {"a$b-c_d.$-_", "A$B-C_D.$-_;1"},
        {"NOTES.TXT;2", "NOTES.TXT;2"},
        {"notes.txt;32767", "NOTES.TXT;32767"},
        {"n.t;007", "N.T;7"},
        {"VERSION;3", "VERSION.;3"},
        {"Sub_Dir-1/", "SUB_DIR-1.DIR;1"},
        {"abcdefghi/", "ABCDEFGHI.DIR;1"},
    };
    // The MFD always holds these five files besides the entries made from the tree, so they belong
    // in every expected listing.
    std::vector<std::string> expected = {"000000.DIR;1", "BADBLK.SYS;1", "BITMAP.SYS;1",
                                         "CORIMG.SYS;1", "INDEXF.SYS;1"};
    for (const auto& c : cases) {
        host.put(c.host);
        expected.push_back(c.listed);
    }
    make();
    const auto r = odscp({"-l", "[000000]"});
    EXPECT_EQ(r.err, "");
    // Both sides are sorted, so the test fixes which names appear but not the order odscp prints
    // them in.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_lines(r.out), expected);
}

// Entries that cannot go on the volume: each is refused, named by its host path, and
// the image is left exactly as it was, with no file of mkvolume's beside it.
TEST(mkvolume, refuses_entries_that_do_not_fit_and_writes_nothing)
{
    const struct {
        const char* what;
        std::vector<std::string> entries; // put() notation; the last one is refused
        const char* reason;
    } cases[] = {
        {"name of 40", {std::string(40, 'N') + ".TXT"}, "name has more than 39 characters"},
        {"type of 40", {"A." + std::string(40, 'T')}, "type has more than 39 characters"},
        {"two dots", {"A.B.C"}, "name holds more than one dot"},
        {"no name", {".profile"}, "name is empty"},
        {"blank", {"my file.txt"}, "name holds ' '"},
        {"non-ASCII", {"caf\xC3\xA9.txt"}, "name holds \\xC3"},
        {"bad type character", {"A.T+T"}, "type holds '+'"},
        {"version 0", {"A.TXT;0"}, "version after ';' is not a number from 1 to 32767"},
        {"version 32768", {"A.TXT;32768"}, "version after ';'"},
        {"empty version", {"A.TXT;"}, "version after ';'"},
        {"version not digits", {"A.TXT;1a"}, "version after ';'"},
        {"type DIR", {"X.DIR"}, "type DIR is kept for directories"},
        {"directory with a dot", {"MAIL.OLD/"}, "directory name holds a dot"},
        {"directory of 40",
         {std::string(40, 'D') + "/"},
         "directory name has more than 39 characters"},
        {"directory with a blank", {"my dir/"}, "directory name holds ' '"},
        {"deep below", {"USER/MAIL/bad name"}, "name holds ' '"},
        {"case clash", {"NOTES.TXT", "notes.txt"}, "becomes NOTES.TXT;1, as"},
        {"version 1 named and not", {"A.TXT", "a.txt;1"}, "becomes A.TXT;1, as"},
        {"no type, dot or not", {"README", "readme."}, "becomes README.;1, as"},
        {"directory case clash", {"MAIL/", "mail/"}, "becomes MAIL.DIR;1, as"},
        {"the MFD's own file", {"indexf.sys"}, "INDEXF.SYS is the name of a file the volume"},
        {"the MFD's own directory", {"000000/"}, "000000.DIR is the name of a file"},
        {"symbolic link", {"LINK.TXT@"}, "a symbolic link"},
        {"named pipe", {"PIPE|"}, "neither a regular file nor a directory"},
    };
    // A fresh tree for each case keeps one case's entries from causing another's refusal. OK.TXT
    // is a valid neighbour, and the image is filled with known bytes first, so a rewritten or
    // truncated image shows up in the comparison below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host_tree host;
        host.put("OK.TXT");
        for (const std::string& e : c.entries)
            host.put(e);
        std::ofstream(host.image(), std::ios::binary) << "what was there";
        const mkvolume_result r = host.run({"TREE", "IMAGE"});
        EXPECT_EQ(r.status, 1);
        // The marks that put() strips are stripped here too, so the expected message names the
        // path as it exists on the host: "PIPE|" is reported as tree/PIPE. In clash cases the last
        // entry is the one reported.
        std::string refused = c.entries.back();
        if (std::string("/@|").find(refused.back()) != std::string::npos)
            refused.pop_back();
        // The whole line is searched for as a substring of standard error, so a case's reason need
        // only be the start of what mkvolume writes after the path.
        const std::string line = "mkvolume: " + (host.tree() / refused).string() + ": " + c.reason;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("mkvolume: nothing written to " + host.image() + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(host.image()), "what was there");
        // Only the original image may remain in images/. A temporary or partial output file left
        // beside it fails this check.
        EXPECT_EQ(names_in(host.images()), std::set<std::string>{"volume.img"});
    }
}

// Two bad names, one at the top and one in a subdirectory, must both be reported in a single run,
// while the good entries produce no output. The exact comparison also fixes the order: the SUB
// entry, then the top-level one, then one closing line.
TEST(mkvolume, reports_every_problem_and_creates_no_image)
{
    host_tree host;
    host.put("GOOD.TXT");
    host.put("first bad");
    host.put("SUB/second bad");
    host.put("SUB/ALSO.OK");
    const mkvolume_result r = host.run({"TREE", "IMAGE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string tree = host.tree().string();
    EXPECT_EQ(r.err, "mkvolume: " + tree + "/SUB/second bad: name holds ' '; only A-Z, 0-9, " +
                         "$, - and _ may be used\n" + "mkvolume: " + tree +
                         "/first bad: name holds ' '; only A-Z, 0-9, $, - and _ may be used\n" +
                         "mkvolume: nothing written to " + host.image() + "\n");
    // No image existed before the run, and none may exist after it.
    EXPECT_TRUE(names_in(host.images()).empty());
}

TEST(mkvolume, usage_errors_and_help)
{
    // Every usage error exits with 2 and writes one message followed by the usage line. "--label"
    // and "--label=..." give the same messages as -n. A "-n" after both operands is reported as a
    // wrong operand count, not as a missing label.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message; // before the usage line on standard error
    } cases[] = {
        {{}, 2, "mkvolume: needs a source directory and an image file\n"},
        {{"TREE"}, 2, "mkvolume: needs a source directory and an image file\n"},
        {{"TREE", "IMAGE", "more"}, 2, "mkvolume: needs a source directory and an image file\n"},
        {{"-x", "TREE", "IMAGE"}, 2, "mkvolume: unknown option -x\n"},
        {{"--colour", "TREE", "IMAGE"}, 2, "mkvolume: unknown option --colour\n"},
        {{"--label"}, 2, "mkvolume: option -n needs a label\n"},
        {{"--label=two words", "TREE", "IMAGE"},
         2,
         "mkvolume: label 'two words' is not 1-12 characters of A-Z 0-9 $ - _\n"},
        {{"TREE", "IMAGE", "-n"}, 2, "mkvolume: needs a source directory and an image file\n"},
        {{"-n"}, 2, "mkvolume: option -n needs a label\n"},
        {{"-n", "two words", "TREE", "IMAGE"},
         2,
         "mkvolume: label 'two words' is not 1-12 characters of A-Z 0-9 $ - _\n"},
        {{"-n", "THIRTEENCHARS", "TREE", "IMAGE"},
         2,
         "mkvolume: label 'THIRTEENCHARS' is not 1-12 characters of A-Z 0-9 $ - _\n"},
        {{"-n", "", "TREE", "IMAGE"},
         2,
         "mkvolume: label '' is not 1-12 characters of A-Z 0-9 $ - _\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case gets a fresh tree holding a valid file, so only the arguments can be at fault.
        host_tree host;
        host.put("A.TXT");
        const mkvolume_result r = host.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + USAGE);
        EXPECT_TRUE(names_in(host.images()).empty());
    }

    host_tree host;
    // Help goes to standard output with status 0. Its output must start with the usage line and
    // contain the two phrases below; the rest of the text is not compared.
    for (const char* option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        const mkvolume_result help = host.run({option});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind(USAGE, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("holds no NUL byte, is empty or ends with a newline"),
                  std::string::npos);
        EXPECT_NE(help.out.find("user.vms.*"), std::string::npos);
    }
    for (const char* option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        // TREE and IMAGE are given here, yet the run exits 0, and the check after the loop shows
        // no image was made. Printing the version ends the run.
        const mkvolume_result version = host.run({option, "TREE", "IMAGE"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.out, "mkvolume " + project_version() + "\n");
    }
    EXPECT_TRUE(names_in(host.images()).empty());

    // A source that does not exist gets status 1, not a usage error. The rfind(..., 0) == 0 form
    // checks only that standard error begins with this line.
    const mkvolume_result no_tree = host.run({(host.tree() / "none").string(), "IMAGE"});
    EXPECT_EQ(no_tree.status, 1);
    EXPECT_EQ(no_tree.err.rfind(
                  "mkvolume: " + (host.tree() / "none").string() + ": not a directory\n", 0),
              0u)
        << no_tree.err;
    EXPECT_TRUE(names_in(host.images()).empty());
}

// A tree of text and other files, in the MFD, a directory and one below it: text files
// come back from text-mode copies and the rest from image-mode copies byte for byte.
TEST_F(made_volume, files_come_back_unchanged)
{
    // The 65535-byte line must come back through a text copy. One byte more makes TOOLONG.TXT a
    // non-text file, so, like NOEOL.TXT and NUL.TXT, it is read back in image mode.
    const std::string line_65535(65535, 'm');
    const std::string line_65536(65536, 'n');
    // The header bytes include a NUL, which keeps the file from being text. Its 7 bytes plus 1500
    // span three 512-byte blocks.
    const std::string binary = "\x7F"
                               "ELF\x00\x01\x02\n"s +
                               patterned(1500);
    const struct {
        const char* host;
        const char* spec; // as odscp is given it
        std::string bytes;
        bool text;
    } files[] = {
        {"TOP.TXT", "[000000]top.txt", "in the MFD\n", true},
        {"USER/LOGIN.COM", "[user]login.com", "$ SET PROMPT=\"$ \"\n$ EXIT\n", true},
        {"USER/NOTES.TXT;1", "[user]notes.txt;1", "first\n", true},
        {"USER/NOTES.TXT;2", "[user]notes.txt;2", "second\n\nwith an empty line\n", true},
        {"USER/CRLF.TXT", "[user]crlf.txt", "carriage\r\nreturns\r\n", true},
        {"USER/ODD.TXT", "[user]odd.txt", "odd\neven\n", true},
        {"USER/EMPTY.TXT", "[user]empty.txt", "", true},
        {"USER/LONGEST.TXT", "[user]longest.txt", line_65535 + "\nafter\n", true},
        {"USER/TOOLONG.TXT", "[user]toolong.txt", line_65536 + "\n", false},
        {"USER/NOEOL.TXT", "[user]noeol.txt", "no newline at the end", false},
        {"USER/NUL.TXT", "[user]nul.txt", "a\0b\n"s, false},
        {"USER/MAIL/DATA.BIN", "[user.mail]data.bin", binary, false},
        {"USER/MAIL/BLOCK.BIN", "[user.mail]block.bin", patterned(512), false},
    };
    for (const auto& f : files)
        host.put(f.host, f.bytes);
    // An old image already stands at the path, so this run also shows that mkvolume overwrites an
    // existing image file.
    std::ofstream(host.image(), std::ios::binary) << "an old image, replaced";
    make();

    for (const auto& f : files) {
        SCOPED_TRACE(f.host);
        // Text files are copied with -s and the rest with -is, as the text flag says. EXPECT_TRUE
        // on == keeps a mismatch on a 64 KiB file from printing both contents; only the sizes are
        // shown.
        const auto r = odscp({f.text ? "-s" : "-is", f.spec});
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == f.bytes) << r.out.size() << " bytes, not " << f.bytes.size();
    }

    const auto listings = odscp({"-l", "[user]", "[user.mail]"});
    EXPECT_EQ(listings.err, "");
    // The two listings are printed one after the other with no separator. NOTES.TXT;2 comes before
    // ;1, the higher version first, and MAIL.DIR;1 stands in [user] for the subdirectory.
    EXPECT_EQ(listings.out, "CRLF.TXT;1\nEMPTY.TXT;1\nLOGIN.COM;1\nLONGEST.TXT;1\nMAIL.DIR;1\n"
                            "NOEOL.TXT;1\nNOTES.TXT;2\nNOTES.TXT;1\nNUL.TXT;1\nODD.TXT;1\n"
                            "TOOLONG.TXT;1\n"
                            "BLOCK.BIN;1\nDATA.BIN;1\n");
}

// Text is stored as records, one per line, and the rest as bytes, whole blocks allocated.
TEST_F(made_volume, text_is_stored_as_records_and_the_rest_as_blocks)
{
    // T.TXT has newline-ended lines and is stored as records. B.BIN's 3 bytes have no final
    // newline, so it is stored as bytes in one allocated block.
    host.put("D/T.TXT", "odd\nlines\n");
    host.put("D/B.BIN", "abc");
    make();
    // Four copies in one run, their outputs concatenated in order. The later specs name no
    // directory, and the expected output shows that they are found in [d] as well.
    const auto r = odscp({"-is", "[d]t.txt", "b.bin", "-I", "b.bin", "-T", "-s", "t.txt"});
    EXPECT_EQ(r.err, "");
    // An image-mode copy of t.txt must return the on-disk records that encode_records gives for
    // "odd" and "lines". After -I, b.bin returns its whole block: 3 bytes and 509 zeros, 512 in
    // all.
    const auto records = volbuild::encode_records({"odd", "lines"});
    EXPECT_EQ(r.out, std::string(records.begin(), records.end()) + "abc" + "abc" +
                         std::string(509, '\0') + "d\nnes\n");
}

TEST_F(made_volume, b_stores_every_file_as_bytes)
{
    // This file would be stored as records without -b. With -b, the image-mode copy returns the
    // host bytes unchanged.
    host.put("D/T.TXT", "odd\nlines\n");
    make({"-b"});
    const auto r = odscp({"-is", "[d]t.txt"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "odd\nlines\n");
}

TEST(mkvolume, n_sets_the_volume_label)
{
    const struct {
        std::vector<std::string> options;
        const char* label; // the home block's 12-byte field
    } cases[] = {
        {{}, "USERS       "},
        {{"-n", "Dka100$_-9"}, "DKA100$_-9  "},
        {{"-n", "ABCDEFGHIJKL"}, "ABCDEFGHIJKL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host_tree host;
        host.put("A.TXT");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"TREE", "IMAGE"});
        ASSERT_EQ(host.run(args).status, 0);
        // The label is read straight from the image: HB_TEXT_FIELD bytes at HB_VOLUME_NAME in the
        // home block. The default is USERS, lower case is raised, and short labels are padded with
        // blanks to 12, so "Dka100$_-9" becomes "DKA100$_-9  ".
        const std::string image = read_file(host.image());
        ASSERT_GE(image.size(), 2 * volbuild::BLOCK_SIZE);
        EXPECT_EQ(image.substr(volbuild::HOME_LBN * volbuild::BLOCK_SIZE + volbuild::HB_VOLUME_NAME,
                               volbuild::HB_TEXT_FIELD),
                  c.label);
    }
}

TEST(mkvolume, v_prints_each_entry_as_it_is_stored)
{
    // -v prints one line per stored entry: host path, ODS-2 name and how it was stored. The
    // directory gets a line of its own before its contents, an empty README counts as text, and
    // the ";2" in a host name becomes the version.
    host_tree host;
    host.put("USER/notes.txt;2", "text\n");
    host.put("USER/DATA.BIN", "bytes");
    host.put("README", "");
    const mkvolume_result r = host.run({"-v", "TREE", "IMAGE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string t = host.tree().string();
    EXPECT_EQ(r.out, t + "/README -> README.;1 (text)\n" + t + "/USER -> USER.DIR;1 (directory)\n" +
                         t + "/USER/DATA.BIN -> DATA.BIN;1 (bytes)\n" + t +
                         "/USER/notes.txt;2 -> NOTES.TXT;2 (text)\n");
}

namespace {

// Little-endian fields of an image held in memory, with the layout's names.
struct image_reader {
    // The whole image file. Reading past its end throws std::out_of_range, through at() in u8 and
    // substr() in text.
    std::string bytes;

    // Byte off of block lbn, with 512-byte blocks. The wider readers combine it low byte first, so
    // bytes 0x34 0x12 give u16 0x1234.
    std::uint8_t u8(std::uint64_t lbn, std::size_t off) const
    {
        return static_cast<std::uint8_t>(bytes.at(lbn * 512 + off));
    }
    std::uint16_t u16(std::uint64_t lbn, std::size_t off) const
    {
        return static_cast<std::uint16_t>(u8(lbn, off) | u8(lbn, off + 1) << 8);
    }
    std::uint32_t u32(std::uint64_t lbn, std::size_t off) const
    {
        return u16(lbn, off) | static_cast<std::uint32_t>(u16(lbn, off + 2)) << 16;
    }
    std::uint64_t u64(std::uint64_t lbn, std::size_t off) const
    {
        return u32(lbn, off) | static_cast<std::uint64_t>(u32(lbn, off + 4)) << 32;
    }
    std::string text(std::uint64_t lbn, std::size_t off, std::size_t len) const
    {
        return bytes.substr(lbn * 512 + off, len);
    }

    // LBN of header n: mkvolume's index file holds every header right after the bitmap.
    std::uint64_t header_lbn(std::uint32_t n) const
    {
        // For example, with the bitmap at LBN L spanning S blocks, header 1 is at L+S and header n
        // at L+S+n-1.
        return std::uint64_t{u32(vb::HOME_LBN, vb::HB_IBMAP_LBN)} +
               u16(vb::HOME_LBN, vb::HB_IBMAP_SIZE) + n - 1;
    }

    // The file number whose header's identification area names name_version.
    std::uint32_t file_named(const std::string& name_version) const
    {
        // The loop starts at the first user file number and ends at the last header whose whole
        // block lies inside the image. A name that is not found ends in a failure and 0, without
        // reading past the image.
        for (std::uint32_t n = vb::FIRST_USER_FILE_NUMBER; header_lbn(n + 1) * 512 <= bytes.size();
             ++n) {
            const std::uint64_t h = header_lbn(n);
            // The identification offset is counted in 16-bit words, hence the times two. Only the
            // part of the blank-padded name field before the first blank is compared. Segment 0
            // limits matches to primary headers.
            const std::string name =
                text(h, u8(h, vb::FH_IDENT_OFFSET) * 2U + vb::FI_FILENAME, vb::FI_FILENAME_LEN);
            if (u16(h, vb::FH_SEGMENT) == 0 && name.substr(0, name.find(' ')) == name_version)
                return n;
        }
        ADD_FAILURE() << "no header names " << name_version;
        return 0;
    }

    // Retrieval pointers in header n's map (format 0 words apart).
    std::size_t pointers_in(std::uint32_t n) const
    {
        const std::uint64_t h = header_lbn(n);
        std::size_t count = 0;
        // Both the map offset and the count of map words in use are stored in words, so they are
        // doubled to get byte offsets.
        const std::size_t start = u8(h, vb::FH_MAP_OFFSET) * 2U;
        const std::size_t end = start + 2U * u8(h, vb::FH_MAP_IN_USE);
        for (std::size_t at = start; at < end;) {
            // The top two bits of a pointer's first word give its format. Format 0 is a one-word
            // placeholder and is not counted, and a format-f pointer takes f+1 words, so a
            // format-1 pointer moves at by 4 bytes.
            const unsigned format = u16(h, at) >> 14;
            count += format != 0;
            at += 2 * (format + 1);
        }
        return count;
    }

    // The headers of file n: the primary, then its extension headers in order.
    std::vector<std::uint32_t> chain(std::uint32_t n) const
    {
        std::vector<std::uint32_t> out;
        // The extension file number is 24 bits: 16 from FH_EXT_FILE_NUMBER and 8 above them. The
        // walk ends at 0, and after 100 headers, so a chain that points back into itself still
        // stops.
        while (n != 0 && out.size() < 100) {
            out.push_back(n);
            const std::uint64_t h = header_lbn(n);
            n = u16(h, vb::FH_EXT_FILE_NUMBER) |
                static_cast<std::uint32_t>(u8(h, vb::FH_EXT_FILE_NUMBER_HIGH)) << 16;
        }
        return out;
    }
};

// A second codec for the round trips: the host bytes a file's records stand for, by
// its record format and attributes, as a converter by record format gives them.
std::string converted(const std::string& raw, std::uint8_t type, std::uint8_t attributes,
                      std::uint16_t record_size, std::uint8_t vfc)
{
    // A Fortran record must begin with a space, which is dropped before the newline is added.
    // Print records must begin with the two control bytes checked below.
    const bool fortran = (attributes & vb::RA_FORTRAN) != 0;
    const bool print = (attributes & vb::RA_PRINT) != 0;
    const auto line = [&](std::string record) {
        if (fortran) {
            EXPECT_EQ(record.substr(0, 1), " ") << "Fortran control other than a space";
            record.erase(0, 1);
        }
        return record + "\n";
    };
    std::string out;
    switch (type) {
    case vb::RT_VARIABLE:
    case vb::RT_VFC:
        // Each record is a 2-byte little-endian length n, then n bytes, then a pad byte when n is
        // odd. For VFC, the first vfc bytes of the record are control and are skipped. For
        // example, "one" is stored as 03 00 'o' 'n' 'e' plus a pad byte, so the next length starts
        // 6 bytes on.
        for (std::size_t at = 0; at + 2 <= raw.size();) {
            const std::size_t n =
                static_cast<unsigned char>(raw[at]) | static_cast<unsigned char>(raw[at + 1]) << 8;
            const std::size_t control = type == vb::RT_VFC ? vfc : 0;
            EXPECT_LE(at + 2 + n, raw.size());
            EXPECT_GE(n, control);
            if (print) {
                EXPECT_EQ(raw.substr(at + 2, 2), "\x01\x8D") << "not the usual print record";
            }
            out += line(raw.substr(at + 2 + control, n - control));
            at += 2 + n + n % 2;
        }
        return out;
    case vb::RT_FIXED:
        // Fixed records without CR or Fortran control are the host bytes themselves. Otherwise
        // each record_size bytes form one line, and an odd size is followed by a pad byte: with
        // size 5, records start at 0, 6 and 12.
        if ((attributes & (vb::RA_CR | vb::RA_FORTRAN)) == 0)
            return raw;
        for (std::size_t at = 0; at + record_size <= raw.size();
             at += record_size + record_size % 2)
            out += line(raw.substr(at, record_size));
        return out;
    case vb::RT_STREAM:
        // Every stream record must end with CR LF, which becomes one newline.
        for (std::size_t at = 0; at < raw.size();) {
            const std::size_t end = raw.find("\r\n", at);
            EXPECT_NE(end, std::string::npos) << "a record without its CR LF";
            out += raw.substr(at, end - at) + "\n";
            at = end + 2;
        }
        return out;
    case vb::RT_STREAM_CR:
        // Every carriage return becomes a newline. Undefined and stream-LF files are returned as
        // they are.
        out = raw;
        std::replace(out.begin(), out.end(), '\r', '\n');
        return out;
    default: // undefined, stream-LF
        return raw;
    }
}

// The VMS time of a host file's modification and, where kept, birth.
struct host_times {
    // Both are VMS times made by vb::vms_time from seconds and nanoseconds; they stay 0 when the
    // file cannot be examined.
    std::uint64_t modified = 0;
    std::uint64_t born = 0;
};

host_times times_of(const fs::path& p)
{
    struct statx st {};
    host_times t;
    // statx does not follow a final symbolic link. A failure leaves both times 0, and where the
    // file system reports no birth time, born is set to the modification time.
    if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &st) != 0)
        return t;
    t.modified = vb::vms_time(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    t.born = (st.stx_mask & STATX_BTIME) != 0
                 ? vb::vms_time(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                 : t.modified;
    return t;
}

} // namespace

// Every record format and carriage control a manifest can ask for: each file's header
// says what was asked, field by field, and its records, read back by an image-mode
// copy and converted by their format, give the host file exactly.
TEST_F(made_volume, manifest_formats_come_back_through_their_records)
{
    // The longest line, "three, odd", has 10 bytes, the record size expected for cr and none.
    // Fortran control adds one byte per record, hence 11 for those files.
    const std::string text = "one\ntwo\n\nthree, odd\n";
    const std::string binary = "\x7F"
                               "ELF\x00\x01\n"s +
                               patterned(1300);
    // carriage=fortran alone gives variable records, as AUTOFOR.TXT shows. format=vfc alone gives
    // vfc 2 with print control, as REPORT.LIS and EMPTY.TXT show. CARDS.DAT's third 5-byte record
    // is five NULs.
    const struct {
        const char* host;
        std::string bytes;
        const char* settings;
        std::uint8_t type, attributes;
        std::uint16_t record_size;
        std::uint8_t vfc;
        const char* how; // as -v shows it
    } files[] = {
        {"VAR.TXT", text, "format=variable", vb::RT_VARIABLE, vb::RA_CR, 10, 0, "variable, cr"},
        {"VARFOR.TXT", text, "format=variable carriage=fortran", vb::RT_VARIABLE, vb::RA_FORTRAN,
         11, 0, "variable, fortran"},
        {"VARPRN.TXT", text, "format=variable carriage=print", vb::RT_VFC, vb::RA_PRINT, 10, 2,
         "vfc 2, print"},
        {"VARNONE.TXT", text, "format=variable carriage=none", vb::RT_VARIABLE, 0, 10, 0,
         "variable, none"},
        {"AUTOFOR.TXT", text, "carriage=fortran", vb::RT_VARIABLE, vb::RA_FORTRAN, 11, 0,
         "variable, fortran"},
        {"REPORT.LIS", text + "\f page two\n", "format=vfc", vb::RT_VFC, vb::RA_PRINT, 10, 2,
         "vfc 2, print"},
        {"VFC4.TXT", text, "format=vfc vfc=4 carriage=cr", vb::RT_VFC, vb::RA_CR, 10, 4,
         "vfc 4, cr"},
        {"VFC1.TXT", text, "format=vfc vfc=1 carriage=none", vb::RT_VFC, 0, 10, 1, "vfc 1, none"},
        {"VFC3FOR.TXT", text, "format=vfc vfc=3 carriage=fortran", vb::RT_VFC, vb::RA_FORTRAN, 11,
         3, "vfc 3, fortran"},
        {"CARDS.DAT", "abcde\nfghij\n\0\0\0\0\0\n"s, "format=fixed size=5 carriage=cr",
         vb::RT_FIXED, vb::RA_CR, 5, 0, "fixed 5, cr"},
        {"FORT.DAT", "abc\ndef\n", "format=fixed size=4 carriage=fortran", vb::RT_FIXED,
         vb::RA_FORTRAN, 4, 0, "fixed 4, fortran"},
        {"PROG.EXE", binary, "format=fixed size=512", vb::RT_FIXED, 0, 512, 0, "fixed 512, none"},
        {"REC80.DAT", patterned(200), "format=fixed size=80", vb::RT_FIXED, 0, 80, 0,
         "fixed 80, none"},
        {"CRLF.TXT", "dos\r\nline\n\n", "format=stream", vb::RT_STREAM, vb::RA_CR, 0, 0,
         "stream, cr"},
        {"STM.TXT", text, "format=stream carriage=none", vb::RT_STREAM, 0, 0, 0, "stream, none"},
        {"NOTES.TXT;1", "a\0b\nc\n"s, "format=stmlf", vb::RT_STREAM_LF, vb::RA_CR, 0, 0,
         "stmlf, cr"},
        {"MAC.TXT", text, "format=stmcr", vb::RT_STREAM_CR, vb::RA_CR, 0, 0, "stmcr, cr"},
        {"RAW.BIN", binary, "format=undefined", vb::RT_UNDEFINED, 0, 0, 0, "undefined, none"},
        {"EMPTY.TXT", "", "format=vfc", vb::RT_VFC, vb::RA_PRINT, 0, 2, "vfc 2, print"},
    };
    // The manifest opens with a comment line and a blank line, and puts a '#' comment after each
    // entry's settings. Both kinds of comment must be ignored.
    std::string manifest = "# every format\n\n";
    for (const auto& f : files) {
        host.put("USER/"s + f.host, f.bytes);
        manifest += "USER/"s + f.host + "   " + f.settings + "  # " + f.how + "\n";
    }
    const std::string manifest_path = (host.images() / "manifest").string();
    std::ofstream(manifest_path) << manifest;
    const fs::path dated = host.tree() / "USER/VAR.TXT";
    // Sets access time 1000000000 and modification time 1234567890.1234567 on VAR.TXT.
    const timespec times[2] = {{1000000000, 0}, {1234567890, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, dated.c_str(), times, 0), 0);

    // -o and -p apply to every file, while the manifest sets only formats. Every header must
    // therefore carry owner [100,3] and protection (RWED,RWED,RE,).
    const mkvolume_result made = host.run(
        {"-v", "-m", manifest_path, "-o", "[100,3]", "-p", "(RWED,RWED,RE,)", "TREE", "IMAGE"});
    ASSERT_EQ(made.status, 0) << made.err;
    const image_reader img{read_file(host.image())};
    for (const auto& f : files) {
        SCOPED_TRACE(f.host);
        const std::string host_path = (host.tree() / "USER" / f.host).string();
        EXPECT_NE(made.out.find(host_path + " -> "), std::string::npos);
        EXPECT_NE(made.out.find("(" + std::string(f.how) + ")\n"), std::string::npos) << made.out;

        // Host names without a version are looked up with ";1", as they appear in the headers.
        const std::string name = std::string(f.host).find(';') == std::string::npos
                                     ? std::string(f.host) + ";1"
                                     : std::string(f.host);
        const std::uint32_t n = img.file_named(name);
        ASSERT_NE(n, 0u);
        const std::uint64_t h = img.header_lbn(n);
        EXPECT_EQ(img.u8(h, vb::FH_RTYPE), f.type);
        EXPECT_EQ(img.u8(h, vb::FH_RATTRIB), f.attributes);
        EXPECT_EQ(img.u16(h, vb::FH_RSIZE), f.record_size);
        EXPECT_EQ(img.u8(h, vb::FH_VFCSIZE), f.vfc);
        // 0100 is octal, matching [100,3]. In the protection word each set bit denies an access:
        // R, W, E and D from the low bit up, four bits per class starting with system. System and
        // owner are 0, group RE denies W and D (0xA), and world denies all (0xF), giving 0xFA00.
        EXPECT_EQ(img.u16(h, vb::FH_OWNER_GROUP), 0100);
        EXPECT_EQ(img.u16(h, vb::FH_OWNER_MEMBER), 3);
        EXPECT_EQ(img.u16(h, vb::FH_PROTECTION), 0xFA00);
        const std::size_t id = img.u8(h, vb::FH_IDENT_OFFSET) * 2U;
        const host_times t = times_of(host_path);
        // The revision date is the host modification time and the creation date its birth time.
        // The expiry date is 0 and the revision count 1.
        EXPECT_EQ(img.u64(h, id + vb::FI_REVDATE), t.modified);
        EXPECT_EQ(img.u64(h, id + vb::FI_CREDATE), t.born);
        EXPECT_EQ(img.u64(h, id + vb::FI_EXPDATE), 0u);
        EXPECT_EQ(img.u16(h, id + vb::FI_REVISION), 1);

        const auto r = odscp({"-is", "[user]"s + name});
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(converted(r.out, f.type, f.attributes, f.record_size, f.vfc) == f.bytes)
            << converted(r.out, f.type, f.attributes, f.record_size, f.vfc);
    }
    // Besides matching the host clock, VAR.TXT's revision date must equal one fixed value for the
    // time set above. This checks vms_time's conversion itself.
    const std::uint64_t var = img.header_lbn(img.file_named("VAR.TXT;1"));
    const std::size_t id = img.u8(var, vb::FH_IDENT_OFFSET) * 2U;
    EXPECT_EQ(img.u64(var, id + vb::FI_REVDATE),
              0xA871BBA9568B87ULL); // 2009-02-13 23:31:30.1234567
}

// Fragmented files: extents=N puts the blocks in N extents and headers=H spreads their
// map over H headers; the file still copies whole through the extension headers.
TEST_F(made_volume, manifest_extents_and_extension_headers)
{
    const struct {
        const char* host;
        std::size_t blocks;
        const char* settings;
        std::vector<std::size_t> pointers; // per header: its length is the headers
    } files[] = {
        {"BIG.DAT", 9, "extents=6 headers=3", {2, 2, 2}},    {"FRAG.DAT", 4, "extents=4", {4}},
        {"ODD.DAT", 5, "extents=5 headers=4", {2, 1, 1, 1}}, {"TINY.DAT", 1, "headers=2", {1, 1}},
        {"WIDE.DAT", 120, "extents=100", {77, 23}}, // 2-word pointers, as many as fit
    };
    std::string manifest;
    for (const auto& f : files) {
        // Each file is 7 bytes short of whole blocks, so its last block is partial. -b stores
        // every file as bytes, so record formats play no part.
        host.put("D/"s + f.host, patterned(f.blocks * 512 - 7));
        manifest += "D/"s + f.host + " " + f.settings + "\n";
    }
    const std::string manifest_path = (host.images() / "manifest").string();
    std::ofstream(manifest_path) << manifest;
    make({"-b", "-m", manifest_path});
    const image_reader img{read_file(host.image())};
    for (const auto& f : files) {
        SCOPED_TRACE(f.host);
        const auto chain = img.chain(img.file_named(f.host + ";1"s));
        // The chain must hold exactly as many headers as expected, numbered 0, 1, 2 in order by
        // segment. BIG.DAT's 6 extents give 2 pointers in each of 3 headers, and ODD.DAT's 5
        // extents over 4 headers give 2, 1, 1, 1.
        ASSERT_EQ(chain.size(), f.pointers.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(img.u16(img.header_lbn(chain[i]), vb::FH_SEGMENT), i);
            EXPECT_EQ(img.pointers_in(chain[i]), f.pointers[i]);
        }
        const auto r = odscp({"-is", "[d]"s + f.host});
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == patterned(f.blocks * 512 - 7)) << r.out.size() << " bytes";
    }
}

// A manifest that cannot be followed: each problem named by manifest:line, and nothing
// written, the old image left as it was.
TEST(mkvolume, refuses_a_manifest_it_cannot_follow_and_writes_nothing)
{
    const struct {
        const char* line;
        const char* reason; // after "manifest:2: "
    } cases[] = {
        {"OK.TXT colour=red", "unknown setting 'colour'"},
        {"OK.TXT format", "'format' is not key=value"},
        {"OK.TXT format=indexed", "format 'indexed' is none of undefined, fixed"},
        {"OK.TXT carriage=lf", "carriage 'lf' is none of cr, fortran, print, none"},
        {"OK.TXT size=80", "size= applies to format=fixed only"},
        {"OK.TXT format=fixed size=0", "size '0' is not a record size from 1 to 32767"},
        {"OK.TXT format=vfc vfc=256", "vfc '256' is not a control size from 1 to 255"},
        {"OK.TXT vfc=2", "vfc= applies to format=vfc only"},
        {"OK.TXT owner=[8,1]", "owner '[8,1]' is not [group,member] in octal"},
        {"OK.TXT owner=100,3", "owner '100,3' is not [group,member]"},
        {"OK.TXT protection=(RWED,RWED,RE)", "protection '(RWED,RWED,RE)' is not"},
        {"OK.TXT protection=(RWXD,,,)", "protection '(RWXD,,,)' is not"},
        {"OK.TXT extents=0", "extents '0' is not a number from 1 to 10000"},
        {"OK.TXT extents=2 headers=3", "headers=3 needs at least as many extents"},
        {"OK.TXT extents=77 headers=2", "extents=77 do not fit in 2 headers of 38"},
        {"/abs/OK.TXT", "'/abs/OK.TXT' is not a path below the source directory"},
        {"OK.TXT\nOK.TXT format=stmlf", "OK.TXT is named already, on line 2"},
        {"NONE.TXT format=stmlf", "NONE.TXT: no such file or directory below the source"},
        {"OK.TXT format=fixed size=3 carriage=cr", "OK.TXT: line 1 holds 2 bytes, not 3"},
        {"OK.TXT format=fixed size=3", "OK.TXT: an odd size= needs carriage control"},
        {"OK.TXT format=fixed carriage=print", "OK.TXT: print-file carriage control needs "
                                               "format=vfc"},
        {"OK.TXT format=vfc vfc=1 carriage=print", "OK.TXT: print-file carriage control needs "
                                                   "vfc=2 or more"},
        {"OK.TXT format=undefined carriage=cr", "OK.TXT: format=undefined takes no carriage"},
        {"OK.TXT format=stream carriage=fortran", "OK.TXT: stream formats take carriage=cr"},
        {"NOEOL.TXT format=stmlf", "NOEOL.TXT: stream formats need a file that is empty or ends"},
        {"NOEOL.TXT format=variable", "NOEOL.TXT: records need a file that is empty or ends"},
        {"FF.TXT format=stream", "FF.TXT: format=stream ends a record at a form feed"},
        {"CR.TXT format=stmcr", "CR.TXT: format=stmcr ends a record at a carriage return"},
        {"SUB format=stmlf", "SUB: a directory takes owner= and protection= only"},
    };
    // NOEOL.TXT lacks a final newline, FF.TXT holds a form feed, CR.TXT a carriage return, and SUB
    // is a directory. Each triggers one content rule, and OK.TXT's 2-byte line breaks size=3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        host_tree host;
        host.put("OK.TXT", "ab\n");
        host.put("NOEOL.TXT", "no end");
        host.put("FF.TXT", "a\fb\n");
        host.put("CR.TXT", "a\rb\n");
        host.put("SUB/");
        const std::string manifest = (host.images() / "manifest").string();
        std::ofstream(manifest) << "# first line\n" << c.line << "\n";
        std::ofstream(host.image(), std::ios::binary) << "what was there";
        const mkvolume_result r = host.run({"-m", manifest, "TREE", "IMAGE"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::size_t line = std::string(c.line).find('\n') == std::string::npos ? 2 : 3;
        EXPECT_NE(
            r.err.find("mkvolume: " + manifest + ":" + std::to_string(line) + ": " + c.reason),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("mkvolume: nothing written to " + host.image() + "\n"),
                  std::string::npos);
        EXPECT_EQ(read_file(host.image()), "what was there");
        // Only the manifest and the untouched old image may remain in images/.
        EXPECT_EQ(names_in(host.images()), (std::set<std::string>{"manifest", "volume.img"}));
    }

    host_tree host;
    host.put("OK.TXT");
    // This manifest path is never created. The run must fail with status 1 and a message that
    // starts with the path, and images/ stays empty.
    const std::string missing = (host.images() / "none").string();
    const mkvolume_result r = host.run({"-m", missing, "TREE", "IMAGE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("mkvolume: " + missing + ": cannot read the manifest: ", 0), 0u) << r.err;
    EXPECT_TRUE(names_in(host.images()).empty());
}

TEST(mkvolume, owner_and_protection_options)
{
    // Each bad -o or -p exits with 2 and the usage line. An owner is at most 177777 octal per
    // part, a repeated letter such as "(RR,,,)" is refused, and a "-o" after both operands counts
    // as an extra operand.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"-o", "[1,2,3]", "TREE", "IMAGE"},
         2,
         "mkvolume: owner '[1,2,3]' is not [group,member] in octal, each up to 177777\n"},
        {{"-o", "[200000,1]", "TREE", "IMAGE"},
         2,
         "mkvolume: owner '[200000,1]' is not [group,member] in octal, each up to 177777\n"},
        {{"-p", "RWED", "TREE", "IMAGE"},
         2,
         "mkvolume: protection 'RWED' is not (system,owner,group,world) of R W E D\n"},
        {{"-p", "(RR,,,)", "TREE", "IMAGE"},
         2,
         "mkvolume: protection '(RR,,,)' is not (system,owner,group,world) of R W E D\n"},
        {{"TREE", "IMAGE", "-o"}, 2, "mkvolume: needs a source directory and an image file\n"},
        {{"-o"}, 2, "mkvolume: option -o needs an owner [group,member]\n"},
        {{"-p"}, 2, "mkvolume: option -p needs a protection (system,owner,group,world)\n"},
        {{"-m"}, 2, "mkvolume: option -m needs a manifest file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        host_tree host;
        host.put("A.TXT");
        const mkvolume_result r = host.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message + USAGE);
        EXPECT_TRUE(names_in(host.images()).empty());
    }

    // -o and -p reach every file and directory; the manifest overrides them per entry.
    host_tree host;
    host.put("D/A.TXT");
    host.put("D/B.TXT");
    const std::string manifest = (host.images() / "manifest").string();
    // The entry for B.TXT replaces both options' values, and "(,,,)" grants nothing. "D/" names
    // the directory, and lower-case letters are accepted in protection.
    std::ofstream(manifest) << "D/B.TXT owner=[377,177777] protection=(,,,)\n"
                            << "D/ protection=(rwed,rwed,rwed,r)\n";
    ASSERT_EQ(
        host.run({"-o", "[17,4]", "-p", "(RWE,RWED,R,)", "-m", manifest, "TREE", "IMAGE"}).status,
        0);
    const image_reader img{read_file(host.image())};
    // D.DIR keeps the -o owner but takes the manifest's protection: world R denies W, E and D,
    // giving 0xE000. A.TXT has only the options: system RWE denies D (8), group R denies W, E and
    // D (0xE), and world denies all (0xF), giving 0xFE08. B.TXT has 0377 and 177777 octal, which
    // is 0xFFFF.
    const struct {
        const char* name;
        std::uint16_t group, member, protection;
    } want[] = {
        {"D.DIR;1", 017, 4, 0xE000},
        {"A.TXT;1", 017, 4, 0xFE08},
        {"B.TXT;1", 0377, 0xFFFF, 0xFFFF},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        const std::uint64_t h = img.header_lbn(img.file_named(w.name));
        EXPECT_EQ(img.u16(h, vb::FH_OWNER_GROUP), w.group);
        EXPECT_EQ(img.u16(h, vb::FH_OWNER_MEMBER), w.member);
        EXPECT_EQ(img.u16(h, vb::FH_PROTECTION), w.protection);
    }
}
