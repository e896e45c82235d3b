// The text rule: a record file whose data hold no NUL is text.
#include "records/classify.hpp"

#include <algorithm>

namespace records {

bool bytes_by_format(const ods2::file_attributes& a)
{
    return !converts_to_text(a);
}

void text_rule::start(const ods2::file_attributes& a)
{
    start_conversion(converter_, a, CONVERT_AUTO);
    candidate_ = !bytes_by_format(a);
    finished_ = false;
    text_size_ = 0;
}

// Runs the conversion over the bytes, counting what it gives; the output
// itself is not kept.
void text_rule::convert(const std::uint8_t* bytes, std::size_t n)
{
    while (n > 0) {
        std::size_t consumed = 0;
        text_size_ +=
            convert_bytes(converter_, bytes, n, consumed, scratch_.data(), scratch_.size());
        bytes += consumed;
        n -= consumed;
    }
}

void text_rule::take(const std::uint8_t* bytes, std::size_t n)
{
    // Once a NUL is seen the file is bytes: the rest need not be converted.
    if (is_text() && !finished_)
        convert(bytes, n);
}

void text_rule::finish()
{
    if (!is_text() || finished_)
        return;
    finished_ = true;
    for (;;) {
        const std::size_t n = finish_conversion(converter_, scratch_.data(), scratch_.size());
        text_size_ += n;
        if (n < scratch_.size())
            break;
    }
}

read_error decide(byte_input& input, const ods2::file_attributes& a, std::uint8_t* buffer,
                  std::size_t capacity, text_rule& rule)
{
    rule.start(a);
    for (std::uint64_t at = 0; at < input.size() && rule.is_text();) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, input.size() - at));
        std::size_t got = 0;
        read_error e = input.read(at, buffer, want, got);
        rule.take(buffer, got);
        at += got;
        if (e)
            return e;
        if (got == 0)
            return {"the file ends before its end of file"};
    }
    rule.finish();
    return {};
}

} // namespace records
