// A file's contents read from the volume and written to a host descriptor:
// converted by record format, its bytes to the end of file, or every block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/classify.hpp"
#include "records/content.hpp"

namespace odstar {

class messages;
class progress;

// The VBN ranges as "3-4,9", cut with ",..." to stay within limit bytes.
[[nodiscard]] std::string damaged_text(const std::vector<records::damaged_range>& ranges,
                                       std::size_t limit = std::string::npos);

// Writes what in gives to fd, through buffer. True when all of it was
// written; false after reporting why not (a read error, a map that ends
// before the end of file, a write error) under subject. A record cut short
// by the end of file is reported, and true: what the file held is kept; so
// is a file read with keep_partial, each range given as zeros reported.
// Bytes read from the volume go to progress; the bytes written go to rule
// when one is given.
[[nodiscard]] bool write_contents(records::content_reader& in, int fd,
                                  std::vector<std::uint8_t>& buffer, progress* shown,
                                  messages& said, std::string_view subject,
                                  records::text_rule* rule = nullptr);

// How a run copies a volume's files as stored: inside the kernel
// (copy_file_range) until the host refuses that once (another file system
// than the image's, a file system that cannot).
struct stored_copy {
    bool kernel_refused = false;
};

// The same as write_contents, but a volume's file given as stored (its
// bytes or blocks, not converted) is copied straight from the image, run by
// run: inside the kernel where the run and its place in the file lie at the
// same offset in a page, else read into buffer and written when it is full.
// Where a run cannot be copied whole (the map ends, the image does, a block
// cannot be read), in reads on from there and says why, as write_contents
// does.
[[nodiscard]] bool copy_contents(records::content_reader& in, int fd, stored_copy& how,
                                 std::vector<std::uint8_t>& buffer, progress* shown, messages& said,
                                 std::string_view subject);

// Writes n bytes to fd; false after reporting a write error under subject.
[[nodiscard]] bool write_bytes(int fd, const std::uint8_t* data, std::size_t n, messages& said,
                               std::string_view subject);

// A file's bytes held in memory (which must outlive the reading).
class memory_input final : public records::byte_input {
  public:
    memory_input(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    [[nodiscard]] records::read_error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                           std::size_t& got) override;

  private:
    const std::uint8_t* bytes_;
    std::size_t size_;
};

// A host file's first size bytes, read back with pread: the bytes of a file
// as stored, written to a temporary file while the text rule looked at them,
// to be converted from there (a saveset's stream cannot be read twice).
class host_file_input final : public records::byte_input {
  public:
    host_file_input(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    [[nodiscard]] records::read_error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                           std::size_t& got) override;

  private:
    int fd_;
    std::uint64_t size_;
};

} // namespace odstar
