/*
 * Checks IsDottedQuad and ResolveTarget. ResolveTarget reads the typed target from txtDomain and
 * resolves it forward or reverse through the scripted name service and the HostCache. It shows the
 * result and its caption, fills the fixture's targetAddress and targetHostName, and copies the
 * shown text to the clipboard. The fixture builds only the widgets TargetLookup binds to, with
 * focus parked elsewhere and the clipboard set to "untouched", so each check sees what the lookup
 * changed. expectCommonEnd holds the state every outcome must restore.
 */
#include "platform/gui/clipboard.h"
#include "platform/gui/gui_runtime.h"
#include "platform/gui/runtime_failure.h"
#include "resolution/host_cache.h"
#include "resolution/modIP_DomainsAPI.h"
#include "window/target_lookup.h"
#include "test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// The form is four dot-separated runs of ASCII digits of any length and value, and a run may be
// empty ("..."). Spaces, signs, letters, three parts or five parts fail.
TEST(IsDottedQuadTest, JudgesTheFormOnly)
{
    struct Case {
        const char* text;
        bool dotted;
    } cases[] = {
        {"10.0.0.1", true},     {"999.1.1.1", true},  {"1..2.3", true},        {"...", true},
        {"0001.2.3.4", true},   {"1.2.3", false},     {"1.2.3.4.5", false},    {" 1.2.3.4", false},
        {"1.2.3.4 ", false},    {"+1.2.3.4", false},  {"1.2.3.a", false},      {"", false},
        {"localhost", false},   {"host.example", false}, {"1.2.3.-4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDottedQuad(c.text), c.dotted) << c.text;
    // Digits of other scripts have no ANSI digit byte.
    EXPECT_FALSE(IsDottedQuad(QString::fromUtf8("1.2.3.\u0664")));
    EXPECT_FALSE(IsDottedQuad(QString::fromUtf8("1.2.3.\u00b2")));
}

// The window's part that the lookup touches, shown offscreen.
class TargetLookupTest : public ::testing::Test {
protected:
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    QWidget window;
    // Every widget is parented to window and is deleted with it.
    QLineEdit* txtDomain = new QLineEdit(&window);
    QLineEdit* txtIP = new QLineEdit(&window);
    QLabel* lblResult = new QLabel(QStringLiteral("Result"), &window);
    QLabel* lblPing = new QLabel(QStringLiteral("12.00ms"), &window);
    QLabel* statusPanel = new QLabel(QStringLiteral("Idle"), &window);
    QLineEdit* elsewhere = new QLineEdit(&window);
    HostCache hostCache;
    QString targetAddress = QStringLiteral("198.51.100.1");
    QString targetHostName = QStringLiteral("previous.test");
    // lookup is declared last, after every member it is bound to.
    TargetLookup lookup{*txtDomain, *txtIP, *lblResult, *lblPing, *statusPanel,
                        hostCache,  targetAddress, targetHostName};

    TargetLookupTest()
    {
        auto* layout = new QVBoxLayout(&window);
        for (QWidget* w : std::initializer_list<QWidget*>{txtDomain, txtIP, lblResult, lblPing, statusPanel, elsewhere})
            layout->addWidget(w);
        dns.add("gw.test", "10.0.0.1");
        window.show();
        QApplication::setActiveWindow(&window);
        // Focus starts elsewhere, so expectCommonEnd's focus check proves the lookup moved it back
        // to txtDomain.
        elsewhere->setFocus();
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    }
    // A test that refuses the clipboard must not leave the refusal set for the next test.
    ~TargetLookupTest() override { platform::SetClipboardRefused(false); }

    bool resolve(const QString& typed)
    {
        txtDomain->setText(typed);
        return ResolveTarget(lookup);
    }

    // Whatever the outcome, the domain box is enabled and focused again, the wait cursor is gone,
    // the status is back to "Idle", and the ping label is emptied.
    void expectCommonEnd()
    {
        EXPECT_TRUE(txtDomain->isEnabled());
        EXPECT_TRUE(txtDomain->hasFocus());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(statusPanel->text(), "Idle");
        EXPECT_EQ(lblPing->text(), "");
    }
};

TEST_F(TargetLookupTest, OutcomesOfAddressesAndNames)
{
    struct Case {
        const char* typed;
        bool resolved;
        const char* caption;
        const char* shown;
        const char* address;
        const char* hostName;
        const char* clipboard;
        const char* message;  // nullptr: none
    } cases[] = {
        {"10.0.0.1", true, "Host Name", "gw.test", "10.0.0.1", "gw.test", "gw.test", nullptr},
        {"gw.test", true, "IP Address", "10.0.0.1", "10.0.0.1", "gw.test", "10.0.0.1", nullptr},
        // An address without a name is probed all the same, its host name empty.
        {"10.0.0.99", true, "Host Name", "(Unable to reverse lookup IP address)", "10.0.0.99", "", "untouched", nullptr},
        {"nowhere.test", false, "IP Address", "(Unable to resolve domain name)", "", "", "untouched", nullptr},
        // An address the platform does not accept: told so, then an empty host name counts.
        {"1..2.3", true, "Host Name", "", "1..2.3", "", "", "String passed is an invalid IP."},
        // Not an address for the test: looked up as a name, as typed.
        {" 10.0.0.1", false, "IP Address", "(Unable to resolve domain name)", "", "", "untouched", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The stored target, clipboard and boxes are reset so each case starts from the same
        // state.
        targetAddress = "198.51.100.1";
        targetHostName = "previous.test";
        QGuiApplication::clipboard()->setText("untouched");
        boxes.messages.clear();

        EXPECT_EQ(resolve(c.typed), c.resolved);
        EXPECT_EQ(lblResult->text(), c.caption);
        EXPECT_EQ(txtIP->text(), c.shown);
        EXPECT_EQ(targetAddress, c.address);
        EXPECT_EQ(targetHostName, c.hostName);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
        // A null message means no box is expected at all.
        EXPECT_EQ(boxes.texts(), c.message ? QStringList{c.message} : QStringList{});
        expectCommonEnd();
    }
}

TEST_F(TargetLookupTest, Ipv6TargetsAreShownCanonicalAndCopied)
{
    // v6.test has only an IPv6 address, while both.test has both kinds.
    dns.add6("v6.test", "fd00:77:4::2");
    dns.add("both.test", "10.0.0.2");
    dns.add6("both.test", "fd00:77:4::3");
    struct Case {
        const char* typed;
        const char* caption;
        const char* shown;
        const char* address;
        const char* hostName;
    } cases[] = {
        {"[FD00:77:4:0:0:0:0:2]", "Host Name", "v6.test", "fd00:77:4::2", "v6.test"},
        {"v6.test", "IP Address", "fd00:77:4::2", "fd00:77:4::2", "v6.test"},
        {"both.test", "IP Address", "10.0.0.2", "10.0.0.2", "both.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_TRUE(resolve(c.typed));
        EXPECT_EQ(lblResult->text(), c.caption);
        EXPECT_EQ(txtIP->text(), c.shown);
        EXPECT_EQ(targetAddress, c.address);
        EXPECT_EQ(targetHostName, c.hostName);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.shown);
        expectCommonEnd();
    }
    // An IPv6 address with no name still resolves, with an empty host name.
    EXPECT_TRUE(resolve("fd00:77:4::99"));
    EXPECT_EQ(txtIP->text(), "(Unable to reverse lookup IP address)");
    EXPECT_EQ(targetAddress, "fd00:77:4::99");
    EXPECT_EQ(targetHostName, "");
    EXPECT_EQ(hostCache.count(), 0);  // IPv6 names stay out of cache.dat's records
    EXPECT_TRUE(boxes.messages.empty());
}

// No IPv6 socket can probe an IPv4-mapped address: it stands for an IPv4
// host, and is shown and probed as that host's IPv4 address.
TEST_F(TargetLookupTest, Ipv4MappedTargetsBecomeTheirIpv4Address)
{
    // The name answers only with an IPv4-mapped IPv6 address.
    dns.add6("mapped.test", "::ffff:10.0.0.1");
    struct Case {
        const char* typed;
        const char* caption;
        const char* shown;
        const char* hostName;
    } cases[] = {
        {"::ffff:10.0.0.1", "Host Name", "gw.test", "gw.test"},
        {"[0:0:0:0:0:FFFF:0A00:0001]", "Host Name", "gw.test", "gw.test"},
        {"mapped.test", "IP Address", "10.0.0.1", "mapped.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_TRUE(resolve(c.typed));
        EXPECT_EQ(lblResult->text(), c.caption);
        EXPECT_EQ(txtIP->text(), c.shown);
        EXPECT_EQ(targetAddress, "10.0.0.1");
        EXPECT_EQ(targetHostName, c.hostName);
        expectCommonEnd();
    }
}

TEST_F(TargetLookupTest, TypedAddressIsAnsweredByTheCache)
{
    EXPECT_TRUE(resolve("10.0.0.1"));
    EXPECT_TRUE(resolve("10.0.0.1"));
    // The second resolve is answered from the cache, so only one reverse lookup reaches the
    // service, and one record is kept.
    EXPECT_EQ(dns.reverseLookups, 1);
    EXPECT_EQ(hostCache.count(), 1);
}

// What the window shows while the lookup lets its events run.
struct Snapshot {
    QString txtIP, status, lblPing, targetAddress;
    bool domainEnabled;
    bool hourglass;
};

TEST_F(TargetLookupTest, StepTextsAreShownWhileEventsRun)
{
    std::vector<Snapshot> seen;
    QTimer observer;
    // A zero-interval timer fires whenever the lookup lets events run, and records the window each
    // time.
    QObject::connect(&observer, &QTimer::timeout, [&] {
        const QCursor* cursor = QApplication::overrideCursor();
        seen.push_back({txtIP->text(), statusPanel->text(), lblPing->text(), targetAddress, txtDomain->isEnabled(),
                        cursor && cursor->shape() == Qt::WaitCursor});
    });
    observer.start(0);
    EXPECT_TRUE(resolve("gw.test"));
    observer.stop();

    // At least two snapshots mean the lookup ran events at least twice.
    ASSERT_GE(seen.size(), 2u);
    const Snapshot& first = seen.front();
    EXPECT_EQ(first.txtIP, "(Please Wait...)");
    EXPECT_EQ(first.status, "Idle");
    EXPECT_EQ(first.lblPing, "");
    EXPECT_EQ(first.targetAddress, "198.51.100.1");  // emptied only after the first pump
    EXPECT_FALSE(first.domainEnabled);
    // The first snapshot shows the wait text and wait cursor with the domain box disabled, before
    // the status changes or the target is emptied.
    EXPECT_TRUE(first.hourglass);
    const Snapshot& second = seen.back();
    EXPECT_EQ(second.txtIP, "(Please Wait...)");
    EXPECT_EQ(second.status, "Resolving Host/IP");
    // By the last snapshot the status names the step and the old target has been emptied.
    EXPECT_EQ(second.targetAddress, "");
    EXPECT_FALSE(second.domainEnabled);
    EXPECT_TRUE(second.hourglass);
    expectCommonEnd();
}

TEST_F(TargetLookupTest, ClipboardFailureIsShownAndTheCommandGoesOn)
{
    platform::SetClipboardRefused(true);
    EXPECT_TRUE(resolve("gw.test"));
    ASSERT_EQ(boxes.messages.size(), 1u);
    // The clipboard failure raises one critical box, yet the target is still stored and shown, and
    // the clipboard keeps its old text.
    EXPECT_EQ(boxes.messages[0].text, "Error 521: Can't open Clipboard");
    EXPECT_EQ(boxes.messages[0].icon, platform::MessageIcon::Critical);
    EXPECT_EQ(targetAddress, "10.0.0.1");
    EXPECT_EQ(targetHostName, "gw.test");
    EXPECT_EQ(txtIP->text(), "10.0.0.1");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
    expectCommonEnd();
}

// A resolver that fails the way a platform service raises a run-time error.
class FailingNameService final : public winsock::NameService {
public:
    // The service replaces the active one for this object's lifetime and removes itself when
    // destroyed.
    FailingNameService() { winsock::SetNameService(this); }
    ~FailingNameService() override { winsock::SetNameService(nullptr); }
    std::vector<uint32_t> AddressesOf(const std::string&) override
    {
        // Any forward lookup throws this run-time error, code 7.
        throw platform::RuntimeFailure(7, QStringLiteral("Out of memory"));
    }
    std::optional<std::string> NameOf(uint32_t) override { return std::nullopt; }
};

TEST_F(TargetLookupTest, FailureBeforeTheTargetIsKnownStopsTheCommand)
{
    // The session count is read before, and checked after, the failing service's scope closes.
    const int sessions = winsock::SessionCount();
    {
        FailingNameService failing;
        EXPECT_FALSE(resolve("gw.test"));
    }
    EXPECT_EQ(winsock::SessionCount(), sessions);  // the failure did not skip the lookup's own end
    // The thrown failure becomes one box of code and text, ResolveTarget returns false, and both
    // target strings are left empty.
    EXPECT_EQ(boxes.texts(), QStringList{"Error 7: Out of memory"});
    EXPECT_EQ(targetAddress, "");
    EXPECT_EQ(targetHostName, "");
    expectCommonEnd();
}

}  // namespace
