// Writing a file's contents out as the reader gives them.
#include "odstar/content.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "ods2/file_reader.hpp"
#include "ods2/volume.hpp"
#include "odstar/messages.hpp"
#include "odstar/progress.hpp"

namespace odstar {

bool write_bytes(int fd, const std::uint8_t* data, std::size_t n, messages& said,
                 std::string_view subject)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            said.report(subject, std::string("write error: ") +
                                     (w < 0 ? std::strerror(errno) : "nothing written"));
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

namespace {

// With --keep-partial: each stretch written as zeros, on its own line.
void tell_damage(const records::content_reader& in, messages& said, std::string_view subject)
{
    for (const records::damaged_range& r : in.damaged())
        said.report(subject, "blocks " + damaged_text({r}) +
                                 " could not be read and are written as zeros: " + r.why.text);
    if (in.damaged_not_kept() > 0)
        said.report(subject, std::to_string(in.damaged_not_kept()) +
                                 " more ranges could not be read and are written as zeros");
}

} // namespace

std::string damaged_text(const std::vector<records::damaged_range>& ranges, std::size_t limit)
{
    std::string text;
    for (const records::damaged_range& r : ranges) {
        std::string one = std::to_string(r.first_vbn);
        if (r.last_vbn != r.first_vbn)
            one.append("-").append(std::to_string(r.last_vbn));
        if (text.size() + one.size() + 5 > limit) {
            text += ",...";
            break;
        }
        text += text.empty() ? one : "," + one;
    }
    return text;
}

bool write_contents(records::content_reader& in, int fd, std::vector<std::uint8_t>& buffer,
                    progress* shown, messages& said, std::string_view subject,
                    records::text_rule* rule)
{
    // Each pass fills the buffer (a file that fits goes out in one write),
    // or ends at the end of the contents or an error.
    for (bool more = true; more;) {
        const std::uint64_t before = in.consumed();
        std::size_t got = 0;
        records::read_error e;
        while (got < buffer.size() && !in.finished() && !e) {
            std::size_t part = 0;
            e = in.read(buffer.data() + got, buffer.size() - got, part);
            got += part;
            if (part == 0)
                break;
        }
        more = got == buffer.size();
        if (got > 0 && !write_bytes(fd, buffer.data(), got, said, subject))
            return false;
        if (rule != nullptr)
            rule->take(buffer.data(), got);
        if (shown != nullptr)
            shown->add_bytes(in.consumed() - before);
        if (e) {
            said.report(subject, e.text);
            return false;
        }
    }
    tell_damage(in, said, subject);
    if (in.truncated())
        said.report(subject, "the end of file falls inside a record; the last record was "
                             "written as far as it goes");
    return true;
}

namespace {

// A copy the output's file system cannot make inside the kernel, or not
// from the image's (the other errors are the image's, read again by the
// content reader, which tells them).
bool kernel_copy_refused(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
           error == EBADF || error == ETXTBSY || error == EPERM;
}

// Copies n bytes from offset from of image to fd, at its offset, inside the
// kernel; the bytes copied. refused when the first call was refused.
std::uint64_t kernel_copy(int image, std::uint64_t from, int fd, std::uint64_t n, bool& refused)
{
    std::uint64_t done = 0;
    // Each pass copies something, or ends.
    while (done < n) {
        auto at = static_cast<loff_t>(from + done);
        const ssize_t c = ::copy_file_range(image, &at, fd, nullptr, n - done, 0);
        if (c < 0 && errno == EINTR)
            continue;
        if (c <= 0) {
            refused = c < 0 && done == 0 && kernel_copy_refused(errno);
            break;
        }
        done += static_cast<std::uint64_t>(c);
    }
    return done;
}

// A volume file's runs copied from the image to a host file, the bytes
// that are read gathered in a buffer and written when it is full.
class run_copier {
  public:
    run_copier(ods2::file_reader& file, int fd, stored_copy& how, std::vector<std::uint8_t>& buffer,
               messages& said, std::string_view subject)
        : file_(file), image_(file.source().descriptor()), fd_(fd), how_(how), buffer_(buffer),
          said_(said), subject_(subject)
    {
    }

    // Copies runs from at on as far as they can be copied whole; at is
    // where it stopped. False after a write error was reported.
    [[nodiscard]] bool copy(std::uint64_t& at, progress* shown);

  private:
    [[nodiscard]] std::uint64_t read_run(std::uint64_t from, std::uint64_t n, bool& written);
    [[nodiscard]] bool flush();

    ods2::file_reader& file_;
    int image_;
    int fd_;
    stored_copy& how_;
    std::vector<std::uint8_t>& buffer_;
    messages& said_;
    std::string_view subject_;
    std::size_t held_ = 0; // bytes in buffer_ not yet written
};

bool run_copier::flush()
{
    const std::size_t n = std::exchange(held_, 0);
    return n == 0 || write_bytes(fd_, buffer_.data(), n, said_, subject_);
}

// Reads n bytes at from of the image through the buffer; the bytes read,
// in whole blocks unless all of them. written is false after a write error.
std::uint64_t run_copier::read_run(std::uint64_t from, std::uint64_t n, bool& written)
{
    std::uint64_t done = 0;
    // Each pass reads into the buffer, or ends.
    while (done < n) {
        if (held_ == buffer_.size() && !flush()) {
            written = false;
            return done;
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - done, buffer_.size() - held_));
        const ssize_t r =
            ::pread(image_, buffer_.data() + held_, want, static_cast<off_t>(from + done));
        if (r < 0 && errno == EINTR)
            continue;
        auto got = static_cast<std::size_t>(std::max<ssize_t>(r, 0));
        if (got < want)
            got -= got % ods2::BLOCK_SIZE; // a block cut short is read again, and told
        held_ += got;
        done += got;
        if (got < want)
            break;
    }
    return done;
}

bool run_copier::copy(std::uint64_t& at, progress* shown)
{
    const ods2::volume& v = file_.source();
    const std::uint64_t size = file_.size();
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Each pass copies a run, or ends.
    while (at < size) {
        ods2::extent run;
        if (file_.find(at / ods2::BLOCK_SIZE + 1, run) ||
            (run.lbn == 0 && !v.options().read_boot_block))
            break;
        const std::uint64_t n = std::min(run.count * ods2::BLOCK_SIZE, size - at);
        const std::uint64_t from = run.lbn * ods2::BLOCK_SIZE;
        std::uint64_t done = 0;
        bool written = true;
        if (!how_.kernel_refused && from % page == at % page) {
            if (!flush())
                return false;
            done = kernel_copy(image_, from, fd_, n, how_.kernel_refused);
            if (how_.kernel_refused && done == 0)
                continue; // the same run, read and written
        } else {
            done = read_run(from, n, written);
        }
        at += done;
        if (shown != nullptr)
            shown->add_bytes(done);
        if (!written)
            return false;
        if (done < n)
            break;
    }
    return flush();
}

} // namespace

bool copy_contents(records::content_reader& in, int fd, stored_copy& how,
                   std::vector<std::uint8_t>& buffer, progress* shown, messages& said,
                   std::string_view subject)
{
    if (ods2::file_reader* file = in.volume_file()) {
        std::uint64_t at = 0;
        run_copier runs(*file, fd, how, buffer, said, subject);
        if (!runs.copy(at, shown))
            return false;
        in.skip_copied(at);
    }
    return write_contents(in, fd, buffer, shown, said, subject);
}

records::read_error memory_input::read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                       std::size_t& got)
{
    got = offset < size_ ? std::min<std::size_t>(n, size_ - static_cast<std::size_t>(offset)) : 0;
    if (got > 0)
        std::memcpy(out, bytes_ + offset, got);
    return {};
}

records::read_error host_file_input::read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                          std::size_t& got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return {std::string("cannot read back the temporary file: ") + std::strerror(errno)};
        if (r == 0)
            return {"the temporary file is shorter than what was written to it"};
        got += static_cast<std::size_t>(r);
    }
    return {};
}

} // namespace odstar
