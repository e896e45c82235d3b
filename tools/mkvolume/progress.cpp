// Drawing the progress line with a carriage return and erase-to-end.
#include "mkvolume/progress.hpp"

#include <cstdio>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace mkvolume {

namespace {

// file_done measures this interval from the last draw, or from start_ before any draw, so the
// first line appears only 200 ms into a pass and a shorter pass never draws at all.
constexpr auto REDRAW = std::chrono::milliseconds(200);
// The carriage return goes back to column 0 and ESC [K erases to the end of the line, so a shorter
// line leaves nothing of a longer one behind it.
constexpr const char* CLEAR_LINE = "\r\033[K";

// The terminal's width in columns; 80 when it does not say.
std::size_t columns()
{
    winsize w{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0)
        return w.ws_col;
    return 80;
}

} // namespace

void progress::start(const char* what, std::uint64_t total_files)
{
    what_ = what;
    total_ = total_files;
    files_ = 0;
    bytes_ = 0;
    // drawn_ is left as it is, so a line still on screen from an earlier pass stays there until
    // the next draw writes over it.
    start_ = last_ = std::chrono::steady_clock::now();
}

void progress::file_done(std::uint64_t bytes)
{
    ++files_;
    bytes_ += bytes;
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - (drawn_ ? last_ : start_) < REDRAW)
        return;
    last_ = now;
    draw();
}

void progress::draw()
{
    // snprintf cuts anything longer than 159 characters.
    char text[160];
    std::snprintf(text, sizeof text, "mkvolume: %s %llu/%llu files, %.1f MiB", what_,
                  static_cast<unsigned long long>(files_), static_cast<unsigned long long>(total_),
                  static_cast<double>(bytes_) / (1024.0 * 1024.0));
    std::string line(text);
    const std::size_t width = columns();
    if (line.size() >= width) // the last column stays free: no line wraps
        line.resize(width > 1 ? width - 1 : 0);
    std::fprintf(stderr, "%s%s", CLEAR_LINE, line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void progress::clear()
{
    // With nothing drawn this writes nothing, so the destructor stays silent when progress is
    // disabled.
    if (!drawn_)
        return;
    std::fputs(CLEAR_LINE, stderr);
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace mkvolume
