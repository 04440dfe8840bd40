#pragma once

// The online backup client's reports to its delegate (the application
// delegate). Every call arrives on a background queue, never on the main
// thread: upload results on the HTTPS client's completion queue, list and fetch
// results on the backup client's answer queue. The delegate moves
// user-interface work to the main thread itself. Each
// request leads to at most one call; a request that is sent always leads to
// exactly one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/ConfigurationDictionary.h"
#include "services/ZRMHalvekFileInfo.h"

namespace sorvel {

class HalvekBackupProtocol {
public:
    virtual ~HalvekBackupProtocol() = default;

    // An upload's result: `status` is the HTTP status of a refused upload,
    // else 0; `errorString` is "" on success.
    virtual void halvekBackupResult_withStatus_withErrorString(bool success, int32_t status,
                                                               const std::string& errorString) = 0;

    // The list of stored backups in the service's order (possibly empty), or
    // none on failure.
    virtual void halvekBackupListResult_withArray_withErrorString(
        bool success, const std::optional<std::vector<ZRMHalvekFileInfo>>& array, const std::string& errorString)
        = 0;

    // A fetched backup's configuration dictionary, or none on failure.
    virtual void halvekRestoreFileResult_withDictionary_withErrorString(
        bool success, const std::optional<ConfigurationDictionary>& dictionary, const std::string& errorString)
        = 0;
};

} // namespace sorvel
