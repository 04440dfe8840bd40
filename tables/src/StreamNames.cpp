#include "tables/StreamNames.h"

#include "engine/Remote.h"

#include "platform/Text.h"

#include <algorithm>

namespace sorvel {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The next run of digits or of other characters, starting at `position`.
std::string_view nextRun(std::string_view text, size_t& position)
{
    const size_t start = position;
    const bool digits = isDigit(text[position]);
    while (position < text.size() && isDigit(text[position]) == digits)
        ++position;
    return text.substr(start, position - start);
}

// Digit runs by value: without leading zeros the longer run is larger, runs
// of one length compare as texts.
int compareNumbers(std::string_view a, std::string_view b)
{
    const auto significant = [](std::string_view run) {
        const size_t first = run.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : run.substr(first);
    };
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

} // namespace

int compareStreamNames(std::string_view a, std::string_view b)
{
    size_t positionA = 0;
    size_t positionB = 0;
    while (positionA < a.size() && positionB < b.size()) {
        const std::string_view runA = nextRun(a, positionA);
        const std::string_view runB = nextRun(b, positionB);
        const int order = isDigit(runA.front()) && isDigit(runB.front()) ? compareNumbers(runA, runB)
                                                                         : platform::caseInsensitiveCompare(runA, runB);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    const bool endA = positionA >= a.size();
    const bool endB = positionB >= b.size();
    return endA == endB ? 0 : (endA ? -1 : 1);
}

QStringList remoteStreamChoices(const std::vector<std::shared_ptr<Remote>>& remotes)
{
    std::vector<std::string> names;
    names.reserve(remotes.size());
    for (const auto& remote : remotes)
        if (remote)
            names.push_back(remote->remoteStream());
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compareStreamNames(a, b) < 0; });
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
