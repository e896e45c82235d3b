// A BACKUP saveset (or each saveset of a tape image) as a source: its files
// as they come in the stream, the directories their names hold entered and
// left around them, each file's contents read from its data records as they
// pass. Memory stays fixed whatever the saveset's size.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/reader.hpp"
#include "sources/source.hpp"

namespace sources {

struct saveset_options {
    const char* saveset = nullptr; // a tape's saveset of this name alone (case ignored)
    bool whole_blocks = false;     // contents as every block saved, not cut at the end of file
    const host::time_zone* zone = nullptr; // the VMS clock's (outliving the source); none: UTC
};

// The directories a saveset's file name holds, from its bracketed part
// ("[A.B]": A, B; "[000000]" and a leading 000000 are the top).
[[nodiscard]] std::vector<std::string> directories_of(std::string_view bracketed);

// A stored version's digits as a number; what is not a digit is passed
// over, and a number past the 16 bits a version holds stops at 65535.
[[nodiscard]] std::uint16_t version_of(std::string_view digits);

// Whether a saveset's entry NAME.TYPE;V with these attributes is a directory
// file (NAME.DIR;1 whose attributes say directory), presented as the
// directory NAME.
[[nodiscard]] bool is_directory_file(std::string_view name, std::uint16_t version,
                                     const ods2::file_attributes& a);

// What a saveset says of itself, as every program shows it: its name and
// summary (the date written taken in zone; UTC when none), block and group size.
[[nodiscard]] description saveset_description(const backup::saveset_info& info,
                                              const host::time_zone* zone);

class saveset_source final : public source {
  public:
    // Reads from fd (which stays the caller's) or path; open says whether it
    // can be read at all.
    saveset_source();
    ~saveset_source() override;
    saveset_source(const saveset_source&) = delete;
    saveset_source& operator=(const saveset_source&) = delete;

    // An empty text when the input is a saveset or a tape image holding one;
    // else why not.
    [[nodiscard]] std::string open(const char* path, const saveset_options& options);
    [[nodiscard]] std::string open(int fd, const saveset_options& options);

    [[nodiscard]] bool next(event& out) override;
    void skip() override;
    void open_contents(records::content_reader& reader, records::content_mode mode) override;
    [[nodiscard]] const description& about() const override { return about_; }
    [[nodiscard]] bool contents_pass_by() const override { return true; }

    // 0 all read clean (a rebuilt block is clean), 1 some file was not whole.
    [[nodiscard]] int exit_status() const { return reader_.exit_status(); }

    class data_input;

  private:
    enum class phase { saveset, entries, done };

    [[nodiscard]] bool next_problem(event& out);
    [[nodiscard]] bool next_saveset(event& out);
    [[nodiscard]] bool read_entry();
    [[nodiscard]] bool below_skipped() const;
    [[nodiscard]] bool move_towards(event& out);
    void leave_one(event& out);
    void enter_one(event& out, const std::string& name);
    void hand_out_entry(event& out);
    void take_events();
    void describe_saveset(const backup::saveset_info& info);
    void fill(event& out, event::kind what);
    void fill_directory(event& out, const std::string& name);

    backup::reader reader_;
    saveset_options options_{};
    phase phase_ = phase::saveset;
    description about_{};
    std::deque<backup::error> problems_; // met, not yet handed out
    // The entry in hand, its place, and the path the walk stands in.
    backup::entry entry_{};
    bool entry_pending_ = false;      // read, but the walk has not reached its directory yet
    std::vector<std::string> target_; // the directory the entry in hand lies in
    std::string entry_name_;          // NAME.TYPE
    std::uint16_t entry_version_ = 0;
    std::vector<std::string> path_;    // the directory the walk stands in
    std::vector<std::string> skipped_; // a directory not entered: nothing below it is handed out
    bool leave_next_ = false;          // skip() asked for the leave of the directory just entered
    std::string previous_name_;        // in path_, for newest
    // What the event in hand points at.
    std::vector<std::string> event_directories_;
    std::string event_directory_;
    std::string event_name_;
    ods2::file_attributes event_attributes_{};
    std::string problem_text_;
    // Directories' attributes, from their directory files seen, for enter and
    // leave; a bounded number.
    std::map<std::string, ods2::file_attributes> directory_attributes_;
    std::unique_ptr<data_input> data_;
};

} // namespace sources
