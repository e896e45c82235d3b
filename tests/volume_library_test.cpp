// The volume library on its handle, in process: volumes opened by path with
// what is wrong told as a value, directory entries walked as data, files read
// through one reader, two volumes at once and one volume from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/directory.hpp"
#include "ods2/file_header.hpp"
#include "ods2/file_reader.hpp"
#include "ods2/tree.hpp"
#include "ods2/volume.hpp"
#include "records/content.hpp"
#include "tests/shared_data.hpp"
#include "volume_builder/volume_builder.hpp"

namespace vb = volbuild;
using namespace ods2;

namespace {

// A scratch folder for the images a test writes.
class volume_library : public testing::Test {
  protected:
    void SetUp() override
    {
        // The template is 25 characters plus its terminator, within dir_'s 32 bytes; mkdtemp
        // replaces the six X in place, so afterwards dir_ names the folder it made.
        std::strcpy(dir_, "/tmp/odscp-library-XXXXXX");
        // A null return means no folder was made; the assertion ends the set-up, and the test with
        // it, before any image is written.
        ASSERT_NE(::mkdtemp(dir_), nullptr);
    }

    // rmdir removes only an empty folder, so the folder goes only if every file put in it came
    // through path(); names never created, such as the missing-file row's, simply fail to remove.
    void TearDown() override
    {
        for (const std::string& p : made_)
            ::remove(p.c_str());
        ::rmdir(dir_);
    }

    // Records the name before anything exists there, so TearDown tries it whether or not the test
    // creates it.
    std::string path(const std::string& name)
    {
        const std::string p = std::string(dir_) + "/" + name;
        made_.push_back(p);
        return p;
    }

    // Writing one name twice overwrites that image and records the path twice; the second remove
    // in TearDown just fails.
    std::string write(const vb::built_volume& v, const std::string& name = "volume.img")
    {
        const std::string p = path(name);
        v.write_to(p);
        return p;
    }

    // The volume written to an image and opened as a program that reads
    // whole volumes opens it.
    volume open(const vb::built_volume& v, const std::string& name = "volume.img")
    {
        volume out;
        // Opens the path just written with the boot block read and verification on.
        const error e = volume::open(write(v, name).c_str(), WHOLE, out);
        // A failed open is a test failure but not fatal: the unopened volume is still returned and
        // the test goes on.
        EXPECT_FALSE(e) << describe(e);
        return out;
    }

    // Default-constructed options, {} as passed in the opening test, take a volume unverified.
    static constexpr volume_options WHOLE{.read_boot_block = true, .verify = true};

    const char* dir() const { return dir_; }

  private:
    // Holds the mkdtemp template, then the folder's path.
    char dir_[32];
    std::vector<std::string> made_;
};

// A directory entry flattened to plain values; the defaulted == compares all five fields, so whole
// listings compare as vectors.
struct entry {
    std::string name;
    std::uint16_t version;
    std::uint32_t number;
    std::uint16_t sequence;
    std::uint8_t rvn;
    bool operator==(const entry&) const = default;
};

// Lets gtest print entries in failure messages as NAME;version (number,sequence,rvn); rvn goes
// through int, since a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& os, const entry& e)
{
    return os << e.name << ";" << e.version << " (" << e.number << "," << e.sequence << ","
              << int(e.rvn) << ")";
}

// Each call walks from the beginning with a fresh scan state and an empty cursor, so it never
// depends on an earlier walk; the cap of 10000 entries stops a walk that never ends from hanging
// the test.
std::vector<entry> entries_of(const volume& v, const file_header& dir)
{
    auto scan = std::make_unique<dir_scan_state>();
    std::vector<entry> out;
    dir_entry_cursor at;
    dir_entry e;
    while (next_dir_entry(*scan, v, dir, at, e) && out.size() < 10000)
        out.push_back(
            {std::string(e.name_text()), e.version, e.fid.number, e.fid.sequence, e.fid.rvn});
    return out;
}

// A failed read is reported but not fatal; the default header is returned and the checks after it
// fail on it.
file_header header(const volume& v, std::uint32_t number)
{
    file_header h;
    const error e = v.read_header(number, h);
    EXPECT_FALSE(e) << describe(e);
    return h;
}

// What a content reader gives of a file, and the error it ended with.
struct read_back {
    std::string bytes;
    records::read_error failure;
    error volume_error; // the library's error behind it
    bool truncated = false;
};

// Reads one file from its start through a content reader, in pieces of at most piece bytes,
// stopping at the first read that fails or gives nothing.
read_back contents(const volume& v, std::uint32_t number, records::content_mode mode,
                   std::size_t piece = 16384)
{
    const file_header h = header(v, number);
    file_attributes a;
    // The attributes come from the header and go with it to start.
    read_file_attributes(h, a);
    records::content_reader in(32);
    in.start(v, h, a, mode);
    read_back out;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        std::size_t got = 0;
        out.failure = in.read(buffer.data(), buffer.size(), got);
        // Appended before the check, so bytes a failing read still delivered are kept.
        out.bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
        // A read that gives zero bytes without failing is the end of the file.
        if (out.failure || got == 0)
            break;
    }
    out.truncated = in.truncated();
    out.volume_error = in.volume_error();
    return out;
}

} // namespace

TEST_F(volume_library, directory_entries_come_as_data_in_directory_order)
{
    vb::volume_builder b;
    // At most two entries per record, so a name with three versions cannot fit in one record.
    const std::uint32_t d =
        b.add_directory(vb::MFD_FILE_NUMBER, "D", {.max_entries_per_record = 2});
    b.add_file(d, "B.TXT", {.version = 3, .file_number = 20, .sequence = 5});
    b.add_file(d, "B.TXT", {.version = 1, .file_number = 21, .sequence = 6});
    b.add_file(d, "B.TXT", {.version = 2, .file_number = 22, .sequence = 7});
    b.add_file(d, "A.DAT", {.version = 32767, .file_number = 23});
    b.add_entry(d, "C.LIS", {.version = 9, .file_number = 0x12345A, .sequence = 0xBEEF, .rvn = 3});
    const volume v = open(b.build());
    // Names in ascending order, versions of one name from newest down whatever order they were
    // added in: 3, 1, 2 come back 3, 2, 1. A.DAT, given no sequence, lists sequence 1.
    const std::vector<entry> want = {
        {"A.DAT", 32767, 23, 1, 0},
        {"B.TXT", 3, 20, 5, 0},
        {"B.TXT", 2, 22, 7, 0},
        {"B.TXT", 1, 21, 6, 0},            // a second record of the same name
        {"C.LIS", 9, 0x12345A, 0xBEEF, 3}, // the file number's high byte, the RVN
    };
    const file_header hd = header(v, d);
    EXPECT_EQ(entries_of(v, hd), want);
    // the newest version is the first of its name, also across records; an
    // empty cursor starts over; an ended one stays ended
    auto scan = std::make_unique<dir_scan_state>();
    dir_entry_cursor at;
    dir_entry e;
    // One flag per entry of want: only the first entry of each name is newest, so B.TXT;2 and
    // B.TXT;1 are not.
    const bool newest[] = {true, true, false, false, true};
    for (bool n : newest) {
        ASSERT_TRUE(next_dir_entry(*scan, v, hd, at, e));
        EXPECT_EQ(e.newest, n) << e.name_text() << ";" << e.version;
    }
    EXPECT_FALSE(next_dir_entry(*scan, v, hd, at, e));
    EXPECT_FALSE(next_dir_entry(*scan, v, hd, at, e));
    // ended_by is false after a walk that reached its end.
    EXPECT_FALSE(scan->ended_by);
}

TEST_F(volume_library, two_walks_at_once_keep_their_own_places)
{
    vb::volume_builder b;
    const std::uint32_t d = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    const std::uint32_t e = b.add_directory(vb::MFD_FILE_NUMBER, "E");
    // Three-digit numbers 100 to 159 keep the names one length, so name order is the order they
    // were added; E sorts like D since each of its names is OTHER plus one of D's.
    for (int i = 0; i < 60; ++i) { // several blocks each
        const std::string n = "FILE" + std::to_string(100 + i) + ".TXT";
        b.add_file(d, n, {});
        b.add_file(e, "OTHER" + n, {});
    }
    const auto built = b.build();
    const volume v = open(built);
    const file_header hd = header(v, d);
    const file_header he = header(v, e);
    auto sd = std::make_unique<dir_scan_state>();
    auto se = std::make_unique<dir_scan_state>();
    dir_entry_cursor ad, ae;
    dir_entry xd, xe;
    int n = 0;
    // One step of D, then one of E, each with its own scan state and cursor; if either walk moved
    // the other's place, the names would stop pairing.
    while (next_dir_entry(*sd, v, hd, ad, xd)) {
        ASSERT_TRUE(next_dir_entry(*se, v, he, ae, xe));
        EXPECT_EQ("OTHER" + std::string(xd.name_text()), std::string(xe.name_text()));
        ++n;
    }
    EXPECT_EQ(n, 60);
    // Makes sure D's entries fill more than one block, so the interleaved walks cross block
    // boundaries.
    EXPECT_GT(built.file(d).used_blocks, 1u);
}

TEST_F(volume_library, two_volumes_open_at_once_read_their_own_blocks)
{
    // Builds a volume named name whose one directory, also named name, holds NOTE.TXT with two
    // lines of line.
    const auto volume_with = [](const std::string& name, const std::string& line) {
        vb::volume_builder b({.volume_name = name});
        const std::uint32_t d = b.add_directory(vb::MFD_FILE_NUMBER, name);
        b.add_file(d, "NOTE.TXT", vb::text_file({line, line}));
        return b.build();
    };
    // Each volume goes to its own image file.
    const volume first = open(volume_with("FIRST", "one"), "first.img");
    const volume second = open(volume_with("SECOND", "two"), "second.img");
    ASSERT_TRUE(first.is_open() && second.is_open());
    // Each volume is checked against its own name and line, so a volume that read the other's
    // blocks would fail.
    for (const auto& [v, name, line] :
         {std::tuple{&first, "FIRST", "one"}, std::tuple{&second, "SECOND", "two"}}) {
        SCOPED_TRACE(name);
        // The MFD lists NAME.DIR for the volume's directory; its file number leads to the
        // directory's header.
        const std::vector<entry> mfd = entries_of(*v, v->mfd_header());
        const auto dir = std::find_if(mfd.begin(), mfd.end(), [&](const entry& e) {
            return e.name == std::string(name) + ".DIR";
        });
        ASSERT_NE(dir, mfd.end());
        const std::vector<entry> files = entries_of(*v, header(*v, dir->number));
        ASSERT_EQ(files.size(), 1u);
        // Text mode ends each record with a newline: the line "one" twice reads as one, newline,
        // one, newline.
        EXPECT_EQ(contents(*v, files[0].number, records::content_mode::text).bytes,
                  std::string(line) + "\n" + line + "\n");
    }
    // closing one leaves the other as it was
    volume gone = open(volume_with("GONE", "x"), "gone.img");
    // Closing leaves the volume object in place, and it then reports itself not open.
    gone.close();
    EXPECT_FALSE(gone.is_open());
    // first is walked again after gone was closed and still lists its MFD.
    EXPECT_FALSE(entries_of(first, first.mfd_header()).empty());
}

TEST_F(volume_library, several_threads_read_one_volume)
{
    vb::volume_builder b;
    std::vector<std::uint32_t> files;
    std::vector<std::string> data;
    // Eight files of just over 300000 bytes each, every line naming its file and piece, so bytes
    // from a wrong file or place cannot match.
    for (int i = 0; i < 8; ++i) {
        std::string bytes;
        for (int k = 0; bytes.size() < 300000; ++k)
            bytes += "file " + std::to_string(i) + " piece " + std::to_string(k) + "\n";
        vb::file_options o = vb::binary_file({bytes.begin(), bytes.end()});
        o.size_bytes = bytes.size();
        // Each file is placed in nine fragments, so a read crosses several extents.
        o.place = {.kind = vb::layout::fragmented, .fragments = 9, .max_map_words = 6};
        // appended, not "F" + std::string: GCC 12 at -O3 warns (-Wrestrict, wrongly) on that
        const std::string name = std::string("F").append(std::to_string(i)).append(".BIN");
        files.push_back(b.add_file(vb::MFD_FILE_NUMBER, name, o));
        data.push_back(bytes);
    }
    const volume v = open(b.build());
    // Threads count mismatches in an atomic instead of asserting, and the one check runs after
    // they have all joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value so each thread keeps its own number; everything else, the volume
        // included, is shared by reference.
        readers.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    // Thread t starts at file t and wraps around: with 8 files, thread 3 reads
                    // files 3 to 7, then 0 to 2, so at each step the threads are on different
                    // files.
                    const std::size_t k = (i + static_cast<std::size_t>(t)) % files.size();
                    // Piece sizes 1000, 1517, 2034 and 2551 for threads 0 to 3, none a multiple of
                    // 512, so reads end inside blocks at different places.
                    const std::size_t piece = 1000 + 517 * static_cast<std::size_t>(t);
                    const read_back r = contents(v, files[k], records::content_mode::bytes, piece);
                    if (r.failure || r.bytes != data[k])
                        ++wrong;
                }
            }
        });
    }
    // Every reader is joined before the count is read.
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(volume_library, a_damaged_block_ends_its_records_and_the_walk_goes_on)
{
    vb::volume_builder b;
    const std::uint32_t d = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    for (int i = 0; i < 40; ++i)
        b.add_file(d, "NAME" + std::to_string(10 + i) + ".TXT", {});
    auto built = b.build();
    // The directory must span at least two blocks for the walk to have a block to go on to.
    ASSERT_GE(built.file(d).used_blocks, 2u);
    // a record past the middle of block 1 names more bytes than the block holds
    const std::uint64_t lbn = built.lbn_of_vbn(d, 1);
    std::size_t at = 0;
    std::size_t before = 0; // records before it
    // Steps over records from the start of block 1, each its u16 length plus those 2 bytes, until
    // one starts past byte 260: with 22-byte records at goes 0, 22, ..., 264 and before ends at
    // 12.
    for (; at <= 260; ++before)
        at += std::size_t{built.image.get_u16(lbn, at)} + 2;
    const std::uint64_t second = built.lbn_of_vbn(d, 2);
    // Byte 5 of a record holds the length of its name, which starts at byte 6; this takes the
    // first name of block 2.
    const std::string first_of_block_2(
        reinterpret_cast<const char*>(built.image.read(second).data()) + 6,
        built.image.get_u8(second, 5));
    // Sets the chosen record's name length to 255: at is at least 261, so at + 6 + 255 is at least
    // 522, past the block's 512 bytes.
    built.image.set_u8(lbn, at + 5, 255);
    // The image is written and opened after the damage, so the library reads the damaged block.
    const volume v = open(built);
    const std::vector<entry> got = entries_of(v, header(v, d));
    ASSERT_GT(got.size(), before);
    for (std::size_t i = 0; i < before; ++i)
        EXPECT_EQ(got[i].name, "NAME" + std::to_string(10 + i) + ".TXT");
    // The damaged record and the rest of block 1 are dropped; the walk goes on at block 2's first
    // entry and still reaches the last name.
    EXPECT_EQ(got[before].name, first_of_block_2);
    EXPECT_EQ(got.back().name, "NAME49.TXT");
    // a directory whose end-of-file block is far past its map ends with its map
    built.set_header_efblk(d, 0x7FFFFFFF);
    const volume far = open(built, "efblk.img");
    EXPECT_EQ(entries_of(far, header(far, d)).size(), got.size());
}

TEST_F(volume_library, opening_says_what_is_wrong_with_a_volume)
{
    vb::volume_builder b;
    b.add_file(vb::MFD_FILE_NUMBER, "A.TXT", vb::text_file({"a"}));
    const vb::built_volume sound = b.build();
    // Copies the sound volume and overwrites one u16 of its home block, leaving the original for
    // the other rows.
    const auto with_home = [&](std::size_t offset, std::uint16_t value) {
        vb::built_volume v = sound;
        v.image.set_u16(vb::HOME_LBN, offset, value);
        return v;
    };
    const std::string fifo = path("fifo");
    // A FIFO no writer ever opens: an open that waited on it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = path("empty");
    // fopen with "w" creates the file at 0 bytes, and closing it at once leaves it empty.
    std::fclose(std::fopen(empty.c_str(), "w"));
    vb::built_volume short_device = sound;
    // Cut to the block number of the MFD's header, so the device stops before the index file's
    // block it needs.
    short_device.image.resize(short_device.header_lbn(vb::MFD_FILE_NUMBER));
    struct row {
        const char* what;
        std::string path;
        std::string told; // empty: opens
        // Whether an open with default options succeeds on the same path.
        bool opens_unverified;
    };
    // What is wrong with the file itself (directory, FIFO, missing, empty, short) fails both ways;
    // a bad home block fails only when verifying; structure level 2, version 2 opens both ways.
    const std::vector<row> rows = {
        {"a sound volume", write(sound), "", true},
        {"a directory", dir(), "Is a directory, not a volume", false},
        {"a FIFO, without waiting on it", fifo, "Not a regular file or device", false},
        {"no such file", path("missing"), "Can't open: No such file or directory", false},
        {"an empty file", empty, "Too short for a home block: 0 bytes", false},
        {"no identification", write(with_home(496, 0x4141), "id.img"),
         "Not an ODS-2 volume: the home block lacks \"DECFILE11B\"", true},
        {"ODS-5", write(with_home(12, 0x0501), "ods5.img"), "ODS-5 volume: not supported yet",
         true},
        {"structure level 1", write(with_home(12, 0x0101), "ods1.img"),
         "Not an ODS-2 volume: structure level 0x0101", true},
        {"structure level 2, version 2", write(with_home(12, 0x0202), "v2.img"), "", true},
        {"a device too small for the index file", write(short_device, "short.img"),
         "Device too small: " + std::to_string(short_device.image.device_blocks()) +
             " blocks, but the index file needs block " +
             std::to_string(short_device.header_lbn(vb::MFD_FILE_NUMBER)),
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        volume v;
        const error e = volume::open(r.path.c_str(), WHOLE, v);
        // An error tests true when the open failed; a successful open compares as the empty text.
        EXPECT_EQ(e ? describe(e) : "", r.told);
        EXPECT_EQ(v.is_open(), r.told.empty());
        // unverified, a volume is taken as its blocks are, if they can be read
        volume taken;
        // !open is true on success, so this compares success with opens_unverified.
        EXPECT_EQ(!volume::open(r.path.c_str(), {}, taken), r.opens_unverified);
        EXPECT_EQ(taken.is_open(), r.opens_unverified);
    }
}

// The VAX system disk, written by VMS, opens verified and its MFD lists itself and the index file.
TEST_F(volume_library, the_real_vax_volume_opens_and_lists_its_mfd)
{
    const std::string vax_volume = shared_data::vax_volume();
    // Skips the test when the shared image is not there.
    SKIP_WITHOUT_SHARED_FILE(vax_volume);
    volume vax;
    const error e = volume::open(vax_volume.c_str(), WHOLE, vax);
    ASSERT_FALSE(e) << describe(e);
    const std::vector<entry> mfd = entries_of(vax, vax.mfd_header());
    ASSERT_FALSE(mfd.empty());
    // The MFD's first entry is itself, 000000.DIR;1, file (4,4) on RVN 0.
    EXPECT_EQ(mfd.front(), (entry{"000000.DIR", 1, 4, 4, 0}));
    bool has_index = false;
    for (const entry& x : mfd)
        has_index = has_index || x == entry{"INDEXF.SYS", 1, 1, 1, 0};
    EXPECT_TRUE(has_index);
}

TEST_F(volume_library, a_file_reads_the_same_in_every_mode_and_piece_size)
{
    vb::volume_builder b;
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        // Lines carry 0 to 12 dots, so record lengths vary, odd and even.
        lines.push_back("line " + std::to_string(i) + std::string(i % 13, '.'));
        text += lines.back() + "\n";
    }
    vb::file_options fragmented = vb::text_file(lines);
    // Seven fragments, and 200 blocks allocated, more than the data fills.
    fragmented.place = {.kind = vb::layout::fragmented, .fragments = 7, .max_map_words = 4};
    fragmented.allocated_blocks = 200;
    const std::uint32_t f = b.add_file(vb::MFD_FILE_NUMBER, "LINES.TXT", fragmented);
    const std::uint32_t cut =
        b.add_file(vb::MFD_FILE_NUMBER, "CUT.TXT", vb::text_file({"ab", "cd"}));
    // A stream file with CRLF line ends, which text mode gives as LF.
    std::string stream = "x\r\ny\r\n";
    const std::uint32_t s = b.add_file(
        vb::MFD_FILE_NUMBER, "S.TXT",
        {.data = {stream.begin(), stream.end()}, .record_type = RECFMT_STREAM, .record_size = 0});
    auto built = b.build();
    built.set_header_u16(cut, vb::FH_FFBYTE, 7); // the end of file inside "cd"
    // The file's header chain has more than one header, so reading it goes past the first header.
    ASSERT_GT(built.header_chain(f).size(), 1u);
    const volume v = open(built);
    // raw is the data as stored, which bytes mode must give back unchanged.
    const std::string raw(fragmented.data.begin(), fragmented.data.end());

    // Piece sizes from 1 byte to 128 blocks, below, at and past a block's 512 bytes.
    for (std::size_t piece : {1u, 7u, 512u, 1000u, 65536u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(contents(v, f, records::content_mode::text, piece).bytes, text);
        EXPECT_EQ(contents(v, f, records::content_mode::bytes, piece).bytes, raw);
    }
    const read_back blocks = contents(v, f, records::content_mode::blocks);
    // Blocks mode gives every allocated block: 200 of 512 bytes, 102400 bytes, beginning with the
    // data.
    EXPECT_EQ(blocks.bytes.size(), 200u * 512);
    EXPECT_EQ(blocks.bytes.substr(0, raw.size()), raw);
    EXPECT_EQ(contents(v, s, records::content_mode::text).bytes, "x\ny\n");

    // a record cut short: given as far as it goes, no line end added, and told
    const read_back short_record = contents(v, cut, records::content_mode::text);
    // A record cut short is not a failure; it is told by truncated.
    EXPECT_FALSE(short_record.failure);
    EXPECT_TRUE(short_record.truncated);
    EXPECT_EQ(short_record.bytes, "ab\nc");

    // bytes at any offset, through one reader going back and forth
    const file_header h = header(v, f);
    // One reader serves every offset below, out of order, so it must go backwards as well as
    // forwards.
    file_reader reader(v, h);
    for (std::uint64_t offset : {0u, 511u, 4000u, 100u, 20000u, 3u}) {
        std::string got(777, '\0');
        std::size_t n = 0;
        EXPECT_FALSE(
            reader.read(offset, reinterpret_cast<std::uint8_t*>(got.data()), got.size(), n));
        got.resize(n);
        // substr stops at the end of raw as the read does, so a shorter read there still matches;
        // n is the count read.
        EXPECT_EQ(got, raw.substr(offset, 777));
    }
}

TEST_F(volume_library, a_map_or_a_device_that_ends_early_is_told_after_what_was_read)
{
    vb::volume_builder b;
    // 3000 bytes fill five blocks and 440 bytes of a sixth.
    const std::string data = std::string(3000, 'd');
    const std::uint32_t f =
        b.add_file(vb::MFD_FILE_NUMBER, "D.BIN", vb::binary_file({data.begin(), data.end()}));
    auto built = b.build();
    // The header claims end-of-file block 9 while the map stops after block 6.
    built.set_header_efblk(f, 9); // past the six blocks it has
    const volume v = open(built);
    const read_back short_map = contents(v, f, records::content_mode::bytes);
    EXPECT_EQ(short_map.volume_error.code, errc::unmapped);
    EXPECT_EQ(short_map.failure.text,
              "the file's map ends at block 7, before its end of file (block 9)");
    // The sixth block comes whole before the error: 6 × 512 = 3072 bytes, the 3000 of data and 72
    // zero bytes.
    EXPECT_EQ(short_map.bytes, data + std::string(72, '\0'));

    // a file of exactly two blocks: its end-of-file block 3 holds none of it
    // and is not mapped, so it is not asked for
    vb::volume_builder whole;
    const std::string two_blocks(1024, 'w');
    const std::uint32_t w = whole.add_file(vb::MFD_FILE_NUMBER, "W.BIN",
                                           vb::binary_file({two_blocks.begin(), two_blocks.end()}));
    const auto wv = whole.build();
    // One extent of exactly two blocks, so end-of-file block 3 lies outside the map.
    ASSERT_EQ(wv.extents(w).size(), 1u);
    ASSERT_EQ(wv.extents(w)[0].count, 2u);
    const volume two = open(wv, "whole.img");
    // Neither text nor bytes mode fails, and each gives the 1024 bytes.
    for (const auto mode : {records::content_mode::text, records::content_mode::bytes}) {
        const read_back r = contents(two, w, mode);
        EXPECT_FALSE(r.failure);
        EXPECT_EQ(r.bytes, two_blocks);
    }

    // the device ends inside the file: the block it lacks is named
    auto cut = b.build();
    // The device keeps the blocks before the file's block 3, so blocks 1 and 2 read and block 3
    // does not.
    cut.image.resize(cut.lbn_of_vbn(f, 3));
    const volume shorter = open(cut, "cut.img");
    const read_back r = contents(shorter, f, records::content_mode::bytes);
    EXPECT_EQ(r.failure.text, "Read error at block " + std::to_string(cut.lbn_of_vbn(f, 3)) +
                                  ": past the end of the device");
    // The first two blocks, 1024 bytes, come before the error.
    EXPECT_EQ(r.bytes, data.substr(0, 1024));
}

TEST_F(volume_library, a_file_map_ends_at_a_block_it_names_again)
{
    // 68 pointers to the same 16 blocks: a file of 1088 blocks on a device of
    // a few dozen, unless the map ends where it first names a block again
    vb::volume_builder b;
    const std::string data(16 * 512, 'r');
    const std::uint32_t f =
        b.add_file(vb::MFD_FILE_NUMBER, "R.BIN", vb::binary_file({data.begin(), data.end()}));
    auto built = b.build();
    // lbn is the device block of the file's first block, which every pointer names.
    const std::uint64_t lbn = built.lbn_of_vbn(f, 1);
    // The header byte at FH_MAP_OFFSET counts words; doubled it is the map's byte offset in the
    // header.
    const std::size_t map = std::size_t{built.header(f)[vb::FH_MAP_OFFSET]} * 2;
    for (std::size_t i = 0; i < 68; ++i) {
        // Each pointer is two words: the second holds lbn's low 16 bits, the first puts bits 16 to
        // 23 of lbn in its high byte.
        built.set_header_u16(f, map + 4 * i,
                             static_cast<std::uint16_t>(0x4000 | 15 | (lbn >> 16) << 8));
        built.set_header_u16(f, map + 4 * i + 2, static_cast<std::uint16_t>(lbn));
    }
    // 68 pointers of two words each make 136 words of map in use.
    built.set_header_u8(f, vb::FH_MAP_IN_USE, 136);
    // End of file just past 68 × 16 = 1088 blocks.
    built.set_header_efblk(f, 68 * 16 + 1);
    const volume v = open(built);
    const read_back r = contents(v, f, records::content_mode::bytes);
    // Only the first pointer's 16 blocks are read; the map ends at block 17, where the second
    // pointer names lbn again.
    EXPECT_EQ(r.bytes, data);
    EXPECT_EQ(r.volume_error.code, errc::block_mapped_twice);
    EXPECT_EQ(r.failure.text, "the file's map names block " + std::to_string(lbn) +
                                  " a second time (at block 17 of the file)");
}

TEST_F(volume_library, an_entry_whose_header_was_reused_is_stale)
{
    vb::volume_builder b;
    const std::uint32_t d = b.add_directory(vb::MFD_FILE_NUMBER, "D");
    const std::uint32_t a = b.add_file(d, "A.TXT", vb::text_file({"a"}));
    auto built = b.build();
    const volume sound = open(built);
    dir_entry e;
    const std::vector<entry> listed = entries_of(sound, header(sound, d));
    ASSERT_EQ(listed.size(), 1u);
    // A fid built from the listed number and sequence, on RVN 0.
    e.fid = {listed[0].number, listed[0].sequence, 0};
    file_header h;
    file_attributes attrs;
    // The entry matches its header, so reading through it succeeds.
    EXPECT_FALSE(read_entry_header(sound, e, h, attrs));
    // the header's slot now holds the next file to take it
    built.set_header_u16(a, vb::FH_FILE_SEQUENCE,
                         static_cast<std::uint16_t>(listed[0].sequence + 1));
    const volume reused = open(built, "reused.img");
    // The header now carries sequence + 1, so the entry's sequence no longer matches and the read
    // reports stale_entry.
    const error stale = read_entry_header(reused, e, h, attrs);
    EXPECT_EQ(stale.code, errc::stale_entry);
    EXPECT_EQ(describe(stale), "the header of file (" + std::to_string(a) + "," +
                                   std::to_string(listed[0].sequence) +
                                   ") belongs to another file (" + std::to_string(a) + "," +
                                   std::to_string(listed[0].sequence + 1) + "): a stale entry");
    // File number 0 has no header.
    e.fid.number = 0;
    EXPECT_EQ(describe(read_entry_header(reused, e, h, attrs)), "no file header for file number 0");
}

TEST_F(volume_library, the_tree_walk_gives_files_then_subdirectories_each_once)
{
    vb::volume_builder b;
    const std::uint32_t user = b.add_directory(vb::MFD_FILE_NUMBER, "USER");
    const std::uint32_t mail = b.add_directory(user, "MAIL");
    b.add_file(user, "A.TXT", vb::text_file({"a"}));
    b.add_file(user, "Z.TXT", vb::text_file({"z"}));
    b.add_file(mail, "M.TXT", vb::text_file({"m"}));
    b.add_file(vb::MFD_FILE_NUMBER, "TOP.TXT", vb::text_file({"t"}));
    // NOT.DIR;1 whose header is no directory's: a file, never entered
    b.add_file(user, "NOT.DIR", vb::text_file({"n"}));
    // a second link to [USER.MAIL], from [USER]: listed, not entered again
    b.add_entry(user, "AGAIN.DIR", {.version = 1, .file_number = mail, .sequence = 1});
    const volume v = open(b.build());
    // The walk starts at the MFD; the expected list has no enter or leave for it.
    tree_walk walk(v);
    walk_event e;
    std::vector<std::string> seen;
    while (walk.next(e)) {
        // An event without an item is taken as named by the empty text.
        const std::string name = e.item != nullptr ? std::string(e.item->name_text()) : "";
        switch (e.what) {
        case walk_event::kind::entry:
            // Leaves out names beginning with 0, such as 000000.DIR, and names holding .SYS, so
            // only the built files are compared.
            if (name.rfind("0", 0) != 0 && name.find(".SYS") == std::string::npos)
                seen.push_back(*e.directory + name + (e.is_directory ? " dir" : ""));
            break;
        case walk_event::kind::enter:
            seen.push_back("enter " + name);
            break;
        case walk_event::kind::leave:
            seen.push_back("leave " + name);
            break;
        case walk_event::kind::problem:
            seen.push_back("problem " + describe(e.failure));
            break;
        }
    }
    // Each directory lists all its entries, in name order, before any subdirectory is entered.
    // AGAIN.DIR, first by name, enters MAIL's file as [USER.AGAIN]; MAIL.DIR, the same file, is
    // not entered again, and NOT.DIR is listed without an enter.
    const std::vector<std::string> want = {
        "[000000]TOP.TXT",     "[000000]USER.DIR dir", "enter USER.DIR",  "[USER]A.TXT",
        "[USER]AGAIN.DIR dir", "[USER]MAIL.DIR dir",   "[USER]NOT.DIR",   "[USER]Z.TXT",
        "enter AGAIN.DIR",     "[USER.AGAIN]M.TXT",    "leave AGAIN.DIR", "leave USER.DIR",
    };
    EXPECT_EQ(seen, want);
}
