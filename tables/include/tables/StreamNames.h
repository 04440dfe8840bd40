#pragma once

// How the tables order and offer stream names.
//
// compareStreamNames is the order of the stream-name columns and of the
// remote choices: texts compared without regard to case, runs of decimal
// digits compared by their value ("Studio 9" before "Studio 10").
//
// Thread safety: pure functions.

#include <QStringList>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

class Remote;

// <0, 0 or >0 as `a` sorts before, with or after `b`.
int compareStreamNames(std::string_view a, std::string_view b);

// The remote choices of a stream column: the stream name of every remote,
// enabled or not, in compareStreamNames order, leaving out a name that equals
// the name just before it ignoring case.
QStringList remoteStreamChoices(const std::vector<std::shared_ptr<Remote>>& remotes);

} // namespace sorvel
