// The shared rules for the entries of a directory (whose header an entry
// names, what makes it a directory) and the walk of a whole volume from the
// MFD down: every directory entered once, at most MAX_DIRECTORY_DEPTH deep,
// its files handed out before its subdirectories are entered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/directory.hpp"
#include "ods2/error.hpp"
#include "ods2/file_header.hpp"

namespace ods2 {

class volume;

// Reads the header an entry names into h and its attributes into a. An entry
// whose file number is 0, or whose header is not there, names no file; one
// whose header carries another file number or sequence number is stale (the
// file was deleted and its header reused) and must not be followed.
[[nodiscard]] error read_entry_header(const volume& v, const dir_entry& e, file_header& h,
                                      file_attributes& a);

// Whether the entry is a directory a walk may enter: NAME.DIR;1 (NAME not
// empty) whose header carries the directory characteristic. Any other entry,
// whatever its header says, is a file and gives its bytes.
[[nodiscard]] bool is_directory_entry(const dir_entry& e, const file_attributes& a);

// NAME.DIR;1 with NAME not empty: the only name a directory is reached by.
[[nodiscard]] bool named_as_directory(const dir_entry& e);

// NAME of a directory entry NAME.DIR.
[[nodiscard]] std::string_view directory_name(std::string_view name_type);

// Whether a directory entry names the MFD or the directory that holds it:
// the MFD's entry for itself, or a loop back up, which a tree cannot show.
[[nodiscard]] bool names_itself_or_root(const dir_entry& e, const file_header& holder);

// Directories nested deeper than this below the MFD are not entered (VMS
// itself makes at most 8 levels; the rest is room for volumes made elsewhere).
inline constexpr std::size_t MAX_DIRECTORY_DEPTH = 32;

// "[A.B]" for the path of directory names as stored, "[000000]" for the MFD.
[[nodiscard]] std::string directory_text(const std::vector<std::string>& directories);

// One step of a walk.
struct walk_event {
    enum class kind {
        entry,   // an entry whose header was read: a file, or a directory file
        enter,   // the walk goes into the directory of the entry given
        leave,   // and comes out of it again
        problem, // an entry, or the directory being walked, could not be read
    };
    kind what = kind::entry;
    // The directory that holds the entry (for enter and leave: the entered
    // directory's parent), as stored from the MFD down, and its text.
    const std::vector<std::string>* directories = nullptr;
    const std::string* directory = nullptr;
    // The entry (for a problem with the directory itself: nullptr).
    const dir_entry* item = nullptr;
    const file_header* header = nullptr;
    const file_attributes* attributes = nullptr;
    bool is_directory = false; // the entry is a directory the walk may enter
    error failure{};           // for a problem
};

// The walk of one volume, pulled event by event. Files are handed out in
// directory order, every version, each with its header; then, for each
// subdirectory in order, enter, its own walk, leave. A directory is entered
// once (a bit per file number: 2 MiB whatever the volume), so the MFD's entry
// for itself, loops and second links are listed but not entered. Memory:
// one directory scan per level.
class tree_walk {
  public:
    explicit tree_walk(const volume& v);
    // A walk below another directory than the MFD (one that no entry
    // reaches): root is its header, read by number, and path its directory
    // names as the walk's events give them.
    tree_walk(const volume& v, const file_header& root, std::vector<std::string> path);
    ~tree_walk();
    tree_walk(const tree_walk&) = delete;
    tree_walk& operator=(const tree_walk&) = delete;

    // The next event; false when the walk is over. What an event points at
    // stays valid until the next call.
    [[nodiscard]] bool next(walk_event& out);

    // Called after an enter event: the directory's contents are skipped and
    // its leave event comes next (a pattern that cannot match below it, a
    // protection that refuses it).
    void skip();

  private:
    struct level;
    enum class pass { files, directories, done };

    [[nodiscard]] bool step_files(level& here, walk_event& out);
    [[nodiscard]] bool step_directories(level& here, walk_event& out);
    [[nodiscard]] bool leave_level(walk_event& out);
    [[nodiscard]] bool problem_with_directory(const level& here, walk_event& out);
    [[nodiscard]] bool may_enter(const dir_entry& e, walk_event& out);
    void fill(walk_event& out, walk_event::kind what, const level& holder);

    const volume& volume_;
    std::vector<bool> entered_;
    std::vector<std::unique_ptr<level>> levels_;
    std::size_t depth_ = 0; // levels in use: 1 while in the MFD
    std::vector<std::string> path_;
    std::string path_text_;
    bool enter_pending_ = false; // the last event was enter
    bool skip_pending_ = false;
};

} // namespace ods2
