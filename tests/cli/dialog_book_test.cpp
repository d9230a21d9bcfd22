// The server book in the dialog: the chooser above the form, the server
// chosen last filling the fields unless the command line gave a server,
// and the dialog's own --server and --model options.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "apps/lookup_desk/server_book/server_chooser.h"
#include "cli_test_util.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

QApplication* app() {
    static int argc = 1;
    static char name[] = "dialog_book_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

class DialogBook : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        setenv("XDG_CONFIG_HOME", ldtest::makeTempDir("cli_dialog_book").c_str(), 1);
        ASSERT_EQ(clitest::runProgram({"servers", "add", "pacs", "--host", "pacs.example.org",
                                       "--port", "104", "--called", "PACS_QR", "--dest", "STORE"})
                      .exitCode,
                  0);
    }
    static QString text(QWidget* dialog, int id) {
        return qobject_cast<QLineEdit*>(dlg::control(dialog, id))->text();
    }
};

TEST_F(DialogBook, TheServerChosenLastFillsAnEmptyFormOnly) {
    {
        LookupDeskDialog dialog;
        auto* chooser = dialog.findChild<ServerChooser*>();
        ASSERT_NE(chooser, nullptr);
        EXPECT_TRUE(text(&dialog, 1000).isEmpty()) << "nothing chosen yet";
        auto* list = chooser->findChild<QComboBox*>("serverList");
        list->setCurrentIndex(1);
        emit list->activated(1);
        EXPECT_EQ(text(&dialog, 1000), "pacs.example.org");
        EXPECT_EQ(text(&dialog, 1012), "STORE");
    }
    {
        LookupDeskDialog dialog;
        EXPECT_EQ(text(&dialog, 1000), "pacs.example.org");
        EXPECT_EQ(text(&dialog, 1002), "104");
        EXPECT_EQ(text(&dialog, 1003), "PACS_QR");
    }
    LookupDeskDialog given(DialogDefaults{"127.0.0.1", "11112", "DEMO_QR", "ME", "DEST"});
    EXPECT_EQ(text(&given, 1000), "127.0.0.1") << "the command line's server wins";
    EXPECT_EQ(text(&given, 1003), "DEMO_QR");
}

TEST_F(DialogBook, TheDialogsServerAndModelOptionsAreChecked) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ldtest::CommandResult r = clitest::runProgram({"--server", "nosuch"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no server named \"nosuch\""), std::string::npos) << r.err;
    r = clitest::runProgram({"--host", "h", "--model", "worklist"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--model is auto, patient or study"), std::string::npos) << r.err;
}

} // namespace
