// odstar's walk of a volume: the library's tree walk with odstar's rules on
// top: problems reported as they are met, directories that no pattern can
// match in, or that the VMS protection refuses with -d, not entered.
#pragma once

#include <string>

#include "ods2/tree.hpp"
#include "odstar/pattern.hpp"

namespace odstar {

class messages;

struct walk_rules {
    const selection* chosen = nullptr;
    bool enforce_protection = false; // -d: directories the protection refuses are not entered
};

// The next entry, enter or leave event for odstar to act on; false at the
// end. Problems are reported here and not handed on, nor the enter and leave
// of a directory not entered.
[[nodiscard]] bool next_event(ods2::tree_walk& walk, ods2::walk_event& out, const walk_rules& rules,
                              messages& said);

// "[DIR]NAME.TYPE;N" of the event's entry, as stored.
[[nodiscard]] std::string vms_path(const ods2::walk_event& e);

// Whether the pattern candidate of the event's entry is selected.
[[nodiscard]] bool selected(const selection& chosen, const ods2::walk_event& e);

} // namespace odstar
