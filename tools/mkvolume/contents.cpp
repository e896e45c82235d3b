// The streaming encoder of host bytes into each record format, and the choice of
// format: automatic, from the manifest, or from the file's attributes.
#include "mkvolume/contents.hpp"

#include <algorithm>

namespace mkvolume {

namespace {

namespace vb = volbuild;

// Output is gathered into pieces of this many bytes, and the output callback gets one full piece
// at a time; finish hands over the last, shorter piece.
constexpr std::size_t OUT_PIECE = std::size_t{64} * 1024;
constexpr std::uint16_t BLOCK_REST_UNUSED = 0xFFFF; // a length word: no more records here

// Gives the label that manifest_storage puts into storage::how; any value not listed, automatic
// among them, reads "automatic".
const char* format_name(record_format f)
{
    switch (f) {
    case record_format::undefined:
        return "undefined";
    case record_format::fixed:
        return "fixed";
    case record_format::variable:
        return "variable";
    case record_format::vfc:
        return "vfc";
    case record_format::stream:
        return "stream";
    case record_format::stream_lf:
        return "stmlf";
    case record_format::stream_cr:
        return "stmcr";
    default:
        return "automatic";
    }
}

const char* carriage_name(carriage c)
{
    switch (c) {
    case carriage::cr:
        return "cr";
    case carriage::fortran:
        return "fortran";
    case carriage::print:
        return "print";
    default:
        return "none";
    }
}

// Maps carriage control to the record attribute bits of the file header; carriage::none and
// anything unlisted set no bit.
std::uint8_t attributes_of(carriage c)
{
    switch (c) {
    case carriage::cr:
        return vb::RA_CR;
    case carriage::fortran:
        return vb::RA_FORTRAN;
    case carriage::print:
        return vb::RA_PRINT;
    default:
        return 0;
    }
}

// The carriage control a format takes when none is named.
carriage default_carriage(record_format f)
{
    switch (f) {
    case record_format::variable:
    case record_format::stream:
    case record_format::stream_lf:
    case record_format::stream_cr:
        return carriage::cr;
    case record_format::vfc:
        return carriage::print;
    default:
        return carriage::none;
    }
}

// A storage that carries only the reason it was refused; callers check error.empty() before
// trusting any other field.
storage refused(std::string why)
{
    storage out;
    out.error = std::move(why);
    return out;
}

constexpr const char* RECORDS_NEED_NEWLINE =
    "records need a file that is empty or ends with a newline";

// Every record format built here starts by refusing text that does not end in a newline;
// stream_storage replaces that message with its own.
storage records_of(std::uint8_t type, carriage c)
{
    storage s;
    s.record_type = type;
    s.record_attributes = attributes_of(c);
    s.enc.fortran = c == carriage::fortran;
    s.enc.unfinished = RECORDS_NEED_NEWLINE;
    return s;
}

// Variable-length records, each led by vfc fixed control bytes (none: plain variable).
storage variable_storage(carriage c, std::uint8_t vfc)
{
    // Print-file control puts its prefix and postfix into the first two control bytes, so fewer
    // than two cannot hold them.
    if (c == carriage::print && vfc < 2)
        return refused("print-file carriage control needs vfc=2 or more");
    // With vfc 0 the records are plain variable ones; any control bytes make them VFC, which is
    // why variable with print carriage (passed 2) becomes a VFC file.
    storage s = records_of(vfc == 0 ? vb::RT_VARIABLE : vb::RT_VFC, c);
    s.enc.how = encoding::kind::variable;
    s.enc.control_size = vfc;
    if (c == carriage::print) {
        s.enc.prefix = vb::PRINT_NEW_LINE;
        s.enc.postfix = vb::PRINT_RETURN;
    }
    s.vfc_size = vfc;
    s.size_is_longest = true;
    s.max_is_longest = true;
    return s;
}

storage fixed_storage(carriage c, std::uint16_t size)
{
    if (c == carriage::print)
        return refused("print-file carriage control needs format=vfc");
    // Without carriage control the host bytes are copied unchanged, so there is no record boundary
    // at which emit_fixed could add the pad byte an odd size needs.
    if (c == carriage::none && size % 2 != 0)
        return refused("an odd size= needs carriage control: its records carry a pad byte");
    storage s = records_of(vb::RT_FIXED, c);
    // With carriage control each line becomes one fixed record; without it the file is the raw
    // bytes, cut into records by size alone.
    s.enc.how = c == carriage::none ? encoding::kind::bytes : encoding::kind::fixed;
    s.enc.record_size = size;
    s.record_size = size;
    s.max_record = size;
    return s;
}

storage stream_storage(record_format f, carriage c)
{
    if (c != carriage::cr && c != carriage::none)
        return refused("stream formats take carriage=cr or carriage=none");
    // format=stream ends lines with CR LF, stmlf with LF and stmcr with CR; the terminator
    // replaces each host newline.
    const bool crlf = f == record_format::stream;
    const bool lf = f == record_format::stream_lf;
    storage s = records_of(crlf ? vb::RT_STREAM : lf ? vb::RT_STREAM_LF : vb::RT_STREAM_CR, c);
    s.enc.how = encoding::kind::stream;
    s.enc.terminator = crlf ? "\r\n" : lf ? "\n" : "\r";
    s.enc.unfinished = "stream formats need a file that is empty or ends with a newline";
    if (crlf)
        s.enc.form_feed_refusal = "format=stream ends a record at a form feed or vertical "
                                  "tab, and the file holds one";
    if (f == record_format::stream_cr)
        s.enc.carriage_return_refusal =
            "format=stmcr ends a record at a carriage return, and the file holds one";
    // Stream files record no fixed size; the longest line becomes the maximum record size.
    s.record_size = 0;
    s.max_is_longest = true;
    return s;
}

storage manifest_storage_of(const file_settings& st, record_format f, carriage c)
{
    switch (f) {
    case record_format::undefined: {
        if (c != carriage::none)
            return refused("format=undefined takes no carriage control");
        storage s = records_of(vb::RT_UNDEFINED, c);
        // Undefined files take a default-constructed encoding, dropping the fortran flag and
        // newline rule that records_of set.
        s.enc = encoding{};
        s.record_size = 0;
        return s;
    }
    case record_format::fixed:
        // A fixed file with no size= gets 512-byte records; a vfc file with no vfc= gets 2 control
        // bytes.
        return fixed_storage(c, st.record_size.value_or(512));
    case record_format::variable: // print-file control lives in two VFC bytes
        return variable_storage(c, c == carriage::print ? 2 : 0);
    case record_format::vfc:
        return variable_storage(c, st.vfc_size.value_or(2));
    default:
        return stream_storage(f, c);
    }
}

// Only files with organization 0 in these formats hold lines that can be turned back into records;
// a fixed file counts only when its size is nonzero and its lines carry CR or FORTRAN control.
bool is_text_format(const host::record_format_text& f, std::uint16_t record_size)
{
    if (f.organization != 0)
        return false;
    switch (f.record_format) {
    case vb::RT_VARIABLE:
    case vb::RT_VFC:
    case vb::RT_STREAM:
    case vb::RT_STREAM_CR:
        return true;
    case vb::RT_FIXED:
        return record_size != 0 && (f.record_attributes & (vb::RA_CR | vb::RA_FORTRAN)) != 0;
    default:
        return false; // undefined, stream-LF (its lines are its bytes) and the unknown
    }
}

// The encoding that turns lines converted from records back into those records.
encoding lines_to_records(const host::record_format_text& f, std::uint16_t record_size,
                          std::uint8_t vfc_size)
{
    // A default encoding is the start, so none of the newline rules of records_of apply: a last
    // line with no newline still becomes a record.
    encoding e;
    e.fortran = (f.record_attributes & vb::RA_FORTRAN) != 0;
    e.no_span = (f.record_attributes & vb::RA_NOSPAN) != 0;
    switch (f.record_format) {
    case vb::RT_VARIABLE:
    case vb::RT_VFC:
        e.how = encoding::kind::variable;
        if (f.record_format == vb::RT_VFC) {
            // A VFC file whose size gives no control bytes falls back to two.
            e.control_size = vfc_size == 0 ? 2 : vfc_size;
            if ((f.record_attributes & vb::RA_PRINT) != 0) {
                e.prefix = vb::PRINT_NEW_LINE;
                e.postfix = vb::PRINT_RETURN;
            }
        }
        break;
    case vb::RT_FIXED:
        e.how = encoding::kind::fixed;
        e.record_size = record_size;
        // Fixed records may span several lines; a newline inside one is kept as data until the
        // record is full.
        e.join_lines = true;
        break;
    default:
        e.how = encoding::kind::stream;
        // Only STREAM and STMCR reach here from is_text_format; STREAM gets CR LF, the other CR.
        e.terminator = f.record_format == vb::RT_STREAM ? "\r\n" : "\r";
        if (f.record_format == vb::RT_STREAM_CR)
            e.carriage_return_refusal = "its text holds a carriage return, which would end a "
                                        "record of a STMCR file";
        break;
    }
    return e;
}

const char* held_name(held_as h)
{
    switch (h) {
    case held_as::text:
        return "text";
    case held_as::blocks:
        return "blocks";
    default:
        return "bytes";
    }
}

} // namespace

// Without an output callback the encoder only measures: emit still counts size_ and longest_ is
// still kept, so one pass can size a file before a second writes it.
record_encoder::record_encoder(const encoding& e, const output& out) : e_(e), out_(out)
{
    if (out_)
        buffer_.reserve(OUT_PIECE);
}

// Keeps the first error only and returns false, so callers can return fail(...) directly; later
// put and finish calls then return false at once.
bool record_encoder::fail(std::string why)
{
    if (error_.empty())
        error_ = std::move(why);
    return false;
}

void record_encoder::flush()
{
    if (!buffer_.empty())
        out_(buffer_);
    buffer_.clear();
}

// Example: 100 KiB into an empty buffer fills one 64 KiB piece, which is flushed, and leaves 36
// KiB buffered for a later emit or finish.
void record_encoder::emit(std::span<const std::uint8_t> bytes)
{
    size_ += bytes.size();
    if (!out_)
        return;
    while (!bytes.empty()) {
        const std::size_t n = std::min(OUT_PIECE - buffer_.size(), bytes.size());
        buffer_.insert(buffer_.end(), bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (buffer_.size() == OUT_PIECE)
            flush();
    }
}

// Records that do not span blocks: one that would cross into the next block starts
// there, the rest of this one unused (variable records say so with a length of 0xFFFF).
void record_encoder::keep_off_block_end(std::size_t record_bytes)
{
    // used is the offset within the current block reached so far. Example: a 20-byte record with
    // 12 bytes left in the block emits 12 filler bytes, the first two 0xFFFF for variable records;
    // at a block start, or when the record fits or exceeds a whole block, nothing is skipped.
    const std::size_t used = static_cast<std::size_t>(size_ % vb::BLOCK_SIZE);
    const std::size_t rest = vb::BLOCK_SIZE - used;
    if (!e_.no_span || used == 0 || record_bytes <= rest || record_bytes > vb::BLOCK_SIZE)
        return;
    std::vector<std::uint8_t> skip(rest, 0);
    // A length word needs two bytes; a one-byte rest stays zero.
    if (e_.how == encoding::kind::variable && rest >= 2) { // a length word, little-endian
        skip[0] = static_cast<std::uint8_t>(BLOCK_REST_UNUSED & 0xFF);
        skip[1] = static_cast<std::uint8_t>(BLOCK_REST_UNUSED >> 8);
    }
    emit(skip);
}

void record_encoder::emit_variable()
{
    // Example: vfc 2, no fortran, line "abc": data is 3, length 5, and the record takes 2 + 5 + 1
    // pad = 8 bytes; longest_ takes 3.
    const std::size_t data = (e_.fortran ? 1U : 0U) + line_.size();
    const std::size_t length = e_.control_size + data;
    longest_ = std::max(longest_, data); // a VFC record's size leaves out its control bytes
    keep_off_block_end(2 + length + length % 2);
    const std::uint8_t word[2] = {static_cast<std::uint8_t>(length & 0xFF),
                                  static_cast<std::uint8_t>(length >> 8)};
    emit(word);
    for (std::size_t i = 0; i < e_.control_size; ++i)
        emit_byte(i == 0 ? e_.prefix : i == 1 ? e_.postfix : 0);
    if (e_.fortran)
        emit_byte(' ');
    emit(line_);
    if (length % 2 != 0)
        emit_byte(0);
}

void record_encoder::emit_fixed()
{
    // end_line has already checked that line_ plus the optional fortran space fills the record
    // exactly, so only the pad byte is added.
    const std::size_t size = e_.record_size;
    longest_ = size;
    keep_off_block_end(size + size % 2);
    if (e_.fortran)
        emit_byte(' ');
    emit(line_);
    if (size % 2 != 0)
        emit_byte(0);
}

// A newline: the end of a record, or (fixed records joining lines) part of one.
bool record_encoder::end_line()
{
    ++line_number_;
    if (e_.how == encoding::kind::variable) {
        emit_variable();
    } else {
        // Example: FIX 10 with fortran wants 9 bytes of text; with join_lines a line "abc" keeps
        // its newline in the record and waits for more bytes.
        const std::size_t want = e_.record_size - (e_.fortran ? 1U : 0U);
        if (line_.size() < want && e_.join_lines) {
            line_.push_back('\n');
            return true;
        }
        if (line_.size() != want) {
            if (e_.join_lines)
                return fail("the record from line " + std::to_string(record_line_) + " holds " +
                            std::to_string(line_.size()) + " bytes, not the " +
                            std::to_string(want) + " of a FIX " + std::to_string(e_.record_size) +
                            " record");
            return fail("line " + std::to_string(record_line_) + " holds " +
                        std::to_string(line_.size()) + " bytes, not " + std::to_string(want) +
                        " as size=" + std::to_string(e_.record_size) + " needs");
        }
        emit_fixed();
    }
    line_.clear();
    record_line_ = line_number_;
    return true;
}

bool record_encoder::take_byte(std::uint8_t b)
{
    if (b == '\n')
        return end_line();
    if (b == 0 && e_.text_only)
        return fail("holds a NUL byte");
    // A variable line may hold MAX_RECORD less its control bytes and fortran space; a fixed line
    // the record size less the fortran space.
    const std::size_t room = e_.how == encoding::kind::variable
                                 ? MAX_RECORD - e_.control_size - (e_.fortran ? 1U : 0U)
                                 : e_.record_size - (e_.fortran ? 1U : 0U);
    if (line_.size() >= room) {
        if (e_.how == encoding::kind::variable)
            return fail("a line is longer than a record can hold (65535 bytes)");
        // The extra byte makes the line longer than want, so end_line fails with the length at
        // that point instead of splitting the record.
        line_.push_back(b);
        return end_line(); // reports the record's length
    }
    line_.push_back(b);
    return true;
}

// Runs of bytes between newlines are copied as they are; stream_line_ carries the current line's
// length across put calls so longest_ sees lines that straddle chunks.
bool record_encoder::put_stream(std::span<const std::uint8_t> host)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const std::uint8_t b = host[i];
        if (b == '\n') {
            emit(host.subspan(start, i - start));
            emit(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(e_.terminator),
                                               std::char_traits<char>::length(e_.terminator)));
            start = i + 1;
            longest_ = std::max(longest_, stream_line_);
            stream_line_ = 0;
            continue;
        }
        ++stream_line_;
        if ((b == '\f' || b == '\v') && e_.form_feed_refusal != nullptr)
            return fail(e_.form_feed_refusal);
        if (b == '\r' && e_.carriage_return_refusal != nullptr)
            return fail(e_.carriage_return_refusal);
    }
    emit(host.subspan(start));
    return true;
}

bool record_encoder::put(std::span<const std::uint8_t> host)
{
    if (!error_.empty())
        return false;
    // Only the last byte of the last nonempty chunk decides whether the text ended with a newline;
    // empty chunks leave it as it was.
    if (!host.empty())
        ended_with_newline_ = host.back() == '\n';
    switch (e_.how) {
    case encoding::kind::bytes:
        emit(host);
        return true;
    case encoding::kind::stream:
        return put_stream(host);
    default:
        for (const std::uint8_t b : host)
            if (!take_byte(b))
                return false;
        return true;
    }
}

bool record_encoder::finish()
{
    if (!error_.empty())
        return false;
    // Text whose last line lacks a newline is refused when the encoding names a reason; otherwise
    // a stream counts that line's length and other encodings close it as a last record.
    if (e_.how != encoding::kind::bytes && !ended_with_newline_) {
        if (e_.unfinished != nullptr)
            return fail(e_.unfinished);
        if (e_.how == encoding::kind::stream)
            longest_ = std::max(longest_, stream_line_);
        else if (!end_line()) // the last line is a record too
            return false;
    }
    // Left over only when fixed records join lines and the text ran out before the last record was
    // full.
    if (!line_.empty()) // fixed records joining lines, at the end of the text
        return fail("the text ends inside the record from line " + std::to_string(record_line_) +
                    " (a FIX " + std::to_string(e_.record_size) + " record)");
    if (out_)
        flush();
    return true;
}

// Text that is not named in the manifest becomes variable records with CR control, refused on a
// NUL byte or a missing final newline.
storage automatic_text()
{
    storage s = records_of(vb::RT_VARIABLE, carriage::cr);
    s.enc.how = encoding::kind::variable;
    s.enc.text_only = true;
    s.size_is_longest = true;
    s.how = "text";
    return s;
}

// A default storage with no encoding set; how reads "bytes".
storage automatic_bytes()
{
    storage s;
    s.how = "bytes";
    return s;
}

// An automatic format means variable and an automatic carriage the format's default. Example:
// format=fixed with neither size nor control gives fixed_storage(none, 512), raw bytes, described
// as "fixed 512, none"; variable with print becomes VFC and reads "vfc 2, print".
storage manifest_storage(const file_settings& st)
{
    const record_format f =
        st.format == record_format::automatic ? record_format::variable : st.format;
    const carriage c = st.control == carriage::automatic ? default_carriage(f) : st.control;
    storage s = manifest_storage_of(st, f, c);
    if (s.error.empty()) {
        s.how = format_name(f);
        if (f == record_format::fixed)
            s.how.append(" ").append(std::to_string(s.record_size));
        if (s.record_type == vb::RT_VFC)
            s.how = "vfc " + std::to_string(s.vfc_size);
        s.how += std::string(", ") + carriage_name(c);
    }
    return s;
}

storage attribute_storage(const vms_xattrs& x)
{
    // Dereferences x.format, so callers must call this only when the attribute was read.
    const host::record_format_text& f = *x.format;
    // storage::vfc_size is one byte, so a larger control size cannot be kept.
    if (f.record_format == vb::RT_VFC && f.size > 255)
        return refused("user.vms.record_format gives VFC records " + std::to_string(f.size) +
                       " control bytes; a header holds at most 255");
    storage s;
    // The header's record type holds the format in the low four bits and the organization above
    // them.
    s.record_type = static_cast<std::uint8_t>(f.record_format | f.organization << 4);
    s.record_attributes = f.record_attributes;
    const bool fixed = f.record_format == vb::RT_FIXED;
    const bool vfc = f.record_format == vb::RT_VFC;
    s.record_size = fixed ? f.size : x.record_size.value_or(0);
    // Variable and VFC files whose attributes give no record size take the longest record found
    // instead.
    s.size_is_longest = !fixed && !x.record_size && (f.record_format == vb::RT_VARIABLE || vfc);
    s.vfc_size = vfc ? (f.size != 0 ? static_cast<std::uint8_t>(f.size) : x.vfc_size.value_or(0))
                     : x.vfc_size.value_or(0);
    s.max_record = fixed ? f.size : 0;
    // Only contents held as text in a text format are re-encoded from lines; all else keeps the
    // default encoding.
    if (x.contents == held_as::text && is_text_format(f, s.record_size)) {
        s.enc = lines_to_records(f, s.record_size, s.vfc_size);
        s.max_is_longest = !fixed;
    }
    ods2::file_attributes a;
    a.record_format = f.record_format;
    a.organization = f.organization;
    a.record_attributes = f.record_attributes;
    a.record_size = s.record_size;
    a.vfc_size = s.vfc_size;
    char text[ods2::RECORD_FORMAT_TEXT];
    ods2::format_record_format(a, text);
    s.how = "user.vms: " + std::string(text) + ", " + held_name(x.contents);
    return s;
}

void describe(volbuild::file_options& f, const storage& s, std::size_t longest_record,
              std::uint64_t size)
{
    // Longest records beyond a 16-bit field are clamped: 70000 becomes 65535.
    const auto longest = static_cast<std::uint16_t>(std::min<std::size_t>(longest_record, 0xFFFF));
    f.record_type = s.record_type;
    f.record_attributes = s.record_attributes;
    f.record_size = s.size_is_longest ? longest : s.record_size;
    f.vfc_size = s.vfc_size;
    f.max_record = s.max_is_longest ? longest : s.max_record;
    f.size_bytes = size;
}

} // namespace mkvolume
