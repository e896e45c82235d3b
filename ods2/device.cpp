// Opening the host file or device that holds a volume.
#include "ods2/device.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ods2 {

namespace {

error device_error(errc code, int sys_errno = 0)
{
    error e;
    e.code = code;
    e.sys_errno = sys_errno;
    return e;
}

// Clears O_NONBLOCK so that later reads block as usual; the flag was set only for the open.
// Returns false when either fcntl call fails, with errno left from that call.
bool clear_nonblock(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

error check_device_file(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return device_error(errc::open_failed, errno);
    if (S_ISDIR(st.st_mode))
        return device_error(errc::is_directory);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
        return device_error(errc::not_a_volume_file);
    return {};
}

error open_device_file(const char* path, int& fd)
{
    // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer;
    // check_device_file then refuses the FIFO as not_a_volume_file.
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return device_error(errc::open_failed, errno);
    error e = check_device_file(fd);
    if (!e && !clear_nonblock(fd))
        e = device_error(errc::open_failed, errno);
    // Any failure after a successful open closes the descriptor, so the caller holds fd only on
    // success and sees -1 otherwise.
    if (e) {
        ::close(fd);
        fd = -1;
    }
    return e;
}

} // namespace ods2
