// A file's contents as programs show them, read in order through one
// reader: its bytes to the end of file, or those bytes converted by record
// format into lines. Streaming, in fixed memory, restartable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/error.hpp"
#include "ods2/file_header.hpp"
#include "ods2/file_reader.hpp"
#include "records/convert.hpp"

namespace records {

// What a program reads of a file.
enum class content_mode {
    text,   // by record format: records become lines, other files their bytes
    bytes,  // the bytes to the end of file, as stored
    blocks, // every allocated block, whole, without regard to the end of file
};

class content_reader {
  public:
    // Reads through input of this many blocks at a time.
    explicit content_reader(std::size_t input_blocks = 64);

    // Starts on the file of header h (which, with v and a, must outlive
    // the reading).
    void start(const ods2::volume& v, const ods2::file_header& h, const ods2::file_attributes& a,
               content_mode mode, ods2::map_rules rules = {});

    // The bytes the volume holds of what is read (for progress totals).
    [[nodiscard]] std::uint64_t source_bytes() const { return reader_.size(); }

    // The next bytes of the contents into out, at most capacity; got is how
    // many, 0 at the end. An error says why the contents end early; what came
    // before it has been given.
    [[nodiscard]] ods2::error read(std::uint8_t* out, std::size_t capacity, std::size_t& got);

    // Moves on to position (bytes of the contents), dropping what lies
    // before it; back to the start first when position is behind.
    [[nodiscard]] ods2::error seek(std::uint64_t position, std::vector<std::uint8_t>& scratch);

    // Bytes of the file taken so far.
    [[nodiscard]] std::uint64_t consumed() const { return in_offset_; }
    // Bytes of the contents given so far.
    [[nodiscard]] std::uint64_t position() const { return out_offset_; }
    [[nodiscard]] bool finished() const { return finished_; }
    // The end of file fell inside a record: the last record was given as far
    // as it goes.
    [[nodiscard]] bool truncated() const { return converter_.truncated; }
    [[nodiscard]] bool converting() const { return convert_; }

  private:
    void restart();
    [[nodiscard]] ods2::error fill_input();
    [[nodiscard]] ods2::error read_bytes(std::uint8_t* out, std::size_t capacity, std::size_t& got);

    ods2::file_reader reader_;
    const ods2::file_attributes* attributes_ = nullptr;
    bool convert_ = false;
    record_converter converter_{};
    std::vector<std::uint8_t> input_;
    std::uint64_t input_offset_ = 0; // file offset of input_[0]
    std::size_t input_length_ = 0;   // bytes held
    std::uint64_t in_offset_ = 0;    // file bytes taken
    std::uint64_t out_offset_ = 0;   // bytes given
    bool finished_ = false;
};

} // namespace records
