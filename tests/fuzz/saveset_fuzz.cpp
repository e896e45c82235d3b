// Fuzz target: the input is a saveset or tape image. It is detected, read as
// a stream (every saveset, entry and piece of data, every event worded), then
// indexed and every file read back at random offsets through the index; and
// as odstar reads it: its entry stream walked, every file's contents read in
// every mode, converted, and listed long and as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "backup/detect.hpp"
#include "backup/error.hpp"
#include "backup/index.hpp"
#include "backup/reader.hpp"
#include "odstar/list.hpp"
#include "odstar/messages.hpp"
#include "odstar/options.hpp"
#include "odstar/pattern.hpp"
#include "records/content.hpp"
#include "sources/saveset_source.hpp"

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

// The entry stream, each file's contents read whole in the mode given.
void read_as_entries(int fd, records::content_mode mode)
{
    ::lseek(fd, 0, SEEK_SET);
    sources::saveset_source files;
    if (!files.open(fd, {.whole_blocks = mode == records::content_mode::blocks}).empty())
        return;
    records::content_reader contents(4);
    std::vector<std::uint8_t> out(1000);
    sources::event e;
    for (int events = 0; events < 4096 && files.next(e); ++events) {
        if (e.what != sources::event::kind::entry || e.is_directory)
            continue;
        files.open_contents(contents, mode);
        for (std::size_t got = 1; got > 0;) {
            if (contents.read(out.data(), out.size(), got))
                break;
        }
    }
}

void list_like_odstar(int fd, bool json)
{
    ::lseek(fd, 0, SEEK_SET);
    sources::saveset_source files;
    if (!files.open(fd, {}).empty())
        return;
    odstar::run_options opts;
    opts.verbose = true;
    opts.json = json;
    odstar::selection chosen;
    chosen.every_version_by_default = true;
    odstar::messages said;
    (void)odstar::list_volume(files, opts, chosen, said);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // odstar's listings and diagnostics go nowhere.
    (void)std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)backup::detect(std::span<const std::uint8_t>(data, size));
    const int fd = memory_file(data, size);
    if (fd < 0)
        return 0;
    read_stream(fd);
    read_indexed(fd);
    for (const auto mode :
         {records::content_mode::text, records::content_mode::bytes, records::content_mode::blocks})
        read_as_entries(fd, mode);
    list_like_odstar(fd, false);
    list_like_odstar(fd, true);
    ::close(fd);
    return 0;
}
