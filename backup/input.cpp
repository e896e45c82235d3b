// Buffered reading of a descriptor, with seeks where the descriptor allows.
#include "backup/input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace backup {

input::~input()
{
    close();
}

void input::attach(int fd, bool owned)
{
    // Any earlier descriptor is closed and every counter reset, so offsets count again from this
    // attach.
    close();
    fd_ = fd;
    owned_ = owned;
    struct stat st {};
    // Only regular files and block devices whose position lseek can report are seekable; base_
    // keeps that position as offset zero.
    const bool regular_or_disk =
        ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    seekable_ = regular_or_disk && at >= 0;
    base_ = at >= 0 ? static_cast<std::uint64_t>(at) : 0;
    buffer_.assign(BUFFER_SIZE, 0);
}

void input::close()
{
    if (fd_ >= 0 && owned_)
        ::close(fd_);
    fd_ = -1;
    owned_ = false;
    seekable_ = false;
    at_end_ = false;
    errno_ = 0;
    failure_offset_ = 0;
    consumed_ = 0;
    begin_ = end_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

std::size_t input::read_fd(std::uint8_t* dst, std::size_t n)
{
    std::size_t got = 0;
    // Each pass reads something, or ends at the end of input or an error.
    while (got < n && !at_end_ && errno_ == 0) {
        const ssize_t r = ::read(fd_, dst + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            errno_ = errno;
            // The input offset of the failing byte: the bytes already taken, those still buffered,
            // and those this call got.
            failure_offset_ = consumed_ + (end_ - begin_) + got;
        } else if (r == 0) {
            at_end_ = true;
        } else {
            got += static_cast<std::size_t>(r);
        }
    }
    return got;
}

// Makes at least want bytes (or all that is left) unread in the buffer.
std::size_t input::fill(std::size_t want)
{
    if (end_ - begin_ >= want || fd_ < 0)
        return end_ - begin_;
    // Unread bytes move to the front so that the read below appends after them.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Reads until max(want, half the buffer) bytes are unread; with want 10 and the 256 KiB
    // buffer, it aims for 128 KiB.
    end_ += read_fd(buffer_.data() + end_, std::max(want, buffer_.size() / 2) - end_);
    return end_ - begin_;
}

std::span<const std::uint8_t> input::peek(std::size_t n)
{
    // PEEK_LIMIT is half the buffer, so fill never asks for more than the buffer can hold.
    n = std::min(n, PEEK_LIMIT);
    const std::size_t have = std::min(fill(n), n);
    return {buffer_.data() + begin_, have};
}

std::size_t input::read(std::uint8_t* dst, std::size_t n)
{
    const std::size_t from_buffer = std::min(n, end_ - begin_);
    if (from_buffer > 0)
        std::memcpy(dst, buffer_.data() + begin_, from_buffer);
    begin_ += from_buffer;
    std::size_t got = from_buffer;
    if (got < n && fd_ >= 0) {
        // The buffer is empty here; a request of half the buffer or more goes straight into dst,
        // skipping a copy.
        if (n - got >= buffer_.size() / 2) {
            got += read_fd(dst + got, n - got);
        } else {
            const std::size_t more = std::min(fill(n - got), n - got);
            std::memcpy(dst + got, buffer_.data() + begin_, more);
            begin_ += more;
            got += more;
        }
    }
    consumed_ += got;
    return got;
}

std::uint64_t input::skip(std::uint64_t n)
{
    const std::uint64_t from_buffer = std::min<std::uint64_t>(n, end_ - begin_);
    begin_ += static_cast<std::size_t>(from_buffer);
    std::uint64_t passed = from_buffer;
    if (passed < n && seekable_) {
        // consumed_ does not yet count this call, so target is the absolute position just past the
        // skipped bytes.
        const std::uint64_t target = base_ + consumed_ + n;
        if (target <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
            ::lseek(fd_, static_cast<off_t>(target), SEEK_SET) >= 0) {
            passed = n; // past the end: the next read finds the end
        }
    }
    // Each pass takes at least a byte or ends.
    while (passed < n) {
        const std::size_t more = fill(1);
        if (more == 0)
            break;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(more, n - passed));
        begin_ += take;
        passed += take;
    }
    consumed_ += passed;
    return passed;
}

bool input::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n)
{
    if (!seekable_)
        return false;
    std::size_t got = 0;
    while (got < n) {
        const std::uint64_t at = base_ + offset + got;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return false;
        // pread leaves the descriptor's position and the buffer alone, so in-order reading is
        // unaffected.
        const ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR)
            continue;
        // A zero return is the end of input, so a range that runs short fails as a whole.
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

} // namespace backup
