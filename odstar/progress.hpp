// The one-line progress display on a terminal's standard error: files and
// bytes done of the total, and the rate; updated in place, fitted to the
// terminal's width (followed when the window changes), removed at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <signal.h>

namespace odstar {

// What the progress line tells.
struct progress_figures {
    std::uint64_t files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    double mib_per_second = 0;
};

// The line for a terminal of this many columns: the longest of its forms
// (the program's name, files, MiB, rate; then fewer of them) that leaves the
// last column free, since a line that reaches it wraps on some terminals and
// every update would then scroll. Empty when not even the files fit.
[[nodiscard]] std::string progress_text(const progress_figures& f, unsigned columns);

class progress {
  public:
    // Shown only when standard error is a terminal and the work is large.
    progress(std::uint64_t total_files, std::uint64_t total_bytes);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    void add_bytes(std::uint64_t n);
    void file_done();
    // Clears the line before other output goes to the terminal; the next update redraws it.
    void clear();
    [[nodiscard]] bool shown() const { return enabled_; }

  private:
    void update(bool force);

    bool enabled_ = false;
    bool drawn_ = false;
    unsigned columns_ = 80;
    progress_figures figures_{};
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point last_{};
    struct sigaction previous_ {}; // SIGWINCH's disposition before the display
};

// Work this large gets a progress display.
inline constexpr std::uint64_t PROGRESS_MIN_FILES = 1000;
inline constexpr std::uint64_t PROGRESS_MIN_BYTES = 32ull << 20;

} // namespace odstar
