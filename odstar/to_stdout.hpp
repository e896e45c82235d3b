// -O: the contents of the files an extraction selects, written to standard
// output one after another instead of into host files.
#pragma once

#include "odstar/options.hpp"
#include "odstar/pattern.hpp"
#include "sources/source.hpp"

namespace odstar {

class messages;

// Writes each selected file's contents to standard output, as -x would write
// its host file (the text rule, --text, --raw, --blocks); the exit status. A
// file that fails part way has given what came before the failure; a write
// error on standard output ends the run.
[[nodiscard]] int write_to_stdout(sources::source& files, const run_options& opts,
                                  selection& chosen, messages& said);

} // namespace odstar
