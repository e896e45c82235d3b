// odstar's text rule end to end: every record format with text, a NUL, no
// data and a record cut short, from a volume and from a saveset, by default
// and forced (--raw, --text); the user.vms.* extended attributes against the
// JSON listing; modes with -p; dates in the VMS clock's zone; the volume's
// own files; a host file system that keeps no extended attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host/attributes.hpp"
#include "saveset_builder/saveset_builder.hpp"
#include "tests/harness_support.hpp"
#include "tests/odstar_support.hpp"
#include "tests/process_support.hpp"
#include "volume_builder/volume_builder.hpp"

namespace {

namespace fs = std::filesystem;
using odstar_support::lines_of;
using odstar_support::odstar;
using odstar_support::read_file;
namespace vb = volbuild;
using namespace std::string_literals;

// The user.vms.* attributes of a host file, by name without the prefix.
std::map<std::string, std::string> vms_xattrs(const fs::path& p)
{
    std::map<std::string, std::string> out;
    char names[4096];
    const ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n;) {
        const std::string name(names + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        if (name.rfind("user.vms.", 0) != 0)
            continue;
        char value[512];
        const ssize_t v = ::lgetxattr(p.c_str(), name.c_str(), value, sizeof value);
        out[name.substr(9)] =
            v < 0 ? "(unreadable)" : std::string(value, static_cast<std::size_t>(v));
    }
    return out;
}

std::uint64_t vms_ticks(const char* text)
{
    const auto t = host::parse_time(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(0);
}

// The members of one JSON line of odstar's listing, values as their text:
// a string's contents (these listings hold no escapes), a number's digits,
// "null". Enough for the flat objects odstar writes.
std::map<std::string, std::string> json_members(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::size_t i = 1;
    while (i < line.size() && line[i] == '"') {
        const std::size_t key_end = line.find('"', i + 1);
        const std::string key = line.substr(i + 1, key_end - i - 1);
        i = key_end + 2; // past '"' and ':'
        std::string value;
        if (line[i] == '"') {
            const std::size_t end = line.find('"', i + 1);
            value = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            const std::size_t end = line.find_first_of(",}", i);
            value = line.substr(i, end - i);
            i = end;
        }
        out[key] = value;
        i += 1; // ',' or '}'
    }
    return out;
}

// One record format: how lines are stored in it, and the text it gives.
struct format_row {
    const char* name;
    std::uint8_t type;
    std::uint8_t attributes;
    std::uint16_t record_size;
    std::uint8_t vfc_size;
    bool gives_lines; // a format of lines at all
    bool records;     // a record cut short is reported
    std::string (*store)(const std::vector<std::string>& lines);
    const char* text;     // of the lines "one." and "four"
    const char* text_cut; // of the same stored bytes less the last
};

std::string variable(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) {
        s += static_cast<char>(l.size() & 0xFF);
        s += static_cast<char>(l.size() >> 8);
        s += l;
        if (l.size() % 2 != 0)
            s += '\0';
    }
    return s;
}

std::string print_records(const std::vector<std::string>& lines)
{
    std::vector<std::string> with_header;
    for (const std::string& l : lines)
        with_header.push_back("\x01\x8D"s + l);
    return variable(with_header);
}

std::string joined(const std::vector<std::string>& lines, const char* end)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + end;
    return s;
}

const format_row FORMATS[] = {
    {"VAR CR", vb::RT_VARIABLE, vb::RA_CR, 0, 0, true, true, variable, "one.\nfour\n", "one.\nfou"},
    {"VFC 2 PRN", vb::RT_VFC, vb::RA_PRINT, 0, 2, true, true, print_records, "one.\nfour\n",
     "one.\nfou"},
    {"FIX 4 CR", vb::RT_FIXED, vb::RA_CR, 4, 0, true, true,
     [](const std::vector<std::string>& l) { return joined(l, ""); }, "one.\nfour\n", "one.\nfou"},
    {"FIX 4", vb::RT_FIXED, 0, 4, 0, false, false,
     [](const std::vector<std::string>& l) { return joined(l, ""); }, nullptr, nullptr},
    {"STM", vb::RT_STREAM, vb::RA_CR, 0, 0, true, false,
     [](const std::vector<std::string>& l) { return joined(l, "\r\n"); }, "one.\nfour\n",
     "one.\nfour\r"},
    {"STMLF", vb::RT_STREAM_LF, vb::RA_CR, 0, 0, true, false,
     [](const std::vector<std::string>& l) { return joined(l, "\n"); }, "one.\nfour\n",
     "one.\nfour"},
    {"STMCR", vb::RT_STREAM_CR, vb::RA_CR, 0, 0, true, false,
     [](const std::vector<std::string>& l) { return joined(l, "\r"); }, "one.\nfour\n",
     "one.\nfour"},
    {"UDF", vb::RT_UNDEFINED, 0, 0, 0, false, false,
     [](const std::vector<std::string>& l) { return joined(l, "\n"); }, nullptr, nullptr},
};

// What a file holds: text, a NUL in its data, nothing, a last record cut short.
enum class held { text, nul, empty, cut };
const struct {
    held what;
    const char* name;
} CONTENTS[] = {{held::text, "TXT"}, {held::nul, "NUL"}, {held::empty, "EMP"}, {held::cut, "CUT"}};

std::string stored_bytes(const format_row& f, held what)
{
    switch (what) {
    case held::empty:
        return "";
    case held::nul:
        return f.store({"o\0e."s, "four"});
    case held::cut: {
        std::string s = f.store({"one.", "four"});
        s.pop_back();
        return s;
    }
    case held::text:
        break;
    }
    return f.store({"one.", "four"});
}

// The text conversion gives of the stored bytes.
std::string converted(const format_row& f, held what)
{
    switch (what) {
    case held::empty:
        return "";
    case held::nul: {
        std::string s = f.text;
        s[1] = '\0';
        return s;
    }
    case held::cut:
        return f.text_cut;
    case held::text:
        break;
    }
    return f.text;
}

// The host name of a row's file: a letter per format, the contents' name.
std::string file_name(std::size_t format, const char* contents)
{
    return std::string(1, static_cast<char>('A' + format)) + "." + contents;
}

class odstar_lossless : public testing::Test {
  protected:
    scratch_dir scratch;

    fs::path out(const std::string& name) const
    {
        const fs::path p = scratch.path(name);
        fs::create_directories(p);
        return p;
    }

    // Every format with every kind of contents, in [DATA] of a volume.
    std::string table_volume()
    {
        vb::volume_builder v;
        const auto data = v.add_directory(vb::MFD_FILE_NUMBER, "DATA");
        for (std::size_t f = 0; f < std::size(FORMATS); ++f) {
            for (const auto& c : CONTENTS) {
                const std::string bytes = stored_bytes(FORMATS[f], c.what);
                vb::file_options o;
                o.data.assign(bytes.begin(), bytes.end());
                o.record_type = FORMATS[f].type;
                o.record_attributes = FORMATS[f].attributes;
                o.record_size = FORMATS[f].record_size;
                o.vfc_size = FORMATS[f].vfc_size;
                v.add_file(data, file_name(f, c.name), o);
            }
        }
        const std::string path = scratch.path("table.img");
        v.build().write_to(path);
        return path;
    }

    // The same files in a saveset.
    std::string table_saveset()
    {
        std::vector<ssbuild::vms_file> files;
        for (std::size_t f = 0; f < std::size(FORMATS); ++f) {
            for (const auto& c : CONTENTS) {
                const std::string bytes = stored_bytes(FORMATS[f], c.what);
                files.push_back({.name = "[DATA]" + file_name(f, c.name) + ";1",
                                 .contents = {bytes.begin(), bytes.end()},
                                 .record_format = FORMATS[f].type,
                                 .record_attributes = FORMATS[f].attributes,
                                 .record_size = FORMATS[f].record_size,
                                 .vfc_size = FORMATS[f].vfc_size});
            }
        }
        const ssbuild::saveset s = ssbuild::build_saveset({.name = "TABLE.BCK"}, files);
        const std::string path = scratch.path("table.bck");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(s.bytes.data()),
                   static_cast<std::streamsize>(s.bytes.size()));
        return path;
    }
};

} // namespace

// Every record format with text, a NUL, no data and a record cut short, from
// a volume and from a saveset: by default text for text and the exact bytes
// for everything else; --raw always the bytes; --text always converted. A
// record cut short is written as far as it goes, with no line end, and said.
TEST_F(odstar_lossless, each_format_and_contents_by_default_and_forced)
{
    const struct {
        const char* mode;
        std::vector<std::string> options;
    } modes[] = {{"default", {}}, {"--raw", {"--raw"}}, {"--text", {"--text"}}};
    const std::string sources[] = {table_volume(), table_saveset()};
    int run = 0;
    for (const std::string& source : sources) {
        for (const auto& m : modes) {
            SCOPED_TRACE(source + " " + m.mode);
            const fs::path into = out("run" + std::to_string(run++));
            std::vector<std::string> args{"-xf", source, "-C", into.string()};
            args.insert(args.end(), m.options.begin(), m.options.end());
            const process::result r = odstar(args);
            std::set<std::string> cut_said;
            for (const std::string& line : lines_of(r.err))
                if (line.find("the end of file falls inside a record") != std::string::npos)
                    cut_said.insert(line.substr(0, line.find(';')));
            std::set<std::string> cut_expected;
            for (std::size_t f = 0; f < std::size(FORMATS); ++f) {
                const format_row& format = FORMATS[f];
                for (const auto& c : CONTENTS) {
                    const std::string name = file_name(f, c.name);
                    SCOPED_TRACE(std::string(format.name) + ", " + name);
                    const std::string stored = stored_bytes(format, c.what);
                    const bool text_by_rule = format.gives_lines && c.what != held::nul;
                    const bool as_text = m.options.empty()
                                             ? text_by_rule
                                             : m.options[0] == "--text" && format.gives_lines;
                    const fs::path host = into / "DATA" / name;
                    EXPECT_EQ(read_file(host), as_text ? converted(format, c.what) : stored);
                    EXPECT_EQ(vms_xattrs(host)["contents"], as_text ? "text" : "bytes");
                    if (as_text && c.what == held::cut && format.records)
                        cut_expected.insert("[DATA]" + name);
                }
            }
            EXPECT_EQ(cut_said, cut_expected) << r.err;
            EXPECT_EQ(r.status, cut_expected.empty() ? 0 : 1) << r.err;
            EXPECT_EQ(lines_of(r.err).size(), cut_expected.size()) << r.err;
        }
    }
}

// Files longer than what is held while the rule decides: a text file of
// 1.5 MiB is converted, one whose only NUL lies past its first MiB is its
// bytes, from a volume and from a saveset (read once, as it streams).
TEST_F(odstar_lossless, long_files_are_decided_on_all_their_data)
{
    std::vector<std::string> lines;
    for (int i = 0; lines.size() < 40000; ++i)
        lines.push_back("line " + std::to_string(i) + " of a long text");
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    std::vector<std::string> late_nul = lines;
    late_nul[35000][2] = '\0';
    const std::string long_text = variable(lines);
    const std::string long_binary = variable(late_nul);
    ASSERT_GT(long_text.size(), std::size_t{1} << 20);

    vb::volume_builder v;
    for (const auto& [name, bytes] :
         {std::pair{"TEXT.LIS", &long_text}, {"LATE.DAT", &long_binary}}) {
        vb::file_options o;
        o.data.assign(bytes->begin(), bytes->end());
        o.record_type = vb::RT_VARIABLE;
        o.record_attributes = vb::RA_CR;
        v.add_file(vb::MFD_FILE_NUMBER, name, o);
    }
    const std::string image = scratch.path("long.img");
    v.build().write_to(image);
    const ssbuild::saveset s = ssbuild::build_saveset(
        {.name = "LONG.BCK"},
        {{.name = "[000000]TEXT.LIS;1", .contents = {long_text.begin(), long_text.end()}},
         {.name = "[000000]LATE.DAT;1", .contents = {long_binary.begin(), long_binary.end()}}});
    const std::string saveset = scratch.path("long.bck");
    std::ofstream(saveset, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.bytes.data()),
               static_cast<std::streamsize>(s.bytes.size()));
    for (const std::string& source : {image, saveset}) {
        SCOPED_TRACE(source);
        const fs::path into = out(fs::path(source).filename().string() + ".out");
        const process::result r = odstar({"-xf", source, "-C", into.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(into / "TEXT.LIS") == text) << "not its lines";
        EXPECT_TRUE(read_file(into / "LATE.DAT") == long_binary) << "not its bytes";
        EXPECT_EQ(vms_xattrs(into / "TEXT.LIS")["contents"], "text");
        EXPECT_EQ(vms_xattrs(into / "LATE.DAT")["contents"], "bytes");
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(into))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"TEXT.LIS", "LATE.DAT"}))
            << "a temporary file left";
    }
}

// The JSON listing and the extended attributes name the same attributes
// with the same values; the listing says what an extraction writes when
// the options, the format or (a saveset) the data passing by tell it.
TEST_F(odstar_lossless, extended_attributes_are_the_json_listings)
{
    vb::volume_builder v;
    vb::file_options dated = vb::text_file({"notes"});
    dated.dates = {.creation = vms_ticks("2001-02-03T04:05:06.7Z"),
                   .revision = vms_ticks("2018-09-27T05:28:50Z"),
                   .expiration = vms_ticks("2030-01-01T00:00:00Z"),
                   .backup = 0};
    dated.revision_count = 7;
    dated.owner_group = 0100;
    dated.owner_member = 3;
    dated.protection = 0xFA00; // (RWED,RWED,RE,)
    const auto user = v.add_directory(vb::MFD_FILE_NUMBER, "USER");
    v.add_file(user, "NOTES.TXT", dated);
    v.add_file(user, "PROG.EXE", vb::binary_file(std::vector<std::uint8_t>(1000, 0)));
    vb::file_options odd = vb::text_file({"a", std::string("b\0c", 3)});
    v.add_file(user, "ODD.DAT", odd);
    const std::string image = scratch.path("attrs.img");
    v.build().write_to(image);
    const fs::path into = out("x");
    ASSERT_EQ(odstar({"-xf", image, "-C", into.string()}).status, 0);

    const process::result listed = odstar({"-t", "--json", "-f", image, "[USER]"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::map<std::string, std::string> told_contents = {
        {"NOTES.TXT", "null"}, {"PROG.EXE", "bytes"}, {"ODD.DAT", "null"}};
    const std::map<std::string, std::string> written_contents = {
        {"NOTES.TXT", "text"}, {"PROG.EXE", "bytes"}, {"ODD.DAT", "bytes"}};
    int seen = 0;
    for (const std::string& line : lines_of(listed.out)) {
        std::map<std::string, std::string> json = json_members(line);
        const std::string name = json["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(json["contents"], told_contents.at(name));
        std::map<std::string, std::string> want;
        for (const std::string_view attribute : host::ATTRIBUTE_NAMES)
            if (json[std::string(attribute)] != "null")
                want[std::string(attribute)] = json[std::string(attribute)];
        want["contents"] = written_contents.at(name);
        EXPECT_EQ(vms_xattrs(into / "USER" / name), want);
        ++seen;
    }
    EXPECT_EQ(seen, 3);
    const std::map<std::string, std::string> notes = vms_xattrs(into / "USER" / "NOTES.TXT");
    EXPECT_EQ(notes.at("owner"), "[100,3]");
    EXPECT_EQ(notes.at("protection"), "(RWED,RWED,RE,)");
    EXPECT_EQ(notes.at("created"), "2001-02-03T04:05:06.7Z");
    EXPECT_EQ(notes.at("revision_count"), "7");
    EXPECT_EQ(notes.count("backup"), 0u) << "a date not known has no attribute";
    EXPECT_EQ(notes.at("fid").front(), '(');

    // The directory carries its own, without contents.
    const process::result dir = odstar({"-t", "--json", "-f", image, "[000000]USER.DIR"});
    std::map<std::string, std::string> dir_json = json_members(dir.out);
    std::map<std::string, std::string> dir_want;
    for (const std::string_view attribute : host::ATTRIBUTE_NAMES)
        if (dir_json[std::string(attribute)] != "null")
            dir_want[std::string(attribute)] = dir_json[std::string(attribute)];
    EXPECT_EQ(vms_xattrs(into / "USER"), dir_want);

    // --no-xattrs sets none
    const fs::path bare = out("bare");
    ASSERT_EQ(odstar({"-xf", image, "-C", bare.string(), "--no-xattrs"}).status, 0);
    EXPECT_TRUE(vms_xattrs(bare / "USER" / "NOTES.TXT").empty());
    EXPECT_TRUE(vms_xattrs(bare / "USER").empty());
}

// From a saveset the listing reads the data as they pass, and tells the
// contents of every file exactly as the extraction writes them.
TEST_F(odstar_lossless, a_savesets_listing_tells_the_contents_written)
{
    const std::string saveset = table_saveset();
    const fs::path into = out("x");
    ASSERT_EQ(odstar({"-xf", saveset, "-C", into.string()}).status, 1); // the records cut short
    const process::result listed = odstar({"-t", "--json", "-f", saveset});
    ASSERT_EQ(listed.status, 0) << listed.err;
    int files = 0;
    for (const std::string& line : lines_of(listed.out)) {
        std::map<std::string, std::string> json = json_members(line);
        if (json.count("path") == 0 || json["is_directory"] == "true")
            continue;
        SCOPED_TRACE(json["path"]);
        const std::map<std::string, std::string> x = vms_xattrs(into / "DATA" / json["name"]);
        for (const std::string_view attribute : host::ATTRIBUTE_NAMES) {
            const std::string a(attribute);
            EXPECT_EQ(x.count(a) != 0 ? x.at(a) : "null", json[a]) << a;
        }
        ++files;
    }
    EXPECT_EQ(files, static_cast<int>(std::size(FORMATS) * std::size(CONTENTS)));
}

// -p: modes from the VMS protection's read bits, with the owner's write bit
// (and, for a directory, the owner's search and write) so that the tree can
// be changed and removed; without it the umask's modes. Dates are the VMS
// clock's, read in --vms-timezone, in listings, JSON, attributes and mtimes.
TEST_F(odstar_lossless, modes_with_p_and_dates_in_the_vms_clocks_zone)
{
    vb::volume_builder v;
    vb::directory_options d;
    d.protection = 0xFF00; // (RWED,RWED,,): only owner and system
    const auto user = v.add_directory(vb::MFD_FILE_NUMBER, "USER", d);
    const struct {
        const char* name;
        std::uint16_t protection;
        mode_t mode;
    } files[] = {
        {"GROUP.TXT", 0xFA00, 0640},  // (RWED,RWED,RE,)
        {"WORLD.TXT", 0xAA00, 0644},  // (RWED,RWED,RE,RE)
        {"NOREAD.TXT", 0xFFFF, 0200}, // (,,,): the owner may still write
    };
    for (const auto& f : files) {
        vb::file_options o = vb::text_file({f.name});
        o.protection = f.protection;
        o.dates.revision = vms_ticks("2018-09-27T05:28:50Z");
        o.dates.creation = vms_ticks("2018-01-15T12:00:00Z");
        v.add_file(user, f.name, o);
    }
    const std::string image = scratch.path("p.img");
    v.build().write_to(image);

    const fs::path kept = out("kept");
    const fs::path plain = out("plain");
    ASSERT_EQ(odstar({"-xpf", image, "-C", kept.string()}).status, 0);
    ASSERT_EQ(odstar({"-xf", image, "-C", plain.string()}).status, 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        struct stat st {};
        ASSERT_EQ(::stat((kept / "USER" / f.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, f.mode);
        ASSERT_EQ(::stat((plain / "USER" / f.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
    struct stat st {};
    ASSERT_EQ(::stat((kept / "USER").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700);

    // Berlin's rule: the clock showed 05:28:50 in summer time, 03:28:50 UTC
    const fs::path zoned = out("zoned");
    const std::string berlin = "--vms-timezone=CET-1CEST,M3.5.0,M10.5.0/3";
    ASSERT_EQ(odstar({"-xf", image, "-C", zoned.string(), berlin}).status, 0);
    ASSERT_EQ(::stat((zoned / "USER" / "GROUP.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1538018930); // 2018-09-27T03:28:50Z
    const std::map<std::string, std::string> x = vms_xattrs(zoned / "USER" / "GROUP.TXT");
    EXPECT_EQ(x.at("revised"), "2018-09-27T03:28:50Z");
    EXPECT_EQ(x.at("created"), "2018-01-15T11:00:00Z"); // winter: one hour
    const process::result json = odstar({"-t", "--json", "-f", image, berlin, "GROUP.TXT"});
    EXPECT_NE(json.out.find("\"revised\":\"2018-09-27T03:28:50Z\""), std::string::npos) << json.out;
    const process::result long_list = odstar({"-tvf", image, berlin, "GROUP.TXT"});
    EXPECT_NE(long_list.out.find(" 2018-09-27T03:28Z "), std::string::npos) << long_list.out;
    // by default UTC: the clock's own reading
    ASSERT_EQ(::stat((plain / "USER" / "GROUP.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1538026130); // 2018-09-27T05:28:50Z
    const process::result bad = odstar({"-tf", image, "--vms-timezone=Nowhere/Atlantis"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("time zone 'Nowhere/Atlantis'"), std::string::npos) << bad.err;
}

// The volume's own files are listed but extracted only when a pattern names
// them without wildcards, or with --system-files.
TEST_F(odstar_lossless, the_volumes_own_files_only_when_asked_for)
{
    vb::volume_builder v;
    v.add_file(vb::MFD_FILE_NUMBER, "USER.SYS", vb::text_file({"a user's file"}));
    v.add_file(v.add_directory(vb::MFD_FILE_NUMBER, "SUB"), "INDEXF.SYS", vb::text_file({"mine"}));
    const std::string image = scratch.path("own.img");
    v.build().write_to(image);
    const std::set<std::string> own = {"BADBLK.SYS", "BITMAP.SYS", "CORIMG.SYS", "INDEXF.SYS"};
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::set<std::string> top; // host files in the MFD's directory
    } cases[] = {
        {"no pattern", {}, {"USER.SYS", "SUB"}},
        {"a pattern with wildcards", {"*.SYS"}, {"USER.SYS", "SUB"}},
        {"[000000] with wildcards", {"[000000]*.*;*"}, {"USER.SYS"}},
        {"a name without its type is a wildcard", {"INDEXF"}, {"SUB"}},
        {"named", {"INDEXF.SYS"}, {"INDEXF.SYS", "SUB"}},
        {"named in full", {"[000000]BITMAP.SYS;1"}, {"BITMAP.SYS"}},
        {"named in lower case, any version", {"badblk.sys;*"}, {"BADBLK.SYS"}},
        {"--system-files",
         {"--system-files"},
         {"BADBLK.SYS", "BITMAP.SYS", "CORIMG.SYS", "INDEXF.SYS", "USER.SYS", "SUB"}},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path into = out(std::to_string(run++));
        std::vector<std::string> args{"-xf", image, "-C", into.string()};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        const process::result r = odstar(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> top;
        for (const auto& e : fs::directory_iterator(into))
            top.insert(e.path().filename().string());
        EXPECT_EQ(top, c.top);
    }
    const process::result listed = odstar({"-tf", image});
    for (const std::string& name : own)
        EXPECT_NE(listed.out.find("[000000]" + name + ";1\n"), std::string::npos) << name;
    const fs::path whole = out("whole");
    ASSERT_EQ(odstar({"-xf", image, "-C", whole.string(), "INDEXF.SYS"}).status, 0);
    EXPECT_EQ(read_file(whole / "SUB" / "INDEXF.SYS"), "mine\n");
    EXPECT_EQ(read_file(whole / "INDEXF.SYS").substr(512, 512), read_file(image).substr(512, 512))
        << "the index file's VBN 2 is the home block";
}

// A host file system that keeps no user extended attributes (ramfs, mounted
// in a mount namespace of its own): one line says so for the whole run, the
// files are extracted all the same and the status stays 0.
TEST_F(odstar_lossless, a_file_system_without_extended_attributes_is_said_once)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting ramfs needs root";
    vb::volume_builder v;
    const auto user = v.add_directory(vb::MFD_FILE_NUMBER, "USER");
    for (const char* name : {"A.TXT", "B.TXT", "C.TXT"})
        v.add_file(user, name, vb::text_file({name}));
    const std::string image = scratch.path("ram.img");
    v.build().write_to(image);
    const fs::path point = out("ram");
    const std::string script = "mount -t ramfs ramfs '" + point.string() + "' || exit 99; touch '" +
                               point.string() + "/probe'; setfattr -n " + "user.x -v 1 '" +
                               point.string() + "/probe' 2>/dev/null && exit 98;" + " rm '" +
                               point.string() + "/probe'; '" ODSTAR_BINARY "' -xf '" + image +
                               "' -C '" + point.string() + "' || exit $?; cat '" + point.string() +
                               "'/USER/*";
    const process::result r = process::run({"unshare", "-m", "/bin/sh", "-c", script});
    if (r.status == 99 || r.status == 127 || !r.started)
        GTEST_SKIP() << "cannot mount ramfs in a mount namespace here: " << r.err;
    if (r.status == 98)
        GTEST_SKIP() << "ramfs keeps user extended attributes on this kernel";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "odstar: the host file system keeps no user extended attributes: files are "
                     "extracted without their VMS attributes (user.vms.*)\n");
    EXPECT_EQ(r.out, "A.TXT\nB.TXT\nC.TXT\n");
}
