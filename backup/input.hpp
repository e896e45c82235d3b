// The bytes of a saveset or tape image, read in order through a buffer from a
// file, pipe or tape descriptor; and, where the descriptor can seek, read at
// any offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace backup {

class input {
  public:
    input() = default;
    input(const input&) = delete;
    input& operator=(const input&) = delete;
    ~input();

    // Takes fd; owned descriptors are closed by close() and the destructor.
    void attach(int fd, bool owned);
    void close();
    [[nodiscard]] bool attached() const { return fd_ >= 0; }
    [[nodiscard]] bool seekable() const { return seekable_; }
    [[nodiscard]] int fd() const { return fd_; }

    // The next n bytes without taking them (fewer at the end of input or on an
    // error); n is at most PEEK_LIMIT.
    [[nodiscard]] std::span<const std::uint8_t> peek(std::size_t n);
    // Takes up to n bytes into dst; fewer only at the end of input or on an error.
    std::size_t read(std::uint8_t* dst, std::size_t n);
    // Passes over n bytes (seeking when it can); returns the bytes passed.
    std::uint64_t skip(std::uint64_t n);
    // Offset of the next byte read, from where the input was attached.
    [[nodiscard]] std::uint64_t offset() const { return consumed_; }
    // errno of the first failed read; 0 while none failed.
    [[nodiscard]] int failure() const { return errno_; }
    [[nodiscard]] std::uint64_t failure_offset() const { return failure_offset_; }

    // Reads exactly n bytes at offset (from where the input was attached),
    // apart from the buffer; false on an error or the end of input.
    [[nodiscard]] bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n);

    static constexpr std::size_t BUFFER_SIZE = std::size_t{256} * 1024;
    static constexpr std::size_t PEEK_LIMIT = std::size_t{128} * 1024;

  private:
    std::size_t fill(std::size_t want);
    std::size_t read_fd(std::uint8_t* dst, std::size_t n);

    int fd_ = -1;
    bool owned_ = false;
    bool seekable_ = false;
    bool at_end_ = false;
    int errno_ = 0;
    std::uint64_t failure_offset_ = 0;
    std::uint64_t base_ = 0;     // the descriptor's offset when attached
    std::uint64_t consumed_ = 0; // bytes taken by read, skip
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0; // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

} // namespace backup
