#pragma once

// The operator's settings file of the online services: plain text, one
// "key = value" per line, "#" starting a comment line, blank lines ignored,
// blanks around key and value dropped. Keys:
//
//   service_base_url      https://services.example.net   (backup and port check)
//   signing_key           the backup service's signing key (18 ASCII characters)
//   monitor_host_pattern  monitor%d.example.net          (one %d, filled with 0..9)
//   monitor_port          20116
//   ca_certificates       /etc/ssl/certs/example-ca.pem  (PEM; in place of the system's bundle)
//
// The file read at start is $SORVEL_SERVICES_CONFIG when that is set, else
// the path fixed at build time (SORVEL_SERVICES_CONFIG_FILE, by default
// <sysconfdir>/sorvel/services.conf, i.e. /etc/sorvel/services.conf for a
// /usr install). A missing file is an empty configuration. The file is
// bounded (kMaxFileBytes); a longer file, an unknown key or a line without
// "=" is reported with one log line each and otherwise ignored. Values are
// never logged (the signing key is a secret).
//
// Thread safety: a read file is immutable; standard() is read once, on first
// use, and may be used from any thread.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace sorvel {

class ServiceConfigurationFile {
public:
    static constexpr size_t kMaxFileBytes = 64 * 1024;
    static constexpr const char* kPathEnvironmentVariable = "SORVEL_SERVICES_CONFIG";

    static constexpr const char* kServiceBaseURL = "service_base_url";
    static constexpr const char* kSigningKey = "signing_key";
    static constexpr const char* kMonitorHostPattern = "monitor_host_pattern";
    static constexpr const char* kMonitorPort = "monitor_port";
    static constexpr const char* kCaCertificates = "ca_certificates";

    // An empty configuration (nothing set).
    ServiceConfigurationFile() = default;

    // Reads `path`; a missing file gives an empty configuration.
    static ServiceConfigurationFile read(const std::string& path);
    // The file of this process, read once.
    static const ServiceConfigurationFile& standard();
    // $SORVEL_SERVICES_CONFIG, else the path fixed at build time.
    static std::string standardPath();

    // The value set for `key`, or "" when it is not set.
    std::string value(std::string_view key) const;
    // Where the values came from (for messages that tell an operator what to edit).
    const std::string& path() const { return filePath; }

private:
    std::string filePath;
    std::map<std::string, std::string, std::less<>> values;
};

} // namespace sorvel
