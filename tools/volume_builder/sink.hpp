// Where a laid-out volume's blocks go: an image in memory for the tests, or a file
// written as the layout produces it (mkvolume), so that no whole image is ever held.
// Also the contents a file may have produced at writing time instead of held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace volbuild {

// Receives the volume's blocks. The layout never hands it a block of zeros: what it is
// not given reads as zeros.
class image_sink {
  public:
    virtual ~image_sink() = default;
    // Whole blocks from lbn on (the last one may be short: the rest of it is zeros).
    virtual void write(std::uint64_t lbn, std::span<const std::uint8_t> bytes) = 0;
    // The device holds this many blocks; anything written past them is dropped.
    virtual void finish(std::uint64_t device_blocks) = 0;
};

// A file's contents produced when the volume is written, instead of held in
// file_options::data: exactly size_bytes of them, in order.
class content_source {
  public:
    using output = std::function<void(std::span<const std::uint8_t>)>;
    virtual ~content_source() = default;
    // Hands the contents to put, piece by piece. Throws std::runtime_error (with the
    // reason, which the builder passes on) when they cannot be produced.
    virtual void produce(const output& put) const = 0;
};

// Writes the image into an open file: ranges of blocks at their offsets with pwrite,
// blocks of zeros left as holes, the size set at the end. Throws std::system_error.
class file_sink final : public image_sink {
  public:
    // fd stays the caller's; name is used in messages.
    file_sink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void write(std::uint64_t lbn, std::span<const std::uint8_t> bytes) override;
    void finish(std::uint64_t device_blocks) override;
    // Bytes written so far (holes not counted).
    [[nodiscard]] std::uint64_t written() const { return written_; }

  private:
    int fd_;
    std::string name_;
    std::uint64_t written_ = 0;
};

} // namespace volbuild
