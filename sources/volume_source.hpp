// A volume as a source: its tree walked from the MFD, each file read through
// the volume's file reader.
#pragma once

#include "ods2/tree.hpp"
#include "ods2/volume.hpp"
#include "sources/source.hpp"

namespace sources {

class volume_source final : public source {
  public:
    // v, and zone when given, must outlive the source; dates are taken in
    // zone (UTC when none).
    explicit volume_source(const ods2::volume& v, const host::time_zone* zone = nullptr);

    [[nodiscard]] bool next(event& out) override;
    void skip() override { walk_.skip(); }
    void open_contents(records::content_reader& reader, records::content_mode mode) override;
    [[nodiscard]] const description& about() const override { return about_; }

  private:
    const ods2::volume& volume_;
    ods2::tree_walk walk_;
    ods2::walk_event last_{};
    const host::time_zone* zone_ = nullptr;
    ods2::file_attributes attributes_{}; // the last event's, in zone_
    description about_{};
};

} // namespace sources
