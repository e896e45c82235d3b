// odstar's rules over the library's tree walk.
#include "odstar/walk.hpp"

#include <unistd.h>

#include "host/names.hpp"
#include "odstar/messages.hpp"

namespace odstar {

namespace {

// The directory an enter event leads into, as a path for patterns.
std::vector<std::string> path_below(const ods2::walk_event& e)
{
    std::vector<std::string> below = *e.directories;
    below.emplace_back(ods2::directory_name(e.item->name_text()));
    return below;
}

// Whether an enter event's directory is kept out; says why when odstar must.
bool kept_out(const ods2::walk_event& e, const walk_rules& rules, messages& said)
{
    if (rules.chosen != nullptr && !rules.chosen->may_select_below(path_below(e)))
        return true;
    if (rules.enforce_protection &&
        !host::caller_may_read(e.attributes->protection, e.attributes->owner.group, ::getuid(),
                               ::getgid())) {
        said.report(vms_path(e), "no access to the directory under the VMS protection");
        return true;
    }
    return false;
}

} // namespace

std::string vms_path(const ods2::walk_event& e)
{
    return *e.directory + std::string(e.item->name_text()) + ";" + std::to_string(e.item->version);
}

bool selected(const selection& chosen, const ods2::walk_event& e)
{
    const candidate c{e.directories, e.item->name_text(), e.item->version, e.item->newest};
    return chosen.selects(c);
}

bool next_event(ods2::tree_walk& walk, ods2::walk_event& out, const walk_rules& rules,
                messages& said)
{
    while (walk.next(out)) {
        switch (out.what) {
        case ods2::walk_event::kind::problem:
            said.report(out.item != nullptr ? vms_path(out) : *out.directory, out.failure);
            continue;
        case ods2::walk_event::kind::enter:
            if (kept_out(out, rules, said)) {
                walk.skip();
                if (!walk.next(out)) // its leave
                    return false;
                continue;
            }
            return true;
        default:
            return true;
        }
    }
    return false;
}

} // namespace odstar
