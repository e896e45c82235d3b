// The one rule that says how a file is given on the host, text or its bytes,
// for every program: the rule grep and diff use for binary files. A file of
// a record format that gives lines (variable, VFC, fixed with carriage
// control, the stream formats) whose data bytes hold no NUL is text, and is
// converted by its record format; any other file (a NUL anywhere in its
// data, undefined or fixed format without carriage control, a relative or
// indexed file) is given as its bytes exactly as stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ods2/attributes.hpp"
#include "records/content.hpp"
#include "records/convert.hpp"

namespace records {

// Whether a file's record format alone says it is given as its bytes: no
// line can come of it, so its data need not be read to decide.
[[nodiscard]] bool bytes_by_format(const ods2::file_attributes& a);

// Decides the rule for one file from its bytes as stored, handed over in
// order (in any pieces), in fixed memory. The data bytes are those the
// conversion gives as data: not length words, pad bytes, VFC headers,
// Fortran control bytes nor the unused rest of a block.
class text_rule {
  public:
    void start(const ods2::file_attributes& a);
    // The next n bytes of the file as stored.
    void take(const std::uint8_t* bytes, std::size_t n);
    // Whether the file, as far as it has been taken, is text: call after
    // its last byte (an empty file of a record format is text).
    [[nodiscard]] bool is_text() const { return candidate_ && !converter_.data_nul; }
    // The bytes its conversion to lines gives, when it is text, after finish().
    [[nodiscard]] std::uint64_t text_size() const { return text_size_; }
    // Ends the file: counts the conversion's last line end.
    void finish();

  private:
    void convert(const std::uint8_t* bytes, std::size_t n);

    record_converter converter_{};
    bool candidate_ = false;
    bool finished_ = false;
    std::uint64_t text_size_ = 0;
    std::array<std::uint8_t, 4096> scratch_{};
};

// Reads input (a file with attributes a) to its end through buffer and
// decides: text or bytes. The rule's text_size is then known as well.
[[nodiscard]] read_error decide(byte_input& input, const ods2::file_attributes& a,
                                std::uint8_t* buffer, std::size_t capacity, text_rule& rule);

} // namespace records
