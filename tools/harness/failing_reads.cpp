// A library the harness preloads into a run so that reads of one image fail
// at chosen blocks, as a damaged disk's do: ODSCP_FAILING_READS names the
// file and its 512-byte blocks ("/abs/image:5,9-12"). A read (pread, or a
// copy inside the kernel from the image) that starts on a failing block
// gives EIO; one that reaches a failing block later stops short before it.
// Every other file is read as usual. ODSCP_REFUSED_CALLS ("copy_file_range",
// "O_TMPFILE", "AT_EMPTY_PATH", comma-separated) makes the host refuse those
// as a file system or a kernel without them does.
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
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

// Whether ODSCP_REFUSED_CALLS names call.
bool refused(const char* call)
{
    const char* text = std::getenv("ODSCP_REFUSED_CALLS");
    if (text == nullptr)
        return false;
    const std::string list = std::string(",") + text + ",";
    return list.find(std::string(",") + call + ",") != std::string::npos;
}

// Whether fd is the image whose reads fail.
bool is_failing_image(int fd)
{
    failing_image& f = image();
    if (!f.parsed)
        parse(f);
    struct stat s {};
    return f.active && ::fstat(fd, &s) == 0 && s.st_dev == f.dev && s.st_ino == f.ino;
}

// How many of count bytes at offset of the image may be read before a
// failing block: -1 (errno EIO) when the first one fails.
ssize_t readable(std::uint64_t at, std::size_t count)
{
    const std::uint64_t bad = first_failing(image(), at / BLOCK, (at + count - 1) / BLOCK);
    if (bad == UINT64_MAX)
        return static_cast<ssize_t>(count);
    if (bad * BLOCK <= at) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(bad * BLOCK - at);
}

using pread_fn = ssize_t (*)(int, void*, size_t, off_t);

ssize_t failing_pread(const char* name, int fd, void* buf, size_t count, off_t offset)
{
    static pread_fn real = nullptr;
    if (real == nullptr)
        real = reinterpret_cast<pread_fn>(::dlsym(RTLD_NEXT, name));
    if (count == 0 || offset < 0 || !is_failing_image(fd))
        return real(fd, buf, count, offset);
    const ssize_t n = readable(static_cast<std::uint64_t>(offset), count);
    return n < 0 ? n : real(fd, buf, static_cast<size_t>(n), offset);
}

using copy_fn = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int);

ssize_t failing_copy(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t len,
                     unsigned int flags)
{
    static const auto real = reinterpret_cast<copy_fn>(::dlsym(RTLD_NEXT, "copy_file_range"));
    if (refused("copy_file_range")) {
        errno = EXDEV;
        return -1;
    }
    if (len == 0 || !is_failing_image(fd_in))
        return real(fd_in, off_in, fd_out, off_out, len, flags);
    const off64_t at = off_in != nullptr ? *off_in : ::lseek64(fd_in, 0, SEEK_CUR);
    const ssize_t n = at < 0 ? -1 : readable(static_cast<std::uint64_t>(at), len);
    return n < 0 ? n : real(fd_in, off_in, fd_out, off_out, static_cast<size_t>(n), flags);
}

using openat_fn = int (*)(int, const char*, int, ...);

int refusing_openat(const char* name, int dir_fd, const char* path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE && refused("O_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const auto real = reinterpret_cast<openat_fn>(::dlsym(RTLD_NEXT, name));
    return real(dir_fd, path, flags, mode);
}

// The mode argument, present when the flags create a file.
mode_t mode_of(int flags, va_list args)
{
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(args, unsigned int)) : 0;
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

extern "C" ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out,
                                   size_t len, unsigned int flags)
{
    return failing_copy(fd_in, off_in, fd_out, off_out, len, flags);
}

using linkat_fn = int (*)(int, const char*, int, const char*, int);

extern "C" int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path,
                      int flags)
{
    // a kernel that asks for CAP_DAC_READ_SEARCH says ENOENT
    if ((flags & AT_EMPTY_PATH) != 0 && refused("AT_EMPTY_PATH")) {
        errno = ENOENT;
        return -1;
    }
    static const auto real = reinterpret_cast<linkat_fn>(::dlsym(RTLD_NEXT, "linkat"));
    return real(old_dir, old_path, new_dir, new_path, flags);
}

extern "C" int openat(int dir_fd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return refusing_openat("openat", dir_fd, path, flags, mode);
}

extern "C" int openat64(int dir_fd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return refusing_openat("openat64", dir_fd, path, flags, mode);
}
