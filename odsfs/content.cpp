// Reading a file's bytes or its converted text at an offset.
#include "odsfs/content.hpp"

#include <algorithm>
#include <limits>

#include <sys/stat.h>

#include "ods2/layout.hpp"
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
        if (length == 0 || !f.exact)
            return EIO;
    }
    data = out.data();
    return 0;
}

int read_text(open_file& f, std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
              const std::uint8_t*& data, std::size_t& length)
{
    length = 0;
    records::read_error e = f.converted->seek(offset, out);
    if (out.size() < size)
        out.resize(size);
    while (!e && length < size && !f.converted->finished()) {
        std::size_t got = 0;
        e = f.converted->read(out.data() + length, size - length, got);
        length += got;
        if (got == 0)
            break;
    }
    if (e) {
        report(f.spec, e.text);
        if (length == 0 || !f.exact)
            return EIO;
    }
    data = out.data();
    return 0;
}

// The device's blocks as they are now: an image file can be cut short under
// the mount.
std::uint64_t device_blocks_now()
{
    struct stat st {};
    if (::fstat(image.descriptor(), &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size) / ods2::BLOCK_SIZE;
    return image.device_blocks();
}

// Whether some block of the file up to its end lies outside the device, or
// is not mapped at all. Each step moves on by a run of the map, which the
// library bounds.
bool reaches_outside_device(ods2::file_reader& bytes)
{
    const std::uint64_t device = device_blocks_now();
    const std::uint64_t blocks = bytes.blocks();
    for (std::uint64_t vbn = 1; vbn <= blocks;) {
        ods2::extent run;
        if (bytes.find(vbn, run) || run.count == 0)
            return true;
        const std::uint64_t used = std::min<std::uint64_t>(run.count, blocks - vbn + 1);
        if (run.lbn >= device || used > device - run.lbn)
            return true;
        vbn += used;
    }
    return false;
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
    f->exact = (f->text && !n.size_exact) || reaches_outside_device(f->bytes);
    if (f->text) {
        f->converted = std::make_unique<records::content_reader>();
        f->converted->start(image, f->header, f->attributes, records::content_mode::text);
    }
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
    if (n.attributes.size_bytes > TEXT_SIZE_LIMIT)
        return false;
    node whole = n;
    whole.text = true;
    const auto f = open_content(whole);
    std::vector<std::uint8_t> scratch;
    if (const records::read_error e =
            f->converted->seek(std::numeric_limits<std::uint64_t>::max(), scratch)) {
        report(n.spec, e.text);
        return false;
    }
    size = f->converted->position();
    return true;
}

} // namespace odsfs
