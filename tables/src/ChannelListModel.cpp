/*
 * Presents the channels of one source as a single-column table with a fixed row for each channel.
 * Both setters replace their input and then report the rows as changed, so an attached view asks
 * data() again; text, image name and meter visibility are worked out at that moment and not kept.
 * Rows count from 0, the channel numbers shown from 1.
 */
#include "tables/ChannelListModel.h"

#include "tables/TableCell.h"
#include "tables/TableImages.h"

#include "engine/IncomingSource.h"
#include "engine/Remote.h"

#include "platform/Localization.h"

namespace sorvel {

ChannelListModel::ChannelListModel(QObject* parent) : QAbstractTableModel(parent) {}

void ChannelListModel::setSelectedSource(std::shared_ptr<IncomingSource> newSource)
{
    source = std::move(newSource);
    reloadData();
}

void ChannelListModel::setRemotes(std::vector<std::shared_ptr<Remote>> newRemotes)
{
    remotes = std::move(newRemotes);
    reloadData();
}

void ChannelListModel::reloadData()
{
    // The number of rows never changes, so a new source needs no model reset. With no roles
    // listed, a view has to take every role as changed.
    emit dataChanged(index(0, 0), index(kChannelCount - 1, 0));
}

int ChannelListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kChannelCount;
}

int ChannelListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

bool ChannelListModel::channelActive(int channel) const
{
    // Bit n of the mask belongs to row n: a mask of binary 101 makes rows 0 and 2 active, which
    // are channels 1 and 3.
    return source && (source->incomingChannels() >> channel & 1U);
}

QString ChannelListModel::textForChannel(int channel) const
{
    const QString number = QString::number(channel + 1);
    if (!source)
        return number;
    const std::optional<std::string> streamName = source->streamName();
    for (const auto& remote : remotes) {
        if (!remote || remote->remoteStream() != streamName.value_or(std::string()))
            continue;
        // Only the first remote of that exact name counts.
        const auto labels = remote->remoteLabels();
        // A remote may have fewer labels than there are rows. Row 4 with the label "Kick" reads "5
        // - Kick"; with only four labels, or an empty fifth, it reads "5".
        if (labels && channel < static_cast<int>(labels->size()) && !(*labels)[channel].empty())
            return number + QStringLiteral(" - ") + QString::fromStdString((*labels)[channel]);
        break;
    }
    return number;
}

QVariant ChannelListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int channel = index.row();
    switch (role) {
    case Qt::DisplayRole:
        return textForChannel(channel);
    case TableCell::KindRole:
        return static_cast<int>(TableCell::Kind::LabelSignal);
    case TableCell::ImageNameRole:
    case Qt::DecorationRole: {
        QString name = QStringLiteral("audioAbsent");
        // An active channel implies a source, so reading its mismatch flag needs no check of its
        // own.
        if (channelActive(channel))
            name = source->sampleRateMismatch() ? QStringLiteral("audioMismatch") : QStringLiteral("audioPresent");
        if (role == Qt::DecorationRole)
            return TableImages::imageNamed(name);
        return name;
    }
    case TableCell::MeterVisibleRole:
        return channelActive(channel);
    default:
        return {};
    }
}

QVariant ChannelListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section != 0)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == TableCell::IdentifierRole)
        return QString::fromLatin1(kChannelColumn);
    if (role == Qt::DisplayRole)
        return QString::fromStdString(platform::localized("Channel"));
    return {};
}

Qt::ItemFlags ChannelListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled;
}

} // namespace sorvel
