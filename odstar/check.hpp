// odstar's words for a damaged volume: what its open found (a home block or
// index file header taken from its copy, an image shorter than the volume),
// and the health report of --check.
#pragma once

#include <string_view>

#include "ods2/volume.hpp"

namespace odstar {

class messages;

// Tells, before a listing or an extraction, which copy of the home block or
// of the index file header was used (a note: nothing is lost by it) and when
// the image is shorter than its volume (a warning that counts: the blocks
// past its end cannot be read). The volume's size comes from its storage
// control block; an image longer than it (a footer) is not told.
void tell_volume_state(const ods2::volume& v, std::string_view subject, messages& said);

// --check: reads the whole volume and writes one line a finding, then a
// summary line, on standard output; 0 for a sound volume, 1 otherwise.
[[nodiscard]] int check_volume(const ods2::volume& v, std::string_view subject, messages& said);

} // namespace odstar
