// Deciding how a file is shown, and reading its bytes or its converted text
// at an offset.
#include "odsfs/content.hpp"

#include <algorithm>
#include <limits>

#include <sys/stat.h>

#include "ods2/file_reader.hpp"
#include "ods2/layout.hpp"
#include "odsfs/log.hpp"
#include "odsfs/saveset.hpp"
#include "records/classify.hpp"

namespace odsfs {

namespace {

// The stored bytes the rule takes at a time.
constexpr std::size_t DECIDE_BUFFER = std::size_t{128} * 1024;

std::unique_ptr<records::byte_input> bytes_of(const node& n)
{
    if (savesets_mounted())
        return saveset_contents(*saveset_item_of(n.inode));
    auto input = std::make_unique<records::volume_input>();
    input->start(image, n.header, records::content_mode::bytes);
    return input;
}

std::uint64_t byte_size(const node& n)
{
    if (savesets_mounted())
        return saveset_file_size(*saveset_item_of(n.inode));
    return n.attributes.size_bytes;
}

// The default rule on the file's stored bytes, read up to their first NUL:
// text, with its text's size, or its bytes. A read that fails leaves the
// file its bytes, read exactly.
void decide_by_reading(node& n)
{
    thread_local std::vector<std::uint8_t> buffer(DECIDE_BUFFER);
    const std::unique_ptr<records::byte_input> input = bytes_of(n);
    records::text_rule rule;
    if (const records::read_error e =
            records::decide(*input, n.attributes, buffer.data(), buffer.size(), rule)) {
        report(n.spec, e.text);
        n.damaged = true;
        return;
    }
    n.text = rule.is_text();
    if (n.text)
        n.size = rule.text_size();
}

// -o text: the converted text's size, for files up to TEXT_SIZE_LIMIT.
void measure_text(node& n)
{
    n.size_exact = false;
    if (n.size > TEXT_SIZE_LIMIT)
        return;
    const std::unique_ptr<records::byte_input> input = bytes_of(n);
    records::content_reader reader;
    reader.start(*input, n.attributes, records::content_mode::text);
    std::vector<std::uint8_t> scratch;
    if (const records::read_error e =
            reader.seek(std::numeric_limits<std::uint64_t>::max(), scratch)) {
        report(n.spec, e.text);
        return;
    }
    n.size = reader.position();
    n.size_exact = true;
}

int read_raw(open_file& f, std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
             const std::uint8_t*& data, std::size_t& length)
{
    length = 0;
    if (offset >= f.n->size || size == 0)
        return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(f.n->size - offset, size));
    if (out.size() < n)
        out.resize(n);
    if (const records::read_error e = f.bytes->read(offset, out.data(), n, length)) {
        report(f.n->spec, e.text);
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
        report(f.n->spec, e.text);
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

// Whether some block of a volume's file up to its end lies outside the
// device, or is not mapped at all. Each step moves on by a run of the map,
// which the library bounds.
bool reaches_outside_device(const node& n)
{
    ods2::file_reader bytes;
    bytes.start(image, n.header);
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

// Whether some of the file is known not to be there.
bool known_incomplete(const node& n)
{
    if (savesets_mounted())
        return !saveset_file_whole(*saveset_item_of(n.inode));
    return reaches_outside_device(n);
}

} // namespace

void decide_contents(node& n)
{
    n.size = byte_size(n);
    n.text = false;
    n.size_exact = true;
    switch (settings.contents) {
    case contents_rule::raw:
        return;
    case contents_rule::text:
        n.text = records::converts_to_text(n.attributes);
        if (n.text)
            measure_text(n);
        return;
    case contents_rule::by_rule:
        break;
    }
    if (records::bytes_by_format(n.attributes))
        return;
    if (n.size > TEXT_SIZE_LIMIT) {
        report(n.spec, "shown as its bytes: a record file larger than 16 MiB is not read to tell "
                       "text from bytes (-o text shows it converted)");
        return;
    }
    decide_by_reading(n);
}

std::unique_ptr<open_file> open_content(const node_ref& n)
{
    auto f = std::make_unique<open_file>();
    f->n = n;
    f->bytes = bytes_of(*n);
    f->exact = n->damaged || (n->text && !n->size_exact) || known_incomplete(*n);
    if (n->text) {
        f->converted = std::make_unique<records::content_reader>();
        f->converted->start(*f->bytes, n->attributes, records::content_mode::text);
    }
    return f;
}

int read_content(open_file& f, std::uint64_t offset, std::size_t size,
                 std::vector<std::uint8_t>& out, const std::uint8_t*& data, std::size_t& length)
{
    if (f.converted)
        return read_text(f, offset, size, out, data, length);
    return read_raw(f, offset, size, out, data, length);
}

} // namespace odsfs
