/*
 * Formats moments as localized text through ICU. Both formatter classes create their ICU format
 * once in the constructor and reuse it for each call; one takes its styles from the caller, the
 * other is fixed to a medium date and short time. Empty locale or time zone ids leave ICU's
 * defaults in place. If ICU cannot create a format, format() returns an empty string.
 */
#include "platform/DateFormatting.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>

namespace sorvel::platform {

namespace {

icu::DateFormat::EStyle icuStyle(DateFormatter::Style style)
{
    // Any style other than Short becomes medium.
    return style == DateFormatter::Style::Short ? icu::DateFormat::kShort : icu::DateFormat::kMedium;
}

} // namespace

struct DateFormatter::Impl {
    std::unique_ptr<icu::DateFormat> formatter;
};

DateFormatter::DateFormatter(Style dateStyle, Style timeStyle, const std::string& localeId,
                             const std::string& timeZoneId)
    : impl(std::make_unique<Impl>())
{
    const icu::Locale locale = localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
    auto& formatter = impl->formatter;
    // ICU hands over ownership and may return null, hence the tests before each use.
    formatter.reset(icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), locale));
    // adoptTimeZone takes ownership of the new zone, so nothing is freed here.
    if (formatter && !timeZoneId.empty())
        formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
DateFormatter::~DateFormatter() = default;

std::string DateFormatter::format(Date moment) const
{
    const auto& formatter = impl->formatter;
    if (!formatter)
        return {};
    // UDate counts milliseconds since 1970; finer parts are dropped, so 1.5009 s becomes 1500.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch());
    icu::UnicodeString formatted;
    formatter->format(static_cast<UDate>(milliseconds.count()), formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

struct MediumDateShortTimeFormatter::Formatter {
    std::unique_ptr<icu::DateFormat> format;
};

MediumDateShortTimeFormatter::MediumDateShortTimeFormatter(const std::string& localeId, const std::string& timeZoneId)
    : formatter(std::make_unique<Formatter>())
{
    const icu::Locale locale = localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
    formatter->format.reset(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (formatter->format && !timeZoneId.empty())
        formatter->format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
}

MediumDateShortTimeFormatter::~MediumDateShortTimeFormatter() = default;

std::string MediumDateShortTimeFormatter::format(Date moment) const
{
    if (!formatter->format)
        return {};
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch());
    icu::UnicodeString formatted;
    formatter->format->format(static_cast<UDate>(milliseconds.count()), formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

std::string localizedMediumDateShortTime(Date moment, const std::string& localeId, const std::string& timeZoneId)
{
    // Creates an ICU format for each call; for many dates, keeping one formatter avoids that cost.
    return MediumDateShortTimeFormatter(localeId, timeZoneId).format(moment);
}

} // namespace sorvel::platform
