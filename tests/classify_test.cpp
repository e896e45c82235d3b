// The text rule: which bytes of a file count as data, which formats can be
// text at all, and the size of the text it gives, fed whole and a byte at a
// time.
#include "records/classify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/record_support.hpp"

namespace {

using namespace ods2;
using namespace records;
using namespace std::string_literals;
using record_support::record;

// Fills only the fields the rule looks at; organization defaults to 0, and the indexed case passes
// 2 and expects bytes.
file_attributes attrs(std::uint8_t format, std::uint8_t attributes, std::uint16_t size = 0,
                      std::uint8_t vfc = 0, std::uint8_t organization = 0)
{
    file_attributes a;
    a.record_format = format;
    a.record_attributes = attributes;
    a.record_size = size;
    a.vfc_size = vfc;
    a.organization = organization;
    return a;
}

// One run's outcome; size is compared only when the case expects text, since a binary verdict
// gives no size.
struct decision {
    bool text = false;
    std::uint64_t size = 0;
};

// Runs start, take and finish in that order, with the input cut into pieces of piece bytes and a
// shorter last one: 20 bytes in pieces of 7 go in as 7, 7 and 6. An empty input makes no take
// call, so finish alone must give the empty-file result.
decision decide_in_pieces(const file_attributes& a, const std::string& in, std::size_t piece)
{
    text_rule rule;
    rule.start(a);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
    for (std::size_t at = 0; at < in.size(); at += piece)
        rule.take(bytes + at, std::min(piece, in.size() - at));
    rule.finish();
    return {rule.is_text(), rule.text_size()};
}

} // namespace

TEST(text_rule, a_nul_in_the_data_makes_bytes_a_nul_elsewhere_does_not)
{
    const file_attributes var = attrs(RECFMT_VARIABLE, RECATTR_IMPLIED_CR);
    // The VFC header here is 2 bytes of print control, so the first two bytes of each record are
    // not data, whatever their value.
    const file_attributes prn = attrs(RECFMT_VFC, RECATTR_PRINT, 0, 2);
    const file_attributes ftn = attrs(RECFMT_VARIABLE, RECATTR_FORTRAN);
    const file_attributes fix = attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR, 3);
    // With no span, a 300-byte record cannot start in the 212 bytes left after the first one. The
    // second record therefore starts at the next 512-byte block, and those 212 bytes are not data.
    const file_attributes nospan = attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR | RECATTR_NO_SPAN, 300);
    // size is the length of the converted text, line ends included: the first case gives "abc\n"
    // and "d\n", 4 + 2 = 6. A record cut short counts only the bytes it has, so "ab\n" plus "xy"
    // gives 5.
    const struct {
        const char* what;
        file_attributes a;
        std::string in;
        bool text;
        std::uint64_t size;     // of the text, when text
        bool by_format = false; // bytes whatever the data
    } cases[] = {
        // length words below 256 and pad bytes hold NULs: they are not data
        {"variable: lines, NUL pad bytes", var, record("abc", '\0') + record("d", '\0'), true, 6},
        {"variable: a NUL inside a record", var, record("ab\0c"s), false, 0},
        {"variable: a NUL as the last data byte", var, record("ab") + record("c\0"s), false, 0},
        {"variable: the unused rest of a block is not data", var,
         record("ab") + "\xFF\xFF"s + std::string(506, '\0') + record("cd"), true, 6},
        {"VFC: a header of NULs is not data", prn, record("\0\0line"s), true, 5},
        {"VFC: a NUL after the header is", prn, record("\x01\x8Dli\0e"s), false, 0},
        {"Fortran: a NUL control byte is not data", ftn, record("\0ab"s), true, 3},
        {"fixed with carriage control: NUL pad bytes", fix, "abc\0def\0"s, true, 8},
        {"fixed with carriage control: a NUL in a record", fix, "a\0c\0"s, false, 0},
        {"fixed, no span: the rest of a block is not data", nospan,
         std::string(300, 'a') + std::string(212, '\0') + std::string(300, 'b'), true, 602},
        {"stream: text", attrs(RECFMT_STREAM, RECATTR_IMPLIED_CR), "a\r\nb\r\n", true, 4},
        {"stream-LF: a NUL anywhere", attrs(RECFMT_STREAM_LF, 0), "a\nb\0\n"s, false, 0},
        {"stream-CR: text", attrs(RECFMT_STREAM_CR, 0), "a\rb\r", true, 4},
        // bytes whatever the data
        {"fixed without carriage control", attrs(RECFMT_FIXED, 0, 512), "text\n", false, 0, true},
        {"fixed with a record size of 0", attrs(RECFMT_FIXED, RECATTR_IMPLIED_CR, 0), "text", false,
         0, true},
        {"undefined", attrs(RECFMT_UNDEFINED, RECATTR_IMPLIED_CR), "text\n", false, 0, true},
        {"an unknown format", attrs(9, RECATTR_IMPLIED_CR), "text\n", false, 0, true},
        {"indexed", attrs(RECFMT_VARIABLE, RECATTR_IMPLIED_CR, 0, 0, 2), record("abc"), false, 0,
         true},
        // empty, and cut short
        {"an empty record file", var, "", true, 0},
        {"a record cut short, as far as it goes", var, record("ab") + "\x05\x00xy"s, true, 5},
        {"a NUL in a record cut short", var, "\x05\x00x\0"s, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is fed a byte at a time, then in pieces of 7 that split records and length
        // words at shifting points, then in a single call, since size + 1 exceeds the whole input.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.in.size() + 1}) {
            const decision d = decide_in_pieces(c.a, c.in, piece);
            EXPECT_EQ(d.text, c.text) << "in pieces of " << piece;
            if (c.text) {
                EXPECT_EQ(d.size, c.size) << "in pieces of " << piece;
            }
        }
        // bytes_by_format looks at the attributes alone. It must be true only for the cases marked
        // bytes, and false for record and stream files even when their data holds a NUL.
        EXPECT_EQ(bytes_by_format(c.a), c.by_format);
    }
}

namespace {

// A file's bytes in memory, counting what is read of them.
class counted_input final : public records::byte_input {
  public:
    explicit counted_input(std::string bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
    [[nodiscard]] records::read_error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                           std::size_t& got) override
    {
        // got is what is left past offset, at most n, so a read at the end gives 0 bytes; offset
        // must not exceed the size. The running total in read_bytes shows how far decide read.
        got = std::min<std::size_t>(n, bytes_.size() - offset);
        std::memcpy(out, bytes_.data() + offset, got);
        read_bytes += got;
        return {};
    }
    std::uint64_t read_bytes = 0;

  private:
    std::string bytes_;
};

} // namespace

// decide reads a whole input for a text file, and stops at the piece that
// holds the first NUL of a binary one; a format that decides alone is not read.
TEST(text_rule, decide_reads_no_further_than_it_must)
{
    const file_attributes var = attrs(RECFMT_VARIABLE, RECATTR_IMPLIED_CR);
    std::string text;
    // 2000 short records make an input many times the 512-byte buffer, so reading it whole takes
    // many calls.
    for (int i = 0; i < 2000; ++i)
        text += record("line " + std::to_string(i));
    std::uint8_t buffer[512];
    // One rule serves all three calls, and each verdict is checked before the next call.
    text_rule rule;

    counted_input whole(text);
    EXPECT_FALSE(decide(whole, var, buffer, sizeof buffer, rule));
    EXPECT_TRUE(rule.is_text());
    EXPECT_EQ(whole.read_bytes, text.size());

    // The NUL is the second data byte of the first record, well inside the first 512 bytes, so
    // decide should stop after one full buffer.
    counted_input binary(record("\x01\0\x02"s) + text);
    EXPECT_FALSE(decide(binary, var, buffer, sizeof buffer, rule));
    EXPECT_FALSE(rule.is_text());
    EXPECT_EQ(binary.read_bytes, sizeof buffer);

    // Fixed records without carriage control are bytes whatever they hold, so decide has no need
    // to read.
    counted_input fixed(text);
    EXPECT_FALSE(decide(fixed, attrs(RECFMT_FIXED, 0, 512), buffer, sizeof buffer, rule));
    EXPECT_FALSE(rule.is_text());
    EXPECT_EQ(fixed.read_bytes, 0u);
}
