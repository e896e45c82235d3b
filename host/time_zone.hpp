// The time zone a VMS system kept its clock in. VMS dates are the local
// times of the system that wrote them; read in the zone that system used
// they become the instants they name (UTC), for listings and host times.
// A zone is a value the caller owns: nothing global (TZ, tzset) is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ods2/attributes.hpp"

namespace host {

class time_zone {
  public:
    // UTC: VMS dates taken as they are.
    time_zone() = default;

    // Loads zone: "UTC" (or empty); a name of the zone database, a TZif file
    // below $TZDIR or /usr/share/zoneinfo ("Europe/Berlin"); an absolute path
    // to a TZif file; or a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3").
    // Empty when loaded, else why not (the zone is then UTC).
    [[nodiscard]] std::string load(std::string_view zone);

    // The name it was loaded as ("UTC" by default).
    [[nodiscard]] const std::string& name() const { return name_; }

    // The offset from UTC, in seconds east, at the instant utc_seconds.
    [[nodiscard]] std::int32_t offset_at(std::int64_t utc_seconds) const;

    // The instant (seconds since 1970 UTC) that the wall-clock time
    // local_seconds (seconds since 1970 as the clock showed them) names. A
    // time the clock showed twice (the hour before DST ends) is the first;
    // one it skipped (the hour DST begins) is read with the offset before.
    [[nodiscard]] std::int64_t instant_of(std::int64_t local_seconds) const;

    // A VMS date, kept by a clock in this zone, as the instant it names.
    [[nodiscard]] ods2::vms_time instant_of(const ods2::vms_time& local) const;

    // The file's four dates as the instants they name.
    void apply(ods2::file_attributes& a) const;

    [[nodiscard]] bool is_utc() const { return types_.empty() && !rule_.known; }

    // A POSIX TZ rule: standard time and, when known, daylight time with the
    // dates it starts and ends. Offsets in seconds east of UTC.
    struct rule_date {
        enum class form { julian_no_leap, zero_based, month_week_day } kind = form::month_week_day;
        int day = 0; // Jn: 1-365; n: 0-365; M: the weekday, 0 Sunday
        int month = 0;
        int week = 0; // M: 1-5, 5 the last
        std::int32_t time =
            7200; // seconds after midnight, local time (may be negative or past 24 h)
    };
    struct posix_rule {
        bool known = false;
        std::int32_t standard = 0;
        bool has_dst = false;
        std::int32_t daylight = 0;
        rule_date start{};
        rule_date end{};
    };

  private:
    struct local_type {
        std::int32_t offset = 0;
        bool dst = false;
    };

    [[nodiscard]] std::string load_file(const std::string& path);
    [[nodiscard]] std::string parse_tzif(std::string_view bytes);

    std::string name_ = "UTC";
    std::vector<std::int64_t> transitions_; // instants, ascending
    std::vector<std::uint8_t> kinds_;       // the local type from each transition on
    std::vector<local_type> types_;
    posix_rule rule_{}; // after the last transition, or alone
};

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Parses a POSIX TZ rule; false when text is not one.
[[nodiscard]] bool parse_posix_rule(std::string_view text, time_zone::posix_rule& out);

} // namespace host
