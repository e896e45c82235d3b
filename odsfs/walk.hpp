// One walk over the entries of a directory of the mount, whatever holds
// them: a volume's directory file (hiding the entries that would make the
// tree loop, and at the root, with -o lost, the directory of lost files
// after them), the lost files themselves, or a saveset's directory in
// memory; and, for each entry met, the inode it leads to and its VMS name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ods2/directory.hpp"
#include "ods2/file_header.hpp"
#include "odsfs/nodes.hpp"

namespace odsfs {

struct dir_walk {
    enum class kind { volume, lost, saveset };
    kind what = kind::volume;
    // a volume's directory
    ods2::file_header dir;
    ods2::dir_scan_state scan;
    ods2::dir_entry_cursor at{};
    bool ended = false;       // its entries are all handed out
    bool lost_after = false;  // the root with lost files: their directory comes last
    bool lost_entry = false;  // the entry handed out last is that directory
    std::uint32_t cursor = 0; // the lost files: the file number handed out last
    std::uint32_t item = 0;   // a saveset's directory: its item
    std::size_t position = 0; // and its child to hand out next
    std::uint32_t child = 0;  // the item handed out last
};

// Starts w over the directory node dir from its first entry.
void start_walk(dir_walk& w, const node& dir);

// The next shown entry; false when the walk has ended (a directory block that
// could not be read has been reported under spec).
[[nodiscard]] bool next_walk_entry(dir_walk& w, ods2::dir_entry& entry, const std::string& spec);

// Whether the walk read its directory whole.
[[nodiscard]] bool walk_whole(const dir_walk& w);

// Of the entry the walk handed out last, in the directory node parent:
// whether it is shown as a directory (a volume's NAME.DIR;1 whose header
// says so, read through the node cache), the inode it leads to, and its
// VMS name for messages.
[[nodiscard]] bool shown_as_directory(const dir_walk& w, const ods2::dir_entry& e,
                                      const node& parent);
[[nodiscard]] std::uint64_t entry_inode(const dir_walk& w, const ods2::dir_entry& e, bool directory,
                                        const node& parent);
[[nodiscard]] std::string entry_spec(const dir_walk& w, const ods2::dir_entry& e, bool directory,
                                     const node& parent);

} // namespace odsfs
