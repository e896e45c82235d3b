// odstar's walk of a source (a volume or a saveset): the entry stream with
// odstar's rules on top: problems reported as they are met, directories that
// no pattern can match in, or that the VMS protection refuses with -d, not
// entered.
#pragma once

#include <string>

#include "odstar/pattern.hpp"
#include "sources/source.hpp"

namespace odstar {

class messages;

struct walk_rules {
    selection* chosen = nullptr;     // which patterns match is noted in it
    bool enforce_protection = false; // -d: directories the protection refuses are not entered
};

// The next begin, entry, enter or leave event for odstar to act on; false at
// the end. Problems are reported here and not handed on, nor the enter and
// leave of a directory not entered.
[[nodiscard]] bool next_event(sources::source& files, sources::event& out, const walk_rules& rules,
                              messages& said);

// "[DIR]NAME.TYPE;N" of the event's item, as stored.
[[nodiscard]] std::string vms_path(const sources::event& e);

// Whether the pattern candidate of the event's item is selected.
[[nodiscard]] bool selected(const selection& chosen, const sources::event& e);

// Whether the item is one of the volume's own files: in the MFD [000000],
// with a file number from 1 to 9 and the name the volume gives that number
// (INDEXF.SYS the index file, BITMAP.SYS the storage bitmap, BADBLK.SYS the
// bad blocks, 000000.DIR the MFD, CORIMG.SYS the core image, VOLSET.SYS the
// volume set list, CONTIN.SYS the continuation file, BACKUP.SYS the backup
// log, BADLOG.SYS the pending bad blocks). A user's file is never one, even
// where a volume made elsewhere gave it a low file number.
[[nodiscard]] bool is_structure_file(const sources::event& e);

// Whether an extraction writes the selected item: a volume's own file only
// when asked for (system_files) or named by a pattern without wildcards.
[[nodiscard]] bool extracts(const selection& chosen, const sources::event& e, bool system_files);

// Whether the caller may read the item under the VMS protection (-d).
[[nodiscard]] bool caller_may_read(const sources::event& e);

} // namespace odstar
