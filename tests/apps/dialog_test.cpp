// The dialog on Qt's offscreen platform against the demo server: texts of
// the form, search, double-click, move, and what each leaves alone.
#include <cstdlib>
#include <set>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "apps/demo_server/demo_data.h"
#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "support/process.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

QApplication* app() {
    static int argc = 1;
    static char name[] = "dialog_test";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

std::set<std::string> texts(const QWidget& dialog) {
    std::set<std::string> out;
    for (auto* l : dialog.findChildren<QLabel*>())
        if (!l->text().isEmpty()) out.insert(l->text().toStdString());
    for (auto* b : dialog.findChildren<QPushButton*>())
        out.insert(b->text().toStdString());
    return out;
}

TEST(Dialog, TextsOfTheFormAndTheAboutBox) {
    app();
    LookupDeskDialog dialog;
    EXPECT_EQ(dialog.windowTitle().toStdString(), "lookup_desk");
    EXPECT_EQ(texts(dialog),
              (std::set<std::string>{"Image Server Host", "Image Server Port", "Called AE Title",
                                     "Calling AE TItle", "Patient ID", "Patient Name (Last^First)",
                                     "Birth Date", "Move Destination AE Title", "Patient Search",
                                     "Move Study", "Cancel"}));
    ASSERT_FALSE(dialog.actions().isEmpty());
    EXPECT_EQ(dialog.actions().last()->text().toStdString(), "&About lookup_desk...");
    EXPECT_TRUE(QFontInfo(dialog.font()).fixedPitch());
    for (int id : {IDC_HOST, IDC_PORT, IDC_CALLED_AE, IDC_CALLING_AE, IDC_PATIENT_ID,
                   IDC_PATIENT_NAME, IDC_BIRTH_DATE, IDC_MOVE_DESTINATION})
        EXPECT_EQ(qobject_cast<QLineEdit*>(dlg::control(&dialog, id))->text(), QString());

    // Each edit sits with its own label; two labels have ids of their own.
    const std::pair<int, const char*> labelled[] = {
        {IDC_HOST, "Image Server Host"},    {IDC_PORT, "Image Server Port"},
        {IDC_CALLED_AE, "Called AE Title"}, {IDC_CALLING_AE, "Calling AE TItle"},
        {IDC_PATIENT_ID, "Patient ID"},     {IDC_PATIENT_NAME, "Patient Name (Last^First)"},
        {IDC_BIRTH_DATE, "Birth Date"},     {IDC_MOVE_DESTINATION, "Move Destination AE Title"},
    };
    for (const auto& [id, text] : labelled) {
        QWidget* edit = dlg::control(&dialog, id);
        const QLabel* label = nullptr;
        for (auto* l : dialog.findChildren<QLabel*>())
            if (l->buddy() == edit) label = l;
        ASSERT_NE(label, nullptr) << id;
        EXPECT_EQ(label->text().toStdString(), text) << id;
    }
    EXPECT_EQ(dlg::control(&dialog, IDC_PATIENT_ID_LABEL)->property("text").toString(),
              "Patient ID");
    EXPECT_EQ(dlg::control(&dialog, IDC_MOVE_DESTINATION_LABEL)->property("text").toString(),
              "Move Destination AE Title");

    AboutDialog about(&dialog);
    EXPECT_EQ(about.windowTitle().toStdString(), "About lookup_desk");
    EXPECT_EQ(texts(about), (std::set<std::string>{"lookup_desk Version 1.0", "OK"}));
}

TEST(Dialog, TheMenuEntryOpensTheAboutBox) {
    app();
    LookupDeskDialog dialog;
    dialog.show();
    std::string shown;
    QTimer::singleShot(0, &dialog, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            shown = modal->windowTitle().toStdString();
            modal->close();
        }
    });
    dialog.actions().last()->trigger();
    EXPECT_EQ(shown, "About lookup_desk");
}

TEST(Dialog, EditsTakeOnlyWhatReachesTheServerAsTyped) {
    app();
    LookupDeskDialog dialog;
    const std::string long64(64, 'x'), long130(130, 'y');
    struct Case {
        int id;
        QString typed;
        QString kept;
        const char* wire; // what the handlers read
    };
    const Case cases[] = {
        {IDC_PATIENT_NAME, QString::fromUtf8("M\u00fcller^J"), QString::fromUtf8("M\u00fcller^J"),
         "M\xfcller^J"},
        // A character outside the wire's set would go out as "?", a wildcard.
        {IDC_PATIENT_NAME, QString::fromUtf8("Doe\u0416"), "Doe", "Doe"},
        {IDC_PATIENT_ID, QString::fromStdString(long64), QString(63, 'x'), nullptr},
        {IDC_MOVE_DESTINATION, QString::fromStdString(long130), QString(126, 'y'), nullptr},
    };
    for (const auto& c : cases) {
        auto* edit = qobject_cast<QLineEdit*>(dlg::control(&dialog, c.id));
        edit->clear();
        for (QChar ch : c.typed) // as key presses, beyond what keyClicks can name
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        EXPECT_EQ(edit->text().toStdString(), c.kept.toStdString()) << c.id;
        if (c.wire == nullptr) continue;
        char text[64];
        dlg::dlgItemText(&dialog, c.id, text, sizeof text);
        EXPECT_STREQ(text, c.wire);
    }
}

class DialogWithServer : public testing::Test {
  protected:
    void SetUp() override {
        app();
        port_ = ldtest::freePort();
        dir_ = ldtest::makeTempDir("dialog");
        log_ = dir_ + "/server.log";
        pid_ = ldtest::spawnProcess({std::string(LD_BINARY_DIR) + "/apps/demo_server/demo_server",
                                     "--port", std::to_string(port_)},
                                    dir_, log_);
        ASSERT_TRUE(ldtest::waitForPort(port_, pid_)) << ldtest::readFile(log_);
        DialogDefaults d{"127.0.0.1", QString::number(port_), "DEMO_QR", "LOOKUP_DESK",
                         "DEMO_DEST"};
        dialog_ = new LookupDeskDialog(d);
        dialog_->show();
    }
    void TearDown() override {
        delete dialog_;
        ldtest::stopProcess(pid_);
    }

    QListWidget* list(int id) { return qobject_cast<QListWidget*>(dlg::control(dialog_, id)); }
    void type(int id, const char* text) {
        qobject_cast<QLineEdit*>(dlg::control(dialog_, id))->setText(QString::fromLatin1(text));
    }
    void click(int id) { QTest::mouseClick(dlg::control(dialog_, id), Qt::LeftButton); }
    void doubleClickRow(int id, int row) {
        QListWidget* l = list(id);
        QPoint at = l->visualItemRect(l->item(row)).center();
        QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(l->viewport(), Qt::LeftButton, {}, at);
    }
    std::vector<std::string> rows(int id) {
        std::vector<std::string> out;
        for (int i = 0; i < list(id)->count(); ++i)
            out.push_back(list(id)->item(i)->text().toStdString());
        return out;
    }
    size_t serverLines(const std::string& start) {
        std::string log = ldtest::readFile(log_);
        size_t n = 0;
        for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
            ++n;
        return n;
    }

    int port_ = 0;
    pid_t pid_ = -1;
    std::string dir_, log_;
    LookupDeskDialog* dialog_ = nullptr;
};

TEST_F(DialogWithServer, SearchListsRowsInServerOrder) {
    type(IDC_PATIENT_NAME, "");
    click(IDC_PATIENT_SEARCH);
    std::vector<std::string> r = rows(IDC_PATIENT_LIST);
    ASSERT_EQ(r.size(), 6u) << ldtest::readFile(log_);
    EXPECT_EQ(r[0], "DEMO001          Curie^Marie                    18671107    ");
    EXPECT_EQ(r[5], "DEMO006          Doe^John                                   ");

    type(IDC_PATIENT_NAME, "nightingale");
    click(IDC_PATIENT_SEARCH);
    r = rows(IDC_PATIENT_LIST);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].substr(0, 7), "DEMO004");
}

TEST_F(DialogWithServer, MoveWithoutAStudySelectedSendsNothing) {
    click(IDC_MOVE_STUDY);
    click(IDC_PATIENT_SEARCH);
    doubleClickRow(IDC_PATIENT_LIST, 0);
    ASSERT_EQ(list(IDC_STUDY_LIST)->count(), 2);
    list(IDC_STUDY_LIST)->clearSelection();
    size_t before = serverLines("Association from");
    click(IDC_MOVE_STUDY);
    EXPECT_EQ(serverLines("Association from"), before);
    EXPECT_EQ(serverLines("C-MOVE"), 0u);
}

TEST_F(DialogWithServer, MoveActsOnTheDoubleClickedPatientAfterAnotherSearch) {
    click(IDC_PATIENT_SEARCH);
    doubleClickRow(IDC_PATIENT_LIST, 2); // DEMO003, two studies
    EXPECT_EQ(
        rows(IDC_STUDY_LIST),
        (std::vector<std::string>{"A3001            1                20220101      CR",
                                  "A3002            2                20230315      MG MG MG MG"}));
    EXPECT_STREQ(dialog_->selectedPatient().patientID, "DEMO003");

    // A search finding nothing empties the patients and keeps the studies.
    type(IDC_PATIENT_NAME, "Nobody");
    click(IDC_PATIENT_SEARCH);
    EXPECT_EQ(list(IDC_PATIENT_LIST)->count(), 0);
    EXPECT_EQ(list(IDC_STUDY_LIST)->count(), 2);

    list(IDC_STUDY_LIST)->setCurrentRow(1);
    click(IDC_MOVE_STUDY);
    EXPECT_EQ(serverLines("C-MOVE at STUDY level of study 2.25."), 1u) << ldtest::readFile(log_);
    EXPECT_EQ(serverLines(".1.3.2 to DEMO_DEST: nothing sent"), 1u) << ldtest::readFile(log_);
    CONDITION top;
    char text[8];
    EXPECT_EQ(COND_TopCondition(&top, text, sizeof text), COND_NORMAL); // emptied after a move
}

TEST(DemoMatching, KeysAgainstValues) {
    struct Case {
        DCM_Tag tag;
        const char* key;
        const char* value;
        bool match;
    };
    const Case cases[] = {
        {0x00100010, "", "Curie^Marie", true},        {0x00100010, "*", "", true},
        {0x00100010, "curie*", "Curie^Marie", true},  {0x00100010, "C?rie^M*", "Curie^Marie", true},
        {0x00100010, "Curie", "Curie^Marie", false},  {0x00100020, "demo001", "DEMO001", false},
        {0x00100030, "18671107", "18671107", true},   {0x00100030, "1800-1900", "18671107", true},
        {0x00100030, "19000101-", "18671107", false}, {0x00100030, "-19000101", "", false},
        {0x0020000D, "1.2.3", "1.2.3", true},         {0x0020000D, "1.2.*", "1.2.3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(demo::matches(c.tag, c.key, c.value), c.match) << c.key << " / " << c.value;
}

} // namespace
