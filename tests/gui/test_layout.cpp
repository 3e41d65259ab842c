#include "window_fixture.h"

#include <QHeaderView>

namespace {

// At 96 DPI 15 twips make a pixel: the frame is 89 px wide and keeps 16 px from
// the right edge, the list starts at 12 px and ends 20 px before the frame.
class LayoutTest : public WindowFixture {
protected:
    frmMain* w = nullptr;
    int frameMargins = 0;  // window-manager frame, left and right together

    void SetUp() override
    {
        WindowFixture::SetUp();
        w = &Open();
        ASSERT_EQ(w->logicalDpiX(), 96);
        frameMargins = w->frameGeometry().width() - w->width();
    }
    // The pass works from the window's outer width.
    void ResizeOuter(int outerWidth, int height) { Resize(outerWidth - frameMargins, height); }

    std::vector<QRect> Places() const
    {
        return {w->frameProtocol->geometry(), w->lvTrace->geometry(), w->cmdClose->geometry(),
                w->cmdSave->geometry(),       w->picLogo->geometry(), w->shpPicBack->geometry(),
                w->shpPicDiv->geometry()};
    }
};

TEST_F(LayoutTest, PlacesTheControlsFromTheOuterWidth)
{
    ResizeOuter(520, 420);
    EXPECT_EQ(w->frameProtocol->geometry(), QRect(520 - 89 - 16, 178, 89, 55));
    EXPECT_EQ(w->lvTrace->geometry(), QRect(12, 184, 520 - 89 - 16 - 20, 420 - 18 - 184 - 10));
    EXPECT_EQ(w->cmdClose->geometry().bottom(), w->lvTrace->geometry().bottom());
    EXPECT_EQ(w->cmdClose->x(), 520 - 89 - 16);
    EXPECT_EQ(w->cmdSave->pos(), QPoint(520 - 89 - 16, 178 + 55 + 8));
    EXPECT_EQ(w->picLogo->geometry(), QRect((520 - 401) / 2, -1, 401, 60));
    EXPECT_EQ(w->shpPicBack->geometry(), QRect(0, 0, 520, 60));
    EXPECT_EQ(w->shpPicDiv->geometry(), QRect(0, 53, 520, 7));
    EXPECT_EQ(w->sbInfo->geometry(), QRect(0, 402, w->width(), 18));
}

TEST_F(LayoutTest, WideningMovesTheRightColumnAndWidensTheList)
{
    w->lvTrace->setColumnWidth(2, 40);
    const std::vector<QRect> before = Places();
    Resize(w->width() + 90, w->height());
    const std::vector<QRect> after = Places();
    EXPECT_EQ(after[0], before[0].translated(90, 0));      // frameProtocol
    EXPECT_EQ(after[1], before[1].adjusted(0, 0, 90, 0));  // lvTrace
    EXPECT_EQ(after[2], before[2].translated(90, 0));      // cmdClose
    EXPECT_EQ(after[3], before[3].translated(90, 0));      // cmdSave
    EXPECT_EQ(after[4], before[4].translated(45, 0));      // picLogo
    EXPECT_EQ(after[5], before[5].adjusted(0, 0, 90, 0));  // shpPicBack
    EXPECT_EQ(after[6], before[6].adjusted(0, 0, 90, 0));  // shpPicDiv
    EXPECT_NE(w->lvTrace->columnWidth(2), 40);             // columns sized to their content
}

TEST_F(LayoutTest, HeighteningLengthensTheListAndMovesCloseDown)
{
    const std::vector<QRect> before = Places();
    Resize(w->width(), w->height() + 60);
    const std::vector<QRect> after = Places();
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1].adjusted(0, 0, 0, 60));
    EXPECT_EQ(after[2], before[2].translated(0, 60));
    EXPECT_EQ(after[3], before[3]);  // cmdSave stays under the frame
    EXPECT_EQ(w->sbInfo->geometry().bottom(), w->height() - 1);
}

TEST_F(LayoutTest, TooNarrowForTheListEndsThePassAfterTheFrame)
{
    w->lvTrace->setColumnWidth(2, 40);
    const std::vector<QRect> before = Places();
    ResizeOuter(124, 420);  // the list would be 124 - 125 = -1 px wide
    const std::vector<QRect> after = Places();
    EXPECT_EQ(after[0].x(), 124 - 89 - 16);
    for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
    EXPECT_EQ(w->lvTrace->columnWidth(2), 40);  // columns not sized in that pass

    // The next change of size runs the whole pass again.
    ResizeOuter(600, 420);
    EXPECT_EQ(w->lvTrace->width(), 600 - 125);
    EXPECT_NE(w->lvTrace->columnWidth(2), 40);
}

TEST_F(LayoutTest, LogoOffsetIsHalvedTowardZero)
{
    // Logo 401 px = 6015 twips; an odd difference of one pixel (15 twips) halves to
    // 7 twips, under half a pixel, on either side of the logo's width.
    struct Case {
        int outerWidth;
        int logoLeft;
    } cases[] = {{518, 58}, {404, 1}, {403, 1}, {402, 0}, {400, 0}, {398, -1}, {397, -2}};
    for (const Case& c : cases) {
        ResizeOuter(c.outerWidth, 420);
        EXPECT_EQ(w->picLogo->x(), c.logoLeft) << c.outerWidth;
        EXPECT_EQ(w->picLogo->y(), -1);
    }
}

}  // namespace
