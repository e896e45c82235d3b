// A volume as a source: its tree walked from the MFD, each file read through
// the volume's file reader; and, when asked, the lost files after it, in a
// [SYSLOST] directory of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ods2/lost.hpp"
#include "ods2/tree.hpp"
#include "ods2/volume.hpp"
#include "sources/source.hpp"

namespace sources {

class volume_source final : public source {
  public:
    // v, and zone when given, must outlive the source; dates are taken in
    // zone (UTC when none). With lost_files, the walk of the tree is
    // followed by a scan for the files no entry reaches (ods2::lost_file_scan),
    // handed out below [SYSLOST] (enter, the files, each lost directory
    // entered with its own tree, leave); nothing when there are none.
    explicit volume_source(const ods2::volume& v, bool lost_files = false,
                           const host::time_zone* zone = nullptr);

    [[nodiscard]] bool next(event& out) override;
    void skip() override;
    void open_contents(records::content_reader& reader, records::content_mode mode) override;
    [[nodiscard]] const description& about() const override { return about_; }

  private:
    enum class phase {
        tree,
        lost_enter,
        lost_files,
        lost_directories,
        lost_walk,
        lost_leave,
        done
    };

    [[nodiscard]] bool from_walk(ods2::tree_walk& walk, event& out);
    [[nodiscard]] bool start_lost(event& out);
    [[nodiscard]] bool next_lost_file(event& out);
    [[nodiscard]] bool next_lost_directory(event& out);
    [[nodiscard]] bool in_lost_walk(event& out);
    void lost_event(event& out, event::kind what, bool top);

    const ods2::volume& volume_;
    ods2::tree_walk walk_;
    ods2::walk_event last_{};
    const host::time_zone* zone_ = nullptr;
    ods2::file_attributes attributes_{}; // the last event's, in zone_
    description about_{};
    bool lost_files_ = false;
    phase phase_ = phase::tree;
    bool skip_pending_ = false;
    // The lost files: the scan, where it is, the lost file in hand.
    std::unique_ptr<ods2::lost_file_scan> scan_;
    std::uint32_t cursor_ = 0;
    ods2::lost_file lost_{};
    bool last_is_lost_ = false; // the last entry was lost_, not the walk's
    std::unique_ptr<ods2::tree_walk> lost_walk_;
    ods2::file_attributes top_attributes_{};
    std::vector<std::string> top_path_{};
    std::string top_text_{};
    std::vector<std::string> lost_path_{};
    std::string lost_text_{};
    std::string top_name_{};
};

} // namespace sources
