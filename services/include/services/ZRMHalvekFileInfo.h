#pragma once

// One stored online backup as the service lists it. A plain value, copied
// whole wherever it goes, so readers on other threads never see it change.

#include <string>

namespace sorvel {

struct ZRMHalvekFileInfo {
    // The name the service lists: a UTC time stamp "yyyyMMdd_HHmm". Handed
    // back unchanged to fetch the backup.
    std::string fileName;
    // The same moment for display: the user's medium date and short time in
    // the user's time zone; the name itself when it is not such a stamp.
    std::string fileDateString;

    bool operator==(const ZRMHalvekFileInfo&) const = default;
};

} // namespace sorvel
