// odstar's listings: the long format's columns sized to what is listed, a
// batch of lines at a time, and the order of a walk (a directory's files
// before its subdirectories; a saveset's own order) in every kind of output.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/odstar_support.hpp"

namespace {

using namespace odstar_support;

class odstar_listing : public inputs_in_scratch {};

// Where the name starts in a long line: after its last blank (a record
// format has blanks, a name none).
std::size_t name_column(const std::string& line)
{
    return line.rfind(' ') + 1;
}

// Where the size (the third field, right-aligned) ends.
std::size_t size_end(const std::string& line)
{
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field)
        at = line.find(' ', line.find_first_not_of(' ', at));
    return at;
}

// The lines of a long listing whose name starts with prefix.
std::vector<std::string> lines_for(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (line.compare(name_column(line), prefix.size(), prefix) == 0)
            kept.push_back(line);
    return kept;
}

// The names a listing of any kind gives, in order: -t's lines, the last
// field of -tv's, the path of --json's; a saveset's summary left out.
std::vector<std::string> names_in(const std::string& out)
{
    std::vector<std::string> names;
    for (const std::string& line : lines_of(out)) {
        if (const std::size_t path = line.find("{\"path\":\""); path != std::string::npos)
            names.push_back(line.substr(path + 9, line.find('"', path + 9) - path - 9));
        else if (line.rfind('[', 0) == 0)
            names.push_back(line);
        else if (line.rfind('(', 0) == 0)
            names.push_back(line.substr(name_column(line)));
    }
    return names;
}

} // namespace

// Each column is as wide as its widest value among the lines of one
// directory (ls -l sizes them so), the date to the minute: a directory of
// everyday files with names of 20 characters lists in lines that fit 80
// columns, a directory that holds a large file gets a wider size column
// without widening the others', and within a directory the columns line up.
TEST_F(odstar_listing, long_lines_are_as_wide_as_what_they_list)
{
    std::vector<vms_file> files;
    for (const char* name : {"NOTES_23.TXT", "LOGIN_01.COM", "PLANS_24.TXT", "TODO_LIST.T"})
        files.push_back({"USER", name, std::vector<std::string>(60, std::string(70, 'n'))});
    files.push_back({"USER", "SHORT.TXT", {"s"}});
    files.push_back({"BIG", "HUGE.DAT", {}, std::string(1234567, 'h'), true});
    files.push_back({"BIG", "SMALL.DAT", {}, std::string(10, 's'), true});
    const std::string image = volume(files);
    const process::result r = odstar({"-tvf", image});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);

    const std::vector<std::string> user = lines_for(lines, "[USER]");
    ASSERT_EQ(user.size(), 5u) << r.out;
    for (const std::string& line : user) {
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), 80u);
        EXPECT_TRUE(
            std::regex_match(line, std::regex(R"(\(RWED,RWED,RE,RE\) \[1,1\] +\d+ +\d+/\d+ )"
                                              R"(\d{4}-\d\d-\d\dT\d\d:\d\dZ VAR CR \S+)")));
        EXPECT_EQ(name_column(line), name_column(user[0]));
        EXPECT_EQ(size_end(line), size_end(user[0]));
    }
    // sizes and blocks right-aligned in columns as wide as this directory needs
    EXPECT_NE(user[3].find("[1,1]    4 1/1 "), std::string::npos) << user[3];
    const std::vector<std::string> big = lines_for(lines, "[BIG]");
    ASSERT_EQ(big.size(), 2u) << r.out;
    EXPECT_NE(big[0].find("[1,1] 1234567 2412/2412 "), std::string::npos) << big[0];
    EXPECT_NE(big[1].find("[1,1]      10       1/1 "), std::string::npos) << big[1];
    EXPECT_EQ(name_column(big[1]), name_column(big[0]));
}

// Columns are sized for a batch of 4096 lines at most, so that a listing
// keeps fixed memory whatever a directory holds: past it the next lines are
// sized by themselves.
TEST_F(odstar_listing, a_directory_past_the_batch_is_sized_batch_by_batch)
{
    vb::volume_builder v;
    const auto many = v.add_directory(vb::MFD_FILE_NUMBER, "MANY");
    for (int i = 0; i < 4096; ++i)
        v.add_file(many, std::string("F").append(std::to_string(10000 + i)).append(".DAT"),
                   vb::binary_file(std::vector<std::uint8_t>(8, 1)));
    v.add_file(many, "Z.DAT", vb::binary_file(std::vector<std::uint8_t>(123456, 2)));
    const std::string image = scratch.path("many.img");
    v.build().write_to(image);
    const process::result r = odstar({"-tvf", image, "[MANY]"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4097u);
    for (std::size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(name_column(lines[i]), name_column(lines[0])) << lines[i];
    EXPECT_EQ(name_column(lines[4096]), name_column(lines[0]) + 5 + 4) << lines[4096];
}

// A volume lists a directory's files before its subdirectories, as VMS's
// DIRECTORY [...] does, even where a subdirectory's name comes first: in -t,
// -tv, --json and -xv alike. A saveset lists its files in its own order (here
// the deepest first), in every form too.
TEST_F(odstar_listing, a_directorys_files_come_before_its_subdirectories)
{
    const std::vector<vms_file> files = {
        {"", "Z.TXT", {"z"}},  {"A.AA.AAA", "Y.TXT", {"y"}}, {"A.AA", "X.TXT", {"x"}},
        {"A", "B.TXT", {"b"}}, {"A", "C.TXT", {"c"}},
    };
    const std::vector<std::string> walked = {
        "[000000]A.DIR;1", "[000000]Z.TXT;1", "[A]AA.DIR;1",   "[A]B.TXT;1",
        "[A]C.TXT;1",      "[A.AA]AAA.DIR;1", "[A.AA]X.TXT;1", "[A.AA.AAA]Y.TXT;1"};
    const std::vector<std::string> as_saved = {"[000000]Z.TXT;1", "[A.AA.AAA]Y.TXT;1",
                                               "[A.AA]X.TXT;1", "[A]B.TXT;1", "[A]C.TXT;1"};
    const auto files_only = [](std::vector<std::string> names) {
        names.erase(std::remove_if(
                        names.begin(), names.end(),
                        [](const std::string& n) { return n.find(".DIR;") != std::string::npos; }),
                    names.end());
        return names;
    };
    // the volume's own files left out by the patterns; a saveset has none
    const struct {
        std::string input;
        std::vector<std::string> patterns;
        std::vector<std::string> order;
    } inputs[] = {
        {volume(files), {"[000000]A.DIR", "Z.TXT", "[A...]"}, walked},
        {saveset(files), {}, as_saved},
    };
    int run = 0;
    for (const auto& in : inputs) {
        for (const std::vector<std::string>& how :
             std::vector<std::vector<std::string>>{{"-t"}, {"-tv"}, {"-t", "--json"}}) {
            SCOPED_TRACE(in.input + " " + testing::PrintToString(how));
            std::vector<std::string> args = how;
            args.insert(args.end(), {"-f", in.input});
            args.insert(args.end(), in.patterns.begin(), in.patterns.end());
            const process::result r = odstar(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(names_in(r.out), in.order);
        }
        const fs::path into = out("x" + std::to_string(run++));
        std::vector<std::string> args = {"-xvf", in.input, "-C", into.string()};
        args.insert(args.end(), in.patterns.begin(), in.patterns.end());
        const process::result x = odstar(args);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(lines_of(x.out), files_only(in.order));
    }
}
