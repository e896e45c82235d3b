// Reading a file's bytes or its converted text at an offset.
#include "odsfs/content.hpp"

#include <algorithm>
#include <limits>

#include "odsfs/log.hpp"

namespace odsfs {

namespace {

int read_raw(open_file& f, std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
             const std::uint8_t*& data, std::size_t& length)
{
    length = 0;
    if (offset >= f.size || size == 0)
        return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(f.size - offset, size));
    if (out.size() < n)
        out.resize(n);
    if (const ods2::error e = f.bytes.read(offset, out.data(), n, length)) {
        report(f.spec, e);
        return EIO;
    }
    data = out.data();
    return 0;
}

int read_text(open_file& f, std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
              const std::uint8_t*& data, std::size_t& length)
{
    length = 0;
    records::read_error e = f.converted.seek(offset, out);
    if (out.size() < size)
        out.resize(size);
    while (!e && length < size && !f.converted.finished()) {
        std::size_t got = 0;
        e = f.converted.read(out.data() + length, size - length, got);
        length += got;
        if (got == 0)
            break;
    }
    if (e) {
        report(f.spec, e.text);
        return EIO;
    }
    data = out.data();
    return 0;
}

} // namespace

bool read_as_text(const file_attributes& a)
{
    return records::converts_to_text(a);
}

std::unique_ptr<open_file> open_content(const node& n)
{
    auto f = std::make_unique<open_file>();
    f->header = n.header;
    f->attributes = n.attributes;
    f->spec = n.spec;
    f->text = n.text;
    f->size = n.size;
    f->bytes.start(image, f->header);
    if (f->text)
        f->converted.start(image, f->header, f->attributes, records::content_mode::text);
    return f;
}

int read_content(open_file& f, std::uint64_t offset, std::size_t size,
                 std::vector<std::uint8_t>& out, const std::uint8_t*& data, std::size_t& length)
{
    if (f.text)
        return read_text(f, offset, size, out, data, length);
    return read_raw(f, offset, size, out, data, length);
}

bool converted_size(const node& n, std::uint64_t& size)
{
    node whole = n;
    whole.text = true;
    const auto f = open_content(whole);
    std::vector<std::uint8_t> scratch;
    if (const records::read_error e =
            f->converted.seek(std::numeric_limits<std::uint64_t>::max(), scratch)) {
        report(n.spec, e.text);
        return false;
    }
    size = f->converted.position();
    return true;
}

} // namespace odsfs
