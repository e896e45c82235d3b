// Attributes as named text values, and their text forms read back.
#include "host/attributes.hpp"

#include <algorithm>
#include <charconv>

#include "host/time_zone.hpp"

namespace host {

using namespace ods2;

namespace {

// Gives a file id as "(number,sequence,rvn)" in decimal, the form parse_fid reads back; number 12,
// sequence 3 and rvn 0 give "(12,3,0)".
std::string fid_text(const file_id& f)
{
    // appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) on "(" + std::string
    std::string text = "(";
    text.append(std::to_string(f.number)).append(",").append(std::to_string(f.sequence));
    return text.append(",").append(std::to_string(f.rvn)).append(")");
}

// Appends the name and the time's text only when the time is known, so an unknown date leaves no
// entry at all rather than an empty value.
void add_time(std::vector<named_value>& out, const char* name, const vms_time& t)
{
    if (!t.known)
        return;
    char text[TIME_TEXT];
    format_time(t, text);
    out.push_back({name, text});
}

// The unsigned number at the start of text in base; its length in used.
template <typename T> std::optional<T> number_at(std::string_view text, int base, std::size_t& used)
{
    T value{};
    // from_chars for an unsigned T takes no sign, space or "0x" prefix, and reports a value too
    // large for T as an error, so "300" as a uint8_t gives nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // An empty run of digits is rejected here, since from_chars then leaves end at the start.
    if (ec != std::errc{} || end == text.data())
        return std::nullopt;
    used = static_cast<std::size_t>(end - text.data());
    return value;
}

// Takes expected off the front of text; false when it is not there.
bool take(std::string_view& text, std::string_view expected)
{
    if (text.substr(0, expected.size()) != expected)
        return false;
    text.remove_prefix(expected.size());
    return true;
}

// Like number_at, but consumes the digits from text; on failure text is left as it was.
template <typename T> std::optional<T> take_number(std::string_view& text, int base)
{
    std::size_t used = 0;
    const std::optional<T> n = number_at<T>(text, base, used);
    if (n)
        text.remove_prefix(used);
    return n;
}

// A name's position in this table is the record format value stored, so "VAR" gives 2 and "STMLF"
// gives 5.
constexpr const char* FORMAT_NAMES[] = {"UDF", "FIX", "VAR", "VFC", "STM", "STMLF", "STMCR"};

struct attribute_word {
    const char* word;
    std::uint8_t bit;
};
constexpr attribute_word ATTRIBUTE_WORDS[] = {{"FTN", RECATTR_FORTRAN},
                                              {"CR", RECATTR_IMPLIED_CR},
                                              {"PRN", RECATTR_PRINT},
                                              {"NOSPAN", RECATTR_NO_SPAN}};
// Indexed by organization value. Index 0 has no word and is never matched because the search below
// starts at 1, so organization 0 is named by leaving the word out.
constexpr const char* ORGANIZATION_WORDS[] = {"", "REL", "IDX", "HSH"};

// One word after the format: an attribute, an organization, or a number.
bool take_format_word(std::string_view word, record_format_text& out)
{
    // The checks run in a fixed order: attribute word, organization word, "0x" hex bits, then a
    // decimal size. A word that passes none of them rejects the whole text.
    const auto* const a = std::find_if(std::begin(ATTRIBUTE_WORDS), std::end(ATTRIBUTE_WORDS),
                                       [word](const attribute_word& w) { return word == w.word; });
    if (a != std::end(ATTRIBUTE_WORDS)) {
        out.record_attributes = static_cast<std::uint8_t>(out.record_attributes | a->bit);
        return true;
    }
    for (std::uint8_t org = 1; org < 4; ++org) {
        if (word == ORGANIZATION_WORDS[org]) {
            out.organization = org;
            return true;
        }
    }
    std::size_t used = 0;
    // Hex bits are ORed into the attribute byte on top of any named attributes, so "0x08" together
    // with "CR" keeps both. The digits must fill the rest of the word and fit in one byte.
    if (word.substr(0, 2) == "0x") {
        const auto bits = number_at<std::uint8_t>(word.substr(2), 16, used);
        if (!bits || used != word.size() - 2)
            return false;
        out.record_attributes = static_cast<std::uint8_t>(out.record_attributes | *bits);
        return true;
    }
    // A decimal word is the size, and a later one replaces an earlier one. A value above 65535 or
    // trailing characters fail.
    const auto size = number_at<std::uint16_t>(word, 10, used);
    if (!size || used != word.size())
        return false;
    out.size = *size;
    return true;
}

} // namespace

// The entries come out in the order listed in the header. The four dates appear only when known,
// so the vector's length varies with the file.
std::vector<named_value> vms_attributes(const file_attributes& a, std::string_view contents)
{
    std::vector<named_value> out;
    char protection_text[PROTECTION_TEXT];
    char owner_text[UIC_TEXT];
    char format_text[RECORD_FORMAT_TEXT];
    format_protection(a.protection, protection_text);
    format_uic(a.owner, owner_text);
    format_record_format(a, format_text);
    out.push_back({"fid", fid_text(a.fid)});
    out.push_back({"back_link", fid_text(a.back_link)});
    out.push_back({"owner", owner_text});
    out.push_back({"protection", protection_text});
    out.push_back({"record_format", format_text});
    out.push_back({"record_size", std::to_string(a.record_size)});
    out.push_back({"vfc_size", std::to_string(a.vfc_size)});
    add_time(out, "created", a.created);
    add_time(out, "revised", a.revised);
    add_time(out, "expires", a.expires);
    add_time(out, "backup", a.backup);
    out.push_back({"revision_count", std::to_string(a.revision_count)});
    out.push_back({"file_characteristics", std::to_string(a.file_characteristics)});
    // An empty contents string means none was given, and no contents entry is made.
    if (!contents.empty())
        out.push_back({"contents", std::string(contents)});
    return out;
}

// Only these four names are numbers; every other name, including unlisted ones, answers false.
bool numeric_attribute(std::string_view name)
{
    return name == "record_size" || name == "vfc_size" || name == "revision_count" ||
           name == "file_characteristics";
}

// Each of the four comma-separated fields may hold R, W, E and D, each at most once and only in
// that order. Any other letter or order fails at the next ',' or ')' check.
std::optional<std::uint16_t> parse_protection(std::string_view text)
{
    if (!take(text, "("))
        return std::nullopt;
    std::uint16_t protection = 0;
    for (unsigned field = 0; field < 4; ++field) {
        if (field > 0 && !take(text, ","))
            return std::nullopt;
        unsigned allowed = 0;
        for (unsigned bit = 0; bit < 4; ++bit) {
            if (take(text, std::string_view("RWED").substr(bit, 1)))
                allowed |= 1u << bit;
        }
        // Letters grant but stored bits deny, so the nibble is the complement of what was granted.
        // For "(RWED,RWED,RE,)", fields 0 and 1 give 0. "RE" grants bits 0 and 2, so the group
        // nibble is 0xA. The empty world field gives 0xF, and the result is 0xFA00.
        protection = static_cast<std::uint16_t>(protection | (~allowed & 0xFu) << (4 * field));
    }
    // Anything after the closing parenthesis makes the whole text invalid.
    if (!take(text, ")") || !text.empty())
        return std::nullopt;
    return protection;
}

std::optional<uic> parse_uic(std::string_view text)
{
    if (!take(text, "["))
        return std::nullopt;
    // Group and member are read in octal, so "[10,4]" gives group 8; each must fit in 16 bits.
    const auto group = take_number<std::uint16_t>(text, 8);
    if (!group || !take(text, ","))
        return std::nullopt;
    const auto member = take_number<std::uint16_t>(text, 8);
    if (!member || !take(text, "]") || !text.empty())
        return std::nullopt;
    return uic{*group, *member};
}

std::optional<file_id> parse_fid(std::string_view text)
{
    if (!take(text, "("))
        return std::nullopt;
    const auto number = take_number<std::uint32_t>(text, 10);
    // The file number is limited to 24 bits. Sequence must fit in 16 bits and rvn in 8 bits, or
    // take_number fails.
    if (!number || *number > 0xFFFFFF || !take(text, ","))
        return std::nullopt;
    const auto sequence = take_number<std::uint16_t>(text, 10);
    if (!sequence || !take(text, ","))
        return std::nullopt;
    const auto rvn = take_number<std::uint8_t>(text, 10);
    if (!rvn || !take(text, ")") || !text.empty())
        return std::nullopt;
    return file_id{*number, *sequence, *rvn};
}

// The fixed-width decimal field of digits characters at the front of text,
// followed by separator (none when 0).
std::optional<int> take_field(std::string_view& text, std::size_t digits, char separator)
{
    // Rejects text too short for the digits plus the separator before reading any character, so
    // the indexing below stays in range.
    if (text.size() < digits + (separator != 0 ? 1 : 0))
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        // Exactly digits characters are required: "2026-1-05" fails because "1-" is not two
        // digits.
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (separator != 0 && text[digits] != separator)
        return std::nullopt;
    text.remove_prefix(digits + (separator != 0 ? 1 : 0));
    return value;
}

// Ticks of the fraction ".d..." at the front of text (up to 7 digits).
std::optional<std::uint64_t> take_fraction(std::string_view& text)
{
    std::uint64_t ticks = 0;
    if (!take(text, "."))
        return ticks;
    // Ticks are 100 ns, so seven digits reach a single tick. ".25" gives 2·10^6 + 5·10^5 =
    // 2,500,000 ticks, a quarter second.
    std::uint64_t scale = 1000000; // the first digit is 10^6 ticks
    std::size_t digits = 0;
    // An eighth digit is still consumed, with scale 0 by then. The count then exceeds 7 and the
    // text is rejected, rather than leaving digits in front of the "Z".
    for (; !text.empty() && text[0] >= '0' && text[0] <= '9'; ++digits) {
        ticks += static_cast<std::uint64_t>(text[0] - '0') * scale;
        scale /= 10;
        text.remove_prefix(1);
    }
    // A dot with no digit after it is rejected; no dot at all gives 0 ticks.
    if (digits == 0 || digits > 7)
        return std::nullopt;
    return ticks;
}

std::optional<std::uint64_t> parse_time(std::string_view text)
{
    const auto year = take_field(text, 4, '-');
    // Each field is read only when the one before it succeeded. The first failure therefore leaves
    // all later fields empty, and the single check below covers them all.
    const auto month = year ? take_field(text, 2, '-') : std::nullopt;
    const auto day = month ? take_field(text, 2, 'T') : std::nullopt;
    const auto hour = day ? take_field(text, 2, ':') : std::nullopt;
    const auto minute = hour ? take_field(text, 2, ':') : std::nullopt;
    const auto second = minute ? take_field(text, 2, 0) : std::nullopt;
    const auto fraction = second ? take_fraction(text) : std::nullopt;
    // Second 60 is allowed for a leap second.
    if (!fraction || !take(text, "Z") || !text.empty() || *year < 1858 || *month < 1 ||
        *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // Days from the VMS base date 1858-11-17 to 1970-01-01. Adding them turns the Unix day count
    // from days_from_civil into a count from the VMS base, so 1858-11-17T00:00:00Z gives day 0.
    constexpr std::int64_t VMS_EPOCH_TO_UNIX_DAYS = 40587;
    const std::int64_t days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) +
        VMS_EPOCH_TO_UNIX_DAYS;
    const std::int64_t seconds =
        days * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second;
    // A date in 1858 before 17 November passes the year check and is rejected here as a negative
    // count.
    if (seconds < 0)
        return std::nullopt;
    // Seconds times 10^7 ticks, plus the fraction's ticks: 1858-11-17T00:00:01.5Z gives
    // 15,000,000.
    return static_cast<std::uint64_t>(seconds) * 10000000u + *fraction;
}

std::optional<record_format_text> parse_record_format(std::string_view text)
{
    record_format_text out;
    // With no space, find gives npos and substr takes the whole text as the format name.
    const std::size_t space = text.find(' ');
    const std::string_view name = text.substr(0, space);
    bool named = false;
    // The names are all distinct, so at most one matches even without stopping early.
    for (std::uint8_t f = 0; f < 7; ++f) {
        if (name == FORMAT_NAMES[f]) {
            out.record_format = f;
            named = true;
        }
    }
    if (!named)
        return std::nullopt;
    // Drops the name and the one space after it; with no space the text is consumed whole and no
    // words follow.
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    while (!text.empty()) {
        // Words are split on single spaces. Two spaces in a row give an empty word, which
        // take_format_word rejects, while a single trailing space leaves nothing more and is
        // accepted.
        const std::size_t end = text.find(' ');
        if (!take_format_word(text.substr(0, end), out))
            return std::nullopt;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

} // namespace host
