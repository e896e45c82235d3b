// The listing lines: [DIR]NAME.TYPE;N, the long format, and JSON objects.
#include "odstar/list.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/names.hpp"
#include "ods2/attributes.hpp"
#include "odstar/messages.hpp"
#include "odstar/walk.hpp"

namespace odstar {

using namespace ods2;
using host::json_text;
using host::terminal_text;

namespace {

// The long listing shows whole seconds, so that its columns line up; --json
// keeps the fraction.
void drop_fraction(char (&time)[TIME_TEXT])
{
    char* dot = std::strchr(time, '.');
    if (dot != nullptr)
        std::memmove(dot, "Z", 2);
}

void print_long(const sources::event& item)
{
    const file_attributes& a = *item.attributes;
    char prot[PROTECTION_TEXT], owner[UIC_TEXT], format[RECORD_FORMAT_TEXT], revised[TIME_TEXT];
    format_protection(a.protection, prot);
    format_uic(a.owner, owner);
    format_record_format(a, format);
    format_time(a.revised, revised);
    drop_fraction(revised);
    const std::string blocks =
        std::to_string(a.blocks_used) + "/" + std::to_string(a.highest_block);
    std::printf("%-22s %-15s %12" PRIu64 " %13s %-20s %-16s %s\n", prot, owner, a.size_bytes,
                blocks.c_str(), revised, format, terminal_text(vms_path(item)).c_str());
}

std::string json_string(std::string_view bytes)
{
    return "\"" + json_text(bytes) + "\"";
}

std::string json_fid(const file_id& f)
{
    return "[" + std::to_string(f.number) + "," + std::to_string(f.sequence) + "," +
           std::to_string(f.rvn) + "]";
}

std::string json_time(const vms_time& t)
{
    if (!t.known)
        return "null";
    char text[TIME_TEXT];
    format_time(t, text);
    return json_string(text);
}

void print_json(const sources::event& item)
{
    const file_attributes& a = *item.attributes;
    char prot[PROTECTION_TEXT], owner[UIC_TEXT], format[RECORD_FORMAT_TEXT];
    format_protection(a.protection, prot);
    format_uic(a.owner, owner);
    format_record_format(a, format);
    const std::string name(item.name);
    std::string line = "{\"path\":" + json_string(vms_path(item));
    line += ",\"directory\":" + json_string(*item.directory);
    line += ",\"name\":" + json_string(name);
    line += ",\"version\":" + std::to_string(item.version);
    line += ",\"newest\":" + std::string(item.newest ? "true" : "false");
    line += ",\"is_directory\":" + std::string(item.is_directory ? "true" : "false");
    line += ",\"fid\":" + json_fid(a.fid);
    line += ",\"back_link\":" + json_fid(a.back_link);
    line += ",\"size\":" + std::to_string(a.size_bytes);
    line += ",\"blocks_used\":" + std::to_string(a.blocks_used);
    line += ",\"blocks_allocated\":" + std::to_string(a.highest_block);
    line += ",\"eof_block\":" + std::to_string(a.eof_block);
    line += ",\"first_free_byte\":" + std::to_string(a.first_free_byte);
    line += ",\"record_format\":" + json_string(format);
    line += ",\"record_type\":" + std::to_string(a.record_format);
    line += ",\"record_attributes\":" + std::to_string(a.record_attributes);
    line += ",\"record_size\":" + std::to_string(a.record_size);
    line += ",\"vfc_size\":" + std::to_string(a.vfc_size);
    line += ",\"file_characteristics\":" + std::to_string(a.file_characteristics);
    line += ",\"owner\":" + json_string(owner);
    line += ",\"owner_group\":" + std::to_string(a.owner.group);
    line += ",\"owner_member\":" + std::to_string(a.owner.member);
    line += ",\"protection\":" + json_string(prot);
    line += ",\"protection_mask\":" + std::to_string(a.protection);
    line += ",\"header_name\":" +
            (a.ident_known ? json_string(std::string_view(a.name, a.name_length)) : "null");
    line += ",\"revision_count\":" + std::to_string(a.revision_count);
    line += ",\"created\":" + json_time(a.created);
    line += ",\"revised\":" + json_time(a.revised);
    line += ",\"expires\":" + json_time(a.expires);
    line += ",\"backup\":" + json_time(a.backup);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

void print_entry(const run_options& opts, const sources::event& e)
{
    if (opts.json)
        print_json(e);
    else if (opts.verbose)
        print_long(e);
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

int list_volume(sources::source& files, const run_options& opts, const selection& chosen,
                messages& said)
{
    const walk_rules rules{&chosen, !opts.device.empty()};
    sources::event e;
    while (next_event(files, e, rules, said)) {
        if (e.what == sources::event::kind::begin)
            print_about(opts, files.about());
        else if (e.what == sources::event::kind::entry && selected(chosen, e))
            print_entry(opts, e);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        said.report("odstar", "write error on standard output");
    return said.count() > 0 ? EXIT_SOME_FAILED : EXIT_OK;
}

} // namespace odstar
