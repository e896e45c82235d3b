// The image written into a file as the layout hands out its blocks.
#include "volume_builder/sink.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

#include "volume_builder/layout.hpp"

namespace volbuild {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& name)
{
    // Reads errno when it throws, so callers must not change errno between the failing call and
    // this one.
    throw std::system_error(errno, std::generic_category(), what + " " + name);
}

} // namespace

void file_sink::write(std::uint64_t lbn, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Adds done to the offset, so a partial write resumes right after the bytes already
        // written.
        const auto offset = static_cast<off_t>(lbn * BLOCK_SIZE + done);
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, offset);
        // An interrupted call wrote nothing and is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot write", name_);
        // Without this, a write returning 0 would loop forever. ENOSPC is set so the exception
        // reports a full device.
        if (n == 0) {
            errno = ENOSPC;
            fail("cannot write", name_);
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += bytes.size();
}

void file_sink::finish(std::uint64_t device_blocks)
{
    // Sets the file to exactly device_blocks blocks. Growing it leaves unwritten blocks reading as
    // zeros.
    if (::ftruncate(fd_, static_cast<off_t>(device_blocks * BLOCK_SIZE)) != 0)
        fail("cannot size", name_);
}

} // namespace volbuild
