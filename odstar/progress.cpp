// Drawing the progress line in place with a carriage return and erase-to-end,
// as wide as the terminal allows.
#include "odstar/progress.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace odstar {

namespace {

constexpr auto REDRAW = std::chrono::milliseconds(200);
// Written before every diagnostic line while the display is up: back to the
// line's start, erase it.
constexpr const char* CLEAR_LINE = "\r\033[K";
// When the terminal does not say.
constexpr unsigned DEFAULT_COLUMNS = 80;

// Set by SIGWINCH, read (and cleared) at the next update: the handler does
// nothing else.
volatile std::sig_atomic_t window_changed = 0;

extern "C" void note_window_change(int /*signal*/)
{
    window_changed = 1;
}

double mib(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

unsigned terminal_columns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return DEFAULT_COLUMNS;
    return size.ws_col;
}

// "12.3": MiB and rates to a tenth.
std::string tenths(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

std::string progress_text(const progress_figures& f, unsigned columns)
{
    const std::string done = std::to_string(f.files) + "/" + std::to_string(f.total_files);
    const std::string counted = done + " files";
    const std::string sized =
        counted + ", " + tenths(mib(f.bytes)) + "/" + tenths(mib(f.total_bytes)) + " MiB";
    const std::string rated = sized + ", " + tenths(f.mib_per_second) + " MiB/s";
    const std::array<std::string, 5> forms{"odstar: " + rated, rated, sized, counted, done};
    const auto fits = std::find_if(forms.begin(), forms.end(),
                                   [&](const std::string& text) { return text.size() < columns; });
    return fits != forms.end() ? *fits : std::string();
}

progress::progress(std::uint64_t total_files, std::uint64_t total_bytes)
{
    figures_.total_files = total_files;
    figures_.total_bytes = total_bytes;
    enabled_ = ::isatty(STDERR_FILENO) == 1 &&
               (total_files >= PROGRESS_MIN_FILES || total_bytes >= PROGRESS_MIN_BYTES);
    start_ = last_ = std::chrono::steady_clock::now();
    if (!enabled_)
        return;
    struct sigaction on_change {};
    on_change.sa_handler = note_window_change;
    sigemptyset(&on_change.sa_mask);
    on_change.sa_flags = SA_RESTART; // no read or write of the run is cut short by it
    window_changed = 0;
    ::sigaction(SIGWINCH, &on_change, &previous_);
    columns_ = terminal_columns();
}

progress::~progress()
{
    clear();
    if (enabled_)
        ::sigaction(SIGWINCH, &previous_, nullptr);
}

void progress::add_bytes(std::uint64_t n)
{
    figures_.bytes += n;
    update(false);
}

void progress::file_done()
{
    ++figures_.files;
    update(false);
}

void progress::clear()
{
    if (!drawn_)
        return;
    std::fputs(CLEAR_LINE, stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void progress::update(bool force)
{
    if (!enabled_)
        return;
    if (window_changed != 0) {
        window_changed = 0;
        columns_ = terminal_columns();
        force = force || drawn_; // the line drawn may no longer fit: drawn again now
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - last_ < REDRAW)
        return;
    if (!force && !drawn_ && now - start_ < REDRAW)
        return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    figures_.mib_per_second = seconds > 0 ? mib(figures_.bytes) / seconds : 0.0;
    const std::string text = progress_text(figures_, columns_);
    std::fprintf(stderr, "%s%s", CLEAR_LINE, text.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

} // namespace odstar
