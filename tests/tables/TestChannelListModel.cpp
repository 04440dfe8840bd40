// The Incoming channel list: row texts, images and meter visibility from the
// selected source, its activity and its remote's labels; meters fed only
// where a cell is displayed and shows its meter.

#include "tables/ChannelListModel.h"
#include "tables/LabelSignalView.h"
#include "tables/TableCell.h"
#include "tables/ZRSTableView.h"
#include "tables/ZRSVUMeter.h"

#include "engine/IncomingSource.h"
#include "engine/Remote.h"

#include "support/FakeClock.h"

#include "TablesTestSupport.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QTest>

namespace sorvel {
namespace {

// A disengaged labels argument is handed on as it is, so a remote without labels stays distinct
// from one whose list is merely short or holds empty texts.
std::shared_ptr<Remote> remoteNamed(const std::string& name, std::optional<std::vector<std::string>> labels)
{
    auto remote = std::make_shared<Remote>();
    remote->setRemoteStream(name);
    remote->setRemoteLabels(labels);
    return remote;
}

// Builds a full list of 64 labels with one filled in. The index is zero-based and must stay below
// 64, because operator[] does not check it: labelsWith(2, "Kick") labels the row shown as channel
// 3.
std::vector<std::string> labelsWith(size_t channel, const std::string& label)
{
    std::vector<std::string> labels(64);
    labels[channel] = label;
    return labels;
}

// Members are built in declaration order and destroyed in reverse: the tester and the table need
// the model, and the table also holds the clock, so both must be declared before their users. The
// source is built but not selected, which lets a test begin without one.
class ChannelListTest : public ::testing::Test {
protected:
    ChannelListTest()
    {
        source->setStreamName("Studio");
        table.setModel(&model);
    }

    QString text(int row) const { return model.index(row, 0).data().toString(); }
    QString image(int row) const { return model.index(row, 0).data(TableCell::ImageNameRole).toString(); }
    bool meterShown(int row) const { return model.index(row, 0).data(TableCell::MeterVisibleRole).toBool(); }
    LabelSignalView* cell(int row) const { return qobject_cast<LabelSignalView*>(table.existingCell(row, 0)); }

    ChannelListModel model;
    // With fatal reporting, a breach of the item model contract ends the run at the offending
    // signal or call instead of showing up later as a wrong text.
    QAbstractItemModelTester tester {&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    test::FakeClock clock;
    ZRSTableView table {nullptr, clock};
    std::shared_ptr<IncomingSource> source = std::make_shared<IncomingSource>();
};

TEST_F(ChannelListTest, WithoutASourceEveryRowIsANumberWithoutMeter)
{
    EXPECT_EQ(model.rowCount(), 64);
    EXPECT_EQ(table.identifierOfColumn(0), QStringLiteral("channel"));
    // The first row, one inside and the last of the 64, so a label off by one shows at either end.
    for (int row : {0, 2, 63}) {
        EXPECT_EQ(text(row), QString::number(row + 1));
        EXPECT_EQ(image(row), QStringLiteral("audioAbsent"));
        EXPECT_FALSE(meterShown(row));
        ASSERT_NE(cell(row), nullptr);
        EXPECT_TRUE(cell(row)->signalMeter()->isHidden());
    }
}

TEST_F(ChannelListTest, ActivityBitsChooseImageAndMeter)
{
    // Mask 0b101 has bits 0 and 2 set, so rows 0 and 2 are active and row 1 is not. A mismatch
    // changes the image of an active row only; row 1 stays "audioAbsent". The cast before shifting
    // by 63 is needed because an int is too narrow for that shift.
    const struct {
        uint64_t mask;
        bool mismatch;
        int row;
        const char* image;
        bool meter;
    } cases[] = {
        {0b101, false, 0, "audioPresent", true},   {0b101, false, 1, "audioAbsent", false},
        {0b101, false, 2, "audioPresent", true},   {0b101, true, 2, "audioMismatch", true},
        {0b101, true, 1, "audioAbsent", false},    {uint64_t(1) << 63, false, 63, "audioPresent", true},
        {uint64_t(1) << 63, false, 62, "audioAbsent", false},
    };
    model.setSelectedSource(source);
    for (const auto& c : cases) {
        source->setIncomingChannels(c.mask);
        source->setSampleRateMismatch(c.mismatch);
        // The mask and the mismatch are set on the source behind the model's back, so the cell
        // widgets checked below need this reload to follow.
        model.reloadData();
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " row " + std::to_string(c.row));
        EXPECT_EQ(image(c.row), QString::fromLatin1(c.image));
        EXPECT_EQ(meterShown(c.row), c.meter);
        EXPECT_EQ(cell(c.row)->imageView()->property("imageName").toString(), QString::fromLatin1(c.image));
        EXPECT_EQ(cell(c.row)->signalMeter()->isHidden(), !c.meter);
    }
}

TEST_F(ChannelListTest, LabelsComeFromTheFirstRemoteOfTheExactStreamName)
{
    // In "first match only" the second remote is the first named "Studio"; it has no labels, and
    // the search does not go on to the third, so row 2 stays "3". The short list ends before index
    // 2 and also falls back to the number.
    const struct {
        const char* what;
        std::vector<std::shared_ptr<Remote>> remotes;
        const char* row2;
    } cases[] = {
        {"label", {remoteNamed("Studio", labelsWith(2, "Kick"))}, "3 - Kick"},
        {"empty label", {remoteNamed("Studio", labelsWith(1, "Snare"))}, "3"},
        {"no labels", {remoteNamed("Studio", std::nullopt)}, "3"},
        {"name differs in case", {remoteNamed("studio", labelsWith(2, "Kick"))}, "3"},
        {"first match only",
         {remoteNamed("Other", labelsWith(2, "X")), remoteNamed("Studio", std::nullopt),
          remoteNamed("Studio", labelsWith(2, "Kick"))},
         "3"},
        {"short label list", {remoteNamed("Studio", std::vector<std::string> {"A"})}, "3"},
    };
    model.setSelectedSource(source);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model.setRemotes(c.remotes);
        EXPECT_EQ(text(2), QString::fromLatin1(c.row2));
        EXPECT_EQ(cell(2)->textField()->text(), QString::fromLatin1(c.row2));
    }
    // Labels are in place again before the source is taken away, so the plain "3" can only come
    // from the missing selection.
    model.setRemotes({remoteNamed("Studio", labelsWith(2, "Kick"))});
    model.setSelectedSource(nullptr);
    EXPECT_EQ(text(2), QStringLiteral("3"));
}

TEST_F(ChannelListTest, MetersAreFedOnlyWhereShownAndDisplayed)
{
    // Four rows' height at most, which keeps row 5 below the visible part.
    table.resize(300, 4 * table.verticalHeader()->defaultSectionSize());
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    source->setIncomingChannels(0b100011);   // rows 0, 1 and 5 active
    model.setSelectedSource(source);

    float peaks[64];
    std::fill(std::begin(peaks), std::end(peaks), 0.5f);
    table.feedSignalMeters(0, peaks, 64);
    EXPECT_EQ(cell(0)->signalMeter()->lastBarsDrawn(), 54);
    EXPECT_EQ(cell(1)->signalMeter()->lastBarsDrawn(), 54);
    EXPECT_EQ(cell(2)->signalMeter()->lastBarsDrawn(), -1);   // bit clear: peak ignored

    // Row 5's cell exists but lies below the visible rows until scrolled to.
    ASSERT_FALSE(table.isCellDisplayed(5, 0));
    EXPECT_EQ(cell(5)->signalMeter()->lastBarsDrawn(), -1);
    table.scrollTo(model.index(5, 0), QAbstractItemView::PositionAtTop);
    table.feedSignalMeters(0, peaks, 64);
    EXPECT_EQ(cell(5)->signalMeter()->lastBarsDrawn(), 54);

    // A meter that went hidden keeps its state and is no longer fed.
    source->setIncomingChannels(0b100000);
    model.reloadData();
    clock.advance(1.0);
    peaks[0] = 1.0f;
    // Row 0 is brought back into view, leaving its hidden meter as the one reason for the
    // full-scale peak not to reach it.
    table.scrollToTop();
    table.feedSignalMeters(0, peaks, 64);
    EXPECT_EQ(cell(0)->signalMeter()->lastBarsDrawn(), 54);
}

} // namespace
} // namespace sorvel
