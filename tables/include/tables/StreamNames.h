#pragma once

// The stream names the Incoming and Outgoing tables offer, and what their
// choice cells show.
//
// Thread safety: pure functions.

#include <QStringList>
#include <QVariant>

#include <memory>
#include <string>
#include <vector>

namespace sorvel {

class Remote;

// The remote choices of a stream column: the stream name of every remote,
// enabled or not, in compareNaturally order, leaving out a name that equals
// the name just before it ignoring case.
QStringList remoteStreamChoices(const std::vector<std::shared_ptr<Remote>>& remotes);

// Whether a remote's stream name equals `name` ignoring case.
bool remoteStreamExists(const std::vector<std::shared_ptr<Remote>>& remotes, const std::string& name);

// What a stream cell holding `name` answers for `role`: the name to edit,
// the remote choices, and as its text the name when it is offered, else
// "Unknown" (localised).
QVariant streamCellData(const QString& name, int role, const std::vector<std::shared_ptr<Remote>>& remotes);

// The choices of a choice cell: `choices`, with a stored `value` that is not
// offered as one more.
QStringList choicesWithValue(QStringList choices, const QString& value);

} // namespace sorvel
