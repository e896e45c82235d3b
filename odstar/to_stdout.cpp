// -O: each selected file's contents on standard output, decided as an
// extraction decides them, each file read once (a saveset is a stream).
#include "odstar/to_stdout.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/names.hpp"
#include "odstar/content.hpp"
#include "odstar/messages.hpp"
#include "odstar/walk.hpp"
#include "records/classify.hpp"

namespace odstar {

namespace {

// The reader's runs, the buffer written from, and the start of a file held
// while the text rule decides, as an extraction has them.
constexpr std::size_t RUN_BLOCKS = 1024;
constexpr std::size_t BUFFER_BYTES = std::size_t{512} * 1024;
constexpr std::size_t HELD_BYTES = std::size_t{512} * 1024;

enum class outcome {
    written,       // the whole file
    failed,        // reported; the run goes on with the next file
    output_failed, // standard output cannot be written: the run ends
};

class stdout_writer {
  public:
    stdout_writer(const run_options& opts, messages& said)
        : opts_(opts), said_(said), contents_(RUN_BLOCKS), buffer_(BUFFER_BYTES), held_(HELD_BYTES)
    {
        contents_.keep_partial(opts.keep_partial);
    }

    ~stdout_writer()
    {
        if (spool_ != nullptr)
            std::fclose(spool_);
    }

    stdout_writer(const stdout_writer&) = delete;
    stdout_writer& operator=(const stdout_writer&) = delete;

    // Writes the contents of the entry event's file; false once standard
    // output cannot be written.
    [[nodiscard]] bool write(sources::source& files, const sources::event& e);

  private:
    [[nodiscard]] outcome write_by_mode(sources::source& files, const ods2::file_attributes& a);
    [[nodiscard]] outcome write_by_rule(const ods2::file_attributes& a);
    [[nodiscard]] outcome hold_start(std::size_t& held);
    [[nodiscard]] outcome spool_rest(int spool, std::uint64_t& spooled);
    [[nodiscard]] outcome bytes_to_the_end();
    [[nodiscard]] outcome converted(records::byte_input& stored, const ods2::file_attributes& a);
    [[nodiscard]] outcome copy(records::content_reader& in, int fd);
    [[nodiscard]] outcome copy_spool(int spool, std::uint64_t size);
    [[nodiscard]] bool put(int fd, const std::uint8_t* data, std::size_t n);
    [[nodiscard]] int open_spool();
    void tell_losses(const records::content_reader& in);

    const run_options& opts_;
    messages& said_;
    std::string subject_{};
    records::content_reader contents_;
    records::content_reader converted_{};
    records::text_rule rule_{};
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> held_;
    std::FILE* spool_ = nullptr; // a text file longer than held_ while the rule decides
};

bool stdout_writer::write(sources::source& files, const sources::event& e)
{
    subject_ = vms_path(e);
    if (!opts_.device.empty() && !caller_may_read(e)) {
        said_.report(subject_, "not extracted: no access under the VMS protection");
        return true;
    }
    const outcome done = write_by_mode(files, *e.attributes);
    if (done == outcome::written && opts_.verbose) // standard output holds the contents
        std::fprintf(stderr, "%s\n", host::terminal_text(subject_).c_str());
    return done != outcome::output_failed;
}

outcome stdout_writer::write_by_mode(sources::source& files, const ods2::file_attributes& a)
{
    switch (opts_.mode) {
    case content::blocks:
        files.open_contents(contents_, records::content_mode::blocks);
        break;
    case content::text:
        files.open_contents(contents_, records::content_mode::text);
        break;
    case content::raw:
        files.open_contents(contents_, records::content_mode::bytes);
        break;
    case content::automatic:
        files.open_contents(contents_, records::content_mode::bytes);
        if (!records::bytes_by_format(a))
            return write_by_rule(a);
        break;
    }
    return bytes_to_the_end();
}

// The text rule over the bytes as stored, as an extraction applies it: the
// file's start is held while the rule decides; a file that ends there is
// written converted or as its bytes; one that proves not to be text is
// written as its bytes from there on; a longer text file is spooled to a
// temporary file and converted from it once its end is reached.
outcome stdout_writer::write_by_rule(const ods2::file_attributes& a)
{
    rule_.start(a);
    std::size_t held = 0;
    if (const outcome o = hold_start(held); o != outcome::written)
        return o;
    if (contents_.finished())
        rule_.finish();
    if (!rule_.is_text()) // the held bytes, then the rest as it comes
        return put(STDOUT_FILENO, held_.data(), held) ? bytes_to_the_end() : outcome::output_failed;
    if (contents_.finished()) {
        memory_input start(held_.data(), held);
        return converted(start, a);
    }
    const int spool = open_spool();
    if (spool < 0 || !put(spool, held_.data(), held))
        return outcome::failed;
    std::uint64_t spooled = held;
    if (const outcome o = spool_rest(spool, spooled); o != outcome::written)
        return o;
    if (contents_.finished())
        rule_.finish();
    if (!rule_.is_text()) { // a NUL past the start: the bytes spooled, then the rest
        const outcome o = copy_spool(spool, spooled);
        return o == outcome::written ? bytes_to_the_end() : o;
    }
    host_file_input stored(spool, spooled);
    return converted(stored, a);
}

// The rest of contents_ to standard output, then what it lost.
outcome stdout_writer::bytes_to_the_end()
{
    const outcome done = copy(contents_, STDOUT_FILENO);
    if (done == outcome::written)
        tell_losses(contents_);
    return done;
}

// The bytes stored (read whole from contents_), converted to standard output.
outcome stdout_writer::converted(records::byte_input& stored, const ods2::file_attributes& a)
{
    tell_losses(contents_);
    converted_.start(stored, a, records::content_mode::text);
    const outcome done = copy(converted_, STDOUT_FILENO);
    if (done == outcome::written)
        tell_losses(converted_);
    return done;
}

// Reads the file's start into held_ for the rule: until its end, the
// rule's first NUL, or held_ full.
outcome stdout_writer::hold_start(std::size_t& held)
{
    while (held < held_.size() && rule_.is_text() && !contents_.finished()) {
        std::size_t got = 0;
        const records::read_error e = contents_.read(held_.data() + held, held_.size() - held, got);
        rule_.take(held_.data() + held, got);
        held += got;
        if (e) {
            said_.report(subject_, e.text);
            return outcome::failed;
        }
        if (got == 0)
            break;
    }
    return outcome::written;
}

// Reads on into the spool while the rule holds: to the end, or to the
// buffer in which the file proves not to be text.
outcome stdout_writer::spool_rest(int spool, std::uint64_t& spooled)
{
    while (rule_.is_text()) {
        std::size_t got = 0;
        const records::read_error e = contents_.read(buffer_.data(), buffer_.size(), got);
        rule_.take(buffer_.data(), got);
        if (got > 0 && !put(spool, buffer_.data(), got))
            return outcome::failed;
        spooled += got;
        if (e) {
            said_.report(subject_, e.text);
            return outcome::failed;
        }
        if (got == 0)
            break;
    }
    return outcome::written;
}

outcome stdout_writer::copy(records::content_reader& in, int fd)
{
    for (;;) {
        std::size_t got = 0;
        const records::read_error e = in.read(buffer_.data(), buffer_.size(), got);
        if (got > 0 && !put(fd, buffer_.data(), got))
            return outcome::output_failed;
        if (e) {
            said_.report(subject_, e.text);
            return outcome::failed;
        }
        if (got == 0)
            return outcome::written;
    }
}

outcome stdout_writer::copy_spool(int spool, std::uint64_t size)
{
    host_file_input stored(spool, size);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size - at));
        std::size_t got = 0;
        if (const records::read_error e = stored.read(at, buffer_.data(), n, got)) {
            said_.report(subject_, e.text);
            return outcome::failed;
        }
        if (!put(STDOUT_FILENO, buffer_.data(), got))
            return outcome::output_failed;
        at += got;
    }
    return outcome::written;
}

// Writes n bytes to fd (standard output, or the spool); false after saying why not.
bool stdout_writer::put(int fd, const std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const std::string why = w < 0 ? std::strerror(errno) : "nothing written";
            if (fd == STDOUT_FILENO)
                said_.report("odstar", "write error on standard output: " + why);
            else
                said_.report(subject_, "write error on the temporary file: " + why);
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The temporary file a long text file waits in, emptied for each use; -1
// after saying why there is none.
int stdout_writer::open_spool()
{
    if (spool_ == nullptr)
        spool_ = std::tmpfile();
    if (spool_ == nullptr || ::ftruncate(::fileno(spool_), 0) != 0) {
        said_.report(subject_, std::string("cannot make a temporary file to decide whether it is "
                                           "text: ") +
                                   std::strerror(errno));
        return -1;
    }
    ::lseek(::fileno(spool_), 0, SEEK_SET);
    return ::fileno(spool_);
}

// What the file lost, in the words an extraction uses: each range given as
// zeros (--keep-partial), a last record cut short.
void stdout_writer::tell_losses(const records::content_reader& in)
{
    for (const records::damaged_range& r : in.damaged())
        said_.report(subject_, "blocks " + damaged_text({r}) +
                                   " could not be read and are written as zeros: " + r.why.text);
    if (in.damaged_not_kept() > 0)
        said_.report(subject_, std::to_string(in.damaged_not_kept()) +
                                   " more ranges could not be read and are written as zeros");
    if (in.truncated())
        said_.report(subject_, "the end of file falls inside a record; the last record was "
                               "written as far as it goes");
}

} // namespace

int write_to_stdout(sources::source& files, const run_options& opts, selection& chosen,
                    messages& said)
{
    const walk_rules rules{&chosen, !opts.device.empty()};
    stdout_writer out(opts, said);
    sources::event e;
    while (next_event(files, e, rules, said)) {
        if (e.what != sources::event::kind::entry || e.is_directory ||
            !extracts(chosen, e, opts.system_files))
            continue;
        if (!out.write(files, e))
            break;
    }
    return said.count() > 0 ? EXIT_SOME_FAILED : EXIT_OK;
}

} // namespace odstar
