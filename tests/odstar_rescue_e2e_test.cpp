// odstar on damaged media, through the harness: reads that fail at chosen
// blocks kept as zeros with --keep-partial, the real VAX disk cut short, with
// a footer, with its home block and index file header damaged; lost files in
// [SYSLOST]; and --check on sound and damaged volumes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/xattr.h>

#include "tests/shared_data.hpp"
#include "tests/volume_e2e_support.hpp"

namespace {

namespace fs = std::filesystem;

const std::string VAX_VOLUME = shared_data::vax_volume();

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::string> files_below(const fs::path& root)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = read_file(e.path());
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class odstar_rescue : public volume_e2e {
  protected:
    // Runs odstar on the image at path (attached, so that a write to it is
    // seen), its reads failing at the blocks given; OUT in args is a fresh
    // directory below the run's own.
    // refused: calls the host refuses (harness::request::refused_calls);
    // before: files (path below OUT, contents) that stand there already.
    harness::result odstar(const std::string& path, std::vector<std::string> args,
                           const std::string& failing = {}, const std::string& refused = {},
                           const std::map<std::string, std::string>& before = {})
    {
        const fs::path workdir = scratch.path("run-" + std::to_string(++runs_));
        fs::create_directories(workdir / "out");
        out_ = workdir / "out";
        for (const auto& [name, bytes] : before) {
            fs::create_directories((out_ / name).parent_path());
            std::ofstream(out_ / name, std::ios::binary) << bytes;
        }
        for (std::string& a : args) {
            if (a == "OUT")
                a = out_.string();
            if (a == "IMAGE")
                a = path;
        }
        harness::request req{.images = {{"DKA0", path, failing}},
                             .args = std::move(args),
                             .program_name = "odstar",
                             .binary = ODSTAR_BINARY,
                             .workdir = workdir.string(),
                             .time_limit = std::chrono::seconds(60),
                             .refused_calls = refused};
        return run_odscp(req);
    }

    // A copy of the real VAX disk, changed by change (a test never writes
    // the original).
    std::string vax(const std::string& name, const std::function<void(std::fstream&)>& change)
    {
        const std::string p = scratch.path(name);
        fs::copy_file(VAX_VOLUME, p, fs::copy_options::overwrite_existing);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        if (change)
            change(f);
        return p;
    }

    fs::path out_;
    int runs_ = 0;
};

// [D]F.BIN of ten blocks and [D]G.TXT.
struct rescue_volume {
    vb::built_volume v;
    std::uint32_t dir = 0, file = 0;
    std::string data = patterned(10 * 512);
};

rescue_volume make_volume()
{
    rescue_volume r;
    vb::volume_builder b;
    r.dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    r.file = b.add_file(r.dir, "F.BIN", vb::binary_file({r.data.begin(), r.data.end()}));
    b.add_file(r.dir, "G.TXT", vb::text_file({"g"}));
    r.v = b.build();
    return r;
}

} // namespace

// Reads that fail at VBNs 3-4 and 9 of F.BIN: without --keep-partial the file
// is left out; with it the file is written with zeros there, each range named
// on its line and in user.vms.damaged; the status is 1 either way.
TEST_F(odstar_rescue, keep_partial_writes_what_was_read_and_names_each_range)
{
    const rescue_volume r = make_volume();
    const std::string path = image(r.v);
    const std::uint64_t lbn3 = r.v.lbn_of_vbn(r.file, 3);
    const std::uint64_t lbn9 = r.v.lbn_of_vbn(r.file, 9);
    const std::string failing =
        std::to_string(lbn3) + "-" + std::to_string(lbn3 + 1) + "," + std::to_string(lbn9);

    const auto listed = odstar(path, {"-tf", "IMAGE"}, failing);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;

    const auto left_out = odstar(path, {"-xf", "IMAGE", "-C", "OUT", "--raw"}, failing);
    EXPECT_EQ(left_out.exit_status, 1);
    EXPECT_EQ(left_out.err,
              "[D]F.BIN;1: Read error at block " + std::to_string(lbn3) + ": Input/output error\n");
    EXPECT_FALSE(fs::exists(out_ / "D/F.BIN"));
    EXPECT_TRUE(fs::exists(out_ / "D/G.TXT"));

    const auto kept =
        odstar(path, {"-xf", "IMAGE", "-C", "OUT", "--raw", "--keep-partial"}, failing);
    EXPECT_EQ(kept.exit_status, 1);
    const std::vector<std::string> lines = lines_of(kept.err);
    ASSERT_GE(lines.size(), 2u) << kept.err;
    EXPECT_EQ(lines[0], "[D]F.BIN;1: blocks 3-4 could not be read and are written as zeros: "
                        "Read error at block " +
                            std::to_string(lbn3) + ": Input/output error");
    EXPECT_EQ(lines[1], "[D]F.BIN;1: blocks 9 could not be read and are written as zeros: "
                        "Read error at block " +
                            std::to_string(lbn9) + ": Input/output error");
    std::string want = r.data;
    want.replace(2 * 512, 2 * 512, std::string(2 * 512, '\0'));
    want.replace(8 * 512, 512, std::string(512, '\0'));
    EXPECT_EQ(read_file(out_ / "D/F.BIN"), want);
    EXPECT_TRUE(fs::exists(out_ / "D/G.TXT"));
    char mark[64] = {};
    const ssize_t n = ::getxattr((out_ / "D/F.BIN").c_str(), "user.vms.damaged", mark, sizeof mark);
    if (n >= 0) {
        EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)), "3-4,9");
        EXPECT_EQ(lines.size(), 2u) << kept.err;
    } else { // a host without user xattrs: said once
        EXPECT_NE(kept.err.find("cannot be marked with user.vms.damaged"), std::string::npos)
            << kept.err;
    }

    // --check names the blocks that fail
    const auto checked = odstar(path, {"--check", "-f", "IMAGE"}, failing);
    EXPECT_EQ(checked.exit_status, 1);
    EXPECT_NE(checked.out.find("unreadable blocks " + std::to_string(lbn3) + "-" +
                               std::to_string(lbn3 + 1) + ": Read error at block " +
                               std::to_string(lbn3) + ": Input/output error\n"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("unreadable blocks " + std::to_string(lbn9) + ": "),
              std::string::npos)
        << checked.out;
}

// [D]K.BIN: 40 blocks less 100 bytes, its first 16 blocks at LBN 800 (at
// the same offset in a page as in the file, so copied inside the kernel),
// the rest at LBN 1603 (read and written); [D]S.TXT, a small text file.
struct split_volume {
    vb::built_volume v;
    std::string data = patterned(40 * 512 - 100);
};

split_volume make_split_volume()
{
    split_volume r;
    vb::volume_builder b;
    const std::uint32_t dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    vb::file_options k = vb::binary_file({r.data.begin(), r.data.end()});
    k.place = {.kind = vb::layout::explicit_map, .pointers = {vb::run(16, 800), vb::run(24, 1603)}};
    b.add_file(dir, "K.BIN", k);
    b.add_file(dir, "S.TXT", vb::text_file({"small"}));
    r.v = b.build();
    return r;
}

// Files are written unnamed and linked in (through their descriptor, or
// /proc/self/fd where the kernel refuses that), or under a temporary name and
// renamed where the host makes no unnamed files; raw runs are copied inside
// the kernel, or read and written where the host refuses. Whichever way,
// the bytes are exact, an existing host file is replaced, no temporary name
// is left, and damage (failing blocks in either run, the image ending inside
// a block) is told and kept exactly as when every block is read and written.
TEST_F(odstar_rescue, every_way_of_writing_gives_the_same_files_and_messages)
{
    const split_volume r = make_split_volume();
    const std::string path = image(r.v);
    std::string cut_image = scratch.path("cut.img");
    fs::copy_file(path, cut_image);
    fs::resize_file(cut_image, 810 * 512 + 200);
    struct damage {
        std::string image, failing;
        std::vector<std::string> options;
    };
    const std::vector<damage> damages = {
        {path, "", {}},
        {path, "805", {}},
        {path, "1610", {}},
        {path, "805,1610-1611", {"--keep-partial"}},
        {cut_image, "", {"--keep-partial"}},
    };
    const std::vector<std::string> ways = {"copy_file_range", "", "AT_EMPTY_PATH", "O_TMPFILE",
                                           "O_TMPFILE,copy_file_range"};
    const std::map<std::string, std::string> before = {{"D/K.BIN", "old"}, {"D/S.TXT", "old"}};
    for (const damage& d : damages) {
        std::vector<std::string> args = {"-xf", "IMAGE", "-C", "OUT", "--raw"};
        args.insert(args.end(), d.options.begin(), d.options.end());
        // every block read and written, the one way before these
        const auto reference = odstar(d.image, args, d.failing, ways[0], before);
        const auto want = files_below(out_);
        if (d.failing.empty() && d.options.empty()) {
            EXPECT_EQ(reference.exit_status, 0) << reference.err;
            EXPECT_EQ(want.at("D/K.BIN"), r.data);
            EXPECT_NE(want.at("D/S.TXT"), "old");
        } else {
            EXPECT_EQ(reference.exit_status, 1) << d.failing;
            EXPECT_NE(reference.err, "");
            EXPECT_EQ(want.size(), 2u); // the file left out kept its old bytes, or was kept
        }
        for (std::size_t w = 1; w < ways.size(); ++w) {
            SCOPED_TRACE(d.image + " failing " + d.failing + ", refused " + ways[w]);
            const auto got = odstar(d.image, args, d.failing, ways[w], before);
            EXPECT_EQ(got.exit_status, reference.exit_status);
            EXPECT_EQ(got.err, reference.err);
            EXPECT_EQ(files_below(out_), want);
        }
    }
}

// A home block and an index file header that cannot be read: their copies
// are used, said in one line each, and the volume lists and extracts whole.
TEST_F(odstar_rescue, unreadable_home_block_and_index_header_give_way_to_their_copies)
{
    const rescue_volume r = make_volume();
    const std::string path = image(r.v);
    const auto sound = odstar(path, {"-tf", "IMAGE"});
    ASSERT_EQ(sound.exit_status, 0);
    const std::string alt_home = std::to_string(r.v.image.get_u32(1, vb::HB_ALT_HOME_LBN));
    const std::string alt_index = std::to_string(r.v.image.get_u32(1, vb::HB_ALT_INDEX_LBN));
    const std::string index = std::to_string(r.v.header_lbn(vb::INDEX_FILE_NUMBER));
    const auto listed = odstar(path, {"-tf", "IMAGE"}, "1," + index);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out, sound.out);
    EXPECT_EQ(listed.err,
              path +
                  ": the home block at LBN 1 is damaged (Read error at block 1: Input/output "
                  "error); its copy at LBN " +
                  alt_home + " was used\n" + path +
                  ": the index file header is damaged (Read error at block " + index +
                  ": Input/output error); its copy at LBN " + alt_index + " was used\n");
    // INDEXF.SYS itself maps both blocks: it alone is not extracted
    const auto extracted =
        odstar(path, {"-xf", "IMAGE", "-C", "OUT", "--raw", "--system-files"}, "1," + index);
    EXPECT_EQ(extracted.exit_status, 1) << extracted.err;
    EXPECT_EQ(lines_of(extracted.err).size(), 3u) << extracted.err;
    EXPECT_NE(extracted.err.find("[000000]INDEXF.SYS;1: Read error at block 1: "),
              std::string::npos)
        << extracted.err;
    EXPECT_EQ(read_file(out_ / "D/F.BIN"), r.data);
}

// The real VAX disk cut at 600,000 bytes: one warning before the listing,
// naming both sizes; every header lies in the first blocks, so every file is
// listed; with --keep-partial every byte the image holds is extracted and
// every block it lacks is named.
TEST_F(odstar_rescue, the_real_disk_cut_short_says_so_and_gives_every_byte_it_holds)
{
    SKIP_WITHOUT_SHARED_FILE(VAX_VOLUME);
    const std::string whole = vax("whole.dsk", {});
    const std::string cut = vax("cut.dsk", {});
    fs::resize_file(cut, 600000);
    const auto full_list = odstar(whole, {"-tf", "IMAGE"});
    ASSERT_EQ(full_list.exit_status, 0) << full_list.err;
    const auto listed = odstar(cut, {"-tf", "IMAGE"});
    EXPECT_EQ(listed.exit_status, 1);
    EXPECT_EQ(listed.out, full_list.out);
    EXPECT_EQ(listed.err, cut + ": the image holds 1171 blocks but the volume has 2400 (its "
                                "storage control block says so): blocks 1171-2399 are missing\n");

    const auto full = odstar(whole, {"-xf", "IMAGE", "-C", "OUT", "--raw"});
    ASSERT_EQ(full.exit_status, 0) << full.err;
    const auto want = files_below(out_);
    const auto got = odstar(cut, {"-xf", "IMAGE", "-C", "OUT", "--raw", "--keep-partial"});
    EXPECT_EQ(got.exit_status, 1);
    const auto have = files_below(out_);
    ASSERT_EQ(have.size(), want.size());
    for (const auto& [name, bytes] : want) {
        SCOPED_TRACE(name);
        const std::string& kept = have.at(name);
        ASSERT_EQ(kept.size(), bytes.size());
        if (kept != bytes) { // past the image's end: zeros, and the file named
            EXPECT_NE(got.err.find(fs::path(name).filename().string() + ";"), std::string::npos)
                << got.err;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (kept[i] != bytes[i]) {
                    ASSERT_EQ(kept[i], '\0') << "byte " << i;
                }
            }
        }
    }
    // EVKAC.EXE starts at LBN 1171, which the cut leaves 448 bytes of: kept
    const std::string& evkac = have.at("SYSMAINT/EVKAC.EXE");
    EXPECT_EQ(evkac.substr(0, 448), want.at("SYSMAINT/EVKAC.EXE").substr(0, 448));
    EXPECT_NE(got.err.find("[SYSMAINT]EVKAC.EXE;73: blocks 1-120 could not be read"),
              std::string::npos)
        << got.err;
}

// A footer of one sector (an emulator's), the home block failing its
// checksum and the index file header zeroed, copies intact: each lists and
// extracts exactly as the disk itself, the copies said in a line each.
TEST_F(odstar_rescue, the_real_disk_with_a_footer_or_damaged_structures_reads_as_itself)
{
    SKIP_WITHOUT_SHARED_FILE(VAX_VOLUME);
    const std::string whole = vax("whole.dsk", {});
    const auto list = odstar(whole, {"-tvf", "IMAGE"});
    ASSERT_EQ(list.exit_status, 0) << list.err;
    const auto x = odstar(whole, {"-xf", "IMAGE", "-C", "OUT", "--raw", "--system-files"});
    ASSERT_EQ(x.exit_status, 0) << x.err;
    const auto tree = files_below(out_);
    ASSERT_EQ(tree.size(), 17u); // every file but the two directories
    struct {
        const char* what;
        std::function<void(std::fstream&)> change;
        std::string err;
    } cases[] = {
        {"a footer of 512 bytes",
         [](std::fstream& f) {
             f.seekp(0, std::ios::end);
             f.write(std::string(512, 'F').data(), 512);
         },
         ""},
        {"home block checksum wrong",
         [](std::fstream& f) {
             f.seekp(512 + 100);
             f.put('\x07');
         },
         ": the home block at LBN 1 is damaged (the home block at LBN 1 fails its checksums); "
         "its copy at LBN 47 was used\n"},
        {"index file header zeroed",
         [](std::fstream& f) {
             f.seekp(7 * 512);
             f.write(std::string(512, '\0').data(), 512);
         },
         ": the index file header is damaged (the header at LBN 7 holds file number 0 instead "
         "of 1); its copy at LBN 52 was used\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = vax("changed-" + std::to_string(++i) + ".dsk", c.change);
        const std::string err = c.err.empty() ? "" : p + c.err;
        const auto listed = odstar(p, {"-tvf", "IMAGE"});
        EXPECT_EQ(listed.exit_status, 0);
        EXPECT_EQ(listed.out, list.out);
        EXPECT_EQ(listed.err, err);
        const auto extracted = odstar(p, {"-xf", "IMAGE", "-C", "OUT", "--raw", "--system-files"});
        EXPECT_EQ(extracted.exit_status, 0);
        EXPECT_EQ(extracted.err, err);
        // INDEXF.SYS holds the damaged blocks themselves: it differs by them
        auto got = files_below(out_);
        auto want = tree;
        if (!c.err.empty()) {
            EXPECT_NE(got.at("INDEXF.SYS"), want.at("INDEXF.SYS"));
            got.erase("INDEXF.SYS");
            want.erase("INDEXF.SYS");
        }
        EXPECT_TRUE(got == want);
        const auto checked = odstar(p, {"--check", "-f", "IMAGE"});
        EXPECT_EQ(checked.exit_status, c.err.empty() ? 0 : 1) << checked.out;
    }
    const auto checked = odstar(whole, {"--check", "-f", "IMAGE"});
    EXPECT_EQ(checked.exit_status, 0);
    EXPECT_EQ(checked.out, "summary: the volume is sound\n");
}

// --lost: a file no entry reaches and a directory whose entry names no
// header, listed and extracted below [SYSLOST] under NAME_N_S names.
TEST_F(odstar_rescue, lost_files_are_listed_and_extracted_in_syslost)
{
    vb::volume_builder b;
    const std::uint32_t d = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    b.add_file(d, "F.TXT", vb::text_file({"found"}));
    const std::uint32_t lost = b.add_file(0, "LOST.TXT", vb::text_file({"lost", "and found"}));
    vb::built_volume v = b.build();
    const std::string path = image(v);
    const std::string name = "LOST_" + std::to_string(lost) + "_1.TXT";

    const auto plain = odstar(path, {"-tf", "IMAGE"});
    EXPECT_EQ(plain.out.find("SYSLOST"), std::string::npos);
    const auto listed = odstar(path, {"-tf", "IMAGE", "--lost"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("[SYSLOST]" + name + ";1\n"), std::string::npos) << listed.out;
    const auto extracted = odstar(path, {"-xf", "IMAGE", "-C", "OUT", "--lost"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_EQ(read_file(out_ / "SYSLOST" / name), "lost\nand found\n");
    EXPECT_EQ(read_file(out_ / "D/F.TXT"), "found\n");

    const auto checked = odstar(path, {"--check", "-f", "IMAGE"});
    EXPECT_EQ(checked.exit_status, 1);
    EXPECT_NE(
        checked.out.find("lost file (" + std::to_string(lost) + ",1): [SYSLOST]" + name + ";1\n"),
        std::string::npos)
        << checked.out;
}

// The sample volume mkvolume makes from samples/tree (as make demo does) is sound.
TEST_F(odstar_rescue, the_sample_volume_is_sound)
{
    const std::string path = scratch.path("sample.img");
    const std::string cmd = std::string(MKVOLUME_BINARY) + " " + ODSCP_SOURCE_DIR +
                            "/samples/tree " + path + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto checked = odstar(path, {"--check", "-f", "IMAGE"});
    EXPECT_EQ(checked.exit_status, 0) << checked.out;
    EXPECT_EQ(checked.out, "summary: the volume is sound\n");
}
