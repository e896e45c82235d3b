// The entry stream: savesets, their files and each file's data, in order.
#include "backup/reader.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "backup/blocks.hpp"
#include "backup/input.hpp"
#include "backup/layout.hpp"
#include "backup/tape.hpp"
#include "ods2/layout.hpp"

namespace backup {

namespace {

// Breaks in the block layout kept for an index; past this many a random read
// finds the wrong block, which its number check refuses.
constexpr std::size_t MAX_BREAKS = 65536;

// Reads a saveset's records in order and hands them out as savesets, file entries and data pieces.
// open_input detects the source kind and starts the record source. begin_next_saveset walks
// savesets, skipping any whose name is not the one wanted. next_entry scans records until a file
// attribute record, and read_data hands out that file's data records until a record of another
// type. take_record is the one place records come from; a record one caller reads but cannot use
// is parked in pending so the next caller gets it again. Damage is pushed onto events as an error
// and reading goes on, and close replaces the whole state.
bool same_fid(const file_id& a, const file_id& b)
{
    return a.number == b.number && a.sequence == b.sequence && a.rvn == b.rvn;
}

// Compares two NUL-terminated strings with case ignored: "Abc" and "ABC" match, but "AB" and "ABC"
// do not, because after the loop a[2] is '\0' and b[2] is 'C'.
bool same_name(const char* a, const char* b)
{
    std::size_t i = 0;
    for (; a[i] != '\0' && b[i] != '\0'; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return a[i] == b[i];
}

// Builds an error with only its code set; callers fill in block, offset or name as they know them.
error error_of(error_code code)
{
    error e;
    e.code = code;
    return e;
}

} // namespace

// upper_bound finds the first break numbered above number, so the break just before it is the
// latest one at or below number; this needs breaks sorted by number. Example: first_offset 0,
// stride 100 and one break {5, 1000}: block 7 is at 1000 + 2 * 100 = 1200, and block 3, before any
// break, is at 0 + 2 * 100 = 200.
std::uint64_t block_geometry::offset_of(std::uint32_t number) const
{
    std::uint32_t from = 1;
    std::uint64_t at = first_offset;
    const auto it = std::upper_bound(breaks.begin(), breaks.end(), number,
                                     [](std::uint32_t n, const brk& b) { return n < b.number; });
    if (it != breaks.begin()) {
        from = std::prev(it)->number;
        at = std::prev(it)->offset;
    }
    return at + std::uint64_t{number - from} * stride;
}

// All of a reader's mutable state, held through a pointer so that close can reset everything by
// building a fresh one.
struct reader::state {
    input in;
    record_source tape;
    block_stream blocks;
    event_queue events;
    bool whole_blocks = false;
    std::string wanted; // the saveset name asked for, "" for every one
    source_kind kind = source_kind::none;
    bool opened = false;
    bool read_failure_reported = false;

    // Savesets.
    std::uint32_t ordinal = 0;
    // Set once any saveset matched wanted, so that running out of savesets can be told apart from
    // never finding the named one.
    bool matched_any = false;
    bool saveset_active = false; // begun and not ended
    bool saveset_done = false;   // its records have all been read
    // False until the first saveset has begun; next_entry begins it itself when the caller never
    // called next_saveset.
    bool began_any = false;
    saveset_info info;
    block_geometry geometry;

    // Where the records are read from.
    block_view block;
    // block holds a sound block whose records are read from next_offset while this is true.
    bool have_block = false;
    std::size_t next_offset = 0;
    bool after_gap = false;    // blocks were lost before the current one
    bool check_header = false; // the current block's first record is still to come
    bool pending = false;      // a record read and given back
    record_ref pending_record;
    std::uint32_t pending_block = 0;

    // The current file.
    bool file_open = false;
    bool orphans = false; // data records now follow no known file
    entry file;
    // The VBN the next data record should start at: a lower one is out of order, and a higher one
    // leaves a gap that is reported as missing.
    std::uint64_t next_vbn = 1;
    // whole is for the open file; finish_file copies it to last_whole so file_whole can still
    // answer after the file is closed.
    bool whole = true;
    bool last_whole = true;
    entry_location location;

    error open_input(const reader_options& options);
    bool take_record(record_ref& r, std::uint32_t& number);
    void on_block_start();
    void check_block_file(const record_ref& r);
    void report_read_failure();
    step begin_next_saveset(saveset_info& out);
    void begin_saveset(const saveset_start& s);
    void load_summary();
    void end_saveset();
    void open_file(const entry& e, std::uint32_t number, std::size_t offset);
    void finish_file();
    void missing(std::uint64_t first, std::uint64_t last);
    bool piece_from(const record_ref& r, std::uint32_t number, data_piece& out);
    void skip_rest_of_file();
    step next_entry(entry& out);
    step read_data(data_piece& out);
};

// The error is both pushed and returned. opened stays false on failure, so every later call
// reports failed.
error reader::state::open_input(const reader_options& options)
{
    whole_blocks = options.whole_blocks;
    wanted = options.saveset != nullptr ? options.saveset : "";
    kind = detect(in.peek(DETECT_BYTES));
    if (kind == source_kind::none) {
        // A failed read and input that is simply not a saveset get different codes, telling the
        // caller whether the data or the device is at fault.
        error e = error_of(in.failure() != 0 ? error_code::read_failed : error_code::not_a_saveset);
        e.sys_errno = in.failure();
        events.push(e);
        return e;
    }
    tape.start(in, kind);
    opened = true;
    return error{};
}

// Reports the input's failure at most once per open, however many callers reach the end of input
// afterwards.
void reader::state::report_read_failure()
{
    if (in.failure() == 0 || read_failure_reported)
        return;
    read_failure_reported = true;
    error e = error_of(error_code::read_failed);
    e.sys_errno = in.failure();
    e.offset = in.failure_offset();
    events.push(e);
}

void reader::state::on_block_start()
{
    const auto b = block.bytes;
    // The OS comes from the first block header read for the saveset; later blocks do not change
    // it.
    if (info.os == 0)
        info.os = get_u16_le(b, BH_OS);
    // Records a break when a sound block is not where the geometry predicts, so offset_of finds
    // blocks after it. Past MAX_BREAKS no more are kept.
    if (block.state == block_state::sound && geometry.offset_of(block.number) != block.offset &&
        geometry.breaks.size() < MAX_BREAKS)
        geometry.breaks.push_back({block.number, block.offset});
    // Only the first sound block after a gap has its header checked against the open file.
    check_header = after_gap;
    after_gap = false;
}

// After lost blocks, the first record of the next sound block tells whether
// the current file goes on: the block header names the file it belongs to.
void reader::state::check_block_file(const record_ref& r)
{
    check_header = false;
    if (r.type != REC_DATA)
        return;
    const auto b = block.bytes;
    file_id named;
    // The file number is 24 bits: the high byte shifted by 16 and or'ed with the low word, so high
    // 0x01 and low 0x0002 give 65538.
    named.number = static_cast<std::uint32_t>(get_u8(b, BH_FILE_ID + FID_NUMBER_HIGH)) << 16 |
                   get_u16_le(b, BH_FILE_ID + FID_NUMBER);
    named.sequence = get_u16_le(b, BH_FILE_ID + FID_SEQUENCE);
    named.rvn = get_u8(b, BH_FILE_ID + FID_RVN);
    // Number 0 names no file, and a matching FID means the open file goes on across the gap.
    if (named.number == 0 || (file_open && same_fid(named, file.attributes.fid)))
        return;
    // Otherwise the data belongs to a file whose attribute record was lost: the open file is
    // finished, reporting its missing tail, and orphans stops next_entry from reporting the same
    // run again as data without a file.
    finish_file();
    orphans = true;
    error e = error_of(error_code::file_lost);
    e.block = block.number;
    // The name field begins with a length byte, capped at one less than the field so the name
    // cannot run past it.
    const std::size_t n = std::min<std::size_t>(b[BH_FILE_NAME], BH_FILE_NAME_FIELD - 1);
    set_name(e.file, reinterpret_cast<const char*>(b.data() + BH_FILE_NAME + 1), n);
    events.push(e);
}

bool reader::state::take_record(record_ref& r, std::uint32_t& number)
{
    if (pending) {
        pending = false;
        r = pending_record;
        number = pending_block;
        return true;
    }
    // Each pass takes a record, or passes over a block, or ends.
    for (;;) {
        if (!have_block) {
            block_view v;
            if (!blocks.next(v, events)) {
                report_read_failure();
                return false;
            }
            // Lost blocks are passed over; after_gap makes the next sound block check its header.
            if (v.state == block_state::lost) {
                after_gap = true;
                continue;
            }
            block = v;
            have_block = true;
            next_offset = BLOCK_HEADER_SIZE;
            on_block_start();
        }
        const record_step s = record_at(block.bytes, next_offset, r);
        if (s == record_step::record) {
            // The next record starts right after this one's header and bytes.
            next_offset = r.offset + RECORD_HEADER_SIZE + r.bytes.size();
            number = block.number;
            if (check_header)
                check_block_file(r);
            return true;
        }
        // A record running past its block spoils the rest of that block, so it is treated like a
        // gap before the next one. A plain end of records drops the block with no error.
        if (s == record_step::past_block) {
            error e = error_of(error_code::record_past_block);
            e.block = block.number;
            e.offset = next_offset;
            events.push(e);
            after_gap = true;
        }
        have_block = false;
    }
}

void reader::state::begin_saveset(const saveset_start& s)
{
    info = saveset_info{};
    std::memcpy(info.name, s.name, sizeof s.name);
    info.ordinal = ordinal;
    info.block_size = s.block_size;
    info.labelled = s.labelled;
    geometry = block_geometry{};
    geometry.first_offset = s.offset;
    // Example: block_size 8192 and record_overhead 16 give a stride of 8208, so block 3 lies at
    // first_offset + 16416.
    geometry.stride = std::uint64_t{s.block_size} + s.record_overhead;
    geometry.block_size = s.block_size;
    blocks.start(tape, s.block_size);
    have_block = pending = after_gap = check_header = false;
    file_open = orphans = false;
    whole = last_whole = true;
    saveset_active = true;
    saveset_done = false;
    began_any = true;
    // A zero block size leaves no blocks to read, so the saveset ends at once and next_entry
    // returns end for it.
    if (s.block_size == 0) {
        end_saveset();
        return;
    }
    load_summary();
}

// Takes the summary only from a summary record in block 1. Any other first record is given back
// through pending for next_entry, and the summary stays as begin_saveset reset it.
void reader::state::load_summary()
{
    record_ref r;
    std::uint32_t number = 0;
    if (!take_record(r, number)) {
        end_saveset();
    } else if (r.type == REC_SUMMARY && number == 1) {
        read_summary(r.bytes, info.summary);
        // A known group size from the summary is passed on to the block stream.
        if (info.summary.group_size_known)
            blocks.set_group_size(info.summary.group_size);
    } else {
        pending = true;
        pending_record = r;
        pending_block = number;
    }
    info.has_crc = blocks.has_crc();
    geometry.has_crc = info.has_crc;
    geometry.group_size = info.summary.group_size_known ? info.summary.group_size : 0;
}

void reader::state::end_saveset()
{
    // Repeat calls do nothing, so read_data and next_entry can both end the saveset without a
    // second truncated report.
    if (saveset_done)
        return;
    saveset_done = true;
    // The group size is read back from the block stream at the end, after it has seen the whole
    // saveset.
    geometry.group_size = blocks.group_size();
    if (blocks.ended_early()) {
        error e = error_of(error_code::truncated);
        e.block = blocks.last_number();
        // The truncated error names the last file only when that file was not read whole.
        if (!last_whole)
            set_name(e.file, file.name, file.name_length);
        events.push(e);
    }
}

step reader::state::begin_next_saveset(saveset_info& out)
{
    // A saveset whose records were not all read is skipped on the tape before the next one is
    // looked for.
    if (saveset_active && !saveset_done)
        tape.skip_saveset(events);
    saveset_active = false;
    file_open = false;
    // Each pass takes a saveset of the input, or ends.
    for (;;) {
        saveset_start s;
        if (!tape.next_saveset(s, events)) {
            report_read_failure();
            // With a name asked for, never finding it is the error, even when the input held no
            // saveset at all.
            if (!wanted.empty() && !matched_any) {
                error e = error_of(error_code::saveset_not_found);
                std::snprintf(e.text, sizeof e.text, "%s", wanted.c_str());
                events.push(e);
                return step::failed;
            }
            if (ordinal == 0) {
                events.push(error_of(error_code::not_a_saveset));
                return step::failed;
            }
            return step::end;
        }
        // ordinal counts every saveset met, skipped ones included, so the first on the input is 1.
        ++ordinal;
        if (!wanted.empty() && !same_name(s.name, wanted.c_str())) {
            tape.skip_saveset(events);
            continue;
        }
        matched_any = true;
        begin_saveset(s);
        out = info;
        return step::item;
    }
}

void reader::state::open_file(const entry& e, std::uint32_t number, std::size_t offset)
{
    file = e;
    file_open = true;
    orphans = false;
    next_vbn = 1;
    whole = true;
    // A file with no data yet has last_block equal to file_block and vbn_end 1.
    location = entry_location{number, offset, number, 1};
}

void reader::state::missing(std::uint64_t first, std::uint64_t last)
{
    const file_attributes& a = file.attributes;
    // With a known size the range is clamped to blocks_used, and nothing is reported when that
    // leaves it empty or the file has FILE_CHAR_NOBACKUP set.
    if (file.size_known)
        last = std::min<std::uint64_t>(last, a.blocks_used);
    if (first > last || (a.file_characteristics & FILE_CHAR_NOBACKUP) != 0)
        return;
    whole = false;
    error e = error_of(error_code::file_blocks_missing);
    set_name(e.file, file.name, file.name_length);
    // The bounds are clamped to the error's 32-bit fields.
    e.vbn_first = static_cast<std::uint32_t>(std::min<std::uint64_t>(first, 0xFFFFFFFF));
    e.vbn_last = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF));
    events.push(e);
}

void reader::state::finish_file()
{
    if (!file_open)
        return;
    file_open = false;
    // Without a known size the end of file is unknown, so no missing tail can be judged.
    if (file.size_known)
        missing(next_vbn, file.attributes.blocks_used);
    last_whole = whole;
}

bool reader::state::piece_from(const record_ref& r, std::uint32_t number, data_piece& out)
{
    const std::size_t size = r.bytes.size();
    // Data records must hold whole 512-byte VMS blocks, at least one.
    if (size == 0 || size % VMS_BLOCK != 0) {
        error e = error_of(error_code::record_bad_size);
        e.block = number;
        e.offset = r.offset;
        e.value = static_cast<std::uint32_t>(size);
        events.push(e);
        return false;
    }
    const std::uint64_t vbn = r.address;
    const std::uint64_t count = size / VMS_BLOCK;
    // A record going backwards is reported and dropped without moving next_vbn.
    if (vbn < next_vbn) {
        error e = error_of(error_code::data_out_of_order);
        set_name(e.file, file.name, file.name_length);
        e.vbn_first = r.address;
        e.vbn_last =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(vbn + count - 1, 0xFFFFFFFF));
        events.push(e);
        return false;
    }
    // Example: next_vbn 2 and a 1024-byte record at VBN 4 report VBNs 2 to 3 missing, then count 2
    // sets next_vbn to 6 and the offset to 1536.
    if (vbn > next_vbn)
        missing(next_vbn, vbn - 1);
    next_vbn = vbn + count;
    location.last_block = number;
    location.vbn_end = next_vbn;
    out = data_piece{};
    out.vbn = r.address;
    out.offset = (vbn - 1) * VMS_BLOCK;
    out.bytes = r.bytes;
    // Example: size_bytes 1700 and a 1024-byte piece at offset 1536 leave 164 bytes. A piece
    // wholly past the end of file is dropped, though next_vbn has already moved past it.
    if (!whole_blocks && file.size_known) {
        const std::uint64_t end = file.attributes.size_bytes;
        if (out.offset >= end)
            return false;
        out.bytes = r.bytes.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(size, end - out.offset)));
    }
    return true;
}

step reader::state::read_data(data_piece& out)
{
    // Each pass takes a record, or ends the file's data.
    while (file_open) {
        record_ref r;
        std::uint32_t number = 0;
        if (!take_record(r, number)) {
            finish_file();
            end_saveset();
            return step::end;
        }
        // take_record may itself close the file through check_block_file, hence the second test.
        // Either way the record is given back for next_entry.
        if (r.type != REC_DATA || !file_open) {
            pending = true;
            pending_record = r;
            pending_block = number;
            finish_file();
            return step::end;
        }
        // A piece that piece_from refuses is dropped and the loop reads on.
        if (piece_from(r, number, out))
            return step::item;
    }
    return step::end;
}

// With no file open read_data ends at once. Any data left is still checked, so its gaps and bad
// records are reported.
void reader::state::skip_rest_of_file()
{
    data_piece ignored;
    // Each pass takes a record of the file's data; read_data ends the file.
    while (read_data(ignored) == step::item) {
    }
}

step reader::state::next_entry(entry& out)
{
    if (!opened)
        return step::failed;
    if (!began_any) {
        saveset_info ignored;
        const step s = begin_next_saveset(ignored);
        if (s != step::item)
            return s;
    }
    // Ends when no saveset is active or its records are all read; next_saveset must move on.
    if (!saveset_active || saveset_done)
        return step::end;
    skip_rest_of_file();
    // Starts as orphans, so a run already reported as file_lost is not reported again as data
    // without a file.
    bool reported = orphans;
    // Each pass takes a record, or ends the saveset.
    for (;;) {
        record_ref r;
        std::uint32_t number = 0;
        if (!take_record(r, number)) {
            end_saveset();
            // Running out of records is failed only when the input itself failed.
            return in.failure() != 0 ? step::failed : step::end;
        }
        if (r.type == REC_FILE) {
            entry e;
            if (read_file_record(r.bytes, number, e, events)) {
                open_file(e, number, r.offset);
                out = file;
                return step::item;
            }
            // A file record without a name cannot be opened, and the data that follows it counts
            // as orphans.
            error x = error_of(error_code::no_file_name);
            x.block = number;
            events.push(x);
            orphans = reported = true;
        } else if (r.type == REC_DATA && !reported && !orphans) {
            error x = error_of(error_code::data_without_file);
            x.block = number;
            events.push(x);
            reported = true;
        }
    }
}

reader::reader() : s_(std::make_unique<state>()) {}
reader::~reader() = default;
reader::reader(reader&&) noexcept = default;
reader& reader::operator=(reader&&) noexcept = default;

error reader::open(const char* path, const reader_options& options)
{
    // Any earlier input and its state are dropped first.
    close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error e = error_of(error_code::open_failed);
        e.sys_errno = errno;
        s_->events.push(e);
        return e;
    }
    // The descriptor opened here is attached as the reader's own; the one given to open(int) is
    // attached as the caller's.
    s_->in.attach(fd, true);
    return s_->open_input(options);
}

error reader::open(int fd, const reader_options& options)
{
    close();
    s_->in.attach(fd, false);
    return s_->open_input(options);
}

void reader::close()
{
    // Replacing the state drops everything read so far, queued events included.
    s_ = std::make_unique<state>();
}

source_kind reader::kind() const
{
    return s_->kind;
}

step reader::next_saveset(saveset_info& out)
{
    if (!s_->opened)
        return step::failed;
    return s_->begin_next_saveset(out);
}

step reader::next_entry(entry& out)
{
    return s_->next_entry(out);
}

step reader::read_data(data_piece& out)
{
    return s_->read_data(out);
}

bool reader::file_whole() const
{
    // While a file is open this is the running answer; afterwards it is the answer for the last
    // file finished.
    return s_->file_open ? s_->whole : s_->last_whole;
}

entry_location reader::location() const
{
    return s_->location;
}

const block_geometry& reader::geometry() const
{
    return s_->geometry;
}

bool reader::next_event(error& out)
{
    return s_->events.pop(out);
}

input& reader_input(reader& r)
{
    return r.s_->in;
}

int reader::exit_status() const
{
    // The worst event queued so far decides the status.
    return exit_status_of(s_->events.worst());
}

} // namespace backup
