// Opening the device a volume is read from, with the set-id privilege of an
// installation that has one held only around the open.
#include "odscp/device.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ods2/device.hpp"

namespace {

// The effective ids found at the start, when they differ from the real ones.
bool privileged = false;
uid_t privileged_uid = 0;
gid_t privileged_gid = 0;

// The group first, while the user id may still change it.
bool act_as_caller()
{
    return ::setegid(::getgid()) == 0 && ::seteuid(::getuid()) == 0;
}

// The user id first, which lets the group change.
void act_privileged()
{
    if (privileged)
        static_cast<void>(::seteuid(privileged_uid) == 0 && ::setegid(privileged_gid) == 0);
}

// Back to the caller's ids after an open; a process that cannot give the
// privilege up again must not go on.
void return_to_caller()
{
    if (privileged && !act_as_caller()) {
        std::fprintf(stderr, "Can't give up set-id privileges\n");
        std::_Exit(255);
    }
}

} // namespace

bool give_up_privilege()
{
    if (::geteuid() == ::getuid() && ::getegid() == ::getgid())
        return true;
    privileged = true;
    privileged_uid = ::geteuid();
    privileged_gid = ::getegid();
    return act_as_caller();
}

int open_device(const char* path)
{
    int fd = -1;
    act_privileged();
    static_cast<void>(ods2::open_device_file(path, fd));
    return_to_caller();
    return fd;
}
