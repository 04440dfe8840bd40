/*
 * Resolves the settings of the online services afresh on each call; nothing is cached here. The
 * base URL, signing key and monitor host go through lookUp, which takes the first non-empty value
 * from the user defaults, the configuration file and the build's fallback. The account key comes
 * from the user defaults alone and the CA file from the configuration file alone. The getters that
 * can fail return a value or a problem text saying where to set it, and backupServiceProblem joins
 * those checks into one answer.
 */
#include "services/HalvekServiceSettings.h"

#include "platform/LogThrottle.h"
#include "platform/SystemLog.h"

#include <cstdlib>

#ifndef SORVEL_SERVICE_BASE_URL
// A build can define these three macros to supply the last fallback that lookUp tries.
#define SORVEL_SERVICE_BASE_URL ""
#endif
#ifndef SORVEL_SERVICE_SIGNING_KEY
#define SORVEL_SERVICE_SIGNING_KEY ""
#endif
#ifndef SORVEL_MONITOR_HOST_PATTERN
#define SORVEL_MONITOR_HOST_PATTERN ""
#endif

namespace sorvel {

namespace {

// Only the text is lowered, so the prefix must be passed in lower case. The folding covers ASCII
// letters alone and does not depend on the locale.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i])
            return false;
    }
    return true;
}

// The host of an "http://" URL: up to the port, path, query or fragment.
std::string_view hostOf(std::string_view rest)
{
    // A bracketed IPv6 host contains colons itself, so it is cut at the closing bracket:
    // "[::1]:8080/x" gives "[::1]". Without a closing bracket the result is empty, which
    // isLoopbackHost refuses.
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string_view() : rest.substr(0, close + 1);
    }
    const size_t end = rest.find_first_of(":/?#@");
    if (end != std::string_view::npos && rest[end] == '@')
        return {};   // credentials in the URL: not a plain local address
    return rest.substr(0, end);
}

bool isLoopbackHost(std::string_view host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    // 127.0.0.0/8 in dotted-quad form, digits only.
    if (!host.starts_with("127."))
        return false;
    int dots = 0;
    for (const char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3 && !host.ends_with('.') && host.find("..") == std::string_view::npos;
}

std::string whereToSet(const ServiceConfigurationFile& file, const char* fileKey)
{
    return std::string("set ") + fileKey + " in " + (file.path().empty() ? ServiceConfigurationFile::standardPath()
                                                                         : file.path());
}

} // namespace

HalvekServiceSettings::HalvekServiceSettings(platform::UserDefaults& defaults, const ServiceConfigurationFile& file)
    : defaults(defaults)
    , file(file)
{
}

// An empty value counts as unset at each level, so a blank entry in the user defaults does not
// hide one from the file.
std::string HalvekServiceSettings::lookUp(const char* defaultsKey, const char* fileKey, const char* builtIn) const
{
    std::string value = defaults.stringForKey(defaultsKey).value_or("");
    if (value.empty())
        value = file.value(fileKey);
    if (value.empty())
        value = builtIn;
    return value;
}

HalvekServiceSettings::Setting HalvekServiceSettings::halvekServiceBaseURL() const
{
    std::string url = lookUp(kServiceBaseURLKey, ServiceConfigurationFile::kServiceBaseURL, SORVEL_SERVICE_BASE_URL);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.empty())
        return { {}, "no service base URL is set (" + whereToSet(file, ServiceConfigurationFile::kServiceBaseURL) + ")" };
    if (!isAcceptableBaseURL(url))
        return { {}, "the service base URL must start with https:// (plain http only to this computer), "
                     + whereToSet(file, ServiceConfigurationFile::kServiceBaseURL) };
    return { url, {} };
}

HalvekServiceSettings::Setting HalvekServiceSettings::signingKey() const
{
    std::string key = lookUp(kSigningKeyKey, ServiceConfigurationFile::kSigningKey, SORVEL_SERVICE_SIGNING_KEY);
    if (key.empty())
        return { {}, "no signing key is set (" + whereToSet(file, ServiceConfigurationFile::kSigningKey) + ")" };
    return { key, {} };
}

HalvekServiceSettings::Setting HalvekServiceSettings::monitorHostPattern() const
{
    std::string pattern
        = lookUp(kMonitorHostPatternKey, ServiceConfigurationFile::kMonitorHostPattern, SORVEL_MONITOR_HOST_PATTERN);
    if (pattern.empty())
        return { {}, "no monitoring host is set (" + whereToSet(file, ServiceConfigurationFile::kMonitorHostPattern)
                         + ")" };
    return { pattern, {} };
}

uint16_t HalvekServiceSettings::monitorPort() const
{
    int64_t port = 0;
    // A port stored in the user defaults wins even when it is out of range: the result is then
    // kDefaultMonitorPort, not the port from the file.
    if (defaults.containsKey(kMonitorPortKey)) {
        port = defaults.integerForKey(kMonitorPortKey);
    } else {
        const std::string text = file.value(ServiceConfigurationFile::kMonitorPort);
        char* end = nullptr;
        port = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
        // Text after the digits voids the whole number, so "8080x" ends in the default port. For
        // an empty text strtoll is not called and end stays null.
        if (end && *end != '\0')
            port = 0;
    }
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultMonitorPort;
}

std::string HalvekServiceSettings::accountKey() const
{
    return defaults.stringForKey(kAccountKeyKey).value_or("");
}

// Gives the first problem in this order, or an empty string when all three settings are present,
// so fixing one setting may bring up the next problem.
std::string HalvekServiceSettings::backupServiceProblem() const
{
    if (const Setting url = halvekServiceBaseURL(); !url)
        return url.problem;
    if (const Setting key = signingKey(); !key)
        return key.problem;
    if (accountKey().empty())
        return std::string("no account key is set (\"") + kAccountKeyKey + "\" in the settings)";
    return {};
}

bool HalvekServiceSettings::isAcceptableBaseURL(const std::string& url)
{
    if (startsWithIgnoringCase(url, "https://"))
        return url.size() > 8;
    if (startsWithIgnoringCase(url, "http://"))
        return isLoopbackHost(hostOf(std::string_view(url).substr(7)));
    return false;
}

void HalvekServiceSettings::logRefusal(const std::string& problem)
{
    // Every request of a refused service comes here (the upload retries on
    // each housekeeping tick): one line per problem per interval is enough.
    static platform::LogThrottle throttle;
    throttle.logFormat(0, platform::LogThrottle::sourceOf(problem), "Online services are not configured: %s",
                       problem.c_str());
}

std::string HalvekServiceSettings::caCertificatesFile() const
{
    return file.value(ServiceConfigurationFile::kCaCertificates);
}

} // namespace sorvel
