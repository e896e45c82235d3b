// The files of the mount as the file system shows them: inode numbers (from
// a volume's file ids, or a saveset's items), a bounded cache of what was
// read about each file, stat and extended attributes, and the space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include "host/time_zone.hpp"
#include "ods2/attributes.hpp"
#include "ods2/directory.hpp"
#include "ods2/file_header.hpp"
#include "odsfs/image.hpp"

namespace odsfs {

using ods2::dir_entry;
using ods2::file_attributes;
using ods2::file_header;
using ods2::file_id;

// How files' contents are shown.
enum class contents_rule {
    by_rule, // text when its records give lines and its data hold no NUL, else its bytes
    text,    // every record file converted (-o text)
    raw,     // every file's bytes (-o raw)
};

// What the mount was asked for.
struct mount_settings {
    bool versions = false; // every version as NAME.TYPE;N as well
    bool lower = false;    // names in lower case
    contents_rule contents = contents_rule::by_rule;
    host::time_zone zone; // the VMS clock's
    uid_t uid = 0;        // owner of every file
    gid_t gid = 0;
    struct timespec mount_time {}; // the access time of every file
};

extern mount_settings settings;

// The inode number of the root: the MFD, or a saveset's top.
inline constexpr std::uint64_t ROOT_INODE = 1;

// Inode numbers are file ids: number in bits 0-23, sequence in 24-39, relative
// volume in 40-47, and bit 48 for a directory file shown as a directory, whose
// depth below the MFD (1 for [A]) is in bits 50-55: a directory reached along
// two paths of different depths is two directories, and no path goes deeper
// than ods2::MAX_DIRECTORY_DEPTH.
[[nodiscard]] std::uint64_t inode_of(const file_id& fid, bool directory, std::size_t depth = 0);
[[nodiscard]] bool inode_is_directory(std::uint64_t inode);
[[nodiscard]] std::size_t depth_of(std::uint64_t inode);
// The directory of a volume's lost files, at depth 1 (bit 56: no file id
// gives it). In a saveset's mount, item n is inode n + 1.
inline constexpr std::uint64_t LOST_INODE =
    std::uint64_t{1} << 56 | std::uint64_t{1} << 50 | std::uint64_t{1} << 48;

// What is known of one file: its header (of a volume's file), attributes,
// how its contents are shown and their size, and its file specification for
// messages.
struct node {
    std::uint64_t inode = 0;
    file_header header;
    file_attributes attributes;
    // false: a directory the mount makes up ([SYSLOST], a saveset's directory
    // it holds no directory file of), which has no VMS attributes
    bool attributes_known = true;
    bool directory = false;
    std::size_t depth = 0; // of a directory: 0 for the root
    bool text = false;     // read through the converter
    // With -o text, whether size is the converted text's; when it is not (the
    // file is too large to convert for its size, or its conversion failed),
    // size is its bytes and reads go past it to the end of the text.
    bool size_exact = true;
    bool damaged = false; // a read failed when its contents were looked at
    std::uint64_t size = 0;
    std::string spec;
};

using node_ref = std::shared_ptr<const node>;

// The node for inode from the cache, else read from the volume or the
// saveset (spec names it in messages; empty: the header's own name). nullptr
// after a failure has been reported: a header that cannot be read, or one
// that belongs to another file than the inode's (a stale directory entry);
// or when there is no such inode.
[[nodiscard]] node_ref find_node(std::uint64_t inode, const std::string& spec = {});
// The node for inode when the cache holds it; nullptr otherwise.
[[nodiscard]] node_ref cached_node(std::uint64_t inode);

// The bytes the caches of names and nodes may hold together: odsfs's memory
// stays below a fixed ceiling whatever the volume.
inline constexpr std::size_t NODE_CACHE_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t NAME_CACHE_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t INDEX_CACHE_BYTES = std::size_t{8} << 20;

void fill_stat(const node& n, struct stat& st);

// The extended attribute name of n into value; false when n has no such
// attribute (a date not known, a name not of the vocabulary). Files and
// directories carry host::vms_attributes (files with their contents, "text"
// or "bytes"), the top of a saveset its summary: user.vms.saveset (its
// name), user.vms.saveset.command and the rest.
[[nodiscard]] bool vms_attribute(const node& n, const char* name, std::string& value);
// Every extended attribute name of n, each followed by a NUL.
[[nodiscard]] std::string vms_attribute_names(const node& n);

// Reads the volume's size and free space (from the storage bitmap), or the
// saveset's size, once.
void measure_space();
void fill_statvfs(struct statvfs& st);

} // namespace odsfs
