// Extracting the volume into a host directory: VMS directories as host
// directories, files written under a temporary name and renamed into place.
#pragma once

#include <sys/stat.h>

#include "ods2/volume.hpp"
#include "odstar/options.hpp"
#include "odstar/pattern.hpp"

namespace odstar {

class messages;

// Extracts the volume below opts.output_dir; the exit status. No host name
// that is the volume itself (the same file as v's descriptor, through any
// link, or a node of the same device) is ever replaced or removed.
[[nodiscard]] int extract_volume(const ods2::volume& v, const run_options& opts,
                                 const selection& chosen, messages& said);

} // namespace odstar
