// Damaged media through the volume library, in process: the home block and
// the index file header replaced by their copies, the volume's size against a
// cut or longer image, files read past what cannot be read, lost files found
// and presented in [SYSLOST], and the health report naming each damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "ods2/check.hpp"
#include "ods2/home.hpp"
#include "ods2/lost.hpp"
#include "ods2/tree.hpp"
#include "ods2/volume.hpp"
#include "records/content.hpp"
#include "sources/volume_source.hpp"
#include "tests/shared_data.hpp"
#include "volume_builder/volume_builder.hpp"

namespace vb = volbuild;
namespace fs = std::filesystem;
using namespace ods2;

namespace {

const std::string VAX_VOLUME = shared_data::vax_volume();

// Whether the real VAX disk is there; the parts of a test that read it are
// left out when it is not (the rest runs).
bool have_vax()
{
    return shared_data::missing(VAX_VOLUME).empty();
}
constexpr volume_options RESCUE{.read_boot_block = true, .verify = true, .use_copies = true};
constexpr volume_options PLAIN{.read_boot_block = true, .verify = true};

std::string patterned(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 512 + 1) & 0xFF);
    return s;
}

// [D]F.BIN: ten blocks of fixed records.
struct small_volume {
    vb::built_volume v;
    std::uint32_t dir = 0, file = 0;
    std::string data = patterned(10 * 512);
};

small_volume make_small(const std::function<void(vb::volume_builder&, std::uint32_t)>& add = {})
{
    small_volume s;
    vb::volume_builder b;
    s.dir = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    s.file = b.add_file(s.dir, "F.BIN", vb::binary_file({s.data.begin(), s.data.end()}));
    if (add)
        add(b, s.dir);
    s.v = b.build();
    return s;
}

class damaged_media : public testing::Test {
  protected:
    void SetUp() override
    {
        char templ[] = "/tmp/odscp-damaged-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string write(const vb::built_volume& v, const std::string& name = "v.img")
    {
        const std::string p = dir_ + "/" + name;
        v.write_to(p);
        return p;
    }

    // A copy of the real VAX disk that a test may change.
    std::string vax_copy(const std::string& name)
    {
        const std::string p = dir_ + "/" + name;
        fs::copy_file(VAX_VOLUME, p, fs::copy_options::overwrite_existing);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }

    static void poke(const std::string& path, std::uint64_t offset, const std::string& bytes)
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static std::string contents(const volume& v, std::uint32_t number, bool keep_partial,
                                records::read_error& failure,
                                std::vector<records::damaged_range>* damaged = nullptr)
    {
        file_header h;
        EXPECT_FALSE(v.read_header(number, h));
        file_attributes a;
        read_file_attributes(h, a);
        records::content_reader r;
        r.keep_partial(keep_partial);
        r.start(v, h, a, records::content_mode::bytes);
        std::string out;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            std::size_t got = 0;
            failure = r.read(buf.data(), buf.size(), got);
            out.append(reinterpret_cast<const char*>(buf.data()), got);
            if (failure || got == 0)
                break;
        }
        if (damaged != nullptr)
            *damaged = r.damaged();
        return out;
    }

    std::string dir_;
};

// The file names a walk from the MFD lists, with their directories.
std::vector<std::string> listing(const volume& v)
{
    std::vector<std::string> out;
    tree_walk walk(v);
    walk_event e;
    while (walk.next(e))
        if (e.what == walk_event::kind::entry)
            out.push_back(*e.directory + std::string(e.item->name_text()));
    return out;
}

} // namespace

// LBN 1 damaged in each way a home block can be: the copy the builder writes
// (and names in HB_ALT_HOME_LBN) is found and used, the volume reads whole.
// Without use_copies an open is as it always was.
TEST_F(damaged_media, a_damaged_home_block_gives_way_to_its_copy)
{
    const small_volume sound = make_small();
    const std::uint64_t alt = sound.v.image.get_u32(1, vb::HB_ALT_HOME_LBN);
    ASSERT_GT(alt, 1u);
    struct {
        const char* what;
        std::function<void(vb::built_volume&)> damage;
        errc problem;
        bool plain_opens;
    } cases[] = {
        {"zeros", [](vb::built_volume& v) { v.image.zero_block(1); }, errc::not_files11, false},
        {"first checksum",
         [](vb::built_volume& v) {
             v.image.set_u16(1, vb::HB_CHECKSUM1,
                             static_cast<std::uint16_t>(v.image.get_u16(1, vb::HB_CHECKSUM1) + 1));
         },
         errc::bad_checksum, true},
        {"second checksum",
         [](vb::built_volume& v) {
             v.image.set_u16(1, vb::HB_CHECKSUM2,
                             static_cast<std::uint16_t>(v.image.get_u16(1, vb::HB_CHECKSUM2) + 1));
         },
         errc::bad_checksum, true},
        {"a damaged copy hint: the search finds it anyway",
         [](vb::built_volume& v) {
             v.image.set_u32(1, vb::HB_ALT_HOME_LBN, 9999);
             v.image.set_u16(1, vb::HB_CHECKSUM2, 0);
         },
         errc::bad_checksum, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        small_volume s = make_small();
        c.damage(s.v);
        const std::string path = write(s.v);
        volume v;
        ASSERT_FALSE(volume::open(path.c_str(), RESCUE, v));
        EXPECT_EQ(v.notes().home_lbn, alt);
        EXPECT_EQ(v.notes().home_problem.code, c.problem);
        EXPECT_EQ(listing(v),
                  (std::vector<std::string>{"[000000]000000.DIR", "[000000]BADBLK.SYS",
                                            "[000000]BITMAP.SYS", "[000000]CORIMG.SYS",
                                            "[000000]D.DIR", "[000000]INDEXF.SYS", "[D]F.BIN"}));
        volume plain;
        EXPECT_EQ(!volume::open(path.c_str(), PLAIN, plain), c.plain_opens);
        if (c.plain_opens) {
            EXPECT_EQ(plain.notes().home_lbn, 1u);
            EXPECT_FALSE(plain.notes().home_problem);
        }
    }

    // the real VAX disk: LBN 1 fails its checksum, the copy at LBN 47 is used
    if (have_vax()) {
        const std::string vax = vax_copy("vax.dsk");
        poke(vax, 512 + 100, "\x07");
        volume v;
        ASSERT_FALSE(volume::open(vax.c_str(), RESCUE, v));
        EXPECT_EQ(v.notes().home_lbn, 47u);
        EXPECT_EQ(listing(v).size(), 19u);
    }

    // no copy at all: a home block that only fails its checksum is used as it
    // is; one that is gone leaves the volume unopened
    vb::volume_builder bare({.ibmap_vbn = 3});
    bare.add_file(vb::MFD_FILE_NUMBER, "A.TXT", vb::text_file({"a"}));
    vb::built_volume nocopy = bare.build();
    nocopy.image.set_u16(1, vb::HB_CHECKSUM2, 1);
    volume asis;
    ASSERT_FALSE(volume::open(write(nocopy, "nocopy.img").c_str(), RESCUE, asis));
    EXPECT_EQ(asis.notes().home_lbn, 1u);
    EXPECT_EQ(asis.notes().home_problem.code, errc::bad_checksum);
    nocopy.image.zero_block(1);
    volume gone;
    EXPECT_EQ(volume::open(write(nocopy, "gone.img").c_str(), RESCUE, gone).code,
              errc::not_files11);
}

// The real disks's home blocks as verified by hand: both sound, the copy
// naming its own LBN.
TEST_F(damaged_media, the_real_disks_home_block_and_its_copy_pass_their_checksums)
{
    SKIP_WITHOUT_SHARED_FILE(VAX_VOLUME);
    volume v;
    ASSERT_FALSE(volume::open_device(VAX_VOLUME.c_str(), PLAIN, v));
    block home{};
    block copy{};
    ASSERT_FALSE(v.read_block(1, home));
    ASSERT_FALSE(v.read_block(47, copy));
    EXPECT_TRUE(home_block_copy_at(home, 1));
    EXPECT_TRUE(home_block_copy_at(copy, 47));
    EXPECT_EQ(get_u32_le(home, HB_ALT_HOME_LBN), 47u);
    EXPECT_EQ(get_u32_le(home, HB_ALT_INDEX_LBN), 52u);
    block found{};
    std::uint64_t lbn = 0;
    ASSERT_TRUE(find_home_copy(v, 0, found, lbn));
    EXPECT_EQ(lbn, 47u);
}

// The index file's header damaged: its copy at HB_ALT_INDEX_LBN is used,
// header 1 read by number is the copy, and every file reads whole.
TEST_F(damaged_media, a_damaged_index_file_header_gives_way_to_its_copy)
{
    struct {
        const char* what;
        std::function<void(small_volume&)> damage;
        errc problem;
    } cases[] = {
        {"zeros", [](small_volume& s) { s.v.image.zero_block(s.v.header_lbn(1)); },
         errc::wrong_header},
        {"checksum", [](small_volume& s) { s.v.image.set_u8(s.v.header_lbn(1), 300, 0x5A); },
         errc::bad_checksum},
        {"another file number",
         [](small_volume& s) { s.v.set_header_u16(1, vb::FH_FILE_NUMBER, 2); }, errc::wrong_header},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        small_volume s = make_small();
        const std::uint64_t alt = s.v.image.get_u32(1, vb::HB_ALT_INDEX_LBN);
        c.damage(s);
        volume v;
        ASSERT_FALSE(volume::open(write(s.v).c_str(), RESCUE, v));
        EXPECT_EQ(v.notes().index_problem.code, c.problem);
        EXPECT_EQ(v.notes().index_header_lbn, alt);
        file_header one;
        ASSERT_FALSE(v.read_header(1, one));
        EXPECT_EQ(header_file_id(one).number, 1u);
        records::read_error failure;
        EXPECT_EQ(contents(v, s.file, false, failure), s.data);
        EXPECT_FALSE(failure) << failure.text;
    }
}

// The volume's size from its storage control block: a cut image is short by
// what it lacks, one with a footer (a sector, a partial one) is not.
TEST_F(damaged_media, the_volume_size_tells_a_cut_image_from_one_with_a_footer)
{
    const small_volume s = make_small();
    const std::string path = write(s.v);
    const std::uint64_t blocks = s.v.image.device_blocks();
    const std::uint64_t scb = s.v.lbn_of_vbn(vb::BITMAP_FILE_NUMBER, 1);
    std::uint64_t mapped_end = 0;
    for (const std::uint32_t n : {vb::INDEX_FILE_NUMBER, vb::BITMAP_FILE_NUMBER})
        for (const vb::extent& x : s.v.extents(n))
            mapped_end = std::max(mapped_end, x.lbn + x.count);
    struct {
        const char* what;
        std::uintmax_t bytes;
        bool is_short;
    } cases[] = {
        {"whole", blocks * 512, false},
        {"a sector of footer", blocks * 512 + 512, false},
        {"a partial sector of footer", blocks * 512 + 100, false},
        {"cut at a block", (blocks - 3) * 512, true},
        {"cut inside a block", (blocks - 3) * 512 + 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = dir_ + "/size.img";
        fs::copy_file(path, p, fs::copy_options::overwrite_existing);
        fs::resize_file(p, c.bytes);
        volume v;
        ASSERT_FALSE(volume::open(p.c_str(), RESCUE, v));
        const volume_size size = measure_volume(v);
        EXPECT_EQ(size.image_blocks, c.bytes / 512);
        EXPECT_EQ(size.image_short(), c.is_short);
        // the builder lays the storage bitmap out last: a cut may take its
        // control block, and the size is then what the maps reach at least
        EXPECT_EQ(size.at_least, scb >= c.bytes / 512);
        EXPECT_EQ(size.volume_blocks, size.at_least ? mapped_end : blocks);
    }

    if (have_vax()) {
        volume vax;
        ASSERT_FALSE(volume::open(VAX_VOLUME.c_str(), RESCUE, vax));
        EXPECT_EQ(measure_volume(vax).volume_blocks, 2400u);
        EXPECT_FALSE(measure_volume(vax).image_short());
    }

    // a storage control block that fails its checksum gives no size, and why
    small_volume bad = make_small();
    bad.v.image.set_u8(scb, 100, 1);
    volume unknown;
    ASSERT_FALSE(volume::open(write(bad.v, "scb.img").c_str(), RESCUE, unknown));
    const volume_size size = measure_volume(unknown);
    EXPECT_EQ(size.volume_blocks, 0u);
    EXPECT_EQ(size.why.code, errc::bad_checksum);
    EXPECT_EQ(describe(size.why),
              "the storage control block at LBN " + std::to_string(scb) + " fails its checks");
}

// keep_partial: the bytes that can be read, zeros for those that cannot, and
// the VBN ranges; without it the contents end at the first failure as before.
TEST_F(damaged_media, a_file_is_read_past_what_cannot_be_read)
{
    const small_volume base = make_small();
    const std::uint64_t vbn4 = base.v.lbn_of_vbn(base.file, 4);
    struct {
        const char* what;
        std::function<void(const std::string&, small_volume&)> damage;
        std::string want;
        std::uint64_t first, last;
    } cases[] = {
        {"the image ends at VBN 4",
         [&](const std::string& p, small_volume&) { fs::resize_file(p, vbn4 * 512); },
         base.data.substr(0, 3 * 512) + std::string(7 * 512, '\0'), 4, 10},
        {"the image ends 200 bytes into VBN 4: those bytes are kept",
         [&](const std::string& p, small_volume&) { fs::resize_file(p, vbn4 * 512 + 200); },
         base.data.substr(0, 3 * 512 + 200) + std::string(7 * 512 - 200, '\0'), 4, 10},
        {"an end of file past the map",
         [](const std::string& p, small_volume& s) {
             s.v.set_header_efblk(s.file, 13);
             s.v.write_to(p);
         },
         base.data + std::string(2 * 512, '\0'), 11, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        small_volume s = make_small();
        const std::string p = write(s.v);
        c.damage(p, s);
        volume v;
        ASSERT_FALSE(volume::open(p.c_str(), RESCUE, v));
        records::read_error failure;
        std::vector<records::damaged_range> damaged;
        EXPECT_EQ(contents(v, s.file, true, failure, &damaged), c.want);
        EXPECT_FALSE(failure) << failure.text;
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_EQ(damaged[0].first_vbn, c.first);
        EXPECT_EQ(damaged[0].last_vbn, c.last);
        EXPECT_FALSE(damaged[0].why.text.empty());
        const std::string stops = contents(v, s.file, false, failure);
        EXPECT_TRUE(failure);
        EXPECT_LT(stops.size(), c.want.size());
    }
}

// Lost files: a header no entry reaches, a directory whose entry names no
// header (and the file inside it, reached through it), a file mapped over
// three headers (one lost file, not three); not a deleted header, nor one
// whose bitmap bit is clear.
TEST_F(damaged_media, lost_files_are_found_and_named_by_their_file_id)
{
    std::uint32_t lost = 0, spread = 0, gone = 0, freed = 0, e_dir = 0, inside = 0;
    small_volume s = make_small([&](vb::volume_builder& b, std::uint32_t) {
        lost = b.add_file(0, "LOST.TXT", vb::text_file({"lost"}));
        vb::file_options three = vb::binary_file(std::vector<std::uint8_t>(6 * 512, 3));
        three.place = {.kind = vb::layout::fragmented, .fragments = 3, .headers = 3};
        spread = b.add_file(0, "SPREAD.BIN", three);
        gone = b.add_file(0, "GONE.TXT", vb::text_file({"deleted"}));
        freed = b.add_file(0, "FREED.TXT", vb::text_file({"free"}));
        e_dir = b.add_directory(vb::MFD_FILE_NUMBER, "E");
        inside = b.add_file(e_dir, "IN.TXT", vb::text_file({"inside"}));
    });
    ASSERT_EQ(s.v.header_chain(spread).size(), 3u);
    s.v.set_header_u16(gone, vb::FH_FILE_NUMBER, 0); // as VMS marks a deleted header
    const std::uint64_t bit = freed - 1;
    const std::uint64_t map_lbn = s.v.ibmap_lbn() + bit / 4096;
    s.v.image.set_u8(map_lbn, (bit % 4096) / 8,
                     static_cast<std::uint8_t>(s.v.image.get_u8(map_lbn, (bit % 4096) / 8) &
                                               ~(1u << (bit % 8))));
    // E.DIR's entry in the MFD names file number 0
    const std::uint64_t mfd = s.v.lbn_of_vbn(vb::MFD_FILE_NUMBER, 1);
    const vb::block b = s.v.image.read(mfd);
    const std::string text(b.begin(), b.end());
    const std::size_t at = text.find("E.DIR");
    ASSERT_NE(at, std::string::npos);
    s.v.image.set_u16(mfd, at + 6 + 2, 0); // name padded to 6, version word, then the number

    volume v;
    ASSERT_FALSE(volume::open(write(s.v).c_str(), RESCUE, v));
    lost_file_scan scan;
    ASSERT_FALSE(scan.run(v));
    std::vector<std::string> names;
    std::uint32_t cursor = 0;
    lost_file f;
    while (scan.next(v, cursor, f))
        names.push_back(f.name + ";" + std::to_string(f.version) + (f.directory ? " dir" : ""));
    const auto id = [](const char* name, std::uint32_t n) {
        return std::string(name) + "_" + std::to_string(n) + "_1";
    };
    EXPECT_EQ(names, (std::vector<std::string>{id("LOST", lost) + ".TXT;1",
                                               id("SPREAD", spread) + ".BIN;1",
                                               id("E", e_dir) + ".DIR;1 dir"}));
    EXPECT_EQ(scan.count(), 3u);
    EXPECT_TRUE(scan.reached(s.file));
    EXPECT_FALSE(scan.is_lost(inside));

    // as a source: the tree, then [SYSLOST] with the files, and the lost
    // directory entered with what it holds
    sources::volume_source src(v, true);
    sources::event e;
    std::vector<std::string> events;
    while (src.next(e)) {
        if (e.what == sources::event::kind::problem)
            continue;
        const char* k = e.what == sources::event::kind::entry   ? "entry "
                        : e.what == sources::event::kind::enter ? "enter "
                                                                : "leave ";
        if (*e.directory == "[000000]" && e.what == sources::event::kind::entry)
            continue;
        events.push_back(k + *e.directory + std::string(e.name) + ";" + std::to_string(e.version));
    }
    const std::string e_name = id("E", e_dir);
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  "enter [000000]D.DIR;1", "entry [D]F.BIN;1", "leave [000000]D.DIR;1",
                  "enter [000000]SYSLOST.DIR;1", "entry [SYSLOST]" + id("LOST", lost) + ".TXT;1",
                  "entry [SYSLOST]" + id("SPREAD", spread) + ".BIN;1",
                  "entry [SYSLOST]" + e_name + ".DIR;1", "enter [SYSLOST]" + e_name + ".DIR;1",
                  "entry [SYSLOST." + e_name + "]IN.TXT;1", "leave [SYSLOST]" + e_name + ".DIR;1",
                  "leave [000000]SYSLOST.DIR;1"}));
}

// A directory whose blocks cannot be read (its map names a block past the
// device's end): the files it held are found as lost files.
TEST_F(damaged_media, the_files_of_a_directory_that_cannot_be_read_are_lost)
{
    small_volume s = make_small();
    const std::size_t map = std::size_t{s.v.header(s.dir)[vb::FH_MAP_OFFSET]} * 2;
    s.v.set_header_u16(s.dir, map, 0x4000 | 0x3F00); // one block at LBN 0x3F0000 and more
    s.v.set_header_u16(s.dir, map + 2, 0);
    volume v;
    ASSERT_FALSE(volume::open(write(s.v).c_str(), RESCUE, v));
    lost_file_scan scan;
    ASSERT_FALSE(scan.run(v));
    EXPECT_TRUE(scan.reached(s.dir));
    EXPECT_TRUE(scan.is_lost(s.file));
    EXPECT_EQ(scan.count(), 1u);
    std::uint32_t cursor = 0;
    lost_file f;
    ASSERT_TRUE(scan.next(v, cursor, f));
    EXPECT_EQ(f.name, "F_" + std::to_string(s.file) + "_1.BIN");
    records::content_reader r;
    r.start(v, f.header, f.attributes, records::content_mode::bytes);
    std::vector<std::uint8_t> buf(s.data.size() + 1);
    std::size_t got = 0;
    EXPECT_FALSE(r.read(buf.data(), buf.size(), got));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)), s.data);
}

// The lost name: the stored name with the file id after NAME.
TEST_F(damaged_media, lost_names_keep_the_stored_name_and_add_the_file_id)
{
    struct {
        const char* stored;
        bool directory;
        const char* name;
        std::uint16_t version;
    } cases[] = {
        {"NOTES.TXT;7", false, "NOTES_12_3.TXT", 7},
        {"README.;1", false, "README_12_3.", 1},
        {"NOTYPE", false, "NOTYPE_12_3.", 1},
        {"BAD.VER;x", false, "BAD_12_3.VER", 1},
        {"", false, "FILE_12_3.", 1},
        {"SUB.DIR;1", true, "SUB_12_3.DIR", 1},
        {"ODD.TXT;2", true, "ODD_12_3.DIR", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        file_attributes a;
        a.fid = {12, 3, 0};
        a.ident_known = std::strlen(c.stored) > 0;
        a.name_length = std::strlen(c.stored);
        std::memcpy(a.name, c.stored, a.name_length);
        std::string name;
        std::uint16_t version = 0;
        lost_name(a, c.directory, name, version);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(version, c.version);
    }
}

// The health report: a sound volume (built, and the real VAX disk) is sound;
// each damage is reported as what it is.
TEST_F(damaged_media, the_health_report_names_each_damage)
{
    const auto check = [](const std::string& path, std::vector<check_finding::kind>* kinds) {
        volume v;
        EXPECT_FALSE(volume::open(path.c_str(), RESCUE, v));
        return check_volume(v, [&](const check_finding& f) {
            if (kinds != nullptr)
                kinds->push_back(f.what);
        });
    };
    EXPECT_TRUE(check(write(make_small().v), nullptr).sound());
    if (have_vax()) {
        EXPECT_TRUE(check(VAX_VOLUME, nullptr).sound());
    }

    using k = check_finding::kind;
    struct row {
        const char* what;
        std::function<void(small_volume&, const std::string&)> damage;
        std::vector<k> kinds;
        std::function<void(const check_summary&)> counts = {};
    };
    const row rows[] = {
        {"home block checksum",
         [](small_volume& s, const std::string& p) {
             s.v.image.set_u16(1, vb::HB_CHECKSUM2, 1);
             s.v.write_to(p);
         },
         {k::home_block}},
        {"image cut short",
         [](small_volume& s, const std::string& p) {
             fs::resize_file(p, s.v.lbn_of_vbn(s.file, 9) * 512);
         },
         {k::image_short},
         [](const check_summary& c) { EXPECT_GE(c.blocks_missing, 2u); }},
        {"a header that fails its checksum",
         [](small_volume& s, const std::string& p) {
             s.v.image.set_u8(s.v.header_lbn(s.file), 400, 9);
             s.v.write_to(p);
         },
         {k::damaged_header}},
        {"a stale entry",
         [](small_volume& s, const std::string& p) {
             s.v.set_header_u16(s.file, vb::FH_FILE_SEQUENCE, 7);
             s.v.write_to(p);
         },
         {k::bad_entry, k::lost_file}},
        {"blocks mapped by two files",
         [](small_volume& s, const std::string& p) {
             // G.BIN's one pointer made to name F.BIN's blocks 2-3
             const std::uint64_t lbn = s.v.lbn_of_vbn(s.file, 2);
             const std::uint32_t g = s.file + 1;
             const std::size_t map = std::size_t{s.v.header(g)[vb::FH_MAP_OFFSET]} * 2;
             s.v.set_header_u16(g, map, static_cast<std::uint16_t>(0x4001 | (lbn >> 16) << 8));
             s.v.set_header_u16(g, map + 2, static_cast<std::uint16_t>(lbn));
             s.v.write_to(p);
         },
         {k::mapped_twice},
         [](const check_summary& c) { EXPECT_EQ(c.blocks_mapped_twice, 2u); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        small_volume s = make_small([](vb::volume_builder& b, std::uint32_t dir) {
            b.add_file(dir, "G.BIN", vb::binary_file(std::vector<std::uint8_t>(1024, 1)));
        });
        const std::string p = write(s.v, "check.img");
        r.damage(s, p);
        std::vector<k> kinds;
        const check_summary sum = check(p, &kinds);
        EXPECT_FALSE(sum.sound());
        EXPECT_EQ(kinds, r.kinds);
        if (r.counts)
            r.counts(sum);
    }
}
