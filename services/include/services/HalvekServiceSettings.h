#pragma once

// The endpoints and keys of the Halvek services. Each value is looked up, in
// this order, in:
//   1. the user defaults store (read at every request, so a change takes
//      effect with the next one): "halvekServiceBaseURL", "halvekSigningKey",
//      "halvekMonitorHostPattern", "halvekMonitorPort";
//   2. the operator's settings file (ServiceConfigurationFile, normally
//      /etc/sorvel/services.conf);
//   3. the value built in with the CMake options SORVEL_SERVICE_BASE_URL,
//      SORVEL_SERVICE_SIGNING_KEY and SORVEL_MONITOR_HOST_PATTERN (empty by
//      default).
// There is no placeholder: a value set nowhere leaves its service refused, as
// does a base URL that would send the account key in clear text. Plain
// "http://" is accepted only for this computer itself (127.0.0.0/8, [::1],
// "localhost": a local relay or a test service); every other base URL must be
// "https://". A refused setting gives a Setting whose `problem` says why and
// what to set; the clients then send nothing, log the problem (at most once
// per 10 s per problem) and give a failed result carrying it.
//
// The account key ("halvekBackupKey") lives in the user defaults only; absent
// or empty means the services stay idle. The signing key and the account key
// are secrets: never logged.
//
// Thread safety: every operation may be called from any thread (the store is
// thread-safe, the file is immutable).

#include <cstdint>
#include <string>

#include "platform/UserDefaults.h"
#include "services/ServiceConfigurationFile.h"

namespace sorvel {

class HalvekServiceSettings {
public:
    static constexpr const char* kServiceBaseURLKey = "halvekServiceBaseURL";
    static constexpr const char* kSigningKeyKey = "halvekSigningKey";
    static constexpr const char* kAccountKeyKey = "halvekBackupKey";
    static constexpr const char* kMonitorHostPatternKey = "halvekMonitorHostPattern";
    static constexpr const char* kMonitorPortKey = "halvekMonitorPort";
    static constexpr uint16_t kDefaultMonitorPort = 20116;

    // A value ready for use, or why there is none.
    struct Setting {
        std::string value;     // empty when refused
        std::string problem;   // empty when usable; safe to log (holds no secret)
        explicit operator bool() const { return problem.empty(); }
    };

    // `defaults` and `file` must outlive this object.
    explicit HalvekServiceSettings(platform::UserDefaults& defaults = platform::UserDefaults::standard(),
                                   const ServiceConfigurationFile& file = ServiceConfigurationFile::standard());

    // The base URL without a trailing "/", ready for a path to be appended.
    Setting halvekServiceBaseURL() const;
    Setting signingKey() const;
    // A host name pattern with one "%d" (checked by the monitoring client).
    Setting monitorHostPattern() const;
    // 1..65535; the built-in 20116 when set nowhere or out of range.
    uint16_t monitorPort() const;
    // The account key as stored; empty when there is none.
    std::string accountKey() const;
    // Why the online backup (and its restore) cannot be used: the first
    // problem of the base URL, the signing key and the account key; empty
    // when all three are set.
    std::string backupServiceProblem() const;

    // Writes "Online services are not configured: <problem>" to the system
    // log, at most once per 10 s for each problem.
    static void logRefusal(const std::string& problem);

    // The operator's certificate authorities (ca_certificates in the file): a
    // PEM file every request of the services trusts in place of the system's
    // bundle, whichever HTTPS client carries it; empty means the system's.
    std::string caCertificatesFile() const;

    // Whether `url` may carry the account key: "https://", or "http://" to
    // this computer itself.
    static bool isAcceptableBaseURL(const std::string& url);

private:
    std::string lookUp(const char* defaultsKey, const char* fileKey, const char* builtIn) const;

    platform::UserDefaults& defaults;
    const ServiceConfigurationFile& file;
};

} // namespace sorvel
