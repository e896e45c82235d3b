// One entry stream over every source of VMS files: a volume (its tree walked
// from the MFD) or a BACKUP saveset (its files as they come, on disk, in a
// pipe or on a tape image). Programs pull events and read each file's
// contents without knowing which source they come from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/time_zone.hpp"
#include "ods2/attributes.hpp"
#include "records/content.hpp"

namespace sources {

// How much a problem matters to a run's outcome.
enum class severity {
    note,   // told, but nothing was lost (a saveset block rebuilt from its group)
    damage, // some file or directory could not be read whole
};

struct event {
    enum class kind {
        begin,   // a part of the source begins (each saveset of a tape): about() says what
        entry,   // a file, or a directory file, with its attributes
        enter,   // the walk goes into the directory named by the item
        leave,   // and comes out of it again
        problem, // something could not be read; message says what
    };
    kind what = kind::entry;
    // The directory that holds the item (for enter and leave: the entered
    // directory's parent), names as stored from the top down, and its text
    // ("[A.B]", "[000000]" at the top).
    const std::vector<std::string>* directories = nullptr;
    const std::string* directory = nullptr;
    // The item: NAME.TYPE as stored, its version, whether it is the newest
    // version of its name, whether it is a directory; none (an empty name)
    // for a problem of a directory or of the source as a whole.
    std::string_view name{};
    std::uint16_t version = 0;
    bool newest = false;
    bool is_directory = false;
    // Its attributes, dates already the instants they name in the source's
    // time zone (UTC unless the source was given one).
    const ods2::file_attributes* attributes = nullptr;
    // A problem: what went wrong, in the source library's words.
    std::string message{};
    severity level = severity::damage;

    [[nodiscard]] bool has_item() const { return !name.empty(); }
};

// What a source says of itself before its files: a saveset's summary.
struct description {
    struct fact {
        std::string key;   // "command": a name for JSON
        std::string label; // "Command": a name for people
        std::string value;
    };
    std::string kind;        // "volume", "saveset"
    std::string name;        // the volume label or saveset name
    std::vector<fact> facts; // what is known, in order
};

class source {
  public:
    virtual ~source() = default;

    // The next event; false when the source is done. What an event points at
    // stays valid until the next call.
    [[nodiscard]] virtual bool next(event& out) = 0;

    // After an enter event: the directory's contents are skipped and its
    // leave event comes next.
    virtual void skip() = 0;

    // Starts reader on the contents of the file of the last entry event, in
    // mode. A stream (a saveset) can give a file's contents only before the
    // next event is asked for, and only once.
    virtual void open_contents(records::content_reader& reader, records::content_mode mode) = 0;

    // What the source, or the part of it that began last, says of itself
    // (a saveset's summary).
    [[nodiscard]] virtual const description& about() const = 0;

    // Whether every file's contents pass by as the source is read, whether
    // they are used or not (a saveset's stream): reading them then costs no
    // more input. A volume reads a file's contents only when asked.
    [[nodiscard]] virtual bool contents_pass_by() const { return false; }
};

} // namespace sources
