// odstar's progress line: the forms it takes as the terminal narrows, and
// odstar itself on a pseudo-terminal of a chosen width, resized while it
// runs: no line it draws is wider than the terminal it is drawn on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "odstar/progress.hpp"
#include "tests/odstar_support.hpp"

namespace {

using namespace odstar_support;

// The line at each width: the longest form that leaves the last column free.
TEST(progress_text, is_the_longest_form_that_leaves_the_last_column_free)
{
    const odstar::progress_figures f{.files = 123,
                                     .total_files = 4567,
                                     .bytes = 5u << 20,
                                     .total_bytes = 100u << 20,
                                     .mib_per_second = 12.34};
    const std::string full = "odstar: 123/4567 files, 5.0/100.0 MiB, 12.3 MiB/s";
    const std::string rated = "123/4567 files, 5.0/100.0 MiB, 12.3 MiB/s";
    const std::string sized = "123/4567 files, 5.0/100.0 MiB";
    const std::string counted = "123/4567 files";
    const struct {
        unsigned columns;
        std::string text;
    } cases[] = {
        {200, full},
        {static_cast<unsigned>(full.size()) + 1, full},
        {static_cast<unsigned>(full.size()), rated},
        {static_cast<unsigned>(rated.size()), sized},
        {40, sized},
        {static_cast<unsigned>(sized.size()), counted},
        {20, counted},
        {static_cast<unsigned>(counted.size()), "123/4567"},
        {9, "123/4567"},
        {8, ""},
        {1, ""},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        EXPECT_EQ(odstar::progress_text(f, c.columns), c.text);
    }
}

// What a program wrote on a terminal, cut where the cursor goes back to the
// line's start: each piece is what one row showed, escape sequences left out.
std::vector<std::string> rows_of(const std::string& output)
{
    std::vector<std::string> rows(1);
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\r' || c == '\n') {
            rows.emplace_back();
        } else if (c == '\033') { // "\033[K" and the like: to its final letter
            while (i + 1 < output.size() && !std::isalpha(static_cast<unsigned char>(output[++i])))
                ;
        } else {
            rows.back() += c;
        }
    }
    return rows;
}

struct terminal_run {
    std::string output;
    int status = -1;
};

void set_width(int fd, unsigned short columns)
{
    const winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &size), 0);
}

// Runs args on a new pseudo-terminal of width columns. Its output is held
// (the terminal's stop character, as ^S) before it can write anything, so
// that it has stood still for more than a redraw's interval when released;
// the terminal is resized to resized columns (0: not) while it is held.
terminal_run run_on_terminal(std::vector<std::string> args, unsigned short columns,
                             unsigned short resized)
{
    terminal_run run;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return run;
    EXPECT_EQ(::write(master, "\x13", 1), 1); // stop output
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (resized != 0)
        set_width(master, resized);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::write(master, "\x11", 1), 1); // start it again
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd p{master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n > 0)
            run.output.append(chunk, static_cast<std::size_t>(n));
        else if (!(n < 0 && errno == EINTR))
            break; // EIO: the program has ended and closed its side
    }
    int status = 0;
    if (std::chrono::steady_clock::now() > give_up)
        ::kill(pid, SIGKILL);
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    ::close(master);
    return run;
}

class odstar_progress : public inputs_in_scratch {};

} // namespace

// odstar -xv of 1,200 files on a pseudo-terminal: every row it draws fits
// the terminal, at the width it starts with and after the window changes
// (SIGWINCH) to a narrower or a wider one; the line then takes the width it
// has (narrowed to the files alone, or widened to the whole line).
TEST_F(odstar_progress, fits_the_terminal_and_follows_its_width)
{
    std::vector<vms_file> files;
    for (int i = 1000; i < 2200; ++i)
        files.push_back({"D", std::string("F").append(std::to_string(i)).append(".TXT"), {"line"}});
    const std::string image = volume(files);
    const struct {
        unsigned short columns;
        unsigned short resized; // 0: not resized
    } cases[] = {{30, 0}, {100, 20}, {20, 100}};
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, then " + std::to_string(c.resized));
        const fs::path into = out("x" + std::to_string(run++));
        const terminal_run r = run_on_terminal({ODSTAR_BINARY, "-xvf", image, "-C", into.string()},
                                               c.columns, c.resized);
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> lines; // the progress line as drawn, in order
        for (const std::string& row : rows_of(r.output)) {
            EXPECT_LT(row.size(), std::max(c.columns, c.resized)) << row;
            if (!row.empty() && row[0] != '[') // a file's name, by -v
                lines.push_back(row);
        }
        ASSERT_FALSE(lines.empty()) << r.output;
        const unsigned short now = c.resized != 0 ? c.resized : c.columns;
        EXPECT_LT(lines.back().size(), now) << lines.back();
        if (c.resized != 0 && c.resized < c.columns) { // narrowed: never wide again
            const auto narrow = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.size() < c.resized;
            });
            for (auto l = narrow; l != lines.end(); ++l)
                EXPECT_LT(l->size(), c.resized) << *l;
        }
        if (c.resized > c.columns) { // widened: the whole line is drawn
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("odstar: ", 0) == 0;
            })) << r.output;
        }
    }
}
