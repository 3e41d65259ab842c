// The window's commands over the real probe networks through real routers: a
// silent router's row, and a typed address without a name, in both protocols.

#include "../gui/window_fixture.h"
#include "bed_support.h"

#include <QRegularExpression>
#include <optional>

namespace {

// Each test needs the bed, and the window is set up and opened only after REQUIRE_BED and TheBed,
// so `bed` is set before any test body reads it.
class WindowEngineOnBed : public WindowFixture {
protected:
    const Bed* bed = nullptr;
    std::optional<ScopedBedSwitch> scene;  // held through the uid 65534 run too

    void SetUp() override
    {
        REQUIRE_BED();
        bed = TheBed();
        WindowFixture::SetUp();
        Open();
    }

    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

    // Protocol 0 is UDP and 1 is ICMP, as the SCOPED_TRACE labels show. The protocol and target
    // are set before the command is clicked, and the tests read the results as soon as click()
    // returns.
    void Run(int protocol, const QString& target, QPushButton* command)
    {
        window->opProtocol[size_t(protocol)]->click();
        window->txtDomain->setText(target);
        command->click();
    }

};

TEST_F(WindowEngineOnBed, SilentRouterGivesAStarRowAndTheTraceGoesOn)
{
    if (!RunningAsOrdinaryUser()) {  // the root run holds the bed's switches
        // The pair switches r2 silent now and lists the switch back for later. Being a member, the
        // scene lasts past the test body.
        scene.emplace(QStringList{"silent", "r2", "on"}, QStringList{"silent", "r2", "off"});
        ASSERT_TRUE(scene->applied());
    }
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Run(protocol, bed->targetName, window->cmdTrace);
        // Five rows: hops 1 to 4, with r2 as hop 2, then the Done row.
        ASSERT_EQ(Rows(), 5);
        EXPECT_EQ(Row(0).mid(0, 3), (QStringList{"1", bed->hops[0], bed->hopNames[0]}));
        // The silent hop leaves a star and "(no response)" but does not end the trace, which goes
        // on to hops 3 and 4.
        EXPECT_EQ(Row(1), (QStringList{"2", "*", "", "(no response)"}));
        // Rows 2 and 3 are hops 3 and 4, so the hop number is the row index plus one.
        for (int hop : {2, 3}) ExpectHopRow(Row(hop), hop + 1, bed->hops[size_t(hop)], bed->hopNames[size_t(hop)]);
        EXPECT_EQ(Row(4)[0], "Done");
        EXPECT_EQ(window->statusPanel("pStatus").text(), "Idle");
    }
}

TEST_F(WindowEngineOnBed, AddressWithoutANameIsTracedAndPinged)
{
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Run(protocol, bed->unnamed, window->cmdPing);
        // The typed address has no reverse name, so the name box shows the lookup failure text.
        EXPECT_EQ(window->txtIP->text(), "(Unable to reverse lookup IP address)");
        EXPECT_TRUE(kTimeText.match(window->lblPing->text()).hasMatch()) << window->lblPing->text().toStdString();
        Run(protocol, bed->unnamed, window->cmdTrace);
        ASSERT_GE(Rows(), 2);
        // The last hop row shows the typed address, with a star where a name would go.
        EXPECT_EQ(Row(Rows() - 2).mid(1, 2), (QStringList{bed->unnamed, "*"}));
        EXPECT_EQ(Row(Rows() - 1)[0], "Done");
    }
}

}  // namespace
