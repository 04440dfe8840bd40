// Feeds arbitrary bytes to the parsers of the web services' answers. The first
// byte picks the parser (backup list, fetched backup, port check); the rest is
// the answer's body. Every input must end in a result, success or failure:
// the parsers catch their own errors, so any exception that escapes, a crash or
// a sanitizer report is a finding.

#include "services/CheckPortForwarding.h"
#include "services/ZRMHalvekBackupToCloud.h"

#include <cstddef>
#include <cstdint>

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const platform::Bytes body(data + 1, data + size);
    switch (data[0] % 3) {
    case 0: {
        ZRMHalvekBackupToCloud::Options options;
        options.displayLocale = "en_US";
        options.displayTimeZone = "UTC";
        const auto result = ZRMHalvekBackupToCloud::processBackupListData(body, options);
        if (result.success != result.array.has_value() || result.success != result.errorString.empty())
            __builtin_trap();
        break;
    }
    case 1: {
        const auto result = ZRMHalvekBackupToCloud::processRestoreFileData(body);
        if (result.success != result.dictionary.has_value() || result.success != result.errorString.empty())
            __builtin_trap();
        break;
    }
    default: {
        const auto result = CheckPortForwarding::processResponseData(body);
        if (result.result != result.errorString.empty() || (!result.result && result.status != 0))
            __builtin_trap();
        break;
    }
    }
    return 0;
}
