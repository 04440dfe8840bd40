#pragma once

// The stream names the Incoming and Outgoing tables offer.
//
// Thread safety: pure functions.

#include <QStringList>

#include <memory>
#include <vector>

namespace sorvel {

class Remote;

// The remote choices of a stream column: the stream name of every remote,
// enabled or not, in compareNaturally order, leaving out a name that equals
// the name just before it ignoring case.
QStringList remoteStreamChoices(const std::vector<std::shared_ptr<Remote>>& remotes);

} // namespace sorvel
