// Writing odstar's diagnostics.
#include "odstar/messages.hpp"

#include <cstdio>
#include <string>

#include "host/names.hpp"
#include "odstar/progress.hpp"

namespace odstar {

void messages::report(std::string_view subject, std::string_view text)
{
    // Only report counts its line; note writes the same line uncounted. list_volume and
    // tell_unmatched return exit status 1 when count() is nonzero, so a note alone never changes
    // the status.
    note(subject, text);
    ++count_;
}

void messages::note(std::string_view subject, std::string_view text)
{
    // The progress line is cleared first, so that this line does not land in the middle of it on
    // the terminal.
    if (progress_ != nullptr)
        progress_->clear();
    const std::string line = host::terminal_text(subject) + ": " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void messages::report(std::string_view subject, const ods2::error& e)
{
    report(subject, ods2::describe(e));
}

} // namespace odstar
