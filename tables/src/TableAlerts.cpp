/*
 * Builds alerts whose title, text and button titles are all localised here, so callers pass the
 * untranslated texts.
 */
#include "tables/TableAlerts.h"

#include "platform/Localization.h"

namespace sorvel {

namespace {

QString localized(const char* text)
{
    return QString::fromStdString(platform::localized(text));
}

} // namespace

TableAlert makeTableAlert(const char* title, const char* informativeText)
{
    return TableAlert{localized(title), localized(informativeText), {localized("OK")}};
}

TableAlert makeTableQuestion(const char* title, const char* informativeText)
{
    // The order sets the button positions: "No" is 0, "Yes" is 1.
    return TableAlert{localized(title), localized(informativeText), {localized("No"), localized("Yes")}};
}

} // namespace sorvel
