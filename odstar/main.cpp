// odstar: lists and extracts whole Files-11 ODS-2 (VMS) volumes the way tar
// does, from an image file or a device, without privileges. Exit status 0
// when everything was done, 1 when some files failed, 2 on wrong usage or a
// volume that cannot be read at all.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "host/names.hpp"
#include "ods2/volume.hpp"
#include "odstar/extract.hpp"
#include "odstar/list.hpp"
#include "odstar/messages.hpp"
#include "odstar/options.hpp"
#include "odstar/pattern.hpp"

namespace {

using namespace odstar;

// The project's version, from CMake.
constexpr const char* VERSION_TEXT = "odstar " ODSTAR_VERSION "\n";

int usage_error(const std::string& problem)
{
    std::fprintf(stderr, "odstar: %s\n", problem.c_str());
    print_usage(false);
    return EXIT_UNUSABLE;
}

// What a failed open says after its reason, naming the structure it could not read.
const char* structure_not_read(ods2::reading what)
{
    switch (what) {
    case ods2::reading::index_header:
        return "Can't read index file header on ";
    case ods2::reading::mfd_header:
        return "Can't read mfd header on ";
    default:
        return nullptr;
    }
}

// Opens the volume named by -f or -d; false after reporting.
bool mount(const run_options& opts, ods2::volume& v, messages& said)
{
    const std::string path = opts.image.empty() ? host::device_path(opts.device) : opts.image;
    const std::string& subject = opts.image.empty() ? opts.device : opts.image;
    const ods2::volume_options options{.read_boot_block = true, .verify = true};
    if (const ods2::error e = ods2::volume::open(path.c_str(), options, v)) {
        said.report(subject, e);
        if (const char* which = structure_not_read(e.what))
            said.report(subject, which + path);
        return false;
    }
    const ods2::file_attributes root = [&] {
        ods2::file_attributes a;
        ods2::read_file_attributes(v.mfd_header(), a);
        return a;
    }();
    if (!opts.device.empty() &&
        !host::caller_may_read(root.protection, root.owner.group, ::getuid(), ::getgid())) {
        said.report(subject, "no access to the MFD [000000] under the VMS protection");
        return false;
    }
    return true;
}

// The patterns from the command line; empty when all parse, else the problem.
std::string take_patterns(const run_options& opts, selection& chosen)
{
    chosen.all_versions = opts.all_versions;
    chosen.every_version_by_default = opts.what == action::list;
    for (const std::string& text : opts.patterns) {
        pattern p;
        const std::string problem = parse_pattern(text, p);
        if (!problem.empty()) {
            std::string message = "pattern '";
            message += text;
            message += "': ";
            message += problem;
            return message;
        }
        chosen.patterns.push_back(std::move(p));
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
        std::fputs("odstar: refusing to run set-user-id or set-group-id (real and effective "
                   "ids differ)\n",
                   stderr);
        return EXIT_UNUSABLE;
    }
    run_options opts;
    const std::string problem = parse_command_line(argc, argv, opts);
    if (!problem.empty())
        return usage_error(problem);
    if (opts.help) {
        print_usage(true);
        return EXIT_OK;
    }
    if (opts.version) {
        std::fputs(VERSION_TEXT, stdout);
        return EXIT_OK;
    }
    selection chosen;
    if (const std::string bad = take_patterns(opts, chosen); !bad.empty())
        return usage_error(bad);
    messages said;
    ods2::volume v;
    if (!mount(opts, v, said))
        return EXIT_UNUSABLE;
    return opts.what == action::list ? list_volume(v, opts, chosen, said)
                                     : extract_volume(v, opts, chosen, said);
}
