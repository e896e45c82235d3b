// How directory entries appear in the mounted tree: which names an entry is
// shown under, which entries are hidden, and the keys lookups compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ods2/directory.hpp"
#include "ods2/volume.hpp"

namespace odsfs {

// One name an entry is shown under: NAME for a directory, NAME.TYPE for the
// newest version of a file, NAME.TYPE;N for any version.
struct shown_name {
    std::string name;
    bool directory = false;
};

// The names entry is shown under (at most two), in the order listed;
// directory says whether the entry is shown as a directory. Two entries never
// share a name:
// - a file whose type is empty, NAME.;N, loses its dot on the host, and when
//   NAME.DIR;1 is shown as the directory NAME (has_directory_twin), the file
//   is shown as NAME;N only, its newest version included;
// - with lower, a name holding a-z (which VMS never writes) would meet the
//   same name in upper case: its names end in "~" and its file number.
// Entries whose names cannot be host names (empty, ".", "..", holding '/' or
// NUL) give none.
std::size_t shown_names(const ods2::dir_entry& entry, bool directory, bool versions, bool lower,
                        bool has_directory_twin, shown_name (&out)[2]);

// Whether entry is a file NAME.;N, with an empty type.
[[nodiscard]] bool has_empty_type(const ods2::dir_entry& entry);
// Whether candidate is NAME.DIR;1 for entry NAME.;N.
[[nodiscard]] bool is_directory_twin(const ods2::dir_entry& entry,
                                     const ods2::dir_entry& candidate);
// Whether a walk that met entry is past every entry that can be its twin: the
// directory is in name order, and every name between NAME. and NAME.DIR
// starts with NAME.
[[nodiscard]] bool past_twins(const ods2::dir_entry& entry, const ods2::dir_entry& later);

// The key a case-insensitive lookup compares: the name with a-z upper-cased.
[[nodiscard]] std::string lookup_key_of(const char* name, std::size_t length);

// Walks one directory's entries in order, hiding the entries that would make
// the tree loop: a directory file naming the MFD (its entry for itself) or
// the directory being walked.
struct dir_walk {
    ods2::file_header dir;
    ods2::dir_scan_state scan;
    ods2::dir_entry_cursor at{};
};

// Starts w over dir from its first entry.
void start_walk(dir_walk& w, const ods2::file_header& dir);

// The next shown entry; false when the walk has ended (a directory block that
// could not be read has been reported under spec).
[[nodiscard]] bool next_walk_entry(dir_walk& w, ods2::dir_entry& entry, const std::string& spec);

// The VMS file specification of a child, for messages: a directory's is its
// bracketed path ("[A.B]"), a file's the path and NAME.TYPE;N.
[[nodiscard]] std::string child_spec(const std::string& parent, const ods2::dir_entry& entry,
                                     bool directory);

} // namespace odsfs
