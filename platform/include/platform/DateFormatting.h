#pragma once

// Localised date texts for display (ICU).
//
// A DateFormatter is made once and used for many dates: making one loads the
// locale's patterns, which costs far more than formatting a date, so a list of
// dates or a stream of log lines uses one formatter for all of them.
//
// Thread safety: a DateFormatter may be made on any thread but used by one
// thread at a time. The free function may be called from any thread.

#include "platform/KeyedArchive.h"

#include <memory>
#include <memory>
#include <string>

namespace sorvel::platform {

class DateFormatter {
public:
    enum class Style { Short, Medium };

    // `localeId` (as "de_DE") and `timeZoneId` (as "Europe/Berlin") default,
    // when empty, to the user's locale and time zone.
    DateFormatter(Style dateStyle, Style timeStyle, const std::string& localeId = {},
                  const std::string& timeZoneId = {});
    ~DateFormatter();
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;

    // `moment` in the formatter's styles, locale and zone; empty when ICU has
    // no formatter for the locale.
    std::string format(Date moment) const;

private:
    struct Impl;   // the ICU formatter, kept out of this header
    std::unique_ptr<Impl> impl;
};

// `moment` as the locale's medium date and short time ("Jan 31, 2024, 11:59 PM"
// in en_US), with a formatter made for this one call.
std::string localizedMediumDateShortTime(Date moment, const std::string& localeId = {},
                                         const std::string& timeZoneId = {});

// The same texts for many moments: the ICU formatter, costly to make, is made
// once here and used for every format() call. Not thread-safe: one formatter
// per thread (or per list being formatted).
class MediumDateShortTimeFormatter {
public:
    explicit MediumDateShortTimeFormatter(const std::string& localeId = {}, const std::string& timeZoneId = {});
    ~MediumDateShortTimeFormatter();
    MediumDateShortTimeFormatter(const MediumDateShortTimeFormatter&) = delete;
    MediumDateShortTimeFormatter& operator=(const MediumDateShortTimeFormatter&) = delete;

    // "" when ICU could not make a formatter for the locale.
    std::string format(Date moment) const;

private:
    struct Formatter;
    std::unique_ptr<Formatter> formatter;
};

} // namespace sorvel::platform
