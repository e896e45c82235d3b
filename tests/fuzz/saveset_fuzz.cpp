// Fuzz target: the input is a saveset or tape image. It is detected, read as
// a stream (every saveset, entry and piece of data, every event worded), then
// indexed and every file read back at random offsets through the index.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "backup/detect.hpp"
#include "backup/error.hpp"
#include "backup/index.hpp"
#include "backup/reader.hpp"

namespace {

// The input as a file the reader can seek in; -1 when none can be made.
int memory_file(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::memfd_create("saveset", 0);
    if (fd < 0)
        return -1;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0)
            break;
        done += static_cast<std::size_t>(w);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

void drain(backup::reader& r)
{
    backup::error e;
    char text[256];
    while (r.next_event(e))
        (void)backup::describe(e, text, sizeof text);
}

void read_stream(int fd)
{
    backup::reader r;
    if (r.open(fd).code != backup::error_code::none)
        return;
    backup::saveset_info info;
    while (r.next_saveset(info) == backup::step::item) {
        backup::entry e;
        while (r.next_entry(e) == backup::step::item) {
            backup::data_piece p;
            std::uint64_t sum = 0;
            while (r.read_data(p) == backup::step::item) {
                if (!p.bytes.empty())
                    sum += p.bytes.front() + p.bytes.back();
            }
            (void)sum;
            (void)r.file_whole();
            drain(r);
        }
    }
    drain(r);
    (void)r.exit_status();
}

void read_indexed(int fd)
{
    ::lseek(fd, 0, SEEK_SET);
    backup::reader r;
    if (r.open(fd).code != backup::error_code::none)
        return;
    backup::saveset_index x;
    if (x.build(r).code != backup::error_code::none)
        return;
    drain(r);
    std::vector<std::uint8_t> buf(3000);
    for (std::size_t i = 0; i < x.size() && i < 64; ++i) {
        const std::uint64_t size = x.file(i).readable_size();
        for (const std::uint64_t at : {std::uint64_t{0}, size / 2, size > 0 ? size - 1 : 0}) {
            backup::error e;
            (void)x.read(r, i, at, buf, e);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)backup::detect(std::span<const std::uint8_t>(data, size));
    const int fd = memory_file(data, size);
    if (fd < 0)
        return 0;
    read_stream(fd);
    read_indexed(fd);
    ::close(fd);
    return 0;
}
