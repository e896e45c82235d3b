// Time zones: POSIX rules (north, south, the default dates, Jn and n), TZif
// files made here and the zone database's own, the hours DST skips and
// repeats, and names refused.
#include "host/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/attributes.hpp"
#include "tests/harness_support.hpp"

namespace {

using host::time_zone;

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ", the wall clock read as if UTC.
std::int64_t at(const char* text)
{
    const auto ticks = host::parse_time(text);
    EXPECT_TRUE(ticks.has_value()) << text;
    constexpr std::int64_t VMS_EPOCH_TO_UNIX = 3506716800; // 1858-11-17 to 1970-01-01
    return static_cast<std::int64_t>(*ticks / 10000000) - VMS_EPOCH_TO_UNIX;
}

struct row {
    const char* what;
    const char* local;   // as the VMS clock showed it
    const char* instant; // what it names
};

void check(const time_zone& z, const std::vector<row>& rows)
{
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(z.name()) + ": " + r.what);
        EXPECT_EQ(z.instant_of(at(r.local)), at(r.instant)) << r.local;
    }
}

// Berlin as the rule and as the database give it, from 1996 on.
const std::vector<row> BERLIN = {
    {"summer", "2018-09-27T05:28:50Z", "2018-09-27T03:28:50Z"},
    {"winter", "2018-01-15T12:00:00Z", "2018-01-15T11:00:00Z"},
    {"an hour the clock skipped: the offset before", "2018-03-25T02:30:00Z",
     "2018-03-25T01:30:00Z"},
    {"the first minute of summer time", "2018-03-25T03:00:00Z", "2018-03-25T01:00:00Z"},
    {"an hour the clock showed twice: the first", "2018-10-28T02:30:00Z", "2018-10-28T00:30:00Z"},
    {"after the repeated hour", "2018-10-28T03:00:00Z", "2018-10-28T02:00:00Z"},
    {"far ahead", "2100-07-01T12:00:00Z", "2100-07-01T10:00:00Z"},
};

// A TZif file of version 2: an empty 32-bit part, then transitions and types
// of 64 bits and the footer rule.
std::string tzif(const std::vector<std::pair<std::int64_t, std::uint8_t>>& transitions,
                 const std::vector<std::pair<std::int32_t, bool>>& types, const std::string& footer)
{
    const auto u32 = [](std::string& s, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            s += static_cast<char>(v >> shift & 0xFF);
    };
    const auto header = [&](std::string& s, std::uint32_t times, std::uint32_t type_count,
                            std::uint32_t chars) {
        s += "TZif2";
        s += std::string(15, '\0');
        for (const std::uint32_t count : {0u, 0u, 0u, times, type_count, chars})
            u32(s, count);
    };
    std::string s;
    header(s, 0, 1, 4);
    s += std::string(6, '\0') + "UTC" + '\0'; // one type, its name
    header(s, static_cast<std::uint32_t>(transitions.size()),
           static_cast<std::uint32_t>(types.size()), 4);
    for (const auto& t : transitions) {
        u32(s, static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.first) >> 32));
        u32(s, static_cast<std::uint32_t>(t.first));
    }
    for (const auto& t : transitions)
        s += static_cast<char>(t.second);
    for (const auto& t : types) {
        u32(s, static_cast<std::uint32_t>(t.first));
        s += static_cast<char>(t.second ? 1 : 0);
        s += '\0';
    }
    s += std::string("ABC") + '\0';
    s += "\n" + footer + "\n";
    return s;
}

} // namespace

TEST(time_zone, posix_rules_name_the_instants)
{
    time_zone z;
    ASSERT_EQ(z.load("CET-1CEST,M3.5.0,M10.5.0/3"), "");
    check(z, BERLIN);
    ASSERT_EQ(z.load("AEST-10AEDT,M10.1.0,M4.1.0/3"), ""); // south: summer spans the new year
    check(z, {{"summer", "2018-01-15T12:00:00Z", "2018-01-15T01:00:00Z"},
              {"winter", "2018-07-15T12:00:00Z", "2018-07-15T02:00:00Z"}});
    ASSERT_EQ(z.load("EST5EDT"), ""); // no dates: the United States' since 2007
    check(z, {{"summer", "2018-07-04T12:00:00Z", "2018-07-04T16:00:00Z"},
              {"winter", "2018-12-04T12:00:00Z", "2018-12-04T17:00:00Z"}});
    ASSERT_EQ(z.load("<+0330>-3:30"), "");
    check(z, {{"half an hour", "2018-07-04T12:00:00Z", "2018-07-04T08:30:00Z"}});
    // Jn never counts February 29; n counts it
    ASSERT_EQ(z.load("AAA0BBB,J60,J300"), "");
    check(z, {{"J60 is March 1 in a leap year", "2020-02-29T12:00:00Z", "2020-02-29T12:00:00Z"},
              {"from March 1", "2020-03-01T12:00:00Z", "2020-03-01T11:00:00Z"}});
    ASSERT_EQ(z.load("AAA0BBB,59,299"), "");
    check(z, {{"day 59 is February 29 in a leap year", "2020-02-29T12:00:00Z",
               "2020-02-29T11:00:00Z"}});
}

TEST(time_zone, tzif_files_give_their_transitions_then_their_rule)
{
    scratch_dir scratch;
    // Standard time +1 before 1980; a table of summers +2 in 1980 only; then the rule.
    const std::string path = scratch.path("zone");
    std::ofstream(path, std::ios::binary)
        << tzif({{at("1980-04-06T01:00:00Z"), 1}, {at("1980-09-28T01:00:00Z"), 0}},
                {{3600, false}, {7200, true}}, "CET-1CEST,M3.5.0,M10.5.0/3");
    time_zone z;
    ASSERT_EQ(z.load(path), "");
    check(z, {{"before the table: the first type", "1970-07-01T12:00:00Z", "1970-07-01T11:00:00Z"},
              {"the table's summer", "1980-07-01T12:00:00Z", "1980-07-01T10:00:00Z"},
              {"the table's winter", "1980-12-01T12:00:00Z", "1980-12-01T11:00:00Z"}});
    check(z, BERLIN); // after the table, the footer's rule
    // a file named relative to TZDIR, as the database's are
    ::setenv("TZDIR", scratch.path("").c_str(), 1);
    EXPECT_EQ(z.load("zone"), "");
    ::unsetenv("TZDIR");
    check(z, BERLIN);
}

TEST(time_zone, the_zone_database_as_installed)
{
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no zone database at /usr/share/zoneinfo (Debian: tzdata)";
    time_zone z;
    ASSERT_EQ(z.load("Europe/Berlin"), "");
    check(z, BERLIN);
    check(z,
          {{"before summer time came back, 1979", "1979-07-01T12:00:00Z", "1979-07-01T11:00:00Z"},
           {"1980 summer", "1980-07-01T12:00:00Z", "1980-07-01T10:00:00Z"}});
}

TEST(time_zone, utc_and_names_refused)
{
    time_zone z;
    EXPECT_EQ(z.load("UTC"), "");
    EXPECT_TRUE(z.is_utc());
    EXPECT_EQ(z.instant_of(at("2018-09-27T05:28:50Z")), at("2018-09-27T05:28:50Z"));
    scratch_dir scratch;
    const std::string not_a_zone = scratch.path("text");
    std::ofstream(not_a_zone) << "hello\n";
    const struct {
        std::string zone;
        const char* says;
    } refused[] = {
        {"Nowhere/Atlantis", "neither a zone of the zone database"},
        {"../../etc/passwd", "may not hold \"..\""},
        {not_a_zone, "not a TZif zone file"},
        {"/nonexistent/zone", "No such file"},
        {"CET-1CEST,M13.5.0,M10.5.0", "neither"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.zone);
        const std::string why = z.load(r.zone);
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
        EXPECT_TRUE(z.is_utc()) << "a zone refused leaves UTC";
    }
}

// A file's dates move with the zone, ticks and seconds alike; unknown stays unknown.
TEST(time_zone, a_files_dates_become_instants)
{
    time_zone z;
    ASSERT_EQ(z.load("CET-1CEST,M3.5.0,M10.5.0/3"), "");
    ods2::file_attributes a;
    a.revised = ods2::to_vms_time(*host::parse_time("2018-09-27T05:28:50.25Z"));
    a.created = ods2::to_vms_time(*host::parse_time("2018-01-15T12:00:00Z"));
    z.apply(a);
    char text[ods2::TIME_TEXT];
    ods2::format_time(a.revised, text);
    EXPECT_STREQ(text, "2018-09-27T03:28:50.25Z");
    EXPECT_EQ(ods2::to_vms_time(a.revised.ticks).unix_seconds, a.revised.unix_seconds);
    ods2::format_time(a.created, text);
    EXPECT_STREQ(text, "2018-01-15T11:00:00Z");
    EXPECT_FALSE(a.expires.known);
}
