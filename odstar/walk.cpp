// odstar's rules over the entry stream of a volume or a saveset.
#include "odstar/walk.hpp"

#include <iterator>
#include <string_view>

#include <unistd.h>

#include "host/names.hpp"
#include "ods2/tree.hpp"
#include "odstar/messages.hpp"

namespace odstar {

namespace {

// The directory an enter event leads into, as a path for patterns.
std::vector<std::string> path_below(const sources::event& e)
{
    // Copies the directories the event lies in and appends the entered directory's own name, as
    // ods2::directory_name gives it, so patterns are tested one level further down.
    std::vector<std::string> below = *e.directories;
    below.emplace_back(ods2::directory_name(e.name));
    return below;
}

// Whether an enter event's directory is kept out; says why when odstar must.
bool kept_out(const sources::event& e, const walk_rules& rules, messages& said)
{
    // The pattern test comes first and says nothing: a directory that no pattern can match in is
    // passed over silently, while a refusal under -d is reported.
    if (rules.chosen != nullptr && !rules.chosen->may_select_below(path_below(e)))
        return true;
    if (rules.enforce_protection && !caller_may_read(e)) {
        said.report(vms_path(e), "no access to the directory under the VMS protection");
        return true;
    }
    return false;
}

// Names the item's full VMS path when the event has an item, otherwise its directory; note
// severity goes to note, and every other severity goes to report.
void tell(const sources::event& e, messages& said)
{
    const std::string subject = e.has_item() ? vms_path(e) : *e.directory;
    if (e.level == sources::severity::note)
        said.note(subject, e.message);
    else
        said.report(subject, e.message);
}

} // namespace

std::string vms_path(const sources::event& e)
{
    // The directory string is used as stored, brackets included: directory "[USER]", name "A.TXT"
    // and version 3 give "[USER]A.TXT;3".
    return *e.directory + std::string(e.name) + ";" + std::to_string(e.version);
}

bool selected(const selection& chosen, const sources::event& e)
{
    const candidate c{e.directories, e.name, e.version, e.newest};
    return chosen.selects(c);
}

bool is_structure_file(const sources::event& e)
{
    // The names the volume's own files have, by file number from 1.
    static constexpr std::string_view NAMES[] = {"INDEXF.SYS", "BITMAP.SYS", "BADBLK.SYS",
                                                 "000000.DIR", "CORIMG.SYS", "VOLSET.SYS",
                                                 "CONTIN.SYS", "BACKUP.SYS", "BADLOG.SYS"};
    // NAMES is indexed by number - 1, so file number 1 is INDEXF.SYS; the range test before the
    // index keeps 0 and numbers above the table's nine entries out of the array.
    const std::uint32_t number = e.attributes->fid.number;
    return !e.is_directory && e.directories->empty() && number >= 1 && number <= std::size(NAMES) &&
           e.name == NAMES[number - 1];
}

bool extracts(const selection& chosen, const sources::event& e, bool system_files)
{
    if (!selected(chosen, e))
        return false;
    // A structure file that system_files does not admit is still written when names_explicitly
    // holds for it.
    if (system_files || !is_structure_file(e))
        return true;
    const candidate c{e.directories, e.name, e.version, e.newest};
    return chosen.names_explicitly(c);
}

bool caller_may_read(const sources::event& e)
{
    return host::caller_may_read(e.attributes->protection, e.attributes->owner.group, ::getuid(),
                                 ::getgid());
}

bool next_event(sources::source& files, sources::event& out, const walk_rules& rules,
                messages& said)
{
    while (files.next(out)) {
        switch (out.what) {
        case sources::event::kind::problem:
            tell(out, said);
            continue;
        case sources::event::kind::enter:
            // After skip, the source's next event is the skipped directory's leave; it is
            // swallowed as well, so the caller never sees a leave without its enter, and the walk
            // ends if the stream does.
            if (kept_out(out, rules, said)) {
                files.skip();
                if (!files.next(out)) // its leave
                    return false;
                continue;
            }
            return true;
        case sources::event::kind::entry:
            // Each entry handed on is noted against the patterns, whether or not it is later
            // extracted.
            if (rules.chosen != nullptr)
                rules.chosen->note_matches(
                    candidate{out.directories, out.name, out.version, out.newest});
            return true;
        default:
            return true;
        }
    }
    return false;
}

} // namespace odstar
