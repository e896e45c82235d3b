// The volume's tree walk as an entry stream.
#include "sources/volume_source.hpp"

namespace sources {

namespace {

event::kind kind_of(ods2::walk_event::kind k)
{
    switch (k) {
    case ods2::walk_event::kind::entry:
        return event::kind::entry;
    case ods2::walk_event::kind::enter:
        return event::kind::enter;
    case ods2::walk_event::kind::leave:
        return event::kind::leave;
    default:
        return event::kind::problem;
    }
}

} // namespace

volume_source::volume_source(const ods2::volume& v, const host::time_zone* zone)
    : volume_(v), walk_(v), zone_(zone)
{
    about_.kind = "volume";
}

bool volume_source::next(event& out)
{
    if (!walk_.next(last_))
        return false;
    out = event{};
    out.what = kind_of(last_.what);
    out.directories = last_.directories;
    out.directory = last_.directory;
    if (last_.item != nullptr) {
        out.name = last_.item->name_text();
        out.version = last_.item->version;
        out.newest = last_.item->newest;
    }
    out.is_directory = last_.is_directory;
    out.attributes = last_.attributes;
    if (last_.attributes != nullptr && zone_ != nullptr && !zone_->is_utc()) {
        attributes_ = *last_.attributes;
        zone_->apply(attributes_);
        out.attributes = &attributes_;
    }
    if (out.what == event::kind::problem)
        out.message = ods2::describe(last_.failure);
    return true;
}

void volume_source::open_contents(records::content_reader& reader, records::content_mode mode)
{
    reader.start(volume_, *last_.header, *last_.attributes, mode);
}

} // namespace sources
