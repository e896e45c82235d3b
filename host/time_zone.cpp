// Time zones from the zone database's TZif files and POSIX TZ rules, read
// without the C library's global TZ: offsets at an instant, and the instant
// a local wall-clock time names.
#include "host/time_zone.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t TICKS_PER_SECOND = 10000000;
// A zone file larger than this is not a zone file (the largest are a few KiB).
constexpr off_t MAX_ZONE_FILE = off_t{256} * 1024;
constexpr std::size_t TZIF_HEADER = 44;

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    // Rounds toward negative infinity: floor_div(-1, 86400) is -1 where plain division gives 0, so
    // instants before 1970 fall on the right day.
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

bool is_leap(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(std::int64_t year, int month)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, since it indexes DAYS directly.
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// The civil year of a day counted from 1970-01-01.
std::int64_t year_of(std::int64_t days)
{
    // From the inverse of days_from_civil: eras of 400 years from 0000-03-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // yoe is the year within the 400-year era, with years starting in March. Day 0 (1970-01-01)
    // gives era 4, doe 135080, yoe 369 and doy 306.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    // An mp of 10 or more is January or February, which belong to the next civil year because the
    // era's years start in March. Day 0 gives mp 10, so the year is 1600 + 369 + 1 = 1970.
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

std::uint32_t get_u32_be(std::string_view b, std::size_t at)
{
    const auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k]));
    };
    // Big-endian: the first byte is the most significant, as TZif stores its fields.
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::int64_t get_i64_be(std::string_view b, std::size_t at)
{
    const std::uint64_t high = get_u32_be(b, at);
    // The unsigned 64-bit value is cast to signed, so transitions before 1970 come out negative.
    return static_cast<std::int64_t>(high << 32 | get_u32_be(b, at + 4));
}

std::int32_t get_i32_be(std::string_view b, std::size_t at)
{
    return static_cast<std::int32_t>(get_u32_be(b, at));
}

// The day (from 1970-01-01) a rule's date falls on in year.
std::int64_t day_of(const time_zone::rule_date& d, std::int64_t year)
{
    const std::int64_t first_of_year = days_from_civil(year, 1, 1);
    switch (d.kind) {
    case time_zone::rule_date::form::julian_no_leap:
        // Jn counts 1 to 365 and never counts 29 February, so in a leap year days from 60 (1
        // March) on move one day later.
        return first_of_year + d.day - 1 + (is_leap(year) && d.day >= 60 ? 1 : 0);
    case time_zone::rule_date::form::zero_based:
        // n counts from 0 and does count 29 February.
        return first_of_year + d.day;
    case time_zone::rule_date::form::month_week_day:
        break;
    }
    const std::int64_t first = days_from_civil(year, static_cast<unsigned>(d.month), 1);
    // Weekday with Sunday as 0: day 0 gives (0 + 4) % 7 = 4, Thursday. The double modulo keeps
    // days before 1970 non-negative.
    const auto weekday = static_cast<int>(((first + 4) % 7 + 7) % 7); // 1970-01-01 was a Thursday
    // Offset of the first wanted weekday in the month, plus whole weeks. Week 5 means the last
    // one, so the loop steps back while the day runs past the month's end. M3.5.0 in 2024: 1 March
    // is a Friday (5), so (0 - 5 + 7) % 7 + 28 = 30, which fits, giving 31 March.
    int day = (d.day - weekday + 7) % 7 + 7 * (d.week - 1);
    while (day >= days_in_month(year, d.month))
        day -= 7;
    return first + day;
}

// The offset a POSIX rule gives at an instant.
std::int32_t rule_offset(const time_zone::posix_rule& r, std::int64_t utc)
{
    if (!r.has_dst)
        return r.standard;
    // The year is taken from the standard-time local date, so a rule that switches near New Year
    // uses the year the local clock shows.
    const std::int64_t year = year_of(floor_div(utc + r.standard, SECONDS_PER_DAY));
    // The start is given in standard time, the end in daylight time.
    const std::int64_t start = day_of(r.start, year) * SECONDS_PER_DAY + r.start.time - r.standard;
    const std::int64_t end = day_of(r.end, year) * SECONDS_PER_DAY + r.end.time - r.daylight;
    // When start lies after end, as in southern zones, daylight time is everything outside [end,
    // start) rather than inside [start, end).
    const bool dst = start < end ? utc >= start && utc < end : !(utc >= end && utc < start);
    return dst ? r.daylight : r.standard;
}

// A POSIX rule's parts, taken off the front of text.
class rule_text {
  public:
    // Holds a view into the caller's text, which must outlive the object; each method consumes
    // what it reads.
    explicit rule_text(std::string_view text) : text_(text) {}

    [[nodiscard]] bool done() const { return text_.empty(); }
    [[nodiscard]] bool next_is(char c) const { return !text_.empty() && text_.front() == c; }
    bool take(char c)
    {
        if (!next_is(c))
            return false;
        text_.remove_prefix(1);
        return true;
    }

    // A zone abbreviation: three or more letters, or <...> of letters, digits, + and -.
    bool name()
    {
        std::size_t n = 0;
        if (take('<')) {
            while (n < text_.size() && text_[n] != '>')
                ++n;
            // The quoted form needs at least three characters before a closing '>'. With no '>', n
            // reaches the end and the name fails.
            if (n < 3 || n == text_.size())
                return false;
            text_.remove_prefix(n + 1);
            return true;
        }
        while (n < text_.size() &&
               ((text_[n] >= 'A' && text_[n] <= 'Z') || (text_[n] >= 'a' && text_[n] <= 'z')))
            ++n;
        text_.remove_prefix(n);
        // The letters are consumed even when there are fewer than three; the whole parse then
        // fails.
        return n >= 3;
    }

    // [+-]hh[:mm[:ss]] in seconds, hours up to max_hours.
    bool seconds(std::int32_t& out, int max_hours)
    {
        bool negative = false;
        if (take('-'))
            negative = true;
        else
            (void)take('+');
        int parts[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            if (i > 0 && !take(':'))
                break;
            // Hours are limited by max_hours, minutes and seconds by 59. A missing ':' ends the
            // value early, so "5" and "5:30" are both accepted.
            if (!number(parts[i], i == 0 ? max_hours : 59))
                return false;
        }
        // The sign applies to the whole value, so "-1:30" gives -5400.
        out = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * (negative ? -1 : 1);
        return true;
    }

    bool number(int& out, int max)
    {
        std::size_t n = 0;
        int value = 0;
        // At most four digits are read, so value cannot overflow; any further digits are left for
        // the caller to reject.
        while (n < text_.size() && n < 4 && text_[n] >= '0' && text_[n] <= '9')
            value = value * 10 + (text_[n++] - '0');
        text_.remove_prefix(n);
        out = value;
        return n > 0 && value <= max;
    }

    // Jn, n or Mm.w.d, then /time.
    bool date(time_zone::rule_date& d)
    {
        bool ok = false;
        if (take('J')) {
            d.kind = time_zone::rule_date::form::julian_no_leap;
            // J days run from 1 to 365 and plain n days from 0 to 365. An M date needs month 1-12,
            // week 1-5 and weekday 0-6, joined by dots.
            ok = number(d.day, 365) && d.day >= 1;
        } else if (take('M')) {
            d.kind = time_zone::rule_date::form::month_week_day;
            ok = number(d.month, 12) && d.month >= 1 && take('.') && number(d.week, 5) &&
                 d.week >= 1 && take('.') && number(d.day, 6);
        } else {
            d.kind = time_zone::rule_date::form::zero_based;
            ok = number(d.day, 365);
        }
        if (ok && take('/'))
            ok = seconds(d.time, 167);
        return ok;
    }

  private:
    std::string_view text_;
};

} // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // January and February count as months 11 and 12 of the previous year, so the leap day falls
    // at the end of a year. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 4·146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Rounds the era down for negative years, where plain division would round toward zero.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned shifted = month > 2 ? month - 3 : month + 9; // months from March
    const unsigned doy = (153 * shifted + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool parse_posix_rule(std::string_view text, time_zone::posix_rule& out)
{
    // Resetting first means known stays false on every failure return below.
    out = time_zone::posix_rule{};
    rule_text t(text);
    std::int32_t west = 0;
    if (!t.name() || !t.seconds(west, 24))
        return false;
    // POSIX offsets count hours west of UTC, so "CET-1" gives west -3600 and standard +3600.
    out.standard = -west;
    if (t.done()) {
        out.known = true;
        return true;
    }
    if (!t.name())
        return false;
    out.has_dst = true;
    // Without an explicit daylight offset, daylight time is one hour ahead of standard.
    out.daylight = out.standard + 3600;
    // A daylight offset is read only when something other than the date list follows the daylight
    // name.
    if (!t.done() && !t.next_is(',')) {
        if (!t.seconds(west, 24))
            return false;
        out.daylight = -west;
    }
    if (t.done()) {
        // No dates: the rule of the United States since 2007, as the C library takes it.
        out.start = {time_zone::rule_date::form::month_week_day, 0, 3, 2, 7200};
        out.end = {time_zone::rule_date::form::month_week_day, 0, 11, 1, 7200};
    } else if (!t.take(',') || !t.date(out.start) || !t.take(',') || !t.date(out.end) ||
               !t.done()) {
        return false;
    }
    out.known = true;
    return true;
}

std::string time_zone::parse_tzif(std::string_view b)
{
    if (b.size() < TZIF_HEADER || b.substr(0, 4) != "TZif")
        return "not a TZif zone file";
    // Version byte '2' or later means a second, 64-bit copy of the data and a footer follow;
    // version 1 files have only 32-bit times.
    const bool wide = b[4] >= '2';
    std::size_t at = 0;
    // counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    std::uint64_t counts[6] = {};
    const auto read_counts = [&](std::size_t header) {
        for (std::size_t i = 0; i < 6; ++i)
            counts[i] = get_u32_be(b, header + 20 + 4 * i);
    };
    const auto data_size = [&](std::uint64_t time_size) {
        // The data block holds, for each transition, a time and a one-byte type index, and six
        // bytes per local time type. It also holds the abbreviation bytes, a time plus four bytes
        // per leap second record, and one byte per standard/wall and UT/local indicator.
        return counts[3] * time_size + counts[3] + counts[4] * 6 + counts[5] +
               counts[2] * (time_size + 4) + counts[1] + counts[0];
    };
    read_counts(0);
    if (wide) { // the 64-bit data follow the 32-bit data and a second header
        const std::uint64_t second = TZIF_HEADER + data_size(4);
        // The 32-bit data block is skipped by its computed size. The second header must then fit
        // and start with the magic again, or the file is rejected.
        if (second > b.size() || b.size() - second < TZIF_HEADER ||
            b.substr(static_cast<std::size_t>(second), 4) != "TZif")
            return "a TZif file cut short";
        at = static_cast<std::size_t>(second);
        read_counts(at);
    }
    const std::uint64_t time_size = wide ? 8 : 4;
    const std::size_t data = at + TZIF_HEADER;
    // The counts are 64-bit, so the size sum cannot overflow. A type index is a single byte, so
    // more than 256 types could never be used, and offset_at needs at least one type.
    if (data_size(time_size) > b.size() - data || counts[4] == 0 || counts[4] > 256)
        return "a TZif file cut short or with no local time types";
    const auto times = static_cast<std::size_t>(counts[3]);
    const std::size_t kinds_at = data + times * time_size;
    const std::size_t types_at = kinds_at + times;
    for (std::size_t i = 0; i < times; ++i) {
        const std::int64_t t = wide ? get_i64_be(b, data + 8 * i) : get_i32_be(b, data + 4 * i);
        const auto kind = static_cast<std::uint8_t>(b[kinds_at + i]);
        // Each index must name an existing type, and transitions must strictly increase, as the
        // binary search in offset_at requires.
        if (kind >= counts[4] || (!transitions_.empty() && t <= transitions_.back()))
            return "a TZif file whose transitions are out of order";
        transitions_.push_back(t);
        kinds_.push_back(kind);
    }
    for (std::size_t i = 0; i < counts[4]; ++i)
        types_.push_back({get_i32_be(b, types_at + 6 * i), b[types_at + 6 * i + 4] != 0});
    if (wide) { // the footer: a POSIX rule for the instants after the last transition
        const auto footer = static_cast<std::size_t>(data + data_size(8));
        const std::string_view rest = b.substr(footer);
        // The footer is a rule between two newlines. An empty rule, or one without its closing
        // newline, leaves no rule, and offset_at then falls back to the last type.
        if (rest.size() >= 2 && rest.front() == '\n') {
            const std::size_t end = rest.find('\n', 1);
            const std::string_view text =
                rest.substr(1, end == std::string_view::npos ? 0 : end - 1);
            if (!text.empty() && !parse_posix_rule(text, rule_))
                return "a TZif file whose rule cannot be read";
        }
    }
    return {};
}

namespace {

// The whole of a regular file of at most MAX_ZONE_FILE bytes; false when it
// is not one or cannot be read.
bool read_small_file(int fd, std::string& bytes)
{
    struct stat st {};
    // Anything but a regular file, such as a directory or device, is refused before any byte is
    // read, and so is a file over the size cap.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_ZONE_FILE)
        return false;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, or any error but EINTR, stops the loop. The bytes read so far are kept, and
        // parse_tzif rejects them if they are too few.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return true;
}

} // namespace

std::string time_zone::load_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    std::string bytes;
    const bool read = read_small_file(fd, bytes);
    ::close(fd);
    return read ? parse_tzif(bytes) : "not a zone file";
}

std::string time_zone::load(std::string_view zone)
{
    *this = time_zone{};
    if (!zone.empty() && zone.front() == ':') // as TZ may name a file
        zone.remove_prefix(1);
    // An empty name or "UTC" leaves the zone empty, which offset_at treats as offset 0.
    if (zone.empty() || zone == "UTC")
        return {};
    const std::string text(zone);
    std::string why;
    // A relative name holding ".." could reach outside the zone directory, so it is refused; an
    // absolute path is opened as given.
    const bool climbs = text.find("..") != std::string::npos;
    if (text.front() == '/') {
        why = load_file(text);
    } else if (!climbs) {
        const char* dir = std::getenv("TZDIR");
        const std::string path =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + text;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            why = load_file(path);
        else if (!parse_posix_rule(text, rule_))
            why = "neither a zone of the zone database (" +
                  path.substr(0, path.size() - text.size() - 1) +
                  ") nor a POSIX TZ rule such as CET-1CEST,M3.5.0,M10.5.0/3";
    } else {
        why = "a zone name may not hold \"..\"";
    }
    if (!why.empty()) {
        *this = time_zone{};
        return "time zone '" + text + "': " + why;
    }
    // name_ is set only on success.
    name_ = text;
    return {};
}

std::int32_t time_zone::offset_at(std::int64_t utc) const
{
    // At or after the last transition, the footer rule decides when it is known. Otherwise the
    // last transition's type holds. A file with no transitions uses its first type, or offset 0
    // when it has no types.
    if (transitions_.empty() || utc >= transitions_.back()) {
        if (rule_.known)
            return rule_offset(rule_, utc);
        if (transitions_.empty())
            return types_.empty() ? 0 : types_.front().offset;
        return types_[kinds_.back()].offset;
    }
    // Before the first transition, type 0 applies.
    if (utc < transitions_.front())
        return types_.front().offset;
    // upper_bound finds the first transition after utc, so the one before it is in effect: with
    // transitions at 100 and 200, utc 150 gives index 0.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
    const auto index = static_cast<std::size_t>(after - transitions_.begin()) - 1;
    return types_[kinds_[index]].offset;
}

std::int64_t time_zone::instant_of(std::int64_t local) const
{
    // The offsets a day before and a day after: at most one change lies
    // between them in every zone the database holds.
    const std::int32_t before = offset_at(local - SECONDS_PER_DAY);
    const std::int32_t after = offset_at(local + SECONDS_PER_DAY);
    const std::int64_t first = local - before;
    const std::int64_t second = local - after;
    // Each candidate is kept only if the offset it assumed is the one in force at the instant it
    // gives.
    const bool first_fits = offset_at(first) == before;
    const bool second_fits = offset_at(second) == after;
    if (first_fits && second_fits)
        return std::min(first, second);
    if (second_fits)
        return second;
    // Take a zone going from +3600 to +7200 at 01:00 UTC, where local 02:30 does not exist. first
    // is 01:30 UTC, but the offset there is already 7200. second is 00:30 UTC, where the offset is
    // 3600. Neither fits, so 01:30 UTC (03:30 local) is returned.
    return first; // fits, or the clock skipped this time: the offset before
}

ods2::vms_time time_zone::instant_of(const ods2::vms_time& local) const
{
    // Unknown times and a UTC zone pass through unchanged.
    if (!local.known || is_utc())
        return local;
    ods2::vms_time out = local;
    // The shift is computed once in seconds and applied to both the Unix seconds and the VMS
    // ticks, so the two stay consistent.
    const std::int64_t shift = instant_of(local.unix_seconds) - local.unix_seconds;
    out.unix_seconds += shift;
    out.ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(local.ticks) +
                                           shift * TICKS_PER_SECOND);
    return out;
}

void time_zone::apply(ods2::file_attributes& a) const
{
    // Each date is taken as local wall-clock time and replaced by its UTC instant, so a second
    // call would shift the dates again.
    a.created = instant_of(a.created);
    a.revised = instant_of(a.revised);
    a.expires = instant_of(a.expires);
    a.backup = instant_of(a.backup);
}

} // namespace host
