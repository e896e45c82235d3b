// Encoding savesets: blocks, their headers and CRCs, records, XOR groups.
#include "saveset_builder/saveset_builder.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ssbuild {

namespace {

// A block begins with a 256-byte header; every record inside it begins with a 16-byte header.
constexpr std::size_t HEADER = 256;
constexpr std::size_t RECORD_HEADER = 16;
constexpr std::uint32_t BLOCK = 512;
constexpr std::uint16_t KIND_DATA = 1;
constexpr std::uint16_t KIND_XOR = 2;
constexpr std::uint16_t TYPE_NULL = 0;
constexpr std::uint16_t TYPE_SUMMARY = 1;
constexpr std::uint16_t TYPE_FILE = 3;
constexpr std::uint16_t TYPE_DATA = 4;
// The CRC field and the last word of the header are both zeroed before the CRC is taken, so
// neither feeds into it.
constexpr std::size_t CRC_AT = 0x24;
constexpr std::size_t LAST_WORD_AT = 0xFE;

using bytes = std::vector<std::uint8_t>;

// Every number is stored low byte first; put32 and add32 store the low 16 bits first, then the
// high 16 bits.
void put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

void add16(bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void add32(bytes& b, std::uint32_t v)
{
    add16(b, v & 0xFFFF);
    add16(b, v >> 16);
}

void add64(bytes& b, std::uint64_t v)
{
    add32(b, static_cast<std::uint32_t>(v));
    add32(b, static_cast<std::uint32_t>(v >> 32));
}

// An entry is a 16-bit length, a 16-bit code and the value's bytes; a length over 65535 keeps only
// its low 16 bits.
void entry(bytes& b, std::uint16_t code, const bytes& value)
{
    add16(b, static_cast<std::uint32_t>(value.size()));
    add16(b, code);
    b.insert(b.end(), value.begin(), value.end());
}

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

template <typename F> bytes value(F fill)
{
    bytes v;
    fill(v);
    return v;
}

// Six bytes: the low 16 bits of the number, the sequence, the rvn, then bits 16 to 23 of the
// number; number 0x12345 starts 45 23 and ends with 01.
bytes fid_bytes(const file_id& f)
{
    return value([&](bytes& v) {
        add16(v, f.number & 0xFFFF);
        add16(v, f.sequence);
        v.push_back(f.rvn);
        v.push_back(static_cast<std::uint8_t>(f.number >> 16));
    });
}

bytes summary_record(const saveset_options& o)
{
    bytes r;
    // Both records start with the word 0x0101 and end with add32(r, 0), an entry of zero length
    // and zero code.
    add16(r, 0x0101);
    entry(r, 0x01, text(o.name));
    entry(r, 0x02, text(o.command));
    if (!o.comment.empty())
        entry(r, 0x03, text(o.comment));
    std::string user = o.user;
    // The user is padded with spaces to at least 12 characters and a longer one is kept whole:
    // "bob" gets nine spaces.
    user.resize(std::max<std::size_t>(user.size(), 12), ' ');
    entry(r, 0x04, text(user));
    entry(r, 0x05, value([&](bytes& v) {
              add16(v, o.uic_member);
              add16(v, o.uic_group);
          }));
    entry(r, 0x06, value([&](bytes& v) { add64(v, o.written); }));
    entry(r, 0x07, value([&](bytes& v) { add16(v, o.os); }));
    entry(r, 0x08, text(o.os_version));
    entry(r, 0x09, text(o.node));
    entry(r, 0x0A, value([&](bytes& v) { add32(v, 0x0A000005); }));
    entry(r, 0x0B, text(o.device));
    entry(r, 0x0C, text(o.backup_version));
    entry(r, 0x0D, value([&](bytes& v) { add32(v, o.block_size); }));
    entry(r, 0x0E, value([&](bytes& v) {
              // Without its own summary group size the record gives group_size, cut to 16 bits.
              add16(v, o.summary_group_size.value_or(static_cast<std::uint16_t>(o.group_size)));
          }));
    entry(r, 0x0F, value([&](bytes& v) { add16(v, 0xD4); }));
    add32(r, 0); // the end entry
    return r;
}

struct sizes {
    std::uint32_t eof_block;
    std::uint32_t first_free_byte;
    std::uint32_t blocks; // blocks of contents saved
};

sizes sizes_of(const vms_file& f)
{
    const auto n = static_cast<std::uint32_t>(f.contents.size());
    sizes s{};
    s.blocks = static_cast<std::uint32_t>((f.contents.size() + BLOCK - 1) / BLOCK);
    // 1000 bytes: 2 blocks, eof_block 2, first free byte 488; 1024 bytes: 2 blocks, eof_block 3,
    // first free byte 0; empty: 0 blocks, eof_block 1, first free byte 0.
    s.eof_block = n / BLOCK + 1;
    s.first_free_byte = n % BLOCK;
    s.eof_block = f.eof_block.value_or(s.eof_block);
    s.first_free_byte = f.first_free_byte.value_or(s.first_free_byte);
    return s;
}

bytes record_attribute_area(const vms_file& f)
{
    const sizes s = sizes_of(f);
    // With first free byte 0 the end block is one past the last used block, so 1024 bytes give
    // used 2 and empty contents give used 0.
    const std::uint32_t used =
        s.first_free_byte == 0 && s.eof_block > 0 ? s.eof_block - 1 : s.eof_block;
    const std::uint32_t hiblk = f.highest_block.value_or(used);
    bytes a(32, 0);
    // The record format fills the low four bits and the organization the high four.
    a[0] = static_cast<std::uint8_t>(f.record_format | f.organization << 4);
    a[1] = f.record_attributes;
    put16(&a[2], f.record_size);
    put16(&a[4], hiblk >> 16); // both block counts high word first
    put16(&a[6], hiblk & 0xFFFF);
    put16(&a[8], s.eof_block >> 16);
    put16(&a[10], s.eof_block & 0xFFFF);
    put16(&a[12], s.first_free_byte);
    a[15] = f.vfc_size;
    put16(&a[16], f.max_record);
    return a;
}

bytes file_record(const vms_file& f, const file_id& fid, const file_id& dir)
{
    const sizes s = sizes_of(f);
    bytes r;
    add16(r, 0x0101);
    if (f.name_entry)
        entry(r, 0x2A, text(f.name));
    entry(r, 0x2B, value([](bytes& v) { add16(v, 0x0201); }));
    entry(r, 0x2C, fid_bytes(fid));
    entry(r, 0x2E, value([&](bytes& v) { add32(v, f.allocation.value_or(s.blocks)); }));
    entry(r, 0x2F, value([&](bytes& v) {
              add16(v, f.owner_member);
              add16(v, f.owner_group);
          }));
    entry(r, 0x34, record_attribute_area(f));
    entry(r, 0x2D, fid_bytes(dir));
    entry(r, 0x30, value([&](bytes& v) { add16(v, f.protection); }));
    entry(r, 0x33, value([&](bytes& v) { add32(v, f.characteristics); }));
    entry(r, 0x35, value([&](bytes& v) { add16(v, f.revision); }));
    entry(r, 0x36, value([&](bytes& v) { add64(v, f.created); }));
    entry(r, 0x37, value([&](bytes& v) { add64(v, f.revised); }));
    entry(r, 0x38, value([&](bytes& v) { add64(v, f.expires); }));
    entry(r, 0x39, value([&](bytes& v) { add64(v, f.backup); }));
    // Extra entries follow the standard ones, in their order, before the end entry.
    for (const auto& e : f.extra)
        entry(r, e.code, e.value);
    add32(r, 0);
    return r;
}

// Writes blocks one after another: records placed where they fit, each data
// block given its header, an XOR block after every group.
class writer {
  public:
    explicit writer(const saveset_options& o) : o_(o)
    {
        // The smallest block size allowed is 784 bytes: the block header, one record header and
        // one 512-byte block.
        if (o.block_size < HEADER + RECORD_HEADER + BLOCK || o.block_size % 2 != 0)
            throw std::invalid_argument("block size");
    }

    void record(std::uint16_t type, std::uint32_t address, const std::uint8_t* data, std::size_t n,
                const bytes* context)
    {
        // Records are never split across blocks, so a record must fit in an empty block.
        if (n > o_.block_size - HEADER - RECORD_HEADER)
            throw std::invalid_argument("record larger than a block");
        // A context is written only when a block is started here, so it describes the file whose
        // record comes first in that block.
        if (!open_ || room() < RECORD_HEADER + n)
            new_block(context);
        std::uint8_t* p = &out_.bytes[at_];
        put16(p, static_cast<std::uint32_t>(n));
        put16(p + 2, type);
        // Record header bytes 4 to 7 and 12 to 15 stay zero, as the block was zero-filled.
        put32(p + 8, address);
        std::copy(data, data + n, p + RECORD_HEADER);
        at_ += RECORD_HEADER + n;
    }

    [[nodiscard]] std::size_t room() const { return open_ ? block_end_ - at_ : 0; }
    void start_block(const bytes* context) { new_block(context); }

    saveset finish()
    {
        close_block();
        // close_block has already written the XOR block of a full group; only a partial group
        // still needs one.
        if (o_.group_size > 0 && group_.size() > 0)
            xor_block();
        out_.name = o_.name;
        out_.block_size = o_.block_size;
        out_.blocks = number_;
        return std::move(out_);
    }

  private:
    void new_block(const bytes* context)
    {
        close_block();
        const std::size_t start = out_.bytes.size();
        // number_ goes up before the header is written, so the first block is number 1.
        out_.bytes.resize(start + o_.block_size, 0);
        ++number_;
        header(start, KIND_DATA);
        if (context != nullptr)
            std::copy(context->begin(), context->end(), &out_.bytes[start + 0x50]);
        at_ = start + HEADER;
        block_end_ = start + o_.block_size;
        open_ = true;
        // Holds the start offsets of the data blocks in the current group, the ones the next XOR
        // block combines.
        group_.push_back(start);
    }

    void header(std::size_t start, std::uint16_t kind)
    {
        std::uint8_t* h = &out_.bytes[start];
        put16(h, HEADER);
        put16(h + 2, o_.os);
        put16(h + 4, 1);
        put16(h + 6, kind);
        put32(h + 8, number_);
        put16(h + 0x20, 0x0101);
        put16(h + 0x22, 1);
        put32(h + 0x28, o_.block_size);
        // 0 when CRCs are on, 1 when off; reseal_block reads bit 0 here to decide.
        put32(h + 0x2C, o_.crc ? 0 : 1);
        // The name is cut to 31 bytes, its length at 0x30 and its bytes from 0x31.
        const std::size_t n = std::min<std::size_t>(o_.name.size(), 31);
        h[0x30] = static_cast<std::uint8_t>(n);
        std::copy(o_.name.begin(), o_.name.begin() + static_cast<std::ptrdiff_t>(n), h + 0x31);
    }

    void close_block()
    {
        if (!open_)
            return;
        // The rest of the block becomes a null record whose length covers it; if fewer than 16
        // bytes are left they stay zero.
        if (room() >= RECORD_HEADER) {
            std::uint8_t* p = &out_.bytes[at_];
            put16(p, static_cast<std::uint32_t>(room() - RECORD_HEADER));
            put16(p + 2, TYPE_NULL);
        }
        open_ = false;
        // The block is sealed only after its null record is written, so the CRC covers it.
        seal(block_end_ - o_.block_size);
        // A group_size of 0 means no XOR blocks at all.
        if (o_.group_size > 0 && group_.size() == o_.group_size)
            xor_block();
    }

    void seal(std::size_t start)
    {
        std::uint8_t* b = &out_.bytes[start];
        put32(b + CRC_AT, 0);
        put16(b + LAST_WORD_AT, 0);
        put32(b + CRC_AT, o_.crc ? crc32_of(b, o_.block_size) : 0);
    }

    void xor_block()
    {
        const std::size_t start = out_.bytes.size();
        out_.bytes.resize(start + o_.block_size, 0);
        // The XOR runs over whole blocks, headers included; the first 12 bytes of the header are
        // then written over the result and the block gets a number after its group's blocks.
        for (const std::size_t member : group_) {
            for (std::size_t i = 0; i < o_.block_size; ++i)
                out_.bytes[start + i] ^= out_.bytes[member + i];
        }
        ++number_;
        std::uint8_t* h = &out_.bytes[start];
        put16(h, HEADER);
        put16(h + 2, o_.os);
        put16(h + 4, 1);
        put16(h + 6, KIND_XOR);
        put32(h + 8, number_);
        seal(start);
        group_.clear();
    }

    const saveset_options& o_;
    saveset out_;
    std::uint32_t number_ = 0;
    bool open_ = false;
    std::size_t at_ = 0;
    std::size_t block_end_ = 0;
    std::vector<std::size_t> group_;
};

// The block header's note of the file whose record comes first in a block.
bytes context_of(const vms_file& f, const file_id& fid, const file_id& dir)
{
    bytes c = fid_bytes(fid);
    const bytes d = fid_bytes(dir);
    c.insert(c.end(), d.begin(), d.end());
    const std::size_t n = std::min<std::size_t>(f.name.size(), 127);
    c.push_back(static_cast<std::uint8_t>(n));
    c.insert(c.end(), f.name.begin(), f.name.begin() + static_cast<std::ptrdiff_t>(n));
    return c;
}

void write_data(writer& w, const vms_file& f, const bytes& context)
{
    bytes padded = f.contents;
    // Contents are padded with zeros to whole blocks: 1000 bytes become 1024, 2 blocks.
    padded.resize((padded.size() + BLOCK - 1) / BLOCK * BLOCK, 0);
    const std::size_t blocks = padded.size() / BLOCK;
    std::size_t done = 0;
    while (done < blocks) {
        // Whole 512-byte blocks that fit after one record header; an empty 8192-byte block has
        // 7936 bytes of room, so (7936 - 16) / 512 = 15.
        std::size_t fit = w.room() >= RECORD_HEADER ? (w.room() - RECORD_HEADER) / BLOCK : 0;
        if (fit == 0) {
            // The new block carries this file's context, and the loop tries again with the room it
            // gives.
            w.start_block(&context);
            continue;
        }
        std::size_t n = std::min(fit, blocks - done);
        // A record_blocks of 0 sets no limit.
        if (f.record_blocks > 0)
            n = std::min<std::size_t>(n, f.record_blocks);
        // The address is the 1-based number, within the file, of the record's first block.
        w.record(TYPE_DATA, static_cast<std::uint32_t>(done + 1), padded.data() + done * BLOCK,
                 n * BLOCK, &context);
        done += n;
    }
}

} // namespace

std::uint32_t crc32_of(const std::uint8_t* data, std::size_t n)
{
    // The table of the reflected CRC-32 with polynomial 0xEDB88320 is built on the first call
    // only.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

saveset build_saveset(const saveset_options& o, const std::vector<vms_file>& files)
{
    writer w(o);
    if (o.summary) {
        const bytes s = summary_record(o);
        w.record(TYPE_SUMMARY, 0, s.data(), s.size(), nullptr);
    }
    // Files without a file number are numbered from 100 in list order, sequence 1; files without a
    // directory get 4,4,0.
    std::uint32_t next_number = 100;
    for (const vms_file& f : files) {
        const file_id fid = f.fid.number != 0 ? f.fid : file_id{next_number++, 1, 0};
        const file_id dir = f.directory.number != 0 ? f.directory : file_id{4, 4, 0};
        const bytes context = context_of(f, fid, dir);
        const bytes r = file_record(f, fid, dir);
        // The file record comes before its data, and both give the same context to any block they
        // start.
        w.record(TYPE_FILE, 0, r.data(), r.size(), &context);
        if (f.save_data)
            write_data(w, f, context);
    }
    return w.finish();
}

std::size_t block_offset(const saveset& s, std::uint32_t number)
{
    return std::size_t{number - 1} * s.block_size;
}

void reseal_block(saveset& s, std::uint32_t number)
{
    std::uint8_t* b = &s.bytes[block_offset(s, number)];
    // The CRC flag is read from the block itself, so after bytes were changed the block is sealed
    // again as seal does, CRC or not.
    const bool crc = (b[0x2C] & 1u) == 0;
    put32(b + CRC_AT, 0);
    put16(b + LAST_WORD_AT, 0);
    put32(b + CRC_AT, crc ? crc32_of(b, s.block_size) : 0);
}

void flip_bit(saveset& s, std::uint32_t number, std::size_t offset, unsigned bit)
{
    // at() throws std::out_of_range for an offset past the saveset's end.
    s.bytes.at(block_offset(s, number) + offset) ^= static_cast<std::uint8_t>(1u << bit);
}

std::uint64_t vms_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                       unsigned second)
{
    // Days from 1970-01-01 (civil date), then from 1858-11-17.
    const int y = year - (month <= 2 ? 1 : 0);
    // Eras of 400 years, each of 146097 days; 719468 moves the count from 0000-03-01 to
    // 1970-01-01, and 40587 adds the days from 1858-11-17 to 1970-01-01.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Years start in March: March 1 gives 0 and January 1 gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468 + 40587;
    // For 1970-01-01 00:00:00, days is 40587 and seconds 3506716800, returned as 35067168000000000
    // ticks of 100 ns.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<std::uint64_t>(seconds) * 10000000u;
}

} // namespace ssbuild
