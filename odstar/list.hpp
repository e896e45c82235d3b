// Listing the volume: one line a file, the long format, or one JSON object a file.
#pragma once

#include "ods2/volume.hpp"
#include "odstar/options.hpp"
#include "odstar/pattern.hpp"

namespace odstar {

class messages;

// Lists the volume to standard output; the exit status.
[[nodiscard]] int list_volume(const ods2::volume& v, const run_options& opts,
                              const selection& chosen, messages& said);

} // namespace odstar
