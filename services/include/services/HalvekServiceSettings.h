#pragma once

// The settings of the Halvek web services, read from the user defaults store
// at every request, so a change takes effect with the next one:
//
//  - "halvekServiceBaseURL": scheme and host (optionally port) of the web
//    service used by the online backup and the port check, such as
//    "https://services.example.net". Absent or empty gives
//    kDefaultServiceBaseURL, a placeholder under the reserved ".invalid" name
//    that resolves nowhere: the real address is supplied by configuration.
//    Plain "http://" is used only when this setting says so.
//  - "halvekSigningKey": the signing key shared with the backup service (it
//    signs upload bodies and verifies list and fetch answers). Absent or empty
//    gives kDefaultSigningKey, a placeholder of the expected 18 ASCII
//    characters. A secret: never logged.
//  - "halvekBackupKey": the account key of the online services; absent or
//    empty means the services stay idle. A secret: never logged.
//
// Thread safety: every operation may be called from any thread (the store is
// thread-safe and the object holds nothing else).

#include <string>

#include "platform/UserDefaults.h"

namespace sorvel {

class HalvekServiceSettings {
public:
    static constexpr const char* kServiceBaseURLKey = "halvekServiceBaseURL";
    static constexpr const char* kSigningKeyKey = "halvekSigningKey";
    static constexpr const char* kAccountKeyKey = "halvekBackupKey";

    static constexpr const char* kDefaultServiceBaseURL = "https://services.sorvel.invalid";
    static constexpr const char* kDefaultSigningKey = "sorvel-placeholder";

    // `defaults` must outlive this object.
    explicit HalvekServiceSettings(platform::UserDefaults& defaults = platform::UserDefaults::standard());

    // The base URL without a trailing "/", ready for a path to be appended.
    std::string halvekServiceBaseURL() const;
    std::string signingKey() const;
    // The account key as stored; empty when there is none.
    std::string accountKey() const;

private:
    platform::UserDefaults& defaults;
};

} // namespace sorvel
