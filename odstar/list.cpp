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

void print_long(const walk_event& item)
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
    // appended, not "\"" + std::string: GCC 12 at -O3 warns (-Wrestrict, wrongly) on that
    std::string text = "\"";
    return text.append(json_text(bytes)).append("\"");
}

std::string json_fid(const file_id& f)
{
    std::string text = "[";
    text.append(std::to_string(f.number)).append(",").append(std::to_string(f.sequence));
    return text.append(",").append(std::to_string(f.rvn)).append("]");
}

std::string json_time(const vms_time& t)
{
    if (!t.known)
        return "null";
    char text[TIME_TEXT];
    format_time(t, text);
    return json_string(text);
}

void print_json(const walk_event& item)
{
    const file_attributes& a = *item.attributes;
    char prot[PROTECTION_TEXT], owner[UIC_TEXT], format[RECORD_FORMAT_TEXT];
    format_protection(a.protection, prot);
    format_uic(a.owner, owner);
    format_record_format(a, format);
    const std::string name(item.item->name_text());
    std::string line = "{\"path\":" + json_string(vms_path(item));
    line += ",\"directory\":" + json_string(*item.directory);
    line += ",\"name\":" + json_string(name);
    line += ",\"version\":" + std::to_string(item.item->version);
    line += ",\"newest\":" + std::string(item.item->newest ? "true" : "false");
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

void print_entry(const run_options& opts, const walk_event& e)
{
    if (opts.json)
        print_json(e);
    else if (opts.verbose)
        print_long(e);
    else
        std::printf("%s\n", terminal_text(vms_path(e)).c_str());
}

} // namespace

int list_volume(const ods2::volume& v, const run_options& opts, const selection& chosen,
                messages& said)
{
    tree_walk walk(v);
    const walk_rules rules{&chosen, !opts.device.empty()};
    walk_event e;
    while (next_event(walk, e, rules, said)) {
        if (e.what == walk_event::kind::entry && selected(chosen, e))
            print_entry(opts, e);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        said.report("odstar", "write error on standard output");
    return said.count() > 0 ? EXIT_SOME_FAILED : EXIT_OK;
}

} // namespace odstar
