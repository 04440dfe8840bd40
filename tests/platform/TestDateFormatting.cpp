/*
 * Checks localized date text for one fixed moment whose local day and hour depend on the zone,
 * then checks that a reused formatter agrees with the one-shot call.
 */
#include "platform/DateFormatting.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace sorvel::platform;

TEST(DateFormatting, MediumDateAndShortTimeFollowLocaleAndZone)
{
    using namespace std::chrono;
    const Date moment = sys_days(year(2024) / January / 31) + hours(23) + minutes(59);
    struct Case {
        const char* locale;
        const char* zone;
        const char* date;
        const char* time;
    };
    // At 23:59 UTC Berlin, one hour ahead in winter, is at 00:59 on 1 February, which a 12-hour
    // clock shows as 12:59. New York, five hours behind, is at 18:59 on the 31st, shown as 6:59.
    const Case cases[] = {
        { "en_US", "UTC", "Jan 31, 2024", "11:59" },
        { "en_US", "Europe/Berlin", "Feb 1, 2024", "12:59" },
        { "en_US", "America/New_York", "Jan 31, 2024", "6:59" },
        { "de_DE", "UTC", "31.01.2024", "23:59" },
    };
    for (const auto& c : cases) {
        const std::string text = localizedMediumDateShortTime(moment, c.locale, c.zone);
        // Searching for the parts leaves the joining text and any AM/PM marker open.
        EXPECT_NE(text.find(c.date), std::string::npos) << c.locale << " " << c.zone << ": " << text;
        EXPECT_NE(text.find(c.time), std::string::npos) << c.locale << " " << c.zone << ": " << text;
    }
    // One formatter serves a whole list and gives each date as a fresh one would.
    const DateFormatter reused(DateFormatter::Style::Medium, DateFormatter::Style::Short, "en_US", "UTC");
    // Days 0 to 39 run from 31 January to 10 March, across 29 February.
    for (int day = 0; day < 40; ++day) {
        const Date listed = moment + days(day);
        EXPECT_EQ(reused.format(listed), localizedMediumDateShortTime(listed, "en_US", "UTC")) << day;
    }
    // The user's own locale and zone give some text for any moment.
    EXPECT_FALSE(localizedMediumDateShortTime(moment).empty());
}
