// A library the harness preloads into a run so that reads of one image fail
// at chosen blocks, as a damaged disk's do: ODSCP_FAILING_READS names the
// file and its 512-byte blocks ("/abs/image:5,9-12"). A read that starts on
// a failing block gives EIO; one that reaches a failing block later stops
// short before it. Every other file is read as usual.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_RANGES = 64;
constexpr std::uint64_t BLOCK = 512;

struct block_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

struct failing_image {
    bool parsed = false;
    bool active = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::array<block_range, MAX_RANGES> ranges{};
    std::size_t count = 0;
};

failing_image& image()
{
    static failing_image f;
    return f;
}

void parse(failing_image& f)
{
    f.parsed = true;
    const char* text = std::getenv("ODSCP_FAILING_READS");
    if (text == nullptr)
        return;
    const std::string spec(text);
    const std::size_t colon = spec.rfind(':');
    struct stat s {};
    if (colon == std::string::npos || ::stat(spec.substr(0, colon).c_str(), &s) != 0)
        return;
    f.dev = s.st_dev;
    f.ino = s.st_ino;
    const char* p = spec.c_str() + colon + 1;
    while (*p != '\0' && f.count < MAX_RANGES) {
        char* end = nullptr;
        block_range r;
        r.first = std::strtoull(p, &end, 10);
        r.last = r.first;
        if (*end == '-')
            r.last = std::strtoull(end + 1, &end, 10);
        f.ranges[f.count++] = r;
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0')
            break;
    }
    f.active = true;
}

// The first failing block among first..last, or UINT64_MAX.
std::uint64_t first_failing(const failing_image& f, std::uint64_t first, std::uint64_t last)
{
    std::uint64_t found = UINT64_MAX;
    for (std::size_t i = 0; i < f.count; ++i) {
        const block_range& r = f.ranges[i];
        if (r.last < first || r.first > last)
            continue;
        found = std::min(found, std::max(r.first, first));
    }
    return found;
}

using pread_fn = ssize_t (*)(int, void*, size_t, off_t);

ssize_t failing_pread(const char* name, int fd, void* buf, size_t count, off_t offset)
{
    static pread_fn real = nullptr;
    if (real == nullptr)
        real = reinterpret_cast<pread_fn>(::dlsym(RTLD_NEXT, name));
    failing_image& f = image();
    if (!f.parsed)
        parse(f);
    struct stat s {};
    if (!f.active || count == 0 || offset < 0 || ::fstat(fd, &s) != 0 || s.st_dev != f.dev ||
        s.st_ino != f.ino)
        return real(fd, buf, count, offset);
    const auto at = static_cast<std::uint64_t>(offset);
    const std::uint64_t bad = first_failing(f, at / BLOCK, (at + count - 1) / BLOCK);
    if (bad == UINT64_MAX)
        return real(fd, buf, count, offset);
    if (bad * BLOCK <= at) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, static_cast<size_t>(bad * BLOCK - at), offset);
}

} // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    return failing_pread("pread", fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off_t offset)
{
    return failing_pread("pread64", fd, buf, count, offset);
}
