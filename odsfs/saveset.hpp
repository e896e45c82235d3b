// A BACKUP saveset, or the savesets of a tape image, mounted as a tree: each
// saveset indexed once at mount (where each file's records lie, never its
// bytes), its directories made from its files' names, and a file's bytes
// read at any offset through the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/directory.hpp"
#include "records/content.hpp"
#include "sources/source.hpp"

namespace odsfs {

// One directory or file of the mounted savesets: item n is inode n + 1, the
// root item 0.
struct saveset_item {
    static constexpr std::uint32_t NO_FILE = 0xFFFFFFFF;
    static constexpr std::uint32_t NO_SAVESET = 0xFFFFFFFF;

    std::uint32_t parent = 0;
    std::uint32_t depth = 0; // below the root
    bool directory = false;
    // As a directory entry lists it: NAME.TYPE, or NAME.DIR for a directory;
    // the version (1 for a directory); the newest version of its name.
    std::string name;
    std::uint16_t version = 1;
    bool newest = true;
    std::uint32_t saveset = 0;      // which saveset of the input holds it
    std::uint32_t file = NO_FILE;   // the file of that saveset: the file, or a directory's file
    std::uint32_t top = NO_SAVESET; // the saveset whose summary the directory shows, when its top
    std::vector<std::uint32_t> children; // a directory's, in directory order
};

// Indexes every saveset of the input at fd (only the one named saveset, when
// given), logging the damage met under path, and makes the tree. Empty when
// there is something to mount; else why not, in the saveset library's words.
[[nodiscard]] std::string mount_savesets(int fd, const char* path, const char* saveset);

[[nodiscard]] bool savesets_mounted();
// The item for inode; nullptr when there is none.
[[nodiscard]] const saveset_item* saveset_item_of(std::uint64_t inode);
[[nodiscard]] const saveset_item& saveset_item_at(std::uint32_t item);
// The item's entry as its directory lists it (the file id, when the saveset
// gives one, only for the names of -o lower).
void saveset_entry(std::uint32_t item, ods2::dir_entry& out);
// The VMS name of an item for messages: a file's as stored, a directory's
// bracketed path; with several savesets, after the saveset's name and a colon.
[[nodiscard]] std::string saveset_spec(std::uint32_t item);
// The attributes the item's file records, with the dates in the mount's zone;
// false for a directory that the saveset holds no directory file of.
[[nodiscard]] bool saveset_attributes(const saveset_item& it, ods2::file_attributes& out);
// The date the saveset was written, in the mount's zone (not known: zero).
[[nodiscard]] ods2::vms_time saveset_written(std::uint32_t saveset);
// The bytes a read of the file can give, and whether every block to its end
// of file was found when it was indexed.
[[nodiscard]] std::uint64_t saveset_file_size(const saveset_item& it);
[[nodiscard]] bool saveset_file_whole(const saveset_item& it);
// The file's bytes, read through the index.
[[nodiscard]] std::unique_ptr<records::byte_input> saveset_contents(const saveset_item& it);
// What the saveset says of itself (its summary), for the directory it tops.
[[nodiscard]] sources::description saveset_summary(std::uint32_t saveset);
// The whole blocks the input holds.
[[nodiscard]] std::uint64_t saveset_input_blocks();

} // namespace odsfs
