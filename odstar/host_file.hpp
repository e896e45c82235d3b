// A file being extracted, never seen under its name until it is whole: an
// unnamed file (O_TMPFILE) in its directory, linked in once complete; where
// the file system makes none, a file under a temporary name, renamed.
#pragma once

#include <string>

namespace odstar {

// What a run has learnt of linking unnamed files in: through their
// descriptor (AT_EMPTY_PATH), through /proc/self/fd, or not at all (then no
// file is made unnamed). Shared by every host_file of a run.
struct link_ways {
    enum class way { unknown, empty_path, proc, none };
    way chosen = way::unknown;
    long pid = 0;                  // in the temporary names, once asked
    unsigned long temporaries = 0; // temporary names handed out
};

class host_file {
  public:
    host_file() = default;
    ~host_file() { discard(); }
    host_file(host_file&& other) noexcept;
    host_file& operator=(host_file&& other) noexcept;
    host_file(const host_file&) = delete;
    host_file& operator=(const host_file&) = delete;

    // Makes a new empty file, open for reading and writing, in the directory
    // dir_fd (which must stay open while the file is): unnamed when unnamed
    // is true and the file system and the run allow it, else under a free
    // temporary name (".odstar-PID-N"). unnamed is set to false when the file
    // system makes no unnamed files, so that the caller stops asking there.
    // False with errno set when no file could be made.
    [[nodiscard]] bool create(int dir_fd, bool& unnamed, link_ways& ways);

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] bool is_unnamed() const { return fd_ >= 0 && temporary_.empty(); }

    enum class placed { done, name_taken, not_written, failed };
    // Gives the whole file the name name in its directory and closes it.
    // With replace, a host file of that name is replaced in one step
    // (rename); without, an unnamed file is linked in only where the name is
    // free: name_taken when it is not, the file still open and unnamed. A
    // file under a temporary name is always renamed. not_written when the
    // close tells of a write that failed, failed when the file could not be
    // given its name, errno set: the file is then gone, and the name stands
    // for no part of it.
    [[nodiscard]] placed place(const std::string& name, bool replace);

    // Closes the file and removes it: nothing of it stays.
    void discard();

  private:
    [[nodiscard]] bool create_named(int dir_fd, link_ways& ways);
    [[nodiscard]] bool link_as(const char* name, const link_ways& ways) const;
    [[nodiscard]] bool close_checked();
    [[nodiscard]] bool link_temporary();
    [[nodiscard]] placed rename_into_place(const std::string& name);
    [[nodiscard]] placed close_linked(const std::string& name);

    int dir_fd_ = -1;
    int fd_ = -1;
    std::string temporary_{}; // the temporary name; empty for an unnamed file
    link_ways* ways_ = nullptr;
};

} // namespace odstar
