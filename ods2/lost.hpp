// Lost files: headers in use in the index file that no directory entry
// reaches (their entry, or their whole directory, lost or unreadable). A
// program presents them under [SYSLOST], as VMS's repair enters them there,
// each named NAME_N_S.TYPE;V after the name its header stores and its file id
// (number N, sequence S), which keeps the names unique.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/error.hpp"
#include "ods2/file_header.hpp"

namespace ods2 {

class volume;

// The directory lost files are presented in, below the MFD.
inline constexpr char LOST_DIRECTORY[] = "SYSLOST";

struct lost_file {
    file_header header{};
    file_attributes attributes{};
    bool directory = false; // its header marks it a directory: presented as one, entered
    std::string name{};     // NAME_N_S.TYPE (NAME_N_S.DIR for a directory)
    std::uint16_t version = 1;
};

// The name a lost file is presented under: the header's stored
// "NAME.TYPE;V" (FILE. when it stores none) with "_N_S" after NAME; the
// version from the stored name (1 when it has none; always 1 for a
// directory, so that it is entered as NAME_N_S.DIR;1).
void lost_name(const file_attributes& a, bool directory, std::string& name, std::uint16_t& version);

// One scan of a volume for its lost files, in fixed memory: a bit per file
// number reached (2 MiB) and a bit per file number lost (2 MiB).
class lost_file_scan {
  public:
    lost_file_scan();

    // Walks the tree from the MFD marking every header an entry reaches (an
    // entry whose header is stale or unreadable reaches nothing), reads the
    // index file once (index_scan) and takes every sound primary header in
    // use (its bitmap bit set, or the bitmap unreadable) that was not
    // reached; then walks each lost directory's tree, so that what a lost
    // directory still holds is shown inside it and not lost on its own. An
    // error only when the index file could not be read to its end (the
    // files found before it are kept).
    [[nodiscard]] error run(const volume& v);

    // The lost file after file number cursor (0: the first), in file number
    // order; its header is read again. cursor moves to it. False at the end.
    [[nodiscard]] bool next(const volume& v, std::uint32_t& cursor, lost_file& out) const;

    [[nodiscard]] bool is_lost(std::uint32_t file_number) const;
    [[nodiscard]] std::uint64_t count() const { return count_; }
    // Whether a walk from the MFD reached the file number.
    [[nodiscard]] bool reached(std::uint32_t file_number) const;

  private:
    void mark_tree(const volume& v);
    void walk_lost_directories(const volume& v);

    std::vector<bool> reached_;
    std::vector<bool> lost_;
    std::uint64_t count_ = 0;
};

} // namespace ods2
