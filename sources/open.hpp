// Opening whatever a path holds as a source of VMS files: a BACKUP saveset
// or a tape image holding savesets (told by their first bytes, whatever the
// file's name), or else an ODS-2 volume (an image file or a device).
#pragma once

#include <memory>
#include <string>

#include <sys/stat.h>

#include "ods2/volume.hpp"
#include "sources/saveset_source.hpp"
#include "sources/source.hpp"

namespace sources {

struct open_options {
    const char* saveset = nullptr; // a tape's saveset of this name alone
    bool whole_blocks = false;     // a saveset's files as every block saved
    bool use_copies = true;        // a volume's damaged home block or index file header
                                   // gives way to its copy (ods2::volume_options)
    bool lost_files = false;       // a volume's lost files follow its tree, in [SYSLOST]
    // The zone the VMS system kept its clock in (outliving the input); UTC when none.
    const host::time_zone* zone = nullptr;
};

// An opened input and the source of files it gives.
class input {
  public:
    // Opens path ("-": standard input, which can only be a saveset stream).
    // Empty when it holds a volume or a saveset; else why not, in words.
    [[nodiscard]] std::string open(const char* path, const open_options& options);

    [[nodiscard]] source& files() { return *source_; }
    [[nodiscard]] bool is_saveset() const { return saveset_ != nullptr; }
    // The volume, when the input is one.
    [[nodiscard]] const ods2::volume* volume() const { return is_saveset() ? nullptr : &volume_; }
    // The open file, for telling it apart from every host file an
    // extraction would write.
    [[nodiscard]] const struct stat& identity() const { return identity_; }
    // A saveset's status so far: 0 read clean, 1 some file was not whole.
    [[nodiscard]] int saveset_status() const { return is_saveset() ? saveset_->exit_status() : 0; }

    input() = default;
    ~input();
    input(const input&) = delete;
    input& operator=(const input&) = delete;

  private:
    [[nodiscard]] std::string open_saveset(int fd, const open_options& options);

    int fd_ = -1; // a saveset's input, owned unless it is standard input
    bool own_fd_ = false;
    ods2::volume volume_;
    saveset_source* saveset_ = nullptr;
    std::unique_ptr<source> source_;
    struct stat identity_ {};
};

} // namespace sources
