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
