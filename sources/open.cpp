// Telling a saveset from a volume and opening the source each gives.
#include "sources/open.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "backup/detect.hpp"
#include "ods2/device.hpp"
#include "sources/volume_source.hpp"

namespace sources {

// The source is released before the descriptor is closed, because a saveset source reads from fd_.
input::~input()
{
    source_.reset();
    if (own_fd_ && fd_ >= 0)
        ::close(fd_);
}

// saveset_ and source_ are set only after a successful open, so is_saveset() stays false when the
// open fails.
std::string input::open_saveset(int fd, const open_options& options)
{
    auto s = std::make_unique<saveset_source>();
    std::string why = s->open(fd, {options.saveset, options.whole_blocks, options.zone});
    if (!why.empty())
        return why;
    saveset_ = s.get();
    source_ = std::move(s);
    return {};
}

std::string input::open(const char* path, const open_options& options)
{
    // Standard input is never marked as owned, so the destructor leaves it open; it is only ever
    // tried as a saveset.
    if (std::strcmp(path, "-") == 0) {
        fd_ = STDIN_FILENO;
        if (::fstat(fd_, &identity_) != 0)
            return std::string("Can't read standard input: ") + std::strerror(errno);
        return open_saveset(fd_, options);
    }
    int fd = -1;
    if (const ods2::error e = ods2::open_device_file(path, fd))
        return ods2::describe(e);
    if (::fstat(fd, &identity_) != 0) {
        // errno is saved before close, which may change it.
        const int saved = errno;
        ::close(fd);
        return std::string("Can't open: ") + std::strerror(saved);
    }
    // A saveset is detected from its first bytes before any attempt at a volume, so only the fd
    // kept for a saveset is stored in fd_.
    if (backup::detect(fd) != backup::source_kind::none) {
        fd_ = fd;
        own_fd_ = true;
        return open_saveset(fd_, options);
    }
    const ods2::volume_options whole{
        .read_boot_block = true, .verify = true, .use_copies = options.use_copies};
    if (const ods2::error e = ods2::volume::adopt(fd, whole, volume_)) {
        std::string why = ods2::describe(e);
        // Both of these codes mean neither format matched, so the message names both.
        if (e.code == ods2::errc::not_files11 || e.code == ods2::errc::too_short)
            why = "Not an ODS-2 volume nor a BACKUP saveset: no \"DECFILE11B\" in a home "
                  "block, no saveset block header";
        return why;
    }
    source_ = std::make_unique<volume_source>(volume_, options.lost_files, options.zone);
    return {};
}

} // namespace sources
