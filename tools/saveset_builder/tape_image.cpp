// Tape images: records framed by their lengths, tape marks, ANSI labels.
#include "saveset_builder/saveset_builder.hpp"

#include <algorithm>
#include <cstdio>

namespace ssbuild {

namespace {

using bytes = std::vector<std::uint8_t>;

// Writes v low byte first, as the tape's length words are little-endian.
void add32(bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Puts the record's length both before and after the data. With pad_odd, a 5-byte record takes 4 +
// 5 + 1 + 4 = 14 bytes, and both lengths say 5: the pad byte is counted in neither.
void tape_record(bytes& out, const std::uint8_t* data, std::size_t n, bool pad_odd)
{
    add32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), data, data + n);
    if (n % 2 != 0 && pad_odd)
        out.push_back(0);
    add32(out, static_cast<std::uint32_t>(n));
}

// A tape mark is a length word of zero with no data after it.
void tape_mark(bytes& out)
{
    add32(out, 0);
}

// An 80-byte label: fields placed at their columns, blanks elsewhere.
class label {
  public:
    explicit label(const char* id) { put(0, id); }
    label& put(std::size_t at, const std::string& s)
    {
        // Copies at most 80 - at characters, so text running past column 80 is cut off there.
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), 80 - at)),
                  text_.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }
    label& number(std::size_t at, unsigned long v, int digits)
    {
        char buf[16];
        // Zero-pads to digits columns: number(31, 3, 4) puts "0003". A value too wide for digits
        // takes more columns.
        std::snprintf(buf, sizeof buf, "%0*lu", digits, v);
        return put(at, buf);
    }
    void write(bytes& out, bool pad_odd) const
    {
        tape_record(out, reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size(),
                    pad_odd);
    }

  private:
    std::string text_ = std::string(80, ' ');
};

void file_labels(bytes& out, const char* one, const char* two, const saveset& s,
                 const tape_options& o, unsigned sequence, unsigned long blocks)
{
    std::string id = s.name;
    // Pads or cuts the name to 17 characters, so the volume at column 21 always lands in its own
    // field.
    id.resize(17, ' ');
    label(one)
        .put(4, id)
        .put(21, o.volume)
        .number(27, 1, 4)
        .number(31, sequence, 4)
        .number(35, 1, 4)
        .number(39, 0, 2)
        .put(41, " 99001 00000 ")
        .number(54, blocks, 6)
        .put(60, "DECFILE11A")
        .write(out, o.pad_odd);
    label(two)
        .put(4, "F")
        .number(5, s.block_size, 5)
        .number(10, s.block_size, 5)
        .write(out, o.pad_odd);
}

} // namespace

bytes build_tape(const std::vector<saveset>& savesets, const tape_options& o)
{
    bytes out;
    if (o.labels)
        label("VOL1").put(4, o.volume).put(79, "3").write(out, o.pad_odd);
    unsigned sequence = 0;
    for (const saveset& s : savesets) {
        ++sequence;
        if (o.labels) {
            // Header labels state 0 blocks; the EOF labels below state s.blocks.
            file_labels(out, "HDR1", "HDR2", s, o, sequence, 0);
            tape_mark(out);
        }
        // Each block, XOR blocks included, becomes one record of block_size bytes.
        for (std::uint32_t n = 0; n < s.blocks; ++n)
            tape_record(out, s.bytes.data() + std::size_t{n} * s.block_size, s.block_size,
                        o.pad_odd);
        tape_mark(out);
        if (o.labels) {
            file_labels(out, "EOF1", "EOF2", s, o, sequence, s.blocks);
            tape_mark(out);
        }
    }
    // With at least one saveset, this follows the mark after the last file's records or labels, so
    // two marks end the image.
    tape_mark(out);
    return out;
}

} // namespace ssbuild
