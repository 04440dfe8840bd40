// The level meter: bars from linear peaks, the drawn image and the 0.75 s
// peak hold.

#include "tables/ZRSVUMeter.h"

#include "support/FakeClock.h"

#include "TablesTestSupport.h"

#include <cmath>

namespace sorvel {
namespace {

// The linear peak that reads as `bars` bars (-60 dB + bars).
float peakForBars(int bars)
{
    return std::pow(10.0f, static_cast<float>(bars - 60) / 20.0f);
}

TEST(ZRSVUMeter, BarsFromLinearPeaks)
{
    const struct {
        float peak;
        int bars;
    } cases[] = {
        {1.0f, 60},      {0.5f, 54},      // -6.02 dB
        {0.001f, 0},     // -60 dB
        {0.0005f, 1},    // -66 dB: faint but shown
        {0.0001f, 1},    // -80 dB, the last level with a bar
        {0.00005f, 0},   // -86 dB
        {2.0f, 60},      {0.95f, 60},     // -0.45 dB rounds to 0
        {0.94f, 59},     // -0.54 dB rounds to -1
        {0.0f, 0},       {-0.1f, 0},      {NAN, 0},
        {INFINITY, 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZRSVUMeter::barsForLevel(c.peak), c.bars) << "peak " << c.peak;
    for (int bars = 1; bars <= 60; ++bars)
        EXPECT_EQ(ZRSVUMeter::barsForLevel(peakForBars(bars)), bars) << "bars " << bars;
}

class MeterTest : public ::testing::Test {
protected:
    MeterTest()
    {
        meter.resize(120, 10);
        meter.show();   // a hidden widget takes its new size only when shown
    }

    QRgb pixel(int x) const { return meter.image().pixel(x, 5); }
    // Columns of the image painted in `color` (at mid-height).
    int columnsOf(const QColor& color) const
    {
        int count = 0;
        for (int x = 0; x < meter.image().width(); ++x)
            count += pixel(x) == color.rgba();
        return count;
    }
    qint64 feed(double time, float peak)
    {
        clock.set(time);
        meter.newLevel(peak);
        return meter.image().cacheKey();
    }

    test::FakeClock clock {1000.0};
    ZRSVUMeter meter {nullptr, clock};
};

TEST_F(MeterTest, StartsUndrawnAndDrawsTheFirstLevel)
{
    EXPECT_EQ(meter.lastBarsDrawn(), -1);
    EXPECT_EQ(meter.lastMaxBar(), 0);
    EXPECT_EQ(meter.lastMaxTime(), 0.0);
    EXPECT_TRUE(meter.image().isNull());

    feed(1000.0, 0.0f);   // silence is drawn too: an empty meter
    EXPECT_EQ(meter.lastBarsDrawn(), 0);
    ASSERT_FALSE(meter.image().isNull());
    EXPECT_EQ(columnsOf(meter.backgroundColor()), 120);
}

TEST_F(MeterTest, FillsTheBarsAndMarksTheHeldPeak)
{
    feed(1000.0, peakForBars(20));
    feed(1000.2, peakForBars(30));
    feed(1000.4, peakForBars(10));
    EXPECT_EQ(meter.lastBarsDrawn(), 10);
    EXPECT_EQ(meter.lastMaxBar(), 30);
    // 10 of 60 bars over 120 columns: 20 columns; the marker's right edge at 60.
    EXPECT_EQ(columnsOf(meter.barColor()), 20);
    EXPECT_EQ(pixel(19), meter.barColor().rgba());
    EXPECT_EQ(pixel(20), meter.backgroundColor().rgba());
    EXPECT_EQ(pixel(59), meter.maxColor().rgba());
    EXPECT_EQ(columnsOf(meter.maxColor()), 1);
    // The corners are rounded off.
    EXPECT_EQ(qAlpha(meter.image().pixel(0, 0)), 0);
}

TEST_F(MeterTest, FullScaleBurstThenSilenceLeavesNoMarker)
{
    feed(1000.0, 1.0f);
    EXPECT_EQ(columnsOf(meter.barColor()), 120);
    feed(1000.05, 0.0f);
    EXPECT_EQ(meter.lastMaxBar(), 60);   // still held, but never marked at 60
    EXPECT_EQ(columnsOf(meter.backgroundColor()), 120);
}

TEST_F(MeterTest, HigherPeakInARunningPeriodIsHeldOnlyUntilThatPeriodEnds)
{
    feed(1000.0, peakForBars(20));   // period starts
    feed(1000.5, peakForBars(30));   // raises the marker, does not restart
    feed(1000.6, peakForBars(10));
    EXPECT_EQ(meter.lastMaxBar(), 30);
    EXPECT_EQ(meter.lastMaxTime(), 1000.0);
    feed(1000.8, peakForBars(10));   // same bars, period over: redrawn
    EXPECT_EQ(meter.lastMaxBar(), 10);
    EXPECT_EQ(meter.lastMaxTime(), 1000.8);
    EXPECT_EQ(pixel(19), meter.maxColor().rgba());
    EXPECT_EQ(columnsOf(meter.maxColor()), 1);
}

TEST_F(MeterTest, PeakStartingAPeriodIsHeldForThreeQuartersOfASecond)
{
    feed(1000.0, peakForBars(30));
    feed(1000.5, peakForBars(10));
    const qint64 held = feed(1000.74, peakForBars(10));
    EXPECT_EQ(meter.lastMaxBar(), 30);
    EXPECT_EQ(pixel(59), meter.maxColor().rgba());
    EXPECT_NE(feed(1000.76, peakForBars(10)), held);
    EXPECT_EQ(meter.lastMaxBar(), 10);
    EXPECT_EQ(pixel(59), meter.backgroundColor().rgba());
}

TEST_F(MeterTest, SteadyLevelRedrawsOnlyWhenTheHoldRunsOut)
{
    std::vector<double> redraws;
    qint64 last = 0;
    for (int tick = 0; tick <= 20; ++tick) {
        const double time = 1000.0 + tick * 0.1;
        const qint64 key = feed(time, 0.5f);
        if (key != last)
            redraws.push_back(time);
        last = key;
    }
    ASSERT_EQ(redraws.size(), 3u);
    EXPECT_DOUBLE_EQ(redraws[0], 1000.0);
    EXPECT_NEAR(redraws[1], 1000.8, 1e-9);
    EXPECT_NEAR(redraws[2], 1001.6, 1e-9);
}

TEST_F(MeterTest, MarkerOfOneBarStaysInsideTheMeter)
{
    meter.resize(30, 10);   // one bar is half a column wide
    feed(1000.0, peakForBars(1));
    feed(1000.1, 0.0f);
    EXPECT_EQ(meter.lastMaxBar(), 1);
    EXPECT_EQ(pixel(0), meter.maxColor().rgba());
}

TEST_F(MeterTest, ResizeRedrawsWithoutTouchingTheHold)
{
    feed(1000.0, 0.5f);
    meter.resize(60, 10);
    EXPECT_EQ(meter.image().width(), 60);
    // 54 bars over 60 columns, the held peak's marker on the last of them.
    EXPECT_EQ(columnsOf(meter.barColor()), 53);
    EXPECT_EQ(pixel(53), meter.maxColor().rgba());
    EXPECT_EQ(meter.lastMaxTime(), 1000.0);
}

} // namespace
} // namespace sorvel
