// Extracted files made unnamed and linked in whole, or made under a
// temporary name and renamed, where the file system has no unnamed files.
#include "odstar/host_file.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace odstar {

namespace {

constexpr int TEMPORARY_ATTEMPTS = 100;

// The file system makes no unnamed files: an older kernel opens the
// directory itself (EISDIR), a file system without them says so.
bool unnamed_unsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

std::string proc_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// How the unnamed file fd can be linked into dir_fd, asked without linking
// it: "." always exists, so a link there fails with EEXIST once the file
// itself was found, and with ENOENT when that way is closed (AT_EMPTY_PATH
// needs CAP_DAC_READ_SEARCH before Linux 6.10; /proc may not be mounted).
link_ways::way find_link_way(int fd, int dir_fd)
{
    if (::linkat(fd, "", dir_fd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST)
        return link_ways::way::empty_path;
    if (::linkat(AT_FDCWD, proc_path(fd).c_str(), dir_fd, ".", AT_SYMLINK_FOLLOW) != 0 &&
        errno == EEXIST)
        return link_ways::way::proc;
    return link_ways::way::none;
}

std::string temporary_name(link_ways& ways)
{
    if (ways.pid == 0)
        ways.pid = ::getpid();
    return ".odstar-" + std::to_string(ways.pid) + "-" + std::to_string(++ways.temporaries);
}

} // namespace

host_file::host_file(host_file&& other) noexcept
    : dir_fd_(other.dir_fd_), fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)), ways_(other.ways_)
{
    other.temporary_.clear();
}

host_file& host_file::operator=(host_file&& other) noexcept
{
    if (this != &other) {
        discard();
        dir_fd_ = other.dir_fd_;
        fd_ = std::exchange(other.fd_, -1);
        temporary_ = std::move(other.temporary_);
        other.temporary_.clear();
        ways_ = other.ways_;
    }
    return *this;
}

bool host_file::create(int dir_fd, bool& unnamed, link_ways& ways)
{
    discard();
    dir_fd_ = dir_fd;
    ways_ = &ways;
    if (unnamed && ways.chosen != link_ways::way::none) {
        fd_ = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            if (ways.chosen == link_ways::way::unknown)
                ways.chosen = find_link_way(fd_, dir_fd);
            if (ways.chosen != link_ways::way::none)
                return true;
            ::close(fd_);
            fd_ = -1;
        } else if (unnamed_unsupported(errno)) {
            unnamed = false;
        }
    }
    return create_named(dir_fd, ways);
}

bool host_file::create_named(int dir_fd, link_ways& ways)
{
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        std::string name = temporary_name(ways);
        fd_ = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666);
        if (fd_ >= 0) {
            temporary_ = std::move(name);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

bool host_file::link_as(const char* name, const link_ways& ways) const
{
    if (ways.chosen == link_ways::way::empty_path)
        return ::linkat(fd_, "", dir_fd_, name, AT_EMPTY_PATH) == 0;
    return ::linkat(AT_FDCWD, proc_path(fd_).c_str(), dir_fd_, name, AT_SYMLINK_FOLLOW) == 0;
}

// Closes the file; false, errno set, when the close tells of a failed write.
bool host_file::close_checked()
{
    return ::close(std::exchange(fd_, -1)) == 0;
}

// Closes the file under its temporary name, then renames it to name. The
// close comes first: a write it reports failed never takes the place of a
// host file already there.
host_file::placed host_file::rename_into_place(const std::string& name)
{
    const std::string temporary = std::exchange(temporary_, {});
    const bool closed = close_checked();
    if (closed && ::renameat(dir_fd_, temporary.c_str(), dir_fd_, name.c_str()) == 0)
        return placed::done;
    const int error = errno;
    (void)::unlinkat(dir_fd_, temporary.c_str(), 0);
    errno = error;
    return closed ? placed::failed : placed::not_written;
}

// Links the unnamed file in under a free temporary name; false, errno set,
// when none could be made.
bool host_file::link_temporary()
{
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        std::string temporary = temporary_name(*ways_);
        if (link_as(temporary.c_str(), *ways_)) {
            temporary_ = std::move(temporary);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

// Closes an unnamed file just linked in under a name that was free: a close
// that tells of a failed write takes the name away again, since what stands
// under it may not be whole, and nothing stood there before.
host_file::placed host_file::close_linked(const std::string& name)
{
    if (close_checked())
        return placed::done;
    const int error = errno;
    (void)::unlinkat(dir_fd_, name.c_str(), 0);
    errno = error;
    return placed::not_written;
}

host_file::placed host_file::place(const std::string& name, bool replace)
{
    if (!temporary_.empty())
        return rename_into_place(name);
    if (!replace) {
        // linkat never replaces: an existing name is told, the file kept
        if (link_as(name.c_str(), *ways_))
            return close_linked(name);
        if (errno == EEXIST)
            return placed::name_taken;
    } else if (link_temporary()) {
        // an existing name is replaced in one step, by a rename
        return rename_into_place(name);
    }
    const int error = errno;
    discard();
    errno = error;
    return placed::failed;
}

void host_file::discard()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
    if (!temporary_.empty())
        (void)::unlinkat(dir_fd_, std::exchange(temporary_, {}).c_str(), 0);
}

} // namespace odstar
