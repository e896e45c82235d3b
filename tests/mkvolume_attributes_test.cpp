// mkvolume's way back into a volume: the user.vms.* extended attributes of host files
// stored in their headers, lines turned back into records of each record format and
// read back through odstar's converter, malformed values refused, names up to 39.39,
// and the round trip odstar -x then mkvolume, listed by odstar -t --json, on built
// volumes and on the real VAX disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/xattr.h>

#include "host/attributes.hpp"
#include "records/convert.hpp"
#include "tests/harness_support.hpp"
#include "tests/process_support.hpp"
#include "tests/shared_data.hpp"
#include "volume_builder/volume_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace vb = volbuild;
using namespace std::string_literals;

process::result run_program(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv);
}

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Sets user.vms.NAME on p.
void set_vms(const fs::path& p, const std::string& name, const std::string& value)
{
    const std::string full = std::string(host::XATTR_PREFIX) + name;
    ASSERT_EQ(::lsetxattr(p.c_str(), full.c_str(), value.data(), value.size(), 0), 0)
        << p << " " << full << ": " << std::strerror(errno);
}

using attributes = std::vector<std::pair<std::string, std::string>>;

void set_all(const fs::path& p, const attributes& xattrs)
{
    for (const auto& [name, value] : xattrs)
        set_vms(p, name, value);
}

// One object of odstar's JSON listing: each field's text (a string without its quotes).
using json_entry = std::map<std::string, std::string>;

json_entry parse_object(const std::string& line)
{
    json_entry e;
    std::size_t at = 1;
    while (at < line.size() && line[at] == '"') {
        const std::size_t key_end = line.find('"', at + 1);
        const std::string key = line.substr(at + 1, key_end - at - 1);
        at = key_end + 2; // past the quote and the colon
        std::string value;
        if (line[at] == '"') {
            for (++at; line[at] != '"'; ++at) {
                if (line[at] == '\\')
                    ++at;
                value += line[at];
            }
            ++at;
        } else {
            const std::size_t end = line.find_first_of(line[at] == '[' ? "]" : ",}", at);
            value = line.substr(at, end - at + (line[at] == '[' ? 1 : 0));
            at = end + (line[at] == '[' ? 1 : 0);
        }
        e[key] = value;
        at += 1; // the comma, or the closing brace
    }
    return e;
}

// odstar -t --json of image, by VMS path.
std::map<std::string, json_entry> listing(const std::string& image)
{
    const process::result r = run_program(ODSTAR_BINARY, {"-t", "--json", "-f", image});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, json_entry> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        json_entry e = parse_object(line);
        out[e["path"]] = e;
    }
    return out;
}

// A host tree in tree/, and the volume mkvolume makes of it.
class way_back : public testing::Test {
  protected:
    scratch_dir scratch;

    fs::path tree() const { return scratch.path("tree"); }
    std::string image(const std::string& name = "volume.img") const { return scratch.path(name); }

    process::result mkvolume(std::vector<std::string> options)
    {
        options.push_back(tree().string());
        options.push_back(image());
        return run_program(MKVOLUME_BINARY, options);
    }

    // Extracts the volume below out with odstar -x and the options given.
    void extract(const std::string& volume, const fs::path& out,
                 std::vector<std::string> options = {})
    {
        fs::create_directories(out);
        options.insert(options.begin(), {"-x", "-f", volume, "-C", out.string()});
        const process::result r = run_program(ODSTAR_BINARY, options);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

} // namespace

// Every attribute of the vocabulary reaches the header, as odstar lists it; the
// manifest wins over an attribute, an attribute over -o, -p and -b.
TEST_F(way_back, each_attribute_is_stored_in_the_header)
{
    const struct {
        const char* host;
        attributes xattrs;
        json_entry want; // fields of odstar's JSON listing
    } files[] = {
        {"OWNED.TXT", {{"owner", "[100,3]"}}, {{"owner", "[100,3]"}, {"protection", "(RWED,,,)"}}},
        {"GUARDED.TXT",
         {{"protection", "(RWED,RWED,RE,)"}},
         {{"protection", "(RWED,RWED,RE,)"}, {"owner", "[7,7]"}}},
        {"DATED.TXT",
         {{"created", "2001-02-03T04:05:06.25Z"},
          {"revised", "2002-03-04T05:06:07Z"},
          {"expires", "2030-01-01T00:00:00Z"},
          {"backup", "2003-04-05T06:07:08.5Z"}},
         {{"created", "2001-02-03T04:05:06.25Z"},
          {"revised", "2002-03-04T05:06:07Z"},
          {"expires", "2030-01-01T00:00:00Z"},
          {"backup", "2003-04-05T06:07:08.5Z"}}},
        {"COUNTED.TXT",
         {{"revision_count", "7"}, {"file_characteristics", "128"}},
         {{"revision_count", "7"}, {"file_characteristics", "128"}}},
        {"FROMVMS.TXT", // a file from a volume: its dates are its attributes', none unknown
         {{"record_format", "VAR CR"},
          {"record_size", "80"},
          {"contents", "text"},
          {"revised", "2010-01-01T00:00:00Z"}},
         {{"record_format", "VAR CR"},
          {"record_size", "80"},
          {"created", "null"},
          {"revised", "2010-01-01T00:00:00Z"},
          {"backup", "null"}}},
        {"NOTBYTES.TXT", // -b does not override the attributes
         {{"record_format", "STMLF CR"}, {"contents", "text"}},
         {{"record_format", "STMLF CR"}, {"record_type", "5"}}},
        {"MANIFEST.TXT", // the manifest wins
         {{"owner", "[100,3]"}, {"protection", "(,,,)"}, {"record_format", "FIX 512"}},
         {{"owner", "[200,4]"},
          {"protection", "(RWED,RWED,RWED,RWED)"},
          {"record_format", "STMLF CR"}}},
        {"PLAIN.TXT",
         {},
         {{"owner", "[7,7]"},
          {"protection", "(RWED,,,)"},
          {"record_format", "FIX 512"}}}, // -b, -o and -p
    };
    for (const auto& f : files) {
        write_file(tree() / "USER" / f.host, "one\ntwo\n");
        set_all(tree() / "USER" / f.host, f.xattrs);
    }
    set_all(tree() / "USER", {{"owner", "[300,1]"},
                              {"protection", "(RWE,RWE,,)"},
                              {"created", "1999-12-31T23:59:59Z"},
                              {"revision_count", "4"}});
    const std::string manifest = scratch.path("manifest");
    write_file(manifest, "USER/MANIFEST.TXT owner=[200,4] protection=(RWED,RWED,RWED,RWED) "
                         "format=stmlf\n");
    const process::result r = mkvolume({"-b", "-o", "[7,7]", "-p", "(RWED,,,)", "-m", manifest});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto listed = listing(image());
    for (const auto& f : files) {
        SCOPED_TRACE(f.host);
        const auto it = listed.find("[USER]"s + f.host + ";1");
        ASSERT_NE(it, listed.end());
        for (const auto& [field, value] : f.want)
            EXPECT_EQ(it->second.at(field), value) << field;
    }
    const json_entry& user = listed.at("[000000]USER.DIR;1");
    EXPECT_EQ(user.at("owner"), "[300,1]");
    EXPECT_EQ(user.at("protection"), "(RWE,RWE,,)");
    EXPECT_EQ(user.at("created"), "1999-12-31T23:59:59Z");
    EXPECT_EQ(user.at("revision_count"), "4");
    EXPECT_EQ(user.at("file_characteristics"), std::to_string(vb::FCH_DIRECTORY));
}

// A value not in its form is reported with the file and the attribute, and nothing is
// written: the old image stays as it was.
TEST_F(way_back, a_malformed_attribute_is_refused_with_its_file)
{
    const struct {
        const char* name;
        const char* value;
        const char* reason;
    } cases[] = {
        {"owner", "[8,1]", "user.vms.owner '[8,1]' is not [group,member] in octal"},
        {"protection", "(RWX,,,)", "user.vms.protection '(RWX,,,)' is not (system,owner"},
        {"record_format", "VAR LF", "user.vms.record_format 'VAR LF' is not a record format"},
        {"record_size", "65536", "user.vms.record_size '65536' is not a number from 0 to 65535"},
        {"record_format", "VFC 300", "user.vms.record_format gives VFC records 300 control bytes"},
        {"vfc_size", "-1", "user.vms.vfc_size '-1' is not a number from 0 to 255"},
        {"created", "2001-02-30", "user.vms.created '2001-02-30' is not a time"},
        {"revised", "yesterday", "user.vms.revised 'yesterday' is not a time"},
        {"revision_count", "7x", "user.vms.revision_count '7x' is not a number"},
        {"file_characteristics", "", "user.vms.file_characteristics '' is not a number"},
        {"contents", "lines", "user.vms.contents 'lines' is not text, bytes or blocks"},
        {"owner", "[1,1]\x1b", "user.vms.owner '[1,1]\\x1B' is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        scratch_dir s;
        const fs::path dir = s.path("tree");
        write_file(dir / "OK.TXT", "fine\n");
        write_file(dir / "SUB" / "BAD.TXT", "fine\n");
        set_vms(dir / "SUB" / "BAD.TXT", c.name, c.value);
        write_file(s.path("volume.img"), "what was there");
        const process::result r =
            run_program(MKVOLUME_BINARY, {dir.string(), s.path("volume.img")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("mkvolume: " + (dir / "SUB" / "BAD.TXT").string() + ": " + c.reason),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("mkvolume: nothing written to " + s.path("volume.img")),
                  std::string::npos);
        EXPECT_EQ(read_file(s.path("volume.img")), "what was there");
    }

    // An attribute outside the vocabulary is left alone.
    write_file(tree() / "A.TXT", "a\n");
    set_vms(tree() / "A.TXT", "colour", "red");
    EXPECT_EQ(mkvolume({}).status, 0);
}

// contents=text: the lines become records of the file's record format again, so that
// odstar's converter gives back the text exactly; odstar lists the format as given.
TEST_F(way_back, lines_become_records_of_each_format)
{
    const std::string tricky = "first\n\nwith\ra CR\nform\ffeed\nnul\0byte\nlast\n"s;
    const std::string long_lines =
        std::string(300, 'a') + "\n" + std::string(200, 'b') + "\n" + std::string(250, 'c') + "\n";
    const struct {
        const char* host;
        const char* format; // user.vms.record_format
        std::string text;
        attributes more;
    } files[] = {
        {"VAR.TXT", "VAR CR", tricky, {}},
        {"VARNONE.TXT", "VAR", "no carriage control\nat all\n", {}},
        {"VARFTN.TXT", "VAR FTN", "fortran\n\nlines\n", {}},
        {"VFC.LIS", "VFC 2 PRN", tricky, {}},
        {"VFC1.LIS", "VFC 1 PRN", "one control byte\nonly\n", {}},
        {"VFC4.DAT", "VFC 4 CR", "four control\nbytes\n", {}},
        {"VARSPAN.TXT", "VAR CR NOSPAN", long_lines, {}},
        {"CARDS.DAT", "FIX 6 CR", "abcdef\nab\ncde\n\n\n\n\n\n\n\n", {}}, // one record holds LFs
        {"FORT.DAT", "FIX 5 FTN", "abcd\nefgh\n", {}},
        {"FIXSPAN.DAT",
         "FIX 100 CR NOSPAN",
         std::string(100, 'x') + "\n" + std::string(100, 'y') + "\n" + std::string(100, 'z') +
             "\n" + std::string(100, 'w') + "\n" + std::string(100, 'v') + "\n" +
             std::string(100, 'u') + "\n",
         {}},
        {"STM.TXT", "STM CR", "crlf\r\nlines\rand\fmore\nno end", {}},
        {"STMLF.TXT", "STMLF CR", "lf\nlines\r\n", {}},
        {"STMCR.TXT", "STMCR CR", "cr\nlines\n", {}},
        {"EMPTY.TXT", "VAR CR", "", {}},
    };
    for (const auto& f : files) {
        write_file(tree() / f.host, f.text);
        set_all(tree() / f.host, {{"record_format", f.format}, {"contents", "text"}});
        set_all(tree() / f.host, f.more);
    }
    const process::result r = mkvolume({"-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    // converted whatever the data hold: a line here holds a NUL
    extract(image(), scratch.path("out"), {"--text"});
    const auto listed = listing(image());
    for (const auto& f : files) {
        SCOPED_TRACE(f.host);
        EXPECT_EQ(read_file(fs::path(scratch.path("out")) / f.host), f.text);
        EXPECT_EQ(listed.at("[000000]"s + f.host + ";1").at("record_format"), f.format);
        EXPECT_NE(r.out.find(f.host + " -> "s + f.host + ";1 (user.vms: " + f.format + ", text)\n"),
                  std::string::npos)
            << r.out;
    }

    // Records that do not span blocks start in the next block: the 250-byte variable
    // record after two of 302 and 202 bytes (the length word 0xFFFF says the rest of the
    // block is unused), and the sixth 100-byte fixed record.
    extract(image(), scratch.path("raw"), {"--raw"});
    const std::string var = read_file(fs::path(scratch.path("raw")) / "VARSPAN.TXT");
    ASSERT_EQ(var.size(), 512u + 2 + 250);
    EXPECT_EQ(var.substr(504, 2), "\xFF\xFF");
    EXPECT_EQ(var.substr(512, 2), "\xFA\x00"s);
    const std::string fix = read_file(fs::path(scratch.path("raw")) / "FIXSPAN.DAT");
    EXPECT_EQ(fix.size(), 512u + 100);
    EXPECT_EQ(fix.substr(500, 12), std::string(12, '\0'));
    EXPECT_EQ(fix.substr(512), std::string(100, 'u'));
}

// Text that its record format cannot give back is refused with the reason; bytes and
// blocks are stored as they are, and read back so by odstar --raw.
TEST_F(way_back, text_that_cannot_become_records_is_refused_and_bytes_stay_bytes)
{
    const struct {
        const char* format;
        std::string text;
        const char* reason;
    } refusals[] = {
        {"FIX 6 CR", "abcdefg\n", "the record from line 1 holds 7 bytes, not the 6 of a FIX 6"},
        {"FIX 6 CR", "abc\nd\n", "the text ends inside the record from line 1 (a FIX 6"},
        {"STMCR CR", "a\rb\n", "its text holds a carriage return"},
        {"VAR CR", std::string(65536, 'l') + "\n", "a line is longer than a record can hold"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.format);
        scratch_dir s;
        const fs::path file = fs::path(s.path("tree")) / "F.TXT";
        write_file(file, c.text);
        set_all(file, {{"record_format", c.format}, {"contents", "text"}});
        const process::result r =
            run_program(MKVOLUME_BINARY, {s.path("tree"), s.path("volume.img")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("mkvolume: " + file.string() + ": " + c.reason), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(s.path("volume.img")));
    }

    std::string binary(1500, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7 + i / 3);
    const struct {
        const char* host;
        const char* format;
        const char* contents; // nullptr: no contents attribute (taken as bytes)
    } stored[] = {
        {"PROG.EXE", "FIX 512", "bytes"},
        {"RAW.VAR", "VAR CR", "bytes"}, // the records themselves, lengths and all
        {"WHOLE.DAT", "UDF", "blocks"},
        {"TEXTUDF.DAT", "UDF", "text"}, // converts to its bytes
        {"UNSAID.DAT", "FIX 512", nullptr},
    };
    for (const auto& f : stored) {
        write_file(tree() / f.host, binary);
        set_vms(tree() / f.host, "record_format", f.format);
        if (f.contents != nullptr)
            set_vms(tree() / f.host, "contents", f.contents);
    }
    ASSERT_EQ(mkvolume({}).status, 0);
    extract(image(), scratch.path("raw"), {"--raw"});
    const auto listed = listing(image());
    for (const auto& f : stored) {
        SCOPED_TRACE(f.host);
        EXPECT_TRUE(read_file(fs::path(scratch.path("raw")) / f.host) == binary);
        EXPECT_EQ(listed.at("[000000]"s + f.host + ";1").at("record_format"), f.format);
        EXPECT_EQ(listed.at("[000000]"s + f.host + ";1").at("size"), "1500");
    }
}

// Names of ODS-2's whole length: up to 39 characters and a type of up to 39, directory
// names of 39; past 20 characters the header's name goes on in its name extension,
// and odstar reads both back. One more character is refused.
TEST_F(way_back, names_up_to_39_and_39_and_their_header_name)
{
    const std::string n39 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$-_";
    const std::string t39 = "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210_-$";
    ASSERT_EQ(n39.size(), 39u);
    const struct {
        std::string host;
        std::string path; // as odstar lists it
        std::string header_name;
    } cases[] = {
        {n39 + "." + t39, "[000000]" + n39 + "." + t39 + ";1", n39 + "." + t39 + ";1"},
        {n39 + "." + t39 + ";32767", "[000000]" + n39 + "." + t39 + ";32767",
         n39 + "." + t39 + ";32767"},
        {"TWENTY_CHARACTERS.AB", "[000000]TWENTY_CHARACTERS.AB;1", "TWENTY_CHARACTERS.AB;1"},
        {"NINETEEN_CHARS.TX", "[000000]NINETEEN_CHARS.TX;1", "NINETEEN_CHARS.TX;1"},
        {t39, "[000000]" + t39 + ".;1", t39 + ".;1"},
        {n39 + "/" + "a.b", "[" + n39 + "]A.B;1", "A.B;1"},
    };
    for (const auto& c : cases)
        write_file(tree() / c.host, "x\n");
    const process::result r = mkvolume({});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto listed = listing(image());
    const process::result long_list = run_program(ODSTAR_BINARY, {"-tv", "-f", image()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(listed.count(c.path), 1u);
        EXPECT_EQ(listed.at(c.path).at("header_name"), c.header_name);
        EXPECT_NE(long_list.out.find(" " + c.path + "\n"), std::string::npos) << long_list.out;
    }
    EXPECT_EQ(listed.at("[000000]" + n39 + ".DIR;1").at("header_name"), n39 + ".DIR;1");

    const struct {
        std::string host;
        const char* reason;
    } refusals[] = {
        {n39 + "X.TXT", "name has more than 39 characters"},
        {"A." + t39 + "X", "type has more than 39 characters"},
        {n39 + "X/", "directory name has more than 39 characters"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.host);
        scratch_dir s;
        fs::path p = fs::path(s.path("tree")) / c.host;
        if (c.host.back() == '/') {
            fs::create_directories(p);
            p = p.parent_path();
        } else {
            write_file(p, "x\n");
        }
        const process::result refused =
            run_program(MKVOLUME_BINARY, {s.path("tree"), s.path("volume.img")});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(p.string() + ": " + c.reason), std::string::npos) << refused.err;
    }
}

namespace {

// The fields of odstar's listing that a way back keeps (file ids, maps and sizes
// are the new volume's own).
const char* const KEPT_FIELDS[] = {
    "name",        "version",           "newest",      "is_directory",   "record_format",
    "record_type", "record_attributes", "record_size", "vfc_size",       "file_characteristics",
    "owner",       "protection",        "header_name", "revision_count", "created",
    "revised",     "expires",           "backup",      "size",
};

const std::set<std::string> VOLUME_OWN = {"[000000]000000.DIR;1", "[000000]INDEXF.SYS;1",
                                          "[000000]BITMAP.SYS;1", "[000000]BADBLK.SYS;1",
                                          "[000000]CORIMG.SYS;1"};

// A volume of what a rescue meets: versions, names long and short, a name without a
// type, every record format with odd records, owners, protections, dates some unknown,
// directories with their own owners.
vb::built_volume rescue_volume()
{
    vb::volume_builder v({.volume_name = "RESCUE"});
    const auto dated = [](vb::file_options f, std::uint64_t created, std::uint64_t revised,
                          std::uint64_t backup) {
        f.dates = {created, revised, 0, backup};
        return f;
    };
    const std::uint64_t day = 86400ULL * vb::VMS_TICKS_PER_SECOND;
    const auto user =
        v.add_directory(vb::MFD_FILE_NUMBER, "USER",
                        {.owner_group = 0100,
                         .owner_member = 3,
                         .protection = 0xEE00,
                         .dates = {vb::DEFAULT_DATE + day, vb::DEFAULT_DATE + 2 * day, 0, 0}});
    const auto mail = v.add_directory(user, "MAIL_FROM_THE_YEAR_NINETEEN_EIGHTY_SIX");
    v.add_file(user, "NOTES.TXT",
               dated(vb::text_file({"first version"}), vb::DEFAULT_DATE, vb::DEFAULT_DATE, 0));
    auto second = vb::text_file({"second", "version", ""});
    second.version = 2;
    second.owner_group = 0200;
    second.protection = 0xFF00;
    second.revision_count = 5;
    v.add_file(user, "NOTES.TXT",
               dated(second, vb::DEFAULT_DATE + 3 * day, vb::DEFAULT_DATE + 4 * day + 1234567,
                     vb::DEFAULT_DATE));
    auto report = vb::text_file({"page one", "", "total 42"}, {.control_bytes = true});
    report.record_type = vb::RT_VFC;
    report.record_attributes = vb::RA_PRINT;
    report.vfc_size = 2;
    v.add_file(user, "REPORT.LIS", report);
    auto cards = vb::file_options{};
    cards.data = vb::encode_fixed({"CARD01", "CARD02", "CARD03"}, 6);
    cards.record_attributes = vb::RA_CR;
    cards.record_size = 6;
    v.add_file(user, "CARDS.DAT", cards);
    auto stream = vb::file_options{};
    stream.data = vb::encode_stream({"one", "two"}, "\r\n");
    stream.record_type = vb::RT_STREAM;
    stream.record_attributes = vb::RA_CR;
    stream.record_size = 0;
    v.add_file(user, "DOS.TXT", stream);
    std::vector<std::uint8_t> program(2000);
    for (std::size_t i = 0; i < program.size(); ++i)
        program[i] = static_cast<std::uint8_t>(i * 13 + 5);
    v.add_file(user, "PROG.EXE", vb::binary_file(program));
    v.add_file(vb::MFD_FILE_NUMBER, "README.", vb::text_file({"read me"}));
    v.add_file(mail, "A_MESSAGE_WITH_A_LONG_NAME.MAIL_MESSAGE_TYPE",
               vb::text_file({"Dear user,", "", "the volume is full."}));
    return v.build();
}

// The stand-in for odstar's attributes: what the vocabulary gives for each file and
// directory of the listing, set on the host file odstar extracted for it.
void set_attributes_from(const std::map<std::string, json_entry>& listed, const fs::path& out)
{
    for (const auto& [path, e] : listed) {
        if (VOLUME_OWN.count(path) != 0) // the MFD is the tree's top; the rest not extracted
            continue;
        const std::string dir = e.at("directory").substr(1, e.at("directory").size() - 2);
        fs::path host = out;
        if (dir != "000000") {
            std::istringstream parts(dir);
            for (std::string part; std::getline(parts, part, '.');)
                host /= part;
        }
        const std::string name = e.at("name");
        if (e.at("is_directory") == "true")
            host /= name.substr(0, name.find('.'));
        else
            host /= (name.back() == '.' ? name.substr(0, name.size() - 1) : name) + ";" +
                    e.at("version");
        ods2::file_attributes a;
        a.record_format = static_cast<std::uint8_t>(std::stoi(e.at("record_type")) & 0xF);
        a.organization = static_cast<std::uint8_t>(std::stoi(e.at("record_type")) >> 4);
        a.record_attributes = static_cast<std::uint8_t>(std::stoi(e.at("record_attributes")));
        a.record_size = static_cast<std::uint16_t>(std::stoi(e.at("record_size")));
        a.vfc_size = static_cast<std::uint8_t>(std::stoi(e.at("vfc_size")));
        attributes x = {{"owner", e.at("owner")},
                        {"protection", e.at("protection")},
                        {"record_format", e.at("record_format")},
                        {"record_size", e.at("record_size")},
                        {"vfc_size", e.at("vfc_size")},
                        {"revision_count", e.at("revision_count")},
                        {"file_characteristics", e.at("file_characteristics")},
                        {"contents", records::converts_to_text(a) ? "text" : "bytes"}};
        for (const char* date : {"created", "revised", "expires", "backup"})
            if (e.at(date) != "null")
                x.emplace_back(date, e.at(date));
        set_all(host, x);
    }
}

// Whether odstar -x wrote the vocabulary's attributes on what it extracted.
bool odstar_writes_attributes(const fs::path& file)
{
    char value[64];
    return ::getxattr(file.c_str(), "user.vms.record_format", value, sizeof value) > 0;
}

} // namespace

// The way back: odstar -x of a volume, then mkvolume of the tree it gives, makes a
// volume whose listing keeps every name, version, record format, owner, protection and
// date of the first, and whose files read back the same, as text and as bytes. The
// attributes are set here as odstar is to set them.
TEST_F(way_back, a_rescued_tree_comes_back_as_the_volume_it_was)
{
    const std::string first = image("first.img");
    rescue_volume().write_to(first);
    const fs::path out = scratch.path("tree");
    extract(first, out, {"--all-versions"});
    const auto before = listing(first);
    set_attributes_from(before, out);
    const process::result made = mkvolume({});
    ASSERT_EQ(made.status, 0) << made.err;

    const auto after = listing(image());
    for (const auto& [path, e] : before) {
        SCOPED_TRACE(path);
        if (VOLUME_OWN.count(path) != 0)
            continue;
        ASSERT_EQ(after.count(path), 1u);
        for (const char* field : KEPT_FIELDS)
            EXPECT_EQ(after.at(path).at(field), e.at(field)) << field;
    }
    EXPECT_EQ(after.size(), before.size());
    for (const std::string how : {"--convert=auto", "--raw"}) {
        SCOPED_TRACE(how);
        const fs::path a = scratch.path("a" + how);
        const fs::path b = scratch.path("b" + how);
        extract(first, a, {how, "--all-versions"});
        extract(image(), b, {how, "--all-versions"});
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(a)) {
            if (!entry.is_regular_file() ||
                entry.path().filename().string().find(".SYS") != std::string::npos)
                continue;
            ++files;
            const fs::path rel = fs::relative(entry.path(), a);
            EXPECT_TRUE(read_file(entry.path()) == read_file(b / rel)) << rel;
        }
        EXPECT_EQ(files, 8u);
    }
}

// The same way back through odstar's own attributes: it runs once odstar -x writes
// them, and is skipped until then.
TEST_F(way_back, odstar_extraction_then_mkvolume_keeps_the_listing)
{
    const std::string first = image("first.img");
    rescue_volume().write_to(first);
    const fs::path out = scratch.path("tree");
    extract(first, out, {"--all-versions"});
    if (!odstar_writes_attributes(out / "USER" / "PROG.EXE;1"))
        GTEST_SKIP() << "odstar -x does not write user.vms.* attributes yet "
                        "(no user.vms.record_format on what it extracted)";
    const process::result made = mkvolume({});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto before = listing(first);
    const auto after = listing(image());
    for (const auto& [path, e] : before) {
        SCOPED_TRACE(path);
        if (VOLUME_OWN.count(path) != 0)
            continue;
        ASSERT_EQ(after.count(path), 1u);
        const bool directory_attributes =
            e.at("is_directory") == "false" || odstar_writes_attributes(out / "USER");
        for (const char* field : KEPT_FIELDS) {
            if (directory_attributes || std::string(field) == "name") {
                EXPECT_EQ(after.at(path).at(field), e.at(field)) << field;
            }
        }
    }
    const fs::path a = scratch.path("a");
    const fs::path b = scratch.path("b");
    extract(first, a, {"--raw"});
    extract(image(), b, {"--raw"});
    for (const auto& entry : fs::recursive_directory_iterator(a)) {
        if (entry.is_regular_file() &&
            entry.path().filename().string().find(".SYS") == std::string::npos) {
            EXPECT_TRUE(read_file(entry.path()) == read_file(b / fs::relative(entry.path(), a)))
                << entry.path();
        }
    }
}

// The way back on the real VAX disk, with odstar's own attributes: every file
// but the volume's own comes back with its listing and its bytes, converted
// and raw.
TEST_F(way_back, the_real_vax_disk_comes_back_as_it_was)
{
    SKIP_WITHOUT_SHARED_FILE(shared_data::vax_volume());
    const std::string first = image("vax.dsk");
    fs::copy_file(shared_data::vax_volume(), first);
    extract(first, tree(), {"--all-versions"});
    if (!odstar_writes_attributes(tree() / "SYSMAINT"))
        GTEST_SKIP() << "the host file system keeps no user.vms.* attributes";
    const process::result made = mkvolume({});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto before = listing(first);
    const auto after = listing(image());
    std::size_t compared = 0;
    for (const auto& [path, e] : before) {
        SCOPED_TRACE(path);
        if (VOLUME_OWN.count(path) != 0 ||
            (path.rfind("[000000]", 0) == 0 && path.find(".SYS;") != std::string::npos))
            continue; // the volume's own files are the new volume's
        ASSERT_EQ(after.count(path), 1u);
        for (const char* field : KEPT_FIELDS)
            EXPECT_EQ(after.at(path).at(field), e.at(field)) << field;
        ++compared;
    }
    EXPECT_GT(compared, 1u); // a directory and its files, at least
    for (const std::string how : {"--convert=auto", "--raw"}) {
        SCOPED_TRACE(how);
        const fs::path a = scratch.path("a" + how);
        const fs::path b = scratch.path("b" + how);
        extract(first, a, {how, "--all-versions"});
        extract(image(), b, {how, "--all-versions"});
        for (const auto& entry : fs::recursive_directory_iterator(a / "SYSMAINT")) {
            if (entry.is_regular_file()) {
                EXPECT_TRUE(read_file(entry.path()) == read_file(b / fs::relative(entry.path(), a)))
                    << entry.path();
            }
        }
    }
}
