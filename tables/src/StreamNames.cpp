#include "tables/StreamNames.h"

#include "tables/TableSorting.h"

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
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compareNaturally(a, b) < 0; });
    QStringList choices;
    const std::string* previous = nullptr;
    for (const std::string& name : names) {
        if (previous && platform::equalsIgnoringCase(*previous, name))
            continue;
        choices.append(QString::fromStdString(name));
        previous = &name;
    }
    return choices;
}

} // namespace sorvel
