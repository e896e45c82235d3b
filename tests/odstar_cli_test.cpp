// odstar's command line as tar users script it: options it refuses named as
// getopt names them, patterns that match nothing told, --exclude and -T, and
// -O writing contents to standard output as an extraction writes them, from a
// volume and from a saveset.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness_support.hpp"
#include "tests/odstar_support.hpp"

namespace {

using namespace odstar_support;
namespace fs = std::filesystem;

class odstar_cli : public inputs_in_scratch {};

// A small tree: a file in the MFD, a text file and a program in [A], a
// program below it, and [TMP] with a file and a subdirectory.
std::vector<vms_file> small_tree()
{
    return {
        {"", "TOP.TXT", {"top"}},
        {"A", "X.TXT", {"x"}},
        {"A", "Y.EXE", {}, std::string(600, 'y'), true},
        {"A.B", "Z.EXE", {}, std::string(700, 'z'), true},
        {"TMP", "JUNK.TMP", {"junk"}},
        {"TMP.SUB", "DEEP.TXT", {"deep"}},
    };
}

} // namespace

// An option getopt refuses is named as getopt names it, the usage after it,
// status 2, nothing on standard output: a letter inside a group as well as
// one that ends it, a long option, an abbreviation that fits several, a
// missing argument, an argument to an option that takes none.
TEST_F(odstar_cli, a_refused_option_is_named)
{
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-xQf", "disk.img"}, "invalid option -- 'Q'"},
        {{"-tf", "disk.img", "-vQ"}, "invalid option -- 'Q'"},
        {{"-t\x1b", "disk.img"}, "invalid option -- '\\033'"},
        {{"-t", "-f"}, "option requires an argument -- 'f'"},
        {{"-tvf"}, "option requires an argument -- 'f'"},
        {{"-t", "--file"}, "option '--file' requires an argument"},
        {{"-tf", "disk.img", "--sav"}, "option '--saveset' requires an argument"},
        {{"--list=yes", "-f", "disk.img"}, "option '--list' doesn't allow an argument"},
        {{"-t", "--bogus", "-f", "disk.img"}, "unrecognized option '--bogus'"},
        {{"-t", "--bogus=1", "-f", "disk.img"}, "unrecognized option '--bogus=1'"},
        {{"--l", "-f", "disk.img"},
         "option '--l' is ambiguous; possibilities: '--list' '--lower' '--lost'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const process::result r = odstar(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("odstar: " + c.message + "\nusage: odstar ", 0), 0u) << r.err;
    }
}

// Each pattern that matches nothing is told, in the order given, after what
// was done, and the status is 1, as tar tells a name not in its archive: from
// a listing, an extraction, -O, a saveset. A pattern matches nothing when the
// only files it matches are excluded, or the version it names is not there.
TEST_F(odstar_cli, each_pattern_that_matches_nothing_is_told)
{
    const std::string image = volume(small_tree());
    const std::string saved = saveset(small_tree());
    const std::string into = out("x").string();
    const auto nothing = [](const std::string& p) {
        return "odstar: pattern '" + p + "' matches no file";
    };
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> out;
        std::vector<std::string> err;
    } cases[] = {
        {{"-tf", image, "TOP.TXT"}, {"[000000]TOP.TXT;1"}, {}},
        {{"-tf", image, "[NOSUCH]*"}, {}, {nothing("[NOSUCH]*")}},
        {{"-tf", image, "[NOSUCH]*", "TOP.TXT", "*.FOO", "[A]X.TXT;7"},
         {"[000000]TOP.TXT;1"},
         {nothing("[NOSUCH]*"), nothing("*.FOO"), nothing("[A]X.TXT;7")}},
        {{"-tf", image, "[A]*.EXE", "--exclude=Y.EXE"}, {}, {nothing("[A]*.EXE")}},
        {{"-xf", image, "-C", into, "[NOSUCH]*"}, {}, {nothing("[NOSUCH]*")}},
        {{"-xOf", image, "[NOSUCH]*", "TOP.TXT"}, {"top"}, {nothing("[NOSUCH]*")}},
        {{"-tf", saved, "[NOSUCH]*", "[A.B]*"}, {"[A.B]Z.EXE;1"}, {nothing("[NOSUCH]*")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const process::result r = odstar(c.args);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(lines_of(r.out), c.out);
        EXPECT_EQ(lines_of(r.err), c.err);
    }
    EXPECT_TRUE(fs::is_empty(into));
}

// --exclude leaves out what it matches, every version unless it names one; a
// directory whose directory file it matches is not entered, nor one whose
// every file it matches; it may be given again; it selects from a volume and
// a saveset alike, and for an extraction as for a listing.
TEST_F(odstar_cli, exclusions_leave_out_files_and_directories)
{
    vb::volume_builder v; // the small tree, X.TXT in two versions
    const auto a = v.add_directory(vb::MFD_FILE_NUMBER, "A");
    const auto b = v.add_directory(a, "B");
    const auto tmp = v.add_directory(vb::MFD_FILE_NUMBER, "TMP");
    const auto sub = v.add_directory(tmp, "SUB");
    v.add_file(vb::MFD_FILE_NUMBER, "TOP.TXT", vb::text_file({"top"}));
    v.add_file(a, "X.TXT", vb::text_file({"x1"}));
    auto second = vb::text_file({"x2"});
    second.version = 2;
    v.add_file(a, "X.TXT", second);
    v.add_file(a, "Y.EXE", vb::binary_file(std::vector<std::uint8_t>(600, 'y')));
    v.add_file(b, "Z.EXE", vb::binary_file(std::vector<std::uint8_t>(700, 'z')));
    v.add_file(tmp, "JUNK.TMP", vb::text_file({"junk"}));
    v.add_file(sub, "DEEP.TXT", vb::text_file({"deep"}));
    const std::string image = scratch.path("versions.img");
    v.build().write_to(image);
    const std::string saved = saveset(small_tree());

    const std::vector<std::string> every = {
        "[000000]A.DIR;1", "[000000]TMP.DIR;1", "[000000]TOP.TXT;1",  "[A]B.DIR;1",
        "[A]X.TXT;2",      "[A]X.TXT;1",        "[A]Y.EXE;1",         "[A.B]Z.EXE;1",
        "[TMP]JUNK.TMP;1", "[TMP]SUB.DIR;1",    "[TMP.SUB]DEEP.TXT;1"};
    const auto without = [&](const std::vector<std::string>& left_out) {
        std::vector<std::string> kept;
        for (const std::string& line : every)
            if (std::find(left_out.begin(), left_out.end(), line) == left_out.end())
                kept.push_back(line);
        return kept;
    };
    const struct {
        std::vector<std::string> excludes;
        std::vector<std::string> left_out;
    } cases[] = {
        {{"--exclude=*.EXE"}, {"[A]Y.EXE;1", "[A.B]Z.EXE;1"}},
        {{"--exclude=x.txt"}, {"[A]X.TXT;2", "[A]X.TXT;1"}},
        {{"--exclude=X.TXT;1"}, {"[A]X.TXT;1"}},
        {{"--exclude=[TMP...]"}, {"[TMP]JUNK.TMP;1", "[TMP]SUB.DIR;1", "[TMP.SUB]DEEP.TXT;1"}},
        {{"--exclude=TMP.DIR"},
         {"[000000]TMP.DIR;1", "[TMP]JUNK.TMP;1", "[TMP]SUB.DIR;1", "[TMP.SUB]DEEP.TXT;1"}},
        {{"--exclude=[A]*"},
         {"[A]B.DIR;1", "[A]X.TXT;2", "[A]X.TXT;1", "[A]Y.EXE;1", "[A.B]Z.EXE;1"}},
        {{"--exclude=*.EXE", "--exclude", "[TMP.SUB]"},
         {"[A]Y.EXE;1", "[A.B]Z.EXE;1", "[TMP.SUB]DEEP.TXT;1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.excludes));
        std::vector<std::string> args{"-tf", image};
        args.insert(args.end(), c.excludes.begin(), c.excludes.end());
        const process::result r = odstar(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(users_files(r.out), without(c.left_out));
    }
    // a saveset, and an extraction
    const process::result listed = odstar({"-tf", saved, "--exclude=[A...]", "--exclude=*.TMP"});
    EXPECT_EQ(lines_of(listed.out),
              (std::vector<std::string>{"[000000]TOP.TXT;1", "[TMP.SUB]DEEP.TXT;1"}));
    const fs::path into = out("extracted");
    const process::result x =
        odstar({"-xf", image, "-C", into.string(), "--exclude=[TMP...]", "--exclude=X.TXT;2"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(files_below(into),
              (std::map<std::string, std::string>{{"TOP.TXT", "top\n"},
                                                  {"A/Y.EXE", std::string(600, 'y')},
                                                  {"A/B/Z.EXE", std::string(700, 'z')}}));
    EXPECT_FALSE(fs::exists(into / "TMP"));
    const process::result bad = odstar({"-tf", image, "--exclude=[A.]X"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("odstar: --exclude '[A.]X': ", 0), 0u) << bad.err;
}

// -T reads patterns one a line (blank lines skipped, blanks and a carriage
// return around a pattern dropped), from a file or standard input, with the
// operands; each is a pattern like any other. A file that cannot be read, a
// bad pattern in it, or standard input asked for twice is wrong usage.
TEST_F(odstar_cli, patterns_come_from_a_file)
{
    const std::string image = volume(small_tree());
    const std::string list = scratch.write("list", "TOP.TXT\n\n  [A]Y.EXE \r\n[a.b]*\n[NONE]X");
    process::result r = odstar({"-tf", image, "-T", list, "[TMP]"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"[000000]TOP.TXT;1", "[A]Y.EXE;1", "[A.B]Z.EXE;1",
                                        "[TMP]JUNK.TMP;1", "[TMP]SUB.DIR;1"}));
    EXPECT_EQ(r.err, "odstar: pattern '[NONE]X' matches no file\n");

    r = odstar_in_shell("printf 'JUNK.TMP\\n' |", {"-tf", image, "--files-from=-"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[TMP]JUNK.TMP;1\n");

    const struct {
        std::vector<std::string> args;
        std::string message;
    } wrong[] = {
        {{"-tf", image, "-T", scratch.path("none")},
         "-T " + scratch.path("none") + ": No such file or directory"},
        {{"-tf", image, "-T", scratch.write("bad", "TOP.TXT\n[A.]X\n")},
         "pattern '[A.]X': an empty directory name in the directory part"},
        {{"-tf", "-", "-T", "-"}, "standard input can be read once: by -f - or by one -T -"},
        {{"--check", "-f", image, "-T", list}, "--check takes no patterns"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        r = odstar(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("odstar: " + c.message + "\nusage: ", 0), 0u) << r.err;
    }
}

// -O writes each selected file's contents to standard output, one after
// another in the order of the walk, exactly as -x writes its host file, for
// every way of writing contents: text for text and the bytes for the rest
// (a short text file, a text file longer than the start held while the rule
// decides, one whose first NUL lies past that start, one with a NUL at once,
// a program), --text, --raw, --blocks; from a volume and from a saveset.
TEST_F(odstar_cli, to_stdout_writes_what_an_extraction_writes)
{
    std::vector<std::string> long_text;
    for (int i = 0; i < 12000; ++i) // 744 KB of lines
        long_text.push_back("line " + std::to_string(i) + " " + std::string(50, 'a' + i % 26));
    std::vector<std::string> late_nul = long_text;
    late_nul[10000][3] = '\0'; // past the first 512 KiB
    const std::vector<vms_file> files = {
        {"", "TOP.TXT", {"top", "of the volume"}},
        {"D", "A.TXT", {"one", "", "three"}},
        {"D", "B.TXT", long_text},
        {"D", "C.DAT", late_nul},
        {"D", "D.DAT", {std::string("n\0l", 3), "two"}},
        {"D", "E.EXE", {}, std::string(5000, 'e') + std::string(3, '\0'), true},
    };
    const std::vector<std::string> order = {"TOP.TXT", "D/A.TXT", "D/B.TXT",
                                            "D/C.DAT", "D/D.DAT", "D/E.EXE"};
    const std::pair<std::string, std::string> sources[] = {{"volume", volume(files)},
                                                           {"saveset", saveset(files)}};
    int run = 0;
    for (const auto& [kind, input] : sources) {
        for (const std::vector<std::string>& mode :
             std::vector<std::vector<std::string>>{{}, {"--text"}, {"--raw"}, {"--blocks"}}) {
            SCOPED_TRACE(kind + " " + testing::PrintToString(mode));
            const fs::path into = out("x" + std::to_string(run++));
            std::vector<std::string> x{"-xf", input, "-C", into.string()};
            x.insert(x.end(), mode.begin(), mode.end());
            ASSERT_EQ(odstar(x).status, 0);
            const std::map<std::string, std::string> written = files_below(into);
            ASSERT_EQ(written.size(), order.size());
            std::string all;
            for (const std::string& name : order)
                all += written.at(name);

            std::vector<std::string> o{"-xOf", input};
            o.insert(o.end(), mode.begin(), mode.end());
            const process::result whole = odstar(o);
            EXPECT_EQ(whole.status, 0) << whole.err;
            EXPECT_EQ(whole.err, "");
            EXPECT_TRUE(whole.out == all) << "the contents one after another";
            for (const std::string& name : {std::string("D/B.TXT"), std::string("D/C.DAT")}) {
                std::vector<std::string> one = o;
                one.push_back("[D]" + name.substr(2));
                const process::result r = odstar(one);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(r.out == written.at(name)) << name;
            }
        }
    }
    // the text rule did decide: the long text converted, the late NUL as bytes
    const process::result text = odstar({"-xOf", sources[0].second, "[D]B.TXT"});
    EXPECT_EQ(lines_of(text.out), long_text);
    const process::result bytes = odstar({"-xOf", sources[1].second, "[D]C.DAT"});
    EXPECT_EQ(bytes.out.substr(0, 2 + long_text[0].size()),
              std::string(1, static_cast<char>(long_text[0].size())) + '\0' + long_text[0]);
}

// -v with -O names each file on standard error, standard output holding the
// contents alone; -O goes with -x; a standard output that cannot be written
// ends the run with one line, status 1.
TEST_F(odstar_cli, to_stdout_names_files_aside_and_stops_at_a_write_error)
{
    const std::string image = volume(small_tree());
    process::result r = odstar({"-xvOf", image, "*.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "top\nx\ndeep\n");
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{"[000000]TOP.TXT;1", "[A]X.TXT;1", "[TMP.SUB]DEEP.TXT;1"}));
    r = odstar({"-tOf", image});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("odstar: -O goes with -x\n", 0), 0u) << r.err;
    r = odstar_in_shell("", {"-xOf", image}, " > /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "odstar: write error on standard output: No space left on device\n");
}
