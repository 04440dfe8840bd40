#include "services/HalvekServiceSettings.h"

namespace sorvel {

HalvekServiceSettings::HalvekServiceSettings(platform::UserDefaults& defaults)
    : defaults(defaults)
{
}

std::string HalvekServiceSettings::halvekServiceBaseURL() const
{
    std::string url = defaults.stringForKey(kServiceBaseURLKey).value_or("");
    if (url.empty())
        url = kDefaultServiceBaseURL;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string HalvekServiceSettings::signingKey() const
{
    std::string key = defaults.stringForKey(kSigningKeyKey).value_or("");
    return key.empty() ? kDefaultSigningKey : key;
}

std::string HalvekServiceSettings::accountKey() const
{
    return defaults.stringForKey(kAccountKeyKey).value_or("");
}

} // namespace sorvel
