// Support for the tests of odsfs through a real FUSE mount: a mount run in a
// child process and unmounted when the test ends, commands run with their
// output collected, and what a test reads back from the mount.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/harness_support.hpp"

extern char** environ;

namespace odsfs_support {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct command_result {
    int status = -1; // exit status; -1 when it did not exit
    std::string out{};
    std::string err{};
};

// Runs argv (found on PATH) with its output collected; waits for it.
inline command_result run_command(const std::vector<std::string>& argv, const scratch_dir& scratch)
{
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (std::string& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = scratch.path("cmd.out"), err = scratch.path("cmd.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    command_result r;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid)
        return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Why the FUSE tests cannot run here; empty when they can.
inline std::string fuse_unavailable()
{
#ifndef ODSFS_BINARY
    return "odsfs is not built (libfuse 3 was not found)";
#else
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("/dev/fuse is not usable (") + std::strerror(errno) + ")";
    return "";
#endif
}

inline bool is_mount_point(const std::string& path)
{
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, where;
        fields >> device >> where;
        if (where == path)
            return true;
    }
    return false;
}

// One run of odsfs -f in a child process, mounted at a fresh directory and
// unmounted when the object goes, also when a test fails.
class odsfs_mount {
  public:
    odsfs_mount(const scratch_dir& scratch, const std::string& image,
                const std::vector<std::string>& mount_options = {}, const std::string& name = "mnt")
        : point_(fs::weakly_canonical(scratch.path(name)).string()),
          err_(scratch.path(name + ".err"))
    {
#ifdef ODSFS_BINARY
        fs::create_directories(point_);
        std::vector<std::string> argv = {ODSFS_BINARY, image, point_, "-f"};
        argv.insert(argv.end(), mount_options.begin(), mount_options.end());
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        wait_for_mount();
#else
        (void)image;
        (void)mount_options;
#endif
    }

    ~odsfs_mount()
    {
        if (pid_ > 0) {
            EXPECT_EQ(unmount(), 0) << "odsfs did not end cleanly: " << err();
        }
    }

    odsfs_mount(const odsfs_mount&) = delete;
    odsfs_mount& operator=(const odsfs_mount&) = delete;

    [[nodiscard]] bool mounted() const
    {
        return mounted_;
    }
    // The mount failed for want of permission: the tests cannot run here.
    [[nodiscard]] bool lacks_permission() const
    {
        const std::string e = err();
        return !mounted_ && (e.find("Permission denied") != std::string::npos ||
                             e.find("Operation not permitted") != std::string::npos ||
                             e.find("fuse: device not found") != std::string::npos);
    }
    [[nodiscard]] const std::string& point() const
    {
        return point_;
    }
    [[nodiscard]] std::string path(const std::string& below) const
    {
        return point_ + "/" + below;
    }
    [[nodiscard]] std::string err() const
    {
        return slurp(err_);
    }
    [[nodiscard]] int exit_status() const
    {
        return exit_status_;
    }
    [[nodiscard]] pid_t pid() const
    {
        return pid_;
    }

    // Unmounts with fusermount3 -u and waits for odsfs to end; its exit status,
    // -1 when a signal ended it or it had to be killed.
    int unmount()
    {
        if (pid_ <= 0)
            return exit_status_;
        if (mounted_) {
            scratch_dir quiet;
            if (run_command({"fusermount3", "-u", point_}, quiet).status != 0)
                (void)run_command({"umount", "-l", point_}, quiet);
            mounted_ = false;
        }
        exit_status_ = reap(std::chrono::seconds(20));
        pid_ = -1;
        return exit_status_;
    }

  private:
    void wait_for_mount()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (is_mount_point(point_)) {
                mounted_ = true;
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    int reap(std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "odsfs did not end after the unmount; killed";
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string point_;
    std::string err_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    int exit_status_ = -1;
};

// Skips the test, with one line saying why, where FUSE cannot be used.
#define SKIP_WITHOUT_FUSE()                                                                        \
    do {                                                                                           \
        const std::string why = fuse_unavailable();                                                \
        if (!why.empty())                                                                          \
            GTEST_SKIP() << "FUSE tests skipped: " << why;                                         \
    } while (0)

// Asserts the mount is up, or skips when it failed for want of permission.
#define MOUNTED_OR_SKIP(m)                                                                         \
    do {                                                                                           \
        if ((m).lacks_permission())                                                                \
            GTEST_SKIP() << "FUSE tests skipped: mounting is not permitted here: " << (m).err();   \
        ASSERT_TRUE((m).mounted()) << "odsfs did not mount: " << (m).err();                        \
    } while (0)

inline std::string xattr(const std::string& path, const char* name)
{
    char value[256];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("error: ") + std::strerror(errno)
                 : std::string(value, static_cast<std::size_t>(n));
}

inline std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

#ifdef ODSFS_BINARY
inline const std::string odsfs_binary = ODSFS_BINARY;
#else
inline const std::string odsfs_binary = "odsfs"; // the tests that run it are skipped
#endif

// Reads the file to its end or its first failure through reads of chunk
// bytes; errno of the failure, 0 at the end.
inline int read_through(const std::string& path, std::size_t chunk, std::string& got)
{
    got.clear();
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return errno;
    std::string buffer(chunk, '\0');
    int error = 0;
    for (int reads = 0; reads < 100000; ++reads) {
        const ssize_t n = ::read(fd, buffer.data(), chunk);
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        got.append(buffer, 0, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return error;
}

// The lines of text that occur more than once.
inline std::vector<std::string> repeated_lines(const std::string& text)
{
    std::istringstream in(text);
    std::set<std::string> seen;
    std::vector<std::string> repeated;
    for (std::string line; std::getline(in, line);)
        if (!seen.insert(line).second)
            repeated.push_back(line);
    return repeated;
}

// A file as the tests compare it with what odstar -x wrote.
struct host_file {
    std::string bytes;
    std::int64_t mtime = 0;
    std::string contents; // user.vms.contents
    bool operator==(const host_file&) const = default;
};

// Every file below root: its bytes, modification time and contents attribute.
inline std::map<std::string, host_file> files_below(const std::string& root)
{
    std::map<std::string, host_file> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[fs::relative(e.path(), root).string()] = {slurp(e.path()), st.st_mtim.tv_sec,
                                                      xattr(e.path(), "user.vms.contents")};
    }
    return out;
}

inline void PrintTo(const host_file& f, std::ostream* os)
{
    *os << f.bytes.size() << " bytes, mtime " << f.mtime << ", " << f.contents;
}

} // namespace odsfs_support
