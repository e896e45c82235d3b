// A saveset's stream of files as an entry stream.
#include "sources/saveset_source.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "ods2/tree.hpp"

namespace sources {

namespace {

// Directory files whose attributes are kept for their enter and leave.
constexpr std::size_t MAX_DIRECTORY_ATTRIBUTES = 4096;
constexpr std::string_view DIR_TYPE = ".DIR";

std::string key_of(const std::vector<std::string>& directories)
{
    return ods2::directory_text(directories);
}

// The problem in words without the file's name, which the reader of its
// contents names itself.
std::string words_for_contents(backup::error e)
{
    e.file[0] = '\0';
    return backup::describe(e);
}

} // namespace

std::vector<std::string> directories_of(std::string_view bracketed)
{
    std::vector<std::string> out;
    if (bracketed.size() < 2)
        return out;
    std::string_view inside = bracketed.substr(1, bracketed.size() - 2);
    for (std::size_t start = 0; start <= inside.size();) {
        const std::size_t dot = std::min(inside.find('.', start), inside.size());
        out.emplace_back(inside.substr(start, dot - start));
        start = dot + 1;
    }
    if (!out.empty() && out.front() == "000000")
        out.erase(out.begin());
    return out;
}

std::uint16_t version_of(std::string_view digits)
{
    const std::uint32_t version = std::accumulate(
        digits.begin(), digits.end(), std::uint32_t{0}, [](std::uint32_t v, char c) {
            if (c < '0' || c > '9')
                return v;
            return std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(c - '0'), 0xFFFF);
        });
    return static_cast<std::uint16_t>(version);
}

bool is_directory_file(std::string_view name, std::uint16_t version, const ods2::file_attributes& a)
{
    return a.directory && version == 1 && name.size() > DIR_TYPE.size() &&
           name.substr(name.size() - DIR_TYPE.size()) == DIR_TYPE;
}

// A file's contents as its data records pass by, read in order once.
class saveset_source::data_input final : public records::byte_input {
  public:
    data_input(backup::reader& r, std::deque<backup::error>& problems, std::uint64_t size)
        : reader_(r), problems_(problems), size_(size)
    {
    }

    [[nodiscard]] std::uint64_t size() const override { return size_; }

    [[nodiscard]] records::read_error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                           std::size_t& got) override;
    [[nodiscard]] std::uint64_t unreadable_from(std::uint64_t offset) override;

  private:
    [[nodiscard]] bool next_piece();
    [[nodiscard]] records::read_error missing();

    backup::reader& reader_;
    std::deque<backup::error>& problems_;
    std::uint64_t size_;
    backup::data_piece piece_{};
    bool have_piece_ = false;
    bool ended_ = false;
    std::uint64_t position_ = 0;
    // Once the bytes at position_ are found missing they stay missing: a
    // reader that asks again is told again.
    records::read_error failed_{};
};

bool saveset_source::data_input::next_piece()
{
    if (ended_ || reader_.read_data(piece_) != backup::step::item) {
        ended_ = true;
        return false;
    }
    have_piece_ = true;
    return true;
}

// Why the bytes at position_ are not there: the reader's own account of the
// blocks the saveset lacks, taken from its events; the other events stay.
records::read_error saveset_source::data_input::missing()
{
    if (failed_)
        return failed_;
    backup::error e;
    std::string text;
    while (reader_.next_event(e)) {
        if (text.empty() && (e.code == backup::error_code::file_blocks_missing ||
                             e.code == backup::error_code::truncated))
            text = words_for_contents(e);
        else
            problems_.push_back(e);
    }
    if (text.empty())
        text = "the saveset holds " + std::to_string(position_) + " of the file's " +
               std::to_string(size_) + " bytes";
    failed_ = {text};
    return failed_;
}

records::read_error saveset_source::data_input::read(std::uint64_t offset, std::uint8_t* out,
                                                     std::size_t n, std::size_t& got)
{
    got = 0;
    if (failed_)
        return failed_;
    if (offset != position_)
        return {"a saveset's file can be read only once, in order"};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    while (got < n) {
        const std::uint64_t piece_end = piece_.offset + piece_.bytes.size();
        if (!have_piece_ || position_ >= piece_end) {
            if (!next_piece())
                return missing();
            continue;
        }
        if (piece_.offset > position_)
            return missing(); // the blocks before this piece are not in the saveset
        const auto skip = static_cast<std::size_t>(position_ - piece_.offset);
        const std::size_t take = std::min(n - got, piece_.bytes.size() - skip);
        std::memcpy(out + got, piece_.bytes.data() + skip, take);
        got += take;
        position_ += take;
    }
    return {};
}

// The bytes the saveset lacks from offset on: up to the next data it holds,
// or to the end of the file. The reading goes on after them.
std::uint64_t saveset_source::data_input::unreadable_from(std::uint64_t offset)
{
    if (!failed_ || offset != position_ || position_ >= size_)
        return 0;
    const bool piece_ahead = have_piece_ && piece_.offset > position_;
    const std::uint64_t end = piece_ahead ? std::min(piece_.offset, size_) : size_;
    failed_ = {};
    position_ = end;
    return end - offset;
}

saveset_source::saveset_source() = default;
saveset_source::~saveset_source() = default;

std::string saveset_source::open(const char* path, const saveset_options& options)
{
    options_ = options;
    const backup::error e = reader_.open(path, {options.saveset, options.whole_blocks});
    return e.code == backup::error_code::none ? std::string() : backup::describe(e);
}

std::string saveset_source::open(int fd, const saveset_options& options)
{
    options_ = options;
    const backup::error e = reader_.open(fd, {options.saveset, options.whole_blocks});
    return e.code == backup::error_code::none ? std::string() : backup::describe(e);
}

void saveset_source::take_events()
{
    backup::error e;
    while (reader_.next_event(e))
        problems_.push_back(e);
}

bool saveset_source::next_problem(event& out)
{
    const backup::error e = problems_.front();
    problems_.pop_front();
    fill(out, event::kind::problem);
    out.message = backup::describe(e);
    out.level =
        backup::severity_of(e.code) == backup::severity::note ? severity::note : severity::damage;
    event_directory_ = about_.name;
    out.directory = &event_directory_;
    return true;
}

description saveset_description(const backup::saveset_info& info, const host::time_zone* zone)
{
    description about;
    about.kind = "saveset";
    about.name = info.name;
    const backup::summary& s = info.summary;
    const auto fact = [&](const char* key, const char* label, std::string value) {
        if (!value.empty())
            about.facts.push_back({key, label, std::move(value)});
    };
    fact("saveset", "Saveset", info.name);
    if (s.known) {
        char written[ods2::TIME_TEXT];
        ods2::format_time(zone != nullptr ? zone->instant_of(s.written) : s.written, written);
        char owner[ods2::UIC_TEXT];
        ods2::format_uic(s.owner, owner);
        fact("command", "Command", s.command);
        fact("comment", "Comment", s.comment);
        fact("written_by", "Written by", s.user);
        fact("uic", "UIC", owner);
        fact("written", "Written", s.written.known ? written : "");
        fact("os_version", "Operating system", s.os_version);
        fact("node", "Node", s.node);
        fact("device", "Written to", s.device);
        fact("backup_version", "BACKUP version", s.backup_version);
    }
    fact("block_size", "Block size", std::to_string(info.block_size));
    if (s.group_size_known)
        fact("group_size", "Group size", std::to_string(s.group_size));
    return about;
}

void saveset_source::describe_saveset(const backup::saveset_info& info)
{
    about_ = saveset_description(info, options_.zone);
}

void saveset_source::fill(event& out, event::kind what)
{
    out = event{};
    out.what = what;
    event_directories_ = path_;
    event_directory_ = ods2::directory_text(path_);
    out.directories = &event_directories_;
    out.directory = &event_directory_;
}

bool saveset_source::next_saveset(event& out)
{
    backup::saveset_info info;
    if (reader_.next_saveset(info) != backup::step::item) {
        phase_ = phase::done;
        return false;
    }
    describe_saveset(info);
    phase_ = phase::entries;
    fill(out, event::kind::begin);
    return true;
}

// The enter or leave event of directory name, a child of the walk's place.
void saveset_source::fill_directory(event& out, const std::string& name)
{
    std::vector<std::string> full = path_;
    full.push_back(name);
    const auto known = directory_attributes_.find(key_of(full));
    event_attributes_ =
        known != directory_attributes_.end() ? known->second : ods2::file_attributes{};
    event_attributes_.directory = true;
    event_name_ = name + std::string(DIR_TYPE);
    out.name = event_name_;
    out.version = 1;
    out.newest = true;
    out.is_directory = true;
    out.attributes = &event_attributes_;
    previous_name_.clear();
}

void saveset_source::leave_one(event& out)
{
    const std::string name = path_.back();
    path_.pop_back();
    fill(out, event::kind::leave);
    fill_directory(out, name);
}

void saveset_source::enter_one(event& out, const std::string& name)
{
    fill(out, event::kind::enter);
    fill_directory(out, name);
    path_.push_back(name);
}

// One step of the walk from the directory it stands in towards the one the
// entry in hand lies in: leave one level, or enter one; false when there.
bool saveset_source::move_towards(event& out)
{
    std::size_t common = 0;
    while (common < path_.size() && common < target_.size() && path_[common] == target_[common])
        ++common;
    if (path_.size() > common) {
        leave_one(out);
        return true;
    }
    if (path_.size() < target_.size()) {
        enter_one(out, target_[path_.size()]);
        return true;
    }
    return false;
}

// Whether the entry in hand lies in or below the directory not entered.
bool saveset_source::below_skipped() const
{
    return !skipped_.empty() && target_.size() >= skipped_.size() &&
           std::equal(skipped_.begin(), skipped_.end(), target_.begin());
}

// Reads the next entry of the saveset into hand; false at its end.
bool saveset_source::read_entry()
{
    const backup::step s = reader_.next_entry(entry_);
    take_events();
    if (s != backup::step::item)
        return false;
    const std::string_view name(entry_.name, entry_.name_length);
    target_ = directories_of(name.substr(0, entry_.directory_length));
    const std::string_view rest = name.substr(entry_.directory_length);
    const std::size_t semicolon = std::min(rest.rfind(';'), rest.size());
    entry_name_ = std::string(rest.substr(0, semicolon));
    entry_version_ = version_of(rest.substr(std::min(semicolon + 1, rest.size())));
    entry_pending_ = true;
    return true;
}

void saveset_source::hand_out_entry(event& out)
{
    entry_pending_ = false;
    fill(out, event::kind::entry);
    event_name_ = entry_name_;
    event_attributes_ = entry_.attributes;
    if (options_.zone != nullptr)
        options_.zone->apply(event_attributes_);
    out.name = event_name_;
    out.version = entry_version_;
    out.newest = entry_name_ != previous_name_;
    previous_name_ = entry_name_;
    out.is_directory = is_directory_file(entry_name_, entry_version_, event_attributes_);
    out.attributes = &event_attributes_;
    if (out.is_directory && directory_attributes_.size() < MAX_DIRECTORY_ATTRIBUTES) {
        std::vector<std::string> full = path_;
        full.emplace_back(ods2::directory_name(entry_name_));
        directory_attributes_[key_of(full)] = event_attributes_;
    }
}

bool saveset_source::next(event& out)
{
    data_.reset();
    if (leave_next_) {
        leave_next_ = false;
        leave_one(out);
        return true;
    }
    // Each pass hands out a problem, begins a saveset, moves the walk one
    // level, or hands out the entry in hand; entries below a directory not
    // entered pass without an event.
    for (;;) {
        take_events();
        if (!problems_.empty())
            return next_problem(out);
        if (phase_ == phase::done)
            return false;
        if (phase_ == phase::saveset) {
            if (next_saveset(out))
                return true;
            continue;
        }
        if (!entry_pending_ && !read_entry()) {
            target_.clear(); // back to the top, then the next saveset
            if (move_towards(out))
                return true;
            phase_ = phase::saveset;
            continue;
        }
        if (below_skipped()) {
            entry_pending_ = false;
            continue;
        }
        if (move_towards(out))
            return true;
        hand_out_entry(out);
        return true;
    }
}

void saveset_source::skip()
{
    // The walk stands in the directory just entered: it leaves it at once,
    // and nothing the saveset holds below it is handed out.
    if (path_.empty())
        return;
    skipped_ = path_;
    leave_next_ = true;
}

void saveset_source::open_contents(records::content_reader& reader, records::content_mode mode)
{
    const ods2::file_attributes& a = event_attributes_;
    const std::uint64_t size = mode == records::content_mode::blocks
                                   ? std::uint64_t{a.blocks_used} * ods2::BLOCK_SIZE
                                   : a.size_bytes;
    data_ = std::make_unique<data_input>(reader_, problems_, size);
    reader.start(*data_, event_attributes_, mode);
}

} // namespace sources
