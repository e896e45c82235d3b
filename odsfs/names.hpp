// How directory entries appear in the mounted tree: which names an entry is
// shown under, and the keys lookups compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ods2/directory.hpp"

namespace odsfs {

// One name an entry is shown under: NAME for a directory, NAME.TYPE for the
// newest version of a file, NAME.TYPE;N for any version; and, once its walk
// has said them, the inode it leads to and its VMS name for messages.
struct shown_name {
    std::string name;
    bool directory = false;
    std::uint64_t inode = 0;
    std::string spec;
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

// The VMS file specification of a child, for messages: a directory's is its
// bracketed path ("[A.B]"), a file's the path and NAME.TYPE;N.
[[nodiscard]] std::string child_spec(const std::string& parent, const ods2::dir_entry& entry,
                                     bool directory);

} // namespace odsfs
