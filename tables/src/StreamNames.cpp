/*
 * Derives the stream choices of a table cell from the remotes' own stream names and answers the
 * cell's edit, choices and display roles from them. The list is rebuilt at each call, so it
 * follows the remotes without any cache to refresh.
 */
#include "tables/StreamNames.h"

#include "tables/TableCell.h"
#include "tables/TableSorting.h"

#include "LocalizedText.h"

#include "engine/Remote.h"

#include "platform/Text.h"

#include <algorithm>

namespace sorvel {

QStringList remoteStreamChoices(const std::vector<std::shared_ptr<Remote>>& remotes)
{
    std::vector<std::string> names;
    names.reserve(remotes.size());
    for (const auto& remote : remotes)
        if (remote)
            names.push_back(remote->remoteStream());
    // Names that differ only in case compare equal here, and the stable sort leaves them in remote
    // order, so the first remote's spelling is the one kept: "Main" before "main" lists just
    // "Main".
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compareNaturally(a, b) < 0; });
    QStringList choices;
    // Points into `names`, which must not change while the loop runs.
    const std::string* previous = nullptr;
    for (const std::string& name : names) {
        if (previous && platform::equalsIgnoringCase(*previous, name))
            continue;
        choices.append(QString::fromStdString(name));
        previous = &name;
    }
    return choices;
}

bool remoteStreamExists(const std::vector<std::shared_ptr<Remote>>& remotes, const std::string& name)
{
    return std::any_of(remotes.begin(), remotes.end(), [&](const auto& remote) {
        return remote && platform::equalsIgnoringCase(remote->remoteStream(), name);
    });
}

QVariant streamCellData(const QString& name, int role, const std::vector<std::shared_ptr<Remote>>& remotes)
{
    if (role == Qt::EditRole)
        return name;
    if (role == TableCell::ChoicesRole)
        return remoteStreamChoices(remotes);
    // A name no remote uses shows as "Unknown", while the edit role still gives the real name.
    if (role == Qt::DisplayRole)
        return remoteStreamChoices(remotes).contains(name) ? name : localizedText("Unknown");
    return {};
}

QStringList choicesWithValue(QStringList choices, const QString& value)
{
    // A missing value goes last, outside the sort order.
    if (!choices.contains(value))
        choices.append(value);
    return choices;
}

} // namespace sorvel
