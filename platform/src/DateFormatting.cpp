#include "platform/DateFormatting.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>

namespace sorvel::platform {

std::string localizedMediumDateShortTime(Date moment, const std::string& localeId, const std::string& timeZoneId)
{
    const icu::Locale locale = localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!format)
        return {};
    if (!timeZoneId.empty())
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch());
    icu::UnicodeString formatted;
    format->format(static_cast<UDate>(milliseconds.count()), formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

} // namespace sorvel::platform
