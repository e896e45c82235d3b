// Where odsfs's diagnostic lines go once it runs in the background: syslog.
#pragma once

#include <string_view>

#include "ods2/error.hpp"

namespace odsfs {

// One diagnostic line, "odsfs: SPEC: TEXT", on standard error (the log in the
// background); spec, a VMS file specification read from the volume, and text
// are escaped so that no byte of them can reach a terminal as a control. A
// line written lately is not written again.
void report(std::string_view spec, std::string_view text);
// The library's error in odsfs's words.
void report(std::string_view spec, const ods2::error& e);

// Makes standard error a stream whose lines go to syslog (facility daemon,
// level err, tagged odsfs), so that odsfs's reports reach the log after
// the process has left its terminal. False when the stream cannot be made.
[[nodiscard]] bool send_reports_to_syslog();

} // namespace odsfs
