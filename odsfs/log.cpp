// Standard error as a stream of syslog lines.
#include "odsfs/log.hpp"

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include <sys/types.h>
#include <syslog.h>

#include "host/names.hpp"

namespace odsfs {

namespace {

// Lines already written, by their hash: the kernel retries a read that
// failed, and a listing is walked again, and each would repeat its line.
constexpr std::size_t REMEMBERED_LINES = 4096;
std::mutex written_lock;
std::unordered_set<std::size_t> written;
std::deque<std::size_t> written_order;

bool first_time(const std::string& line)
{
    const std::size_t hash = std::hash<std::string>{}(line);
    const std::lock_guard<std::mutex> lock(written_lock);
    if (!written.insert(hash).second)
        return false;
    written_order.push_back(hash);
    if (written_order.size() > REMEMBERED_LINES) {
        written.erase(written_order.front());
        written_order.pop_front();
    }
    return true;
}

} // namespace

void report(std::string_view spec, std::string_view text)
{
    const std::string line =
        "odsfs: " + host::terminal_text(spec) + ": " + host::terminal_text(text) + "\n";
    if (first_time(line))
        std::fwrite(line.data(), 1, line.size(), stderr);
}

void report(std::string_view spec, const ods2::error& e)
{
    report(spec, ods2::describe(e));
}

namespace {

// Text written since the last newline; one syslog line per newline.
std::string partial_line;

ssize_t write_to_syslog(void*, const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\n') {
            partial_line += bytes[i];
            continue;
        }
        syslog(LOG_ERR, "%s", partial_line.c_str());
        partial_line.clear();
    }
    return static_cast<ssize_t>(n);
}

} // namespace

bool send_reports_to_syslog()
{
    openlog("odsfs", LOG_PID, LOG_DAEMON);
    cookie_io_functions_t functions{};
    functions.write = write_to_syslog;
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (stream == nullptr)
        return false;
    setvbuf(stream, nullptr, _IOLBF, 0);
    stderr = stream;
    return true;
}

} // namespace odsfs
