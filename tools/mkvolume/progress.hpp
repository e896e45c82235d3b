// The one-line progress display on a terminal's standard error: which pass, files
// done of the total and bytes; fitted to the terminal's width, updated in place at
// most five times a second, removed at the end or before any other output.
#pragma once

#include <chrono>
#include <cstdint>

namespace mkvolume {

class progress {
  public:
    // Shown only when enabled (standard error is a terminal).
    explicit progress(bool enabled) : enabled_(enabled) {}
    ~progress() { clear(); }
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    // A pass over total_files files begins; what names it ("reading", "writing").
    void start(const char* what, std::uint64_t total_files);
    void file_done(std::uint64_t bytes);
    void clear();

  private:
    void draw();

    bool enabled_;
    bool drawn_ = false;
    const char* what_ = "";
    std::uint64_t total_ = 0;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point last_{};
};

} // namespace mkvolume
