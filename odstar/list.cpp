// The listing lines: [DIR]NAME.TYPE;N, the long format, and JSON objects.
#include "odstar/list.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "host/attributes.hpp"
#include "host/names.hpp"
#include "ods2/attributes.hpp"
#include "odstar/messages.hpp"
#include "odstar/walk.hpp"
#include "records/classify.hpp"

namespace odstar {

using namespace ods2;
using host::json_text;
using host::terminal_text;

namespace {

// The long listing's date: to the minute, as ls -l and tar -tv show it, so
// that a typical line fits in 80 columns; --json keeps seconds and fraction.
std::string minutes_of(const vms_time& t)
{
    char text[TIME_TEXT];
    format_time(t, text);
    if (!t.known)
        return text;
    return std::string(text, 16) + "Z"; // "2018-09-27T03:28" of "2018-09-27T03:28:50.7Z"
}

// The long format, a batch of lines at a time: each column as wide as its
// widest value in the batch (as ls -l sizes them), the name last. A batch is
// the lines of one directory, up to a bound that keeps memory fixed whatever
// a directory holds: past it, the next lines start a batch of their own.
class long_listing {
  public:
    ~long_listing() { flush(); }
    long_listing() = default;
    long_listing(const long_listing&) = delete;
    long_listing& operator=(const long_listing&) = delete;

    void add(const sources::event& e)
    {
        if (!lines_.empty() &&
            (directory_ != *e.directory || lines_.size() >= BATCH_LINES || bytes_ >= BATCH_BYTES))
            flush();
        directory_ = *e.directory;
        const file_attributes& a = *e.attributes;
        char prot[PROTECTION_TEXT], owner[UIC_TEXT], format[RECORD_FORMAT_TEXT];
        format_protection(a.protection, prot);
        format_uic(a.owner, owner);
        format_record_format(a, format);
        line l{{prot, owner, std::to_string(a.size_bytes),
                std::to_string(a.blocks_used) + "/" + std::to_string(a.highest_block),
                minutes_of(a.revised), format},
               terminal_text(vms_path(e))};
        for (std::size_t i = 0; i < COLUMNS; ++i) {
            widths_[i] = std::max(widths_[i], l.fields[i].size());
            bytes_ += l.fields[i].size();
        }
        bytes_ += l.name.size();
        lines_.push_back(std::move(l));
    }

    // Writes the batch, its columns sized to it.
    void flush()
    {
        std::string text;
        for (const line& l : lines_) {
            for (std::size_t i = 0; i < COLUMNS; ++i) {
                const std::size_t pad = widths_[i] - l.fields[i].size();
                if (RIGHT_ALIGNED[i])
                    text.append(pad, ' ').append(l.fields[i]);
                else
                    text.append(l.fields[i]).append(pad, ' ');
                text += ' ';
            }
            text.append(l.name).append("\n");
            std::fwrite(text.data(), 1, text.size(), stdout);
            text.clear();
        }
        lines_.clear();
        widths_ = {};
        bytes_ = 0;
    }

  private:
    // Protection, owner, size, blocks used/allocated, revision date, record format.
    static constexpr std::size_t COLUMNS = 6;
    static constexpr bool RIGHT_ALIGNED[COLUMNS] = {false, false, true, true, false, false};
    // A few thousand lines, or 1 MiB of text, whichever comes first.
    static constexpr std::size_t BATCH_LINES = 4096;
    static constexpr std::size_t BATCH_BYTES = std::size_t{1} << 20;

    struct line {
        std::array<std::string, COLUMNS> fields;
        std::string name;
    };

    std::vector<line> lines_{};
    std::array<std::size_t, COLUMNS> widths_{};
    std::size_t bytes_ = 0;
    std::string directory_{};
};

std::string json_string(std::string_view bytes)
{
    // appended, not "\"" + std::string: GCC 12 at -O3 warns (-Wrestrict, wrongly) on that
    std::string text = "\"";
    return text.append(json_text(bytes)).append("\"");
}

// The attributes in the vocabulary of the extended attributes, with the
// same names and values: numbers as JSON numbers, dates not known as null.
std::string json_vocabulary(const file_attributes& a, std::string_view contents)
{
    const std::vector<host::named_value> values = host::vms_attributes(a, contents);
    std::string out;
    for (const std::string_view name : host::ATTRIBUTE_NAMES) {
        const auto v = std::find_if(values.begin(), values.end(),
                                    [&](const host::named_value& n) { return n.name == name; });
        out += ",\"" + std::string(name) + "\":";
        if (v == values.end())
            out += "null";
        else if (host::numeric_attribute(name))
            out += v->value;
        else
            out += json_string(v->value);
    }
    return out;
}

void print_json(const sources::event& item, std::string_view contents)
{
    const file_attributes& a = *item.attributes;
    const std::string name(item.name);
    std::string line = "{\"path\":" + json_string(vms_path(item));
    line += ",\"directory\":" + json_string(*item.directory);
    line += ",\"name\":" + json_string(name);
    line += ",\"version\":" + std::to_string(item.version);
    line += ",\"newest\":" + std::string(item.newest ? "true" : "false");
    line += ",\"is_directory\":" + std::string(item.is_directory ? "true" : "false");
    line += json_vocabulary(a, contents);
    line += ",\"size\":" + std::to_string(a.size_bytes);
    line += ",\"blocks_used\":" + std::to_string(a.blocks_used);
    line += ",\"blocks_allocated\":" + std::to_string(a.highest_block);
    line += ",\"eof_block\":" + std::to_string(a.eof_block);
    line += ",\"first_free_byte\":" + std::to_string(a.first_free_byte);
    line += ",\"record_type\":" + std::to_string(a.record_format);
    line += ",\"record_attributes\":" + std::to_string(a.record_attributes);
    line += ",\"owner_group\":" + std::to_string(a.owner.group);
    line += ",\"owner_member\":" + std::to_string(a.owner.member);
    line += ",\"protection_mask\":" + std::to_string(a.protection);
    line += ",\"header_name\":" +
            (a.ident_known ? json_string(std::string_view(a.name, a.name_length)) : "null");
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// What an extraction with these options would write for a file, when that
// can be told without reading a volume's data: the options or the record
// format decide, or (a saveset) the data pass by anyway and the text rule
// reads them. Empty when not told (the file's data would have to be read).
class contents_teller {
  public:
    // may_read_contents: no VMS protection to enforce (not -d).
    explicit contents_teller(bool may_read_contents)
        : may_read_contents_(may_read_contents), reader_(BUFFER_BLOCKS),
          buffer_(BUFFER_BLOCKS * BLOCK_SIZE)
    {
    }

    std::string_view tell(sources::source& files, const sources::event& e, content mode,
                          messages& said)
    {
        const file_attributes& a = *e.attributes;
        if (e.is_directory)
            return {};
        switch (mode) {
        case content::blocks:
            return host::CONTENTS_BLOCKS;
        case content::raw:
            return host::CONTENTS_BYTES;
        case content::text:
            return records::converts_to_text(a) ? host::CONTENTS_TEXT : host::CONTENTS_BYTES;
        case content::automatic:
            break;
        }
        if (records::bytes_by_format(a))
            return host::CONTENTS_BYTES;
        // A file the VMS protection keeps from the caller (-d) is not read.
        if (!files.contents_pass_by() || (!may_read_contents_ && !caller_may_read(e)))
            return {};
        if (const records::read_error why = read_through(files, a)) {
            said.report(vms_path(e), why.text);
            return {};
        }
        return rule_.is_text() ? host::CONTENTS_TEXT : host::CONTENTS_BYTES;
    }

  private:
    static constexpr std::size_t BUFFER_BLOCKS = 64;

    // Reads the file's bytes into the rule, up to its first NUL in data.
    records::read_error read_through(sources::source& files, const file_attributes& a)
    {
        rule_.start(a);
        files.open_contents(reader_, records::content_mode::bytes);
        for (std::size_t got = 1; got > 0 && rule_.is_text();) {
            records::read_error e = reader_.read(buffer_.data(), buffer_.size(), got);
            rule_.take(buffer_.data(), got);
            if (e)
                return e;
        }
        rule_.finish();
        return {};
    }

    bool may_read_contents_;
    records::content_reader reader_;
    std::vector<std::uint8_t> buffer_;
    records::text_rule rule_;
};

void print_entry(const run_options& opts, sources::source& files, const sources::event& e,
                 contents_teller& teller, long_listing& long_lines, messages& said)
{
    if (opts.json)
        print_json(e, teller.tell(files, e, opts.mode, said));
    else if (opts.verbose)
        long_lines.add(e);
    else
        std::printf("%s\n", terminal_text(vms_path(e)).c_str());
}

// What a saveset says of itself, before its files: with -v its summary, one
// fact a line; with --json one object holding it.
void print_about(const run_options& opts, const sources::description& about)
{
    if (about.facts.empty())
        return;
    if (opts.json) {
        std::string line = "{\"" + json_text(about.kind) + "\":{";
        for (std::size_t i = 0; i < about.facts.size(); ++i) {
            if (i > 0)
                line += ",";
            line += json_string(about.facts[i].key) + ":" + json_string(about.facts[i].value);
        }
        line += "}}\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    } else if (opts.verbose) {
        for (const sources::description::fact& f : about.facts)
            std::printf("%s: %s\n", f.label.c_str(), terminal_text(f.value).c_str());
        std::printf("\n");
    }
}

} // namespace

int list_volume(sources::source& files, const run_options& opts, selection& chosen, messages& said)
{
    const walk_rules rules{&chosen, !opts.device.empty()};
    contents_teller teller(opts.device.empty());
    long_listing long_lines;
    sources::event e;
    while (next_event(files, e, rules, said)) {
        if (e.what != sources::event::kind::entry)
            long_lines.flush(); // a directory's lines end where the walk moves
        if (e.what == sources::event::kind::begin)
            print_about(opts, files.about());
        else if (e.what == sources::event::kind::entry && selected(chosen, e))
            print_entry(opts, files, e, teller, long_lines, said);
    }
    long_lines.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        said.report("odstar", "write error on standard output");
    return said.count() > 0 ? EXIT_SOME_FAILED : EXIT_OK;
}

} // namespace odstar
