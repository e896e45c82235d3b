// The files of the mounted volume as the file system shows them: inode numbers
// from file ids, a bounded cache of what was read about each file, stat and
// extended attributes, and the volume's space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include "ods2/attributes.hpp"
#include "ods2/directory.hpp"
#include "ods2/file_header.hpp"
#include "ods2/volume.hpp"

namespace odsfs {

using ods2::dir_entry;
using ods2::file_attributes;
using ods2::file_header;
using ods2::file_id;

// The volume being served.
extern ods2::volume image;

// What the mount was asked for.
struct mount_settings {
    bool versions = false; // every version as NAME.TYPE;N as well
    bool lower = false;    // names in lower case
    bool text = false;     // record files converted to text
    uid_t uid = 0;         // owner of every file
    gid_t gid = 0;
    struct timespec mount_time {}; // the access time of every file
};

extern mount_settings settings;

// The inode number of the root, the MFD.
inline constexpr std::uint64_t ROOT_INODE = 1;

// Inode numbers are file ids: number in bits 0-23, sequence in 24-39, relative
// volume in 40-47, and bit 48 for a directory file shown as a directory, whose
// depth below the MFD (1 for [A]) is in bits 50-55: a directory reached along
// two paths of different depths is two directories, and no path goes deeper
// than ods2::MAX_DIRECTORY_DEPTH.
[[nodiscard]] std::uint64_t inode_of(const file_id& fid, bool directory, std::size_t depth = 0);
[[nodiscard]] bool inode_is_directory(std::uint64_t inode);
[[nodiscard]] std::size_t depth_of(std::uint64_t inode);

// What is known of one file: its header, attributes, the size it shows (its
// bytes, or its converted text with -o text) and its file specification for messages.
struct node {
    std::uint64_t inode = 0;
    file_header header;
    file_attributes attributes;
    bool directory = false;
    std::size_t depth = 0; // of a directory: 0 for the MFD
    bool text = false;     // read through the converter
    // With -o text, whether size is the converted text's; when it is not (the
    // file is too large to convert for its size, or its conversion failed),
    // size is its bytes and reads go past it to the end of the text.
    bool size_exact = true;
    std::uint64_t size = 0;
    std::string spec;
};

using node_ref = std::shared_ptr<const node>;

// The node for inode from the cache, else read from the volume (spec names it
// in messages; empty: the header's own name). nullptr after a failure has been
// reported: a header that cannot be read, or one that belongs to another file
// than the inode's (a stale directory entry).
[[nodiscard]] node_ref find_node(std::uint64_t inode, const std::string& spec = {});
// The node for inode when the cache holds it; nullptr otherwise.
[[nodiscard]] node_ref cached_node(std::uint64_t inode);

// Whether an entry of parent is shown as a directory: the volume's one rule,
// NAME.DIR;1 whose header says so (read through the node cache).
[[nodiscard]] bool shown_as_directory(const dir_entry& e, const node& parent);

// The bytes the caches of names and nodes may hold together: odsfs's memory
// stays below a fixed ceiling whatever the volume.
inline constexpr std::size_t NODE_CACHE_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t NAME_CACHE_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t INDEX_CACHE_BYTES = std::size_t{8} << 20;

void fill_stat(const node& n, struct stat& st);

// The extended attribute name of n into value; false when there is no such name.
[[nodiscard]] bool vms_attribute(const node& n, const char* name, std::string& value);
// Every extended attribute name, each followed by a NUL.
[[nodiscard]] std::string vms_attribute_names();

// Reads the volume's size and free space (from the storage bitmap) once.
void measure_volume();
void fill_statvfs(struct statvfs& st);

} // namespace odsfs
