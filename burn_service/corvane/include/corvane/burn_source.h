#pragma once
// What a burn writes: an up file itself, or a package's "restore.up" and its
// other members for the device's file storage. Shared by the USB and UART jobs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/bytes.h"
#include "image/upex.h"

namespace corvane {

struct burn_source {
    std::shared_ptr<const bytes> file;
    bytes package_image;                    // restore.up of a package
    std::vector<tar_member> storage_files;  // a package's other members
    bool package = false;
    const bytes& up() const { return package ? package_image : *file; }
};

// The burn source of a file's content; null, with the reason in `why`, when
// it is neither an up file nor a package whose "restore.up" is one. Jobs
// asking for the same content (one shared read of the file) while another
// still holds its source get that source: a package is unpacked once, however
// many devices burn it.
std::shared_ptr<const burn_source> burn_source_of(std::shared_ptr<const bytes> file, std::string* why = nullptr);

// The burn source of a factory image: as burn_source_of, and null as well when
// its image holds less flash than its header names (cut short in a copy or a
// download): every device of the line would be left with erased flash where
// the rest of the image belongs.
std::shared_ptr<const burn_source> factory_burn_source_of(std::shared_ptr<const bytes> file,
                                                         std::string* why = nullptr);

}  // namespace corvane
