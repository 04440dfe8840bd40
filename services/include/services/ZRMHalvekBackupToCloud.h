#pragma once

// The client of the online backup web service: uploads the station's
// configuration dictionary as a signed request, lists the stored backups and
// fetches one, verifying the signature of the service's list and fetch answers
// before anything of their body is used.
//
// Web API (every URL starts with the setting halvekServiceBaseURL):
//  - upload: POST "/halvek_backup.php", body {"payload": {"serial": S,
//    "content": C, "key": K}} (compact, in that order), headers
//    "X-Tavro-Signature" (signature of the exact body bytes) and
//    "Content-Type: application/json". S is thisMacID() percent-encoded, C the
//    base64 of the dictionary's keyed archive, K the account key. The answer
//    ("text/plain", status 200 when stored) is not signed. A redirect (3xx) is
//    not followed and fails the upload with its status and its own message.
//  - list: GET "/halvek_restore_list.php?key=<K>", answered with
//    {"payload": [names]}.
//  - fetch: GET "/halvek_restore_file.php?key=<K>&file_name=<name>",
//    answered with {"payload": {"content": C}}.
// A signature is the base64 text (44 characters) of the HMAC-SHA256 of the
// bytes under the signing key (HalvekServiceSettings); list and fetch answers
// carry the signature of their exact body in "X-Tavro-Signature" (the empty
// text for an empty body).
//
// Without an account key nothing is sent and no result is given; every request
// that is sent gives exactly one result. So does a request refused because the
// service's base URL or signing key is not set or not acceptable
// (HalvekServiceSettings): it fails with "Online services are not configured: "
// and the problem, and nothing goes out. Failure messages reach the delegate as
// they stand (English, not localised).
//
// Threads: the operations may be called from any thread and return at once.
// Upload results arrive on the HTTPS client's completion queue. List and fetch
// answers are checked and parsed on the client's answer queue (a serial queue
// with a thread of its own, "org.sorvel.halvek.backupqueue"), and their results
// arrive there: an answer may be as large as the HTTPS client allows, and its
// work must not hold up the other results the completion queue carries. A list
// offers at most kMaxListedBackups names (the first ones); the names after
// them are only counted, never decoded, and the cut is told with one log line,
// so a list costs no one more than that many entries and one pass over the
// body. No state is kept between requests; several may be under way at once.
//
// Trust: every request carries the operator's certificate authorities setting
// (HalvekServiceSettings::caCertificatesFile), whichever HTTPS client sends it.
//
// Ownership: the delegate is not owned and must outlive the client. Destroying
// the client drops the results still to come (and waits for a delegate call in
// progress on another thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/HttpsClient.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"
#include "services/ConfigurationDictionary.h"
#include "services/HalvekBackupProtocol.h"
#include "services/HalvekServiceSettings.h"
#include "services/ServiceConfigurationFile.h"
#include "services/ZRMHalvekFileInfo.h"

namespace sorvel {

template <class Delegate>
class DelegateSlot;

// The signature of `data` under `key` (the key's UTF-8 bytes): base64 of the
// HMAC-SHA256, with padding and without line breaks.
std::string hmacForKeyAndData(const std::string& key, const platform::Bytes& data);

class ZRMHalvekBackupToCloud {
public:
    struct Options {
        // The machine identifier to send; none means the computer's own.
        std::optional<std::string> machineIdentifier;
        // How listed backups are shown; empty means the user's locale and zone.
        std::string displayLocale;
        std::string displayTimeZone;
        // The serial queue list and fetch answers are checked, parsed and
        // delivered on; none means a queue of the client's own.
        std::shared_ptr<platform::SerialQueue> answerQueue;
    };

    struct BackupListResult {
        bool success = false;
        std::optional<std::vector<ZRMHalvekFileInfo>> array;
        std::string errorString;
    };

    struct RestoreFileResult {
        bool success = false;
        std::optional<ConfigurationDictionary> dictionary;
        std::string errorString;
    };

    // The most names a list result carries: more than a choose sheet can
    // usefully offer (one backup every 10 minutes for a week).
    static constexpr size_t kMaxListedBackups = 1000;

    // The "serial" sent on a computer that has no machine identifier.
    static constexpr const char* kUnknownMachineIdentifier = "UNKNOWN";

    // initWithDelegate: `defaults` holds the settings and the account key, and
    // `file` the operator's settings (HalvekServiceSettings; it must outlive
    // the client); `httpsClient` defaults to the process-wide client.
    explicit ZRMHalvekBackupToCloud(HalvekBackupProtocol* delegate,
                                    platform::UserDefaults& defaults = platform::UserDefaults::standard(),
                                    std::shared_ptr<platform::HttpsClient> httpsClient = nullptr,
                                    Options options = {},
                                    const ServiceConfigurationFile& file = ServiceConfigurationFile::standard());
    ~ZRMHalvekBackupToCloud();
    ZRMHalvekBackupToCloud(const ZRMHalvekBackupToCloud&) = delete;
    ZRMHalvekBackupToCloud& operator=(const ZRMHalvekBackupToCloud&) = delete;

    // The computer's identifier, upper-case (platform::machineIdentifier, or
    // kUnknownMachineIdentifier when there is none).
    std::string thisMacID() const;

    // Uploads the dictionary; none, or no account key, sends nothing.
    void halvekBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary);
    void retrieveBackupList();
    // `fileName` as listed.
    void restoreBackupFile(const std::string& fileName);

    // The parsing steps of a verified list or fetch answer's body. Listed
    // names are shown with `options`' locale and time zone; a list is read in
    // one pass that keeps only the first kMaxListedBackups names.
    static BackupListResult processBackupListData(const platform::Bytes& body, const Options& options = {});
    static RestoreFileResult processRestoreFileData(const platform::Bytes& body);

    // The checks every list and fetch answer passes before its body is parsed:
    // none when it passes, else the failure message. `transportFailurePrefix`
    // starts the message of a failed exchange ("Error retrieving backup list,
    // error is ").
    static std::optional<std::string> verifySignedResponse(const platform::HttpResult& answer,
                                                           const std::string& signingKey,
                                                           std::string_view transportFailurePrefix);

private:
    // The base URL and signing key; `error` (the failure message) when either
    // is refused, which is logged.
    struct Endpoint {
        std::string baseURL;
        std::string signingKey;
        std::string error;
        explicit operator bool() const { return error.empty(); }
    };
    Endpoint serviceEndpoint() const;
    void sendSignedGet(const std::string& pathAndQuery, bool isList);

    HalvekServiceSettings settings;
    std::shared_ptr<platform::HttpsClient> httpsClient;
    Options options;
    std::shared_ptr<platform::SerialQueue> answerQueue;
    std::shared_ptr<DelegateSlot<HalvekBackupProtocol>> delegateSlot;
};

} // namespace sorvel
