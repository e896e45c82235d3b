// The attribute vocabulary: every text form that is written reads back to
// what it was made from, and text that is not that form is refused.
#include "host/attributes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ods2;

// Formats a tick count as the VMS time text; the tests use it both to label a case and as the text
// that parse_time must turn back into the same count.
std::string time_text(std::uint64_t ticks)
{
    char text[TIME_TEXT];
    format_time(to_vms_time(ticks), text);
    return text;
}

} // namespace

TEST(host_attributes, text_forms_read_back)
{
    // The last three values differ only in their low digits (zero, 1234567 and 500000), so the
    // fraction of the text must carry every digit, trailing zeros included, for the count to come
    // back exact.
    for (const std::uint64_t ticks :
         {std::uint64_t{1}, std::uint64_t{0x00A1'2345'6789'ABCD}, std::uint64_t{35067168000000000},
          std::uint64_t{35067168001234567}, std::uint64_t{35067168000500000}}) {
        SCOPED_TRACE(time_text(ticks));
        EXPECT_EQ(host::parse_time(time_text(ticks)), ticks);
    }
    // All bits clear, all bits set and mixed patterns, so each field's letters must map back to
    // their own bits.
    for (const std::uint16_t p : {0x0000, 0xFFFF, 0xE800, 0x1234, 0xFA00}) {
        char text[PROTECTION_TEXT];
        format_protection(p, text);
        SCOPED_TRACE(text);
        EXPECT_EQ(host::parse_protection(text), p);
    }
    char owner[UIC_TEXT];
    // Octal literals: the group and member must come back as the same numbers.
    format_uic({0377, 017777}, owner);
    const auto parsed = host::parse_uic(owner);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->group, 0377);
    EXPECT_EQ(parsed->member, 017777);
    // A number of 70000 does not fit in 16 bits, so the parsed number field is wider than that;
    // the third field is not checked here.
    const auto fid = host::parse_fid("(70000,12,0)");
    ASSERT_TRUE(fid);
    EXPECT_EQ(fid->number, 70000u);
    EXPECT_EQ(fid->sequence, 12);
    struct {
        std::uint8_t format, attributes, organization;
        std::uint16_t record_size;
        std::uint8_t vfc_size;
        // For VFC with vfc_size 0 the text names 2, and with vfc_size 4 it names 4; for FIX it
        // names the record size.
        std::uint16_t size; // what the text names
    } formats[] = {
        {RECFMT_VARIABLE, RECATTR_IMPLIED_CR, 0, 0, 0, 0},
        {RECFMT_FIXED, 0, 0, 512, 0, 512},
        {RECFMT_VFC, RECATTR_PRINT, 0, 0, 0, 2},
        {RECFMT_VFC, RECATTR_PRINT | RECATTR_NO_SPAN, 0, 0, 4, 4},
        {RECFMT_STREAM_LF, RECATTR_IMPLIED_CR, 0, 0, 0, 0},
        {RECFMT_VARIABLE, RECATTR_FORTRAN | 0x30, 2, 0, 0, 0},
        {RECFMT_UNDEFINED, 0, 0, 0, 0, 0},
    };
    for (const auto& f : formats) {
        file_attributes a;
        a.record_format = f.format;
        a.record_attributes = f.attributes;
        a.organization = f.organization;
        a.record_size = f.record_size;
        a.vfc_size = f.vfc_size;
        char text[RECORD_FORMAT_TEXT];
        format_record_format(a, text);
        SCOPED_TRACE(text);
        // Only format, attributes, organization and the named size are compared, so the extra 0x30
        // bits and organization 2 must survive the text.
        const auto back = host::parse_record_format(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->record_format, f.format);
        EXPECT_EQ(back->record_attributes, f.attributes);
        EXPECT_EQ(back->organization, f.organization);
        EXPECT_EQ(back->size, f.size);
    }
}

TEST(host_attributes, other_text_is_refused)
{
    // Each text differs from an accepted form in one thing: the separator, the month, the missing
    // Z, an empty or eight-digit fraction, or the year.
    for (const char* t :
         {"", "2026-12-10 11:51:00Z", "2026-13-10T11:51:00Z", "2026-12-10T11:51:00",
          "2026-12-10T11:51:00.Z", "2026-12-10T11:51:00.12345678Z", "1800-01-01T00:00:00Z"})
        EXPECT_FALSE(host::parse_time(t)) << t;
    // Too few fields, no parentheses, trailing text, and letters out of order.
    for (const char* t : {"", "(RWED,RWED,RE)", "RWED,RWED,RE,", "(RWED,RWED,RE,)x", "(DERW,,,)"})
        EXPECT_FALSE(host::parse_protection(t)) << t;
    // 9 is not an octal digit, so [1,9] is refused.
    for (const char* t : {"", "[1,9]", "[1,2", "1,2]", "[,]"})
        EXPECT_FALSE(host::parse_uic(t)) << t;
    // 16777216 is refused while 70000 is accepted, and a FID needs all three fields inside
    // parentheses.
    for (const char* t : {"", "(16777216,1,0)", "(1,1)", "1,1,0"})
        EXPECT_FALSE(host::parse_fid(t)) << t;
    for (const char* t : {"", "VARCR", "VAR XX", "FMT 9", "FIX -1"})
        EXPECT_FALSE(host::parse_record_format(t)) << t;
}

TEST(host_attributes, names_and_forms_of_a_file)
{
    file_attributes a;
    a.fid = {12, 3, 0};
    a.owner = {1, 4};
    a.record_format = RECFMT_FIXED;
    a.record_size = 512;
    a.revised = to_vms_time(35067168000000000);
    std::string names;
    for (const host::named_value& v : host::vms_attributes(a, host::CONTENTS_BYTES))
        names += v.name + "=" + v.value + " ";
    // The expected text fixes both the order of the names and the defaults of every field left
    // unset, protection included.
    EXPECT_EQ(names, "fid=(12,3,0) back_link=(0,0,0) owner=[1,4] protection=(RWED,RWED,RWED,RWED) "
                     "record_format=FIX 512 record_size=512 vfc_size=0 "
                     "revised=" +
                         time_text(35067168000000000) +
                         " revision_count=0 file_characteristics=0 contents=bytes ");
}
