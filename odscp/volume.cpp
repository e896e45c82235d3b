// Mounting the run's volume and reading its blocks, with the run's messages.
#include "odscp/volume.hpp"

#include <cstdio>
#include <cstring>

#include "host/names.hpp"
#include "odscp/device.hpp"
#include "odscp/report.hpp"

volume_record volume;

namespace {

void build_device_path(const char* name)
{
    std::snprintf(volume.path, sizeof volume.path, "%s", host::device_path(name).c_str());
}

// The structure whose read failed, as the mount names it.
const char* mount_failure(ods2::reading what)
{
    switch (what) {
    case ods2::reading::home_block:
        return "Can't read homeblock on %s";
    case ods2::reading::index_header:
        return "Can't read index file header on %s";
    default:
        return "Can't read mfd header on %s";
    }
}

// Headers and single blocks are read as they are: the rules that end a
// file's map early guard whole copies.
constexpr ods2::map_rules AS_STORED{false, false};

} // namespace

void report_volume_error(const ods2::error& e)
{
    if (e.code == ods2::errc::boot_block)
        report("Bad block in file");
    else if (ods2::is_block_read_error(e))
        report("Read error");
    else if (e.code == ods2::errc::map_too_long)
        report("File map too long");
}

int open_volume(const char* name)
{
    if (std::strlen(name) > MAX_DEVICE_NAME) {
        report("Device name too long (%s)", name);
        return 0;
    }
    build_device_path(name);
    volume.handle.close(); // the volume being replaced is never read again
    volume.fd = -1;
    const int fd = open_device(volume.path);
    if (fd < 0) {
        report("Can't open %s", volume.path);
        return 0;
    }
    // A device that opened but whose structures could not be read is not mounted.
    if (const ods2::error e = ods2::volume::adopt(fd, {}, volume.handle)) {
        report_volume_error(e);
        report(mount_failure(e.what), volume.path);
        return 0;
    }
    volume.fd = volume.handle.descriptor();
    return 1;
}

int read_lblock(std::uint64_t lbn, std::span<std::uint8_t, BLOCK_SIZE> buffer)
{
    if (const ods2::error e = volume.handle.read_block(lbn, buffer)) {
        report_volume_error(e);
        return 0;
    }
    return 1;
}

int read_vblock(std::int64_t vbn, block& buffer, const file_header& header)
{
    ods2::file_map map(volume.handle, header, AS_STORED);
    ods2::extent run;
    if (const ods2::error e = map.find(vbn < 1 ? 0 : static_cast<std::uint64_t>(vbn), run)) {
        report_volume_error(e);
        return 0;
    }
    return read_lblock(run.lbn, buffer);
}

int read_file_header(std::uint32_t file_number, file_header& into)
{
    if (const ods2::error e = volume.handle.read_header(file_number, into)) {
        report_volume_error(e);
        return 0;
    }
    return 1;
}
