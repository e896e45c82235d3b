// Test support for the saveset reader: a whole read of a saveset or tape
// image into plain values (savesets, files, contents, events), from bytes
// written to a scratch file or fed through a pipe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "backup/reader.hpp"

namespace saveset_test {

// One file as read back: its entry, its data put back together by offset, and whether the reader
// reported the file as whole.
struct read_file {
    backup::entry entry;
    std::vector<std::uint8_t> contents; // the pieces placed at their offsets
    bool whole = true;
    // The name is built from exactly name_length bytes, so it does not rely on a terminator in
    // entry.name.
    std::string name() const { return std::string(entry.name, entry.name_length); }
};

struct read_saveset {
    backup::saveset_info info;
    std::vector<read_file> files;
};

// status stays -1 until a reader's exit_status is recorded.
struct read_result {
    backup::error open_error;
    std::vector<read_saveset> savesets;
    std::vector<backup::error> events;
    int status = -1;
    // Only the error codes are kept, so tests can compare the sequence of events without their
    // other fields.
    std::vector<backup::error_code> codes() const
    {
        std::vector<backup::error_code> c;
        for (const auto& e : events)
            c.push_back(e.code);
        return c;
    }
    // The search goes through savesets in order and returns the first file with that name, or
    // nullptr. The pointer stays valid only while this result is not changed.
    const read_file* find(const std::string& name) const
    {
        for (const auto& s : savesets)
            for (const auto& f : s.files)
                if (f.name() == name)
                    return &f;
        return nullptr;
    }
};

// Collects every event the reader has queued, in order, until next_event reports no more.
inline void drain(backup::reader& r, read_result& out)
{
    backup::error e;
    while (r.next_event(e))
        out.events.push_back(e);
}

// Reads everything an opened reader gives.
inline void read_everything(backup::reader& r, read_result& out)
{
    backup::saveset_info info;
    // The nesting follows the reader's order: a saveset, then its entries, then each entry's data.
    // A step other than item ends the current level.
    while (r.next_saveset(info) == backup::step::item) {
        read_saveset s;
        s.info = info;
        backup::entry e;
        while (r.next_entry(e) == backup::step::item) {
            read_file f;
            f.entry = e;
            backup::data_piece p;
            while (r.read_data(p) == backup::step::item) {
                // A piece may land beyond the current end. The vector then grows to cover it, and
                // resize fills any gap with zero bytes. A later piece overwrites an earlier one
                // where they overlap.
                if (f.contents.size() < p.offset + p.bytes.size())
                    f.contents.resize(p.offset + p.bytes.size());
                std::copy(p.bytes.begin(), p.bytes.end(),
                          f.contents.begin() + static_cast<std::ptrdiff_t>(p.offset));
            }
            // file_whole is asked only after the data loop has ended for this entry.
            f.whole = r.file_whole();
            s.files.push_back(std::move(f));
        }
        out.savesets.push_back(std::move(s));
    }
    // Events are drained after the whole read so that they include everything raised while
    // reading.
    drain(r, out);
    out.status = r.exit_status();
}

// A scratch file holding bytes, removed when it goes.
class scratch_file {
  public:
    explicit scratch_file(const std::vector<std::uint8_t>& bytes)
    {
        // mkstemp replaces the XXXXXX in place, so the template must be a writable array.
        char name[] = "/tmp/odscp-saveset-XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
                // Short writes are continued from where they stopped. An error or a zero-byte
                // write ends the loop and leaves the file shorter.
                if (w <= 0)
                    break;
                done += static_cast<std::size_t>(w);
            }
            ::close(fd);
        }
    }
    // Copying is deleted so that only one object ever unlinks the path.
    ~scratch_file() { ::unlink(path_.c_str()); }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

inline read_result read_path(const char* path, const backup::reader_options& o = {})
{
    read_result out;
    backup::reader r;
    out.open_error = r.open(path, o);
    // When open fails, only the events are collected and no read is attempted.
    if (out.open_error.code == backup::error_code::none)
        read_everything(r, out);
    else
        drain(r, out);
    out.status = r.exit_status();
    return out;
}

inline read_result read_bytes(const std::vector<std::uint8_t>& bytes,
                              const backup::reader_options& o = {})
{
    // The scratch file lives until read_path returns. It is unlinked only after the result has
    // been built.
    scratch_file f(bytes);
    return read_path(f.path(), o);
}

// The same read, the bytes coming through a pipe from another thread.
inline read_result read_through_pipe(const std::vector<std::uint8_t>& bytes,
                                     const backup::reader_options& o = {})
{
    int fds[2];
    // If the pipe cannot be made, a default result comes back with status -1.
    if (::pipe(fds) != 0)
        return {};
    // The writer runs on its own thread because a pipe holds only a limited amount. Writing
    // everything first on this thread could block before the reader ever starts.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (w <= 0)
                break;
            done += static_cast<std::size_t>(w);
        }
        ::close(fds[1]);
    });
    read_result out;
    {
        // The reader is scoped so that its lifetime ends before the pipe is emptied and the read
        // end is closed.
        backup::reader r;
        out.open_error = r.open(fds[0], o);
        if (out.open_error.code == backup::error_code::none)
            read_everything(r, out);
        out.status = r.exit_status();
    }
    // The reader may stop before the end: empty the pipe so the writer ends.
    char sink[4096];
    // Reading stops at end of file, which arrives once the writer closes its end after its last
    // write.
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    // The join comes before the read end is closed, so the writer never writes to a pipe with no
    // reader.
    writer.join();
    ::close(fds[0]);
    return out;
}

// Returns the whole file, or an empty vector if it cannot be opened. A read error stops the loop
// and keeps what was read so far.
inline std::vector<std::uint8_t> file_bytes(const char* path)
{
    std::vector<std::uint8_t> b;
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        return b;
    std::uint8_t buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        b.insert(b.end(), buf, buf + n);
    ::close(fd);
    return b;
}

} // namespace saveset_test
