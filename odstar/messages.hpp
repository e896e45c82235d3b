// odstar's diagnostics: one line each on standard error, "SUBJECT: message",
// the subject (an image, a VMS file or directory, a host directory) escaped
// for the terminal; counted, since any of them makes the exit status 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "ods2/error.hpp"

namespace odstar {

class progress;

class messages {
  public:
    // One line on standard error; subject is bytes as read from the volume.
    void report(std::string_view subject, std::string_view text);
    // The library's error in odstar's words.
    void report(std::string_view subject, const ods2::error& e);
    // A line that tells of something that lost nothing (a saveset block
    // rebuilt from its group): written, not counted.
    void note(std::string_view subject, std::string_view text);

    // Lines written so far.
    [[nodiscard]] std::uint64_t count() const { return count_; }
    // The progress line on the terminal, cleared before every line; nullptr: none.
    void show_over(progress* p) { progress_ = p; }

  private:
    std::uint64_t count_ = 0;
    progress* progress_ = nullptr;
};

} // namespace odstar
