// The dialog's host field takes an IPv6 address as it is typed: the demo
// server, listening on the IPv6 loopback only, is verified and searched
// from the form.
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "support/address.h"
#include "support/process.h"
#include "support/qt_app.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

QApplication* app() {
    return ldtest::testApplication("ipv6_dialog_test", true);
}

std::string text(QWidget* dialog, int id) {
    return dlg::control(dialog, id)->property("text").toString().toStdString();
}

// Types into a field, clicks, and lets the operation run to its end.
void run(LookupDeskDialog& dialog, const char* host, int button) {
    qobject_cast<QLineEdit*>(dlg::control(&dialog, IDC_HOST))->setText(QString::fromLatin1(host));
    QTest::mouseClick(dlg::control(&dialog, button), Qt::LeftButton);
    QElapsedTimer clock;
    clock.start();
    while (dialog.busy() && clock.elapsed() < 60000)
        QTest::qWait(5);
    ASSERT_FALSE(dialog.busy());
}

TEST(DialogIPv6, AnIPv6AddressTypedAsTheHostReachesAServerOnTheIPv6Loopback) {
    if (!ldtest::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    app();
    ldtest::HeldIPv4Port held; // so that nobody answers at 127.0.0.1 below
    ASSERT_GT(held.port(), 0);
    ldtest::AnnouncedServer server({std::string(LD_BINARY_DIR) + "/apps/demo_server/demo_server",
                                    "--address", "::1", "--port", std::to_string(held.port())},
                                   "demo_server listening on [::1]:");
    ASSERT_GT(server.port, 0) << server.said();
    const int port = server.port;

    LookupDeskDialog dialog(
        DialogDefaults{"127.0.0.1", QString::number(port), "DEMO_QR", "LOOKUP_DESK", "DEMO_DEST"});
    dialog.show();
    const QRegularExpression answered(QStringLiteral("^server answered in \\d+ ms$"));
    for (const char* host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(host);
        run(dialog, host, IDC_VERIFY);
        EXPECT_TRUE(answered.match(QString::fromStdString(text(&dialog, IDC_STATUS))).hasMatch())
            << text(&dialog, IDC_STATUS);
        EXPECT_FALSE(dlg::control(&dialog, IDC_STATUS_MARKER)->isVisible());
    }
    run(dialog, "::1", IDC_PATIENT_SEARCH);
    EXPECT_GT(dlg::listBoxCount(&dialog, IDC_PATIENT_LIST), 0) << text(&dialog, IDC_STATUS);

    // Nobody listens on the IPv4 loopback at that port.
    run(dialog, "127.0.0.1", IDC_VERIFY);
    EXPECT_TRUE(dlg::control(&dialog, IDC_STATUS_MARKER)->isVisible()) << text(&dialog, IDC_STATUS);
    EXPECT_NE(text(&dialog, IDC_STATUS).find("no server is listening on that port"),
              std::string::npos)
        << text(&dialog, IDC_STATUS);
}

} // namespace
