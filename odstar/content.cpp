// Writing a file's contents out as the reader gives them.
#include "odstar/content.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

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
    for (;;) {
        const std::uint64_t before = in.consumed();
        std::size_t got = 0;
        const records::read_error e = in.read(buffer.data(), buffer.size(), got);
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
        if (got == 0)
            break;
    }
    tell_damage(in, said, subject);
    if (in.truncated())
        said.report(subject, "the end of file falls inside a record; the last record was "
                             "written as far as it goes");
    return true;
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
