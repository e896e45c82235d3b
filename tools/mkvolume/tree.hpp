// The host directory tree as it will lie on the volume: every directory and file with
// its ODS-2 name, checked before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkvolume {

// A file keeps only its names: its paths are its directory's and its host name, so that
// a tree of hundreds of thousands of files stays small.
struct host_file {
    std::string host{}; // its name in its host directory (file_name_of gives its VMS name)
    std::uint16_t version = 1;
};

struct host_directory {
    std::string path{};     // on the host, as reached from the source directory
    std::string relative{}; // below the source directory; empty for the top
    std::string name{};     // empty for the top, which becomes the MFD
    std::vector<host_directory> directories{};
    std::vector<host_file> files{};
    // Host names left out: in the top directory, files named as the volume's own files
    // (INDEXF.SYS and the others) that came from a volume (they carry user.vms.*
    // attributes, as odstar -x writes them): the new volume makes its own.
    std::vector<std::string> skipped{};
};

// A file's path on the host, and below the source directory ('/' between the names).
[[nodiscard]] std::string path_of(const host_directory& dir, const host_file& file);
[[nodiscard]] std::string relative_of(const host_directory& dir, const host_file& file);

// Files and directories in the tree, the top apart.
struct tree_size {
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
};
[[nodiscard]] tree_size size_of(const host_directory& root);

// Reads the tree below root, in name order. Every entry that cannot go on the volume
// adds one line "path: reason" to problems; the tree is usable only when none did.
[[nodiscard]] host_directory scan_tree(const std::string& root, std::vector<std::string>& problems);

} // namespace mkvolume
