// The record converter: a table of tiny records for each format, and the
// streaming converter fed in random pieces against a whole-buffer reference.
#include "records/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/record_support.hpp"

namespace {

using namespace ods2;
using namespace records;

using namespace std::string_literals;
using record_support::record;

// Sets the fields the converter reads; organization stays at its default of 0, and a test that
// needs another value sets it afterwards.
file_attributes attrs(std::uint8_t format, std::uint8_t attributes, std::uint16_t size = 0,
                      std::uint8_t vfc = 0)
{
    file_attributes a;
    a.record_format = format;
    a.record_attributes = attributes;
    a.record_size = size;
    a.vfc_size = vfc;
    return a;
}

// truncated is copied from the converter once finishing is done. It is true when the input ended
// inside a length word, a header, a control byte or a record's data.
struct result {
    std::string text;
    bool truncated = false;
};

// Converts the whole input, handed over in pieces of at most piece bytes, with
// at most room bytes of output per call.
result convert(const file_attributes& a, const std::string& in, std::int32_t mode = CONVERT_AUTO,
               std::size_t piece = SIZE_MAX, std::size_t room = 4096)
{
    // Drives the converter as a caller would: start_conversion once, convert_bytes until the input
    // is used up, then finish_conversion until it has nothing more. With piece = SIZE_MAX the
    // whole input goes in one call.
    record_converter c;
    start_conversion(c, a, mode);
    result r;
    std::vector<std::uint8_t> out(room);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t at = 0;
    int idle = 0;
    while (at < in.size()) {
        const std::size_t n = std::min(piece, in.size() - at);
        std::size_t consumed = 0;
        const std::size_t w = convert_bytes(c, bytes + at, n, consumed, out.data(), out.size());
        // Every call must take all it is offered unless it filled the output, so a caller can
        // always feed the next piece whenever output has room.
        EXPECT_TRUE(consumed == n || w == out.size()) << "took less without a full output";
        r.text.append(reinterpret_cast<const char*>(out.data()), w);
        at += consumed;
        // idle counts calls in a row that neither took input nor wrote output; a third such call
        // ends the loop with a failure rather than looping forever.
        idle = consumed == 0 && w == 0 ? idle + 1 : 0;
        if (idle > 2) {
            ADD_FAILURE() << "no progress at " << at;
            break;
        }
    }
    // A full buffer from finish_conversion may mean more is held back, so it is called again until
    // it writes less than room; with room 1 that is one call per byte. The cap ends a converter
    // that never runs dry.
    for (int calls = 0; calls < 100000; ++calls) {
        const std::size_t w = finish_conversion(c, out.data(), out.size());
        r.text.append(reinterpret_cast<const char*>(out.data()), w);
        if (w < out.size())
            break;
    }
    r.truncated = c.truncated;
    return r;
}

std::string repeat(const std::string& s, std::size_t n)
{
    std::string r;
    for (std::size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

// truncated defaults to false, so only the cases that are cut short name it.
struct format_case {
    const char* what;
    file_attributes a;
    std::string in;
    std::string out;
    bool truncated = false;
};

void run_table(const std::vector<format_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const result r = convert(c.a, c.in);
        EXPECT_EQ(r.text, c.out);
        EXPECT_EQ(r.truncated, c.truncated);
        // the same, a byte at a time in and out
        const result small = convert(c.a, c.in, CONVERT_AUTO, 1, 1);
        EXPECT_EQ(small.text, c.out);
        EXPECT_EQ(small.truncated, c.truncated);
    }
}

} // namespace

TEST(convert_bytes, variable_records_become_lines)
{
    const file_attributes var = attrs(RECFMT_VARIABLE, RECATTR_IMPLIED_CR);
    // The data lengths 3, 0 and 2 cover a pad byte after an odd record and an empty record giving
    // an empty line.
    const std::string first = record("abc") + record("") + record("de");
    // In the first 0xFFFF case, record("ab") takes 4 bytes, the mark 2 more, and 506 filler bytes
    // bring the block to 512, where "cd" starts. In the second, a 508-byte record takes 510 bytes,
    // so its mark is the block's last word.
    std::vector<format_case> cases = {
        {"odd, empty and even records", var, first, "abc\n\nde\n"},
        {"no attributes: still a line per record", attrs(RECFMT_VARIABLE, 0), first, "abc\n\nde\n"},
        {"bytes inside a record are kept", var, record("a\nb\rc\0"s), "a\nb\rc\0\n"s},
        {"a record crosses a block", var, record(std::string(600, 'q')) + record("z"),
         std::string(600, 'q') + "\nz\n"},
        {"0xFFFF ends the block's records", var,
         record("ab") + "\xFF\xFF" + std::string(506, '\x55') + record("cd"), "ab\ncd\n"},
        {"0xFFFF in the block's last word", var,
         record(std::string(508, 'm')) + "\xFF\xFF" + record("n"), std::string(508, 'm') + "\nn\n"},
        // a record cut short is given as far as it goes: no line end is invented
        {"the end of file inside a record", var, record("hello") + "\x05\x00wor"s, "hello\nwor",
         true},
        {"the end of file inside a length word", var, record("ab") + "\x07"s, "ab\n", true},
        {"a length runs past the end of file", var, record("ab") + "\xFF\x7F" + "cd", "ab\ncd",
         true},
        {"the end of file before a pad byte", var, "\x01\x00z"s, "z\n"},
        {"an empty file", var, "", ""},
    };
    run_table(cases);
}

TEST(convert_bytes, vfc_records_lose_their_header)
{
    const file_attributes vfc = attrs(RECFMT_VFC, RECATTR_IMPLIED_CR, 0, 2);
    const file_attributes vfc3 = attrs(RECFMT_VFC, RECATTR_IMPLIED_CR, 0, 3);
    const file_attributes prn = attrs(RECFMT_VFC, RECATTR_PRINT, 0, 2);
    const file_attributes prn0 = attrs(RECFMT_VFC, RECATTR_PRINT, 0, 0); // 0 stands for 2
    // With print control, the first header byte is the control before the data and the second the
    // one after. The printer model below reads 0x01 as one line feed, 0x8D as a carriage return,
    // 0x8C as a form feed and 0 as nothing, and it drops one leading line feed while the output is
    // still empty.
    std::vector<format_case> cases = {
        {"a header of 2", vfc,
         record("\x01\x8D"s
                "abc") +
             record("\x11\x22xy"),
         "abc\nxy\n"},
        {"a header of 3", vfc3, record("HHHabc") + record("HHH"), "abc\n\n"},
        {"the usual print records", prn,
         record("\x01\x8D"s
                "one") +
             record("\x01\x8D"s
                    "two"),
         "one\ntwo\n"},
        {"a vfc size of 0 is 2", prn0,
         record("\x01\x8D"s
                "one"),
         "one\n"},
        {"double spacing: a blank line before each", prn,
         record("\x02\x8D"s
                "a") +
             record("\x02\x8D"s
                    "b"),
         "\na\n\nb\n"},
        {"a form feed before, then a carriage return", prn,
         record("\x01\x8D"s
                "a") +
             record("\x8C\x8D"s
                    "page") +
             record("\x01\x8D"s
                    "b"),
         "a\n\fpage\nb\n"},
        {"line feeds after the data", prn,
         record("\x00\x01"s
                "a") +
             record("\x00\x03"s
                    "b"),
         "a\nb\n\n\n"},
        {"a prefix of 1 and nothing after: lines end at the next line feed", prn,
         record("\x01\x00"s
                "a") +
             record("\x01\x00"s
                    "b"),
         "a\nb\n"},
        {"overprinting: no line feed after a carriage return", prn,
         record("\x01\x8D"s
                "abc") +
             record("\x00\x8D"s
                    "___"),
         "abc\r___\n"},
        {"a device channel is one line feed", prn,
         record("\xC3\x8D"s
                "a") +
             record("\xC1\x8D"s
                    "b"),
         "a\nb\n"},
        {"a C0 character after the data", prn,
         record("\x01\x87"s
                "bell"),
         "bell\a\n"},
        {"a record shorter than its header", prn,
         record("\x01"s) + record("") +
             record("\x01\x8D"s
                    "x"),
         "\n\nx\n"},
        {"the end of file inside the header", prn,
         record("\x01\x8D"s
                "a") +
             "\x04\x00\x01"s,
         "a\n", true},
        {"print control on a record crossing blocks", prn,
         record("\x01\x8D"s + std::string(520, 'r')), std::string(520, 'r') + "\n"},
    };
    run_table(cases);
}

TEST(convert_bytes, fortran_carriage_control)
{
    const file_attributes ftn = attrs(RECFMT_VARIABLE, RECATTR_FORTRAN);
    // Records of 3 bytes are odd, so each is followed by a pad byte, 0xEE in the case below.
    const file_attributes ftn_fix = attrs(RECFMT_FIXED, RECATTR_FORTRAN, 3);
    // The control byte is the first of the record's data and is not written. A record ends in a
    // carriage return that is held: the next record's new line turns it into one '\n', while "+"
    // or NUL writes it as '\r' for overprinting.
    std::vector<format_case> cases = {
        {"space: a new line each", ftn, record(" ab") + record(" cd"), "ab\ncd\n"},
        {"0: a blank line first", ftn, record(" ab") + record("0cd"), "ab\n\ncd\n"},
        {"1: a form feed first", ftn, record(" ab") + record("1cd"), "ab\n\fcd\n"},
        {"+: overprint", ftn, record(" ab") + record("+__"), "ab\r__\n"},
        {"$: a prompt, no line end after it", ftn, record("$name? ") + record(" yes"),
         "name? \nyes\n"},
        {"NUL: no control", ftn, record(" ab") + record("\0cd"s), "ab\rcd\n"},
        {"any other byte: a space", ftn, record("Xab") + record("*cd"), "ab\ncd\n"},
        {"an empty record: a line", ftn, record(" a") + record("") + record(" b"), "a\n\nb\n"},
        {"0 first in the file: one blank line", ftn, record("0a"), "\na\n"},
        {"fixed records with Fortran control", ftn_fix,
         " ab\xEE"
         "0cd\xEE"
         "+__\xEE"s,
         "ab\n\ncd\r__\n"},
        {"the end of file after the control byte", ftn, record(" a") + "\x03\x00 "s, "a\n", true},
    };
    run_table(cases);
}

TEST(convert_bytes, fixed_records)
{
    const file_attributes cr4 = attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR, 4);
    const file_attributes cr3 = attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR, 3);
    const file_attributes nospan = attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR | RECATTR_NO_SPAN, 200);
    const file_attributes plain = attrs(RECFMT_FIXED, 0, 512);
    // Two 200-byte records fill 400 bytes of the first block. The third would end past 512, so 112
    // filler bytes bring it to the next block.
    const std::string three_blocks_of_200 = std::string(200, 'a') + std::string(200, 'b') +
                                            std::string(112, '\0') + std::string(200, 'c');
    // In the spanning case, 514 bytes of 4-byte records give 128 whole records, the last being
    // "xxyy". Then "zz" is cut short: the result is truncated, with no line end.
    std::vector<format_case> cases = {
        {"implied CR: a line each", cr4, "abcdefgh", "abcd\nefgh\n"},
        {"odd size: a pad byte after each", cr3,
         "abc\xEE"
         "def\xEE"s,
         "abc\ndef\n"},
        {"no span: a record does not cross a block", nospan, three_blocks_of_200,
         std::string(200, 'a') + "\n" + std::string(200, 'b') + "\n" + std::string(200, 'c') +
             "\n"},
        {"spanning records cross blocks", cr4, std::string(510, 'x') + "yyzz",
         repeat("xxxx\n", 127) + "xxyy\nzz", true},
        {"without carriage control: the bytes", plain, "ab\0\n\xFF"s, "ab\0\n\xFF"s},
        {"a record size of 0: the bytes", attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR, 0), "abc", "abc"},
        {"the end of file inside a record", cr4, "abcdef", "abcd\nef", true},
    };
    run_table(cases);
}

TEST(convert_bytes, stream_formats_give_lines_ending_in_lf)
{
    const file_attributes stm = attrs(RECFMT_STREAM, RECATTR_IMPLIED_CR);
    const file_attributes stmlf = attrs(RECFMT_STREAM_LF, RECATTR_IMPLIED_CR);
    const file_attributes stmcr = attrs(RECFMT_STREAM_CR, RECATTR_IMPLIED_CR);
    // Only a CR directly before an LF is dropped: in "a\rb\r\r\nc\r" the first, second and last
    // CRs stay.
    std::vector<format_case> cases = {
        {"stream: CR LF becomes LF", stm, "a\r\nb\r\n", "a\nb\n"},
        {"stream: LF, FF and VT stay", stm, "a\nb\fc\vd\n", "a\nb\fc\vd\n"},
        {"stream: a lone CR stays", stm, "a\rb\r\r\nc\r", "a\rb\r\nc\r"},
        {"stream: no line end is added", stm, "a\r\nlast", "a\nlast"},
        {"stream-LF: the bytes", stmlf, "ab\ncd\r\n\0"s, "ab\ncd\r\n\0"s},
        {"stream-CR: CR becomes LF", stmcr, "ab\rcd\r\n", "ab\ncd\n\n"},
        {"undefined: the bytes", attrs(RECFMT_UNDEFINED, 0),
         "\x03\x00"
         "abc"s,
         "\x03\x00"
         "abc"s},
        {"an unknown format: the bytes", attrs(9, RECATTR_IMPLIED_CR),
         "\x03\x00"
         "abc"s,
         "\x03\x00"
         "abc"s},
    };
    run_table(cases);
}

TEST(convert_bytes, raw_gives_the_bytes_for_every_format)
{
    // The input holds a length word, CR LF and a print-control pair, so any conversion other than
    // raw would change the bytes.
    const std::string in = record("abc") + "\r\n\x01\x8D"s;
    // Formats 0 to 7 are tried with attribute masks from none to all of the low four bits, fed in
    // pieces of 3 with 5 bytes of room.
    for (std::uint8_t format = 0; format < 8; ++format) {
        for (std::uint8_t attributes : {0, 1, 2, 4, 8, 15}) {
            const result r = convert(attrs(format, attributes, 3, 2), in, CONVERT_RAW, 3, 5);
            EXPECT_EQ(r.text, in);
            EXPECT_FALSE(r.truncated);
        }
    }
}

TEST(convert_bytes, other_organizations_give_the_bytes)
{
    file_attributes a = attrs(RECFMT_VARIABLE, RECATTR_IMPLIED_CR);
    a.organization = 2; // indexed
    // Any organization other than 0 keeps the bytes, length word included.
    EXPECT_EQ(convert(a, record("abc")).text, record("abc"));
}

namespace {

// The printer model over a whole string, for the reference below.
struct reference_printer {
    std::string out;
    bool held = false; // a carriage return not yet written

    // Writes one control code. Codes 1 to 0x7F write that many line feeds, and 0xC0 to 0xFF write
    // one. Codes 0x80 to 0xBF write the control character code & 0x1F, except that 0x8A is a line
    // feed and 0x8D a carriage return. Code 0 writes nothing but a held carriage return.
    void control(std::uint8_t code, bool leading)
    {
        const bool was_held = held;
        // A carriage return held from the last record is dropped when line feeds follow, since the
        // line feed alone ends that line.
        held = false;
        if (code == 0) {
            if (was_held)
                out += '\r';
            return;
        }
        const char ch = static_cast<char>(code & 0x1F);
        if ((code & 0xC0) != 0x80 || ch == '\n') {
            std::size_t feeds = (code & 0x80) == 0 ? code : 1;
            // The file's first line needs no line feed before it: a leading 0x02 at the start
            // gives one '\n', the blank line the Fortran "0" case expects.
            if (leading && out.empty() && !was_held)
                --feeds;
            out.append(feeds, '\n');
        } else if (ch == '\r') {
            // A carriage return before the data, or one after a held one, is written at once. One
            // after the data is held, so the next record decides between a new line and
            // overprinting.
            if (leading || was_held)
                out += '\r';
            else
                held = true;
        } else {
            // A held carriage return before another control character becomes a line end: 0x8C
            // after "a" gives "a\n\f".
            if (was_held)
                out += '\n';
            out += ch;
        }
    }
};

// Turns a Fortran control byte into the prefix and postfix codes the printer model takes. The
// default is one line feed before and a carriage return after.
void fortran(std::uint8_t first, std::uint8_t& prefix, std::uint8_t& postfix)
{
    prefix = 0x01;
    postfix = 0x8D;
    if (first == '0')
        prefix = 0x02;
    else if (first == '1')
        prefix = 0x8C;
    else if (first == '+')
        prefix = 0;
    else if (first == '$')
        postfix = 0;
    else if (first == 0)
        prefix = postfix = 0;
}

// Records taken from the whole input at once, by position.
result reference_records(const file_attributes& a, const std::string& in)
{
    // Walks the input by position. Variable and VFC records start with a little-endian length
    // word, while fixed ones have record_size bytes; each odd-length record is followed by a pad
    // byte. Records without print or Fortran control still get a line feed before and a carriage
    // return after, so each becomes a line.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    const bool length_words = a.record_format == RECFMT_VARIABLE || a.record_format == RECFMT_VFC;
    const bool prn = a.record_format == RECFMT_VFC && (a.record_attributes & RECATTR_PRINT);
    const bool ftn = !prn && (a.record_attributes & RECATTR_FORTRAN);
    reference_printer p;
    result r;
    bool cut = false; // the last record's data was cut short: nothing is added after it
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t length = a.record_size;
        if (length_words) {
            // Fewer than two bytes left for a length word means the file ended inside one.
            if (pos + 2 > in.size()) {
                r.truncated = true;
                break;
            }
            length = byte(pos) | byte(pos + 1) << 8;
            pos += 2;
            if (length == 0xFFFF) {
                // 0xFFFF marks the rest of the block unused: a mark read at 4 leaves pos at 6, and
                // (6 + 511) / 512 * 512 = 512, the next block.
                pos = (pos + 511) / 512 * 512;
                continue;
            }
        } else {
            // With no span, a record that would cross a block boundary starts at the next block
            // instead. For example, size 200 pads to 200, and at pos 400, 400 + 200 > 512, so pos
            // moves to 512. A record larger than a block, or one at a block's start, stays where
            // it is.
            const std::size_t padded = length + (length & 1);
            if ((a.record_attributes & RECATTR_NO_SPAN) && pos % 512 != 0 && padded <= 512 &&
                pos % 512 + padded > 512) {
                pos = (pos + 511) / 512 * 512;
                continue;
            }
        }
        const std::size_t end = pos + length;
        // The VFC header is vfc_size bytes, or 2 when that is 0, but never more than the record. A
        // 1-byte record therefore has a 1-byte header and keeps the default postfix.
        const std::size_t header = a.record_format == RECFMT_VFC
                                       ? std::min<std::size_t>(a.vfc_size ? a.vfc_size : 2, length)
                                       : 0;
        if (pos + header > in.size()) {
            r.truncated = true;
            break;
        }
        std::uint8_t prefix = 0x01;
        std::uint8_t postfix = 0x8D;
        if (prn) {
            if (header >= 1)
                prefix = byte(pos);
            if (header >= 2)
                postfix = byte(pos + 1);
        }
        pos += header;
        // An empty record takes no control byte and keeps the defaults, so it still gives a line.
        if (ftn && end > pos) {
            if (pos >= in.size()) {
                r.truncated = true;
                break;
            }
            fortran(byte(pos++), prefix, postfix);
        }
        p.control(prefix, true);
        // Data runs to the record's end or the end of file, whichever comes first.
        p.out.append(in, pos, std::min(end, in.size()) - pos);
        // A record cut short ends the output with its last byte; no postfix and no final line end
        // follow.
        if (end > in.size()) {
            r.truncated = true;
            cut = true;
            break;
        }
        p.control(postfix, false);
        // The pad byte after an odd length is skipped. When it lies past the end of file, the loop
        // just ends, with no truncation.
        pos = end + (length & 1);
    }
    // Unless the last record was cut, a held carriage return, or non-empty output not ending in a
    // line feed, gets one final '\n'.
    if (!cut && (p.held || (!p.out.empty() && p.out.back() != '\n')))
        p.out += '\n';
    r.text = p.out;
    return r;
}

// Only organization 0 in auto mode converts. Variable, VFC and fixed records with a size and
// carriage control go through the record walk. Everything else keeps its bytes, except that stream
// drops each CR before an LF and stream-CR turns every CR into an LF.
result reference(const file_attributes& a, std::int32_t mode, const std::string& in)
{
    const bool sequential = a.organization == 0 && mode == CONVERT_AUTO;
    const bool carriage = (a.record_attributes & (RECATTR_FORTRAN | RECATTR_IMPLIED_CR)) != 0;
    if (sequential && (a.record_format == RECFMT_VARIABLE || a.record_format == RECFMT_VFC ||
                       (a.record_format == RECFMT_FIXED && a.record_size != 0 && carriage)))
        return reference_records(a, in);
    result r;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (sequential && a.record_format == RECFMT_STREAM && in[i] == '\r' && i + 1 < in.size() &&
            in[i + 1] == '\n')
            continue; // the LF that follows stands for both
        if (sequential && a.record_format == RECFMT_STREAM_CR && in[i] == '\r')
            r.text += '\n';
        else
            r.text += in[i];
    }
    return r;
}

// Input that is mostly records of small lengths, with now and then an
// unused-rest mark, a long length, or bytes of carriage control.
std::string random_input(std::mt19937& rng, std::size_t records)
{
    // Fortran control bytes, print-control codes and plain bytes are put at the front of records,
    // so that each format's control paths are exercised.
    static const char controls[] = {' ',    '0',    '1',    '+',    '$',    '\0', 'x',  '\x01',
                                    '\x8D', '\x8C', '\x02', '\xC1', '\x87', '\r', '\n', '\x7F'};
    std::string s;
    for (std::size_t i = 0; i < records; ++i) {
        // One kind in 16 is a 0xFFFF mark, and one is a long length up to 699 that can cross
        // blocks or run past the end. The rest are lengths of up to 11 bytes.
        const unsigned kind = rng() % 16;
        if (kind == 0) {
            s += "\xFF\xFF";
            // Filler runs from just after the mark to the next multiple of 512; when the mark ends
            // exactly on one, the outer % 512 makes the filler 0 bytes.
            s += std::string((512 - s.size() % 512) % 512, '\x55');
            continue;
        }
        const std::size_t length = kind == 1 ? rng() % 700 : rng() % 12;
        // Low byte first, to match the little-endian length word the reference reads.
        s += static_cast<char>(length & 0xFF);
        s += static_cast<char>(length >> 8);
        for (std::size_t j = 0; j < length; ++j)
            s += j < 3 && rng() % 2 ? controls[rng() % sizeof controls] : "ab\r\n"[rng() % 4];
        if (length % 2)
            s += '\xEE';
    }
    // One input in three is cut to a random shorter length, possibly empty.
    if (rng() % 3 == 0 && !s.empty())
        s.resize(rng() % s.size()); // the end of file anywhere
    return s;
}

} // namespace

TEST(convert_bytes, pieces_and_tiny_outputs_give_what_the_whole_input_gives)
{
    // The fixed seed makes every round repeatable from its number in the trace.
    std::mt19937 rng(12);
    for (int round = 0; round < 3000; ++round) {
        file_attributes a;
        a.record_format = static_cast<std::uint8_t>(rng() % 8);
        a.record_attributes = static_cast<std::uint8_t>(rng() % 16);
        // Record sizes are mostly 0 to 8, and a quarter of the time up to 599, so fixed records
        // can exceed a block or cross one.
        a.record_size = static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() % 600 : rng() % 9);
        a.vfc_size = static_cast<std::uint8_t>(rng() % 5);
        // One round in 20 has organization 1, and one in 10 runs in raw mode; both keep the bytes.
        a.organization = rng() % 20 == 0 ? 1 : 0;
        const std::int32_t mode = rng() % 10 == 0 ? CONVERT_RAW : CONVERT_AUTO;
        const std::string in = random_input(rng, 1 + rng() % 40);
        const std::size_t piece = 1 + rng() % 40;
        const std::size_t room = 1 + rng() % 9;
        SCOPED_TRACE(testing::Message()
                     << "round " << round << " format " << int(a.record_format) << " attributes "
                     << int(a.record_attributes) << " size " << a.record_size << " vfc "
                     << int(a.vfc_size) << " piece " << piece << " room " << room);
        const result want = reference(a, mode, in);
        const result got = convert(a, in, mode, piece, room);
        // ASSERT stops at the first round that differs, so the trace names just that one.
        ASSERT_EQ(got.text, want.text);
        ASSERT_EQ(got.truncated, want.truncated);
        // The same input in one call, with 4096 bytes of room, must give the same text.
        EXPECT_EQ(convert(a, in, mode).text, want.text);
    }
}

TEST(converts_to_text, record_and_stream_files_give_text)
{
    // Record and stream files give text. Fixed records without carriage control or without a size
    // do not, and neither do undefined, unknown and indexed files.
    EXPECT_TRUE(converts_to_text(attrs(RECFMT_VARIABLE, 0)));
    EXPECT_TRUE(converts_to_text(attrs(RECFMT_VFC, RECATTR_PRINT)));
    EXPECT_TRUE(converts_to_text(attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR, 80)));
    EXPECT_TRUE(converts_to_text(attrs(RECFMT_STREAM_LF, 0)));
    EXPECT_TRUE(converts_to_text(attrs(RECFMT_STREAM, RECATTR_IMPLIED_CR)));
    EXPECT_TRUE(converts_to_text(attrs(RECFMT_STREAM_CR, 0)));
    EXPECT_FALSE(converts_to_text(attrs(RECFMT_FIXED, 0, 512)));
    EXPECT_FALSE(converts_to_text(attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR, 0)));
    EXPECT_FALSE(converts_to_text(attrs(RECFMT_UNDEFINED, RECATTR_IMPLIED_CR)));
    EXPECT_FALSE(converts_to_text(attrs(9, RECATTR_IMPLIED_CR)));
    file_attributes indexed = attrs(RECFMT_VARIABLE, RECATTR_IMPLIED_CR);
    indexed.organization = 2;
    EXPECT_FALSE(converts_to_text(indexed));
}
