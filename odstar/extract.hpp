// Extracting the volume into a host directory: VMS directories as host
// directories, files written under a temporary name and renamed into place.
#pragma once

#include "odstar/options.hpp"
#include "odstar/pattern.hpp"
#include "sources/open.hpp"

namespace odstar {

class messages;

// Extracts the files of the volume or saveset below opts.output_dir; the
// exit status. No host name that is the input itself (the same file, through
// any link, or a node of the same device) is ever replaced or removed.
[[nodiscard]] int extract_volume(sources::input& in, const run_options& opts, selection& chosen,
                                 messages& said);

} // namespace odstar
