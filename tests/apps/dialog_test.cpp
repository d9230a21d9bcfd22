// The dialog on Qt's offscreen platform against the demo server and scripted
// servers: texts of the form, search, double-click, move, what each leaves
// alone, and what the window does while an operation runs on its worker.
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/demo_server/demo_data.h"
#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "apps/scripted_server.h"
#include "support/process.h"
#include "support/qt_app.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this hook up by its fixed name, hence the C linkage, and reads the
    // string as its suppression list. A leak whose stack passes through the matching library is
    // dropped from the report, while leaks elsewhere still count.
    return "leak:libfontconfig.so\n";
}

namespace {

using apptest::ScriptedResponse;
using apptest::ScriptedServer;
using apptest::ServerScript;

// Widgets and fonts need a QApplication to exist first, so the tests that build a dialog call this
// before anything else, either in their body or in the fixture's SetUp().
QApplication* app() {
    return ldtest::testApplication("dialog_test", true);
}

// Runs the event loop until the condition holds or the limit passes.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 30000) {
    // The condition is tested before the clock, so one that already holds returns true without
    // running the event loop. The limit is looked at between waits, so a slow condition can
    // overrun it a little.
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds) return false;
        // Waiting has to run the event loop, not just sleep: the dialog lives on this thread and
        // could otherwise neither repaint nor take in queued events, and the condition might not
        // come true.
        QTest::qWait(5);
    }
    return true;
}

// Gathers captions at any depth below the widget, hidden ones included. The set removes duplicates
// and order, so a caption used twice counts once and the layout can be rearranged freely. Labels
// without text are skipped; buttons are not.
std::set<std::string> texts(const QWidget& dialog) {
    std::set<std::string> out;
    for (auto* l : dialog.findChildren<QLabel*>())
        if (!l->text().isEmpty()) out.insert(l->text().toStdString());
    for (auto* b : dialog.findChildren<QPushButton*>())
        out.insert(b->text().toStdString());
    return out;
}

// The pattern has to cover the whole text: "\\d{8}-\\d{8}" accepts "20240101-20241231" but not the
// same range with a word after it.
bool matches(const std::string& text, const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(QString::fromStdString(text))
        .hasMatch();
}

// The result is null when the control with this id is not a W. Callers dereference it at once, so
// W must be the control's own class or a base of it.
template <class W> W* widget(QWidget* dialog, int id) {
    return qobject_cast<W*>(dlg::control(dialog, id));
}

TEST(Dialog, TextsOfTheFormAndTheAboutBox) {
    app();
    LookupDeskDialog dialog;
    EXPECT_EQ(dialog.windowTitle().toStdString(), "lookup_desk");
    // The whole set is compared, so a caption added to the form, removed from it or reworded fails
    // here until this list is changed too.
    EXPECT_EQ(texts(dialog),
              (std::set<std::string>{"Image Server Host", "Image Server Port", "Called AE Title",
                                     "Calling AE TItle", "Patient ID", "Patient Name (Last^First)",
                                     "Birth Date", "Move Destination AE Title", "Patient Search",
                                     "Move Study", "Cancel", "Stop", "Patients", "Studies",
                                     // the server check, the model and the study search
                                     "Verify", "Query Model", "Character Set", "Study Date",
                                     "Modality", "Accession Number", "Study Description",
                                     "Referring Physician", "Study Search",
                                     // the server book's chooser
                                     "Saved server", "Save as...", "Edit...", "Delete",
                                     // retrieve to this machine
                                     "Retrieve", "Receiver..."}));
    // (the sort boxes are QComboBoxes: no label text)
    ASSERT_FALSE(dialog.actions().isEmpty());
    // Both this test and the next one reach the entry as the last action of the dialog, so an
    // action added after it would break them. The ampersand marks the mnemonic and is part of the
    // text.
    EXPECT_EQ(dialog.actions().last()->text().toStdString(), "&About lookup_desk...");
    // Without a DialogDefaults argument the connection fields and the search fields start out
    // empty.
    for (int id : {IDC_HOST, IDC_PORT, IDC_CALLED_AE, IDC_CALLING_AE, IDC_PATIENT_ID,
                   IDC_PATIENT_NAME, IDC_BIRTH_DATE, IDC_MOVE_DESTINATION})
        EXPECT_EQ(widget<QLineEdit>(&dialog, id)->text(), QString());

    // Each edit sits with its own label; two labels have ids of their own.
    const std::pair<int, const char*> labelled[] = {
        {IDC_HOST, "Image Server Host"},    {IDC_PORT, "Image Server Port"},
        {IDC_CALLED_AE, "Called AE Title"}, {IDC_CALLING_AE, "Calling AE TItle"},
        {IDC_PATIENT_ID, "Patient ID"},     {IDC_PATIENT_NAME, "Patient Name (Last^First)"},
        {IDC_BIRTH_DATE, "Birth Date"},     {IDC_MOVE_DESTINATION, "Move Destination AE Title"},
    };
    for (const auto& [id, text] : labelled) {
        QWidget* edit = dlg::control(&dialog, id);
        // The label is found through its buddy link and not by position. It stays null when no
        // label names this edit, and the assertion below then leaves the test before the pointer
        // is used.
        const QLabel* label = nullptr;
        for (auto* l : dialog.findChildren<QLabel*>())
            if (l->buddy() == edit) label = l;
        ASSERT_NE(label, nullptr) << id;
        EXPECT_EQ(label->text().toStdString(), text) << id;
    }
    // Reading "text" as a property avoids casting to the widget's class; QLabel, QLineEdit and
    // QPushButton all have a property of that name.
    EXPECT_EQ(dlg::control(&dialog, IDC_PATIENT_ID_LABEL)->property("text").toString(),
              "Patient ID");
    EXPECT_EQ(dlg::control(&dialog, IDC_MOVE_DESTINATION_LABEL)->property("text").toString(),
              "Move Destination AE Title");
    // Nothing runs: nothing to stop.
    EXPECT_FALSE(widget<QPushButton>(&dialog, IDC_STOP)->isEnabled());

    // The box is a child of the dialog, but texts() searches downwards from the box, so the
    // captions of the form do not get into the comparison.
    AboutDialog about(&dialog);
    EXPECT_EQ(about.windowTitle().toStdString(), "About lookup_desk");
    EXPECT_EQ(texts(about), (std::set<std::string>{"lookup_desk Version 1.0", "OK"}));
}

TEST(Dialog, TheMenuEntryOpensTheAboutBox) {
    app();
    LookupDeskDialog dialog;
    dialog.show();
    std::string shown;
    // This has to be queued before the trigger: a modal box runs its own event loop and holds up
    // the trigger() call until it is closed. The timer fires inside that loop, notes the title and
    // closes the box. If no modal window is up by then, the string stays empty and the comparison
    // fails.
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
    // Both strings are longer than what their edits keep: the patient ID stops at 63 of 64
    // characters, the move destination at 126 of 130.
    const std::string long64(64, 'x'), long130(130, 'y');
    struct Case {
        int id;
        QString typed;
        QString kept;
        const char* wire; // what the handlers read
    };
    // A null in the last column means that only the text left in the edit is compared, without
    // reading it back through dlgItemText().
    const Case cases[] = {
        // Any character; the operations choose the set it goes out in.
        {IDC_PATIENT_NAME, QString::fromUtf8("M\u00fcller^J"), QString::fromUtf8("M\u00fcller^J"),
         "M\xc3\xbcller^J"},
        {IDC_PATIENT_NAME, QString::fromUtf8("Doe\u0416"), QString::fromUtf8("Doe\u0416"),
         "Doe\xd0\x96"},
        // What the field holds is bytes of UTF-8: 31 of these (62 bytes), not 40.
        {IDC_PATIENT_NAME, QString(40, QChar(0x0416)), QString(31, QChar(0x0416)), nullptr},
        {IDC_PATIENT_ID, QString::fromStdString(long64), QString(63, 'x'), nullptr},
        {IDC_MOVE_DESTINATION, QString::fromStdString(long130), QString(126, 'y'), nullptr},
    };
    for (const auto& c : cases) {
        auto* edit = widget<QLineEdit>(&dialog, c.id);
        edit->clear();
        // Each character arrives as its own key click, because setText() does not pass through a
        // validator as typing does. A refused character leaves those typed before it in place,
        // which is how the too long inputs end up as a prefix.
        for (QChar ch : c.typed) // as key presses, beyond what keyClicks can name
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        EXPECT_EQ(edit->text().toStdString(), c.kept.toStdString()) << c.id;
        if (c.wire == nullptr) continue;
        char text[64];
        // The text comes back as UTF-8, so byte and character counts differ: the eight characters
        // of the first case are nine bytes, since the u with diaeresis takes two.
        dlg::dlgItemText(&dialog, c.id, text, sizeof text);
        EXPECT_STREQ(text, c.wire);
    }
}

// The font is chosen by what it draws: where the named family is missing
// or proportional, the rows still get one advance for every character.
TEST(Dialog, TheListFontHasOneAdvanceForEveryCharacter) {
    app();
    // The families are a fixed one, a proportional one and one that does not exist, so the choice
    // is tested with and without a usable name.
    for (const char* family : {"Courier New", "DejaVu Sans", "No Such Family"}) {
        SCOPED_TRACE(family);
        EXPECT_TRUE(dlg::hasFixedAdvances(dlg::fixedFont(family, 10)));
    }
    // The counter-check: the proportional family asked for directly must be recognised as such.
    // Without it, a hasFixedAdvances() that returned true for everything would pass the loop
    // above.
    QFont proportional(QStringLiteral("DejaVu Sans"), 10);
    EXPECT_FALSE(dlg::hasFixedAdvances(proportional));
}

// The window at 96, 120 and 144 dpi: the first size fits the screen (less
// room for a title bar and a panel) and so does the smallest, with every
// control of the form still inside it.
TEST(Window, FitsTheScreenAtEachScale) {
    app();
    struct Case {
        const char* scale;
        int width, height; // the screen, in its own pixels
    };
    // The form has to fit the screen size divided by the scale. After the 70 pixels taken off the
    // height, the last case leaves about 853 by 553 unscaled pixels (1280 / 1.5 and 830 / 1.5),
    // which makes it the tightest of the three.
    const Case cases[] = {{"1", 1024, 768}, {"1.25", 1366, 768}, {"1.5", 1280, 900}};
    const std::string dir = ldtest::makeTempDir("window");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        const int availableHeight = c.height - 70;
        const std::string config = dir + "/screen.json";
        QFile file(QString::fromStdString(config));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One screen is described at 96 dpi with a pixel ratio of 1, so the scaling comes from
        // QT_SCALE_FACTOR alone and is not applied twice.
        file.write(
            QStringLiteral("{\"screens\": [{\"name\": \"s\", \"x\": 0, \"y\": 0, \"width\": %1, "
                           "\"height\": %2, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, "
                           "\"dpr\": 1}]}")
                .arg(c.width)
                .arg(availableHeight)
                .toUtf8());
        file.close();
        const std::string picture = dir + "/window.png";
        // The same file name serves each round. Were the old picture left in place, a run that
        // wrote nothing would be judged by the picture of the scale before it.
        QFile::remove(QString::fromStdString(picture));
        // Qt reads the scale factor and the platform when the application object is created. This
        // process already has one, so each scale is tried in a fresh process that saves a picture
        // of its window.
        const std::string command = std::string("QT_SCALE_FACTOR=") + c.scale +
                                    " QT_QPA_PLATFORM=offscreen:configfile=" + config + " " +
                                    LD_BINARY_DIR + "/apps/lookup_desk/lookup_desk --screenshot " +
                                    picture + " >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0);
        QImage image(QString::fromStdString(picture));
        ASSERT_FALSE(image.isNull());
        // The picture is measured in the screen's own pixels, so it compares directly with the
        // screen's size, without the scale factor.
        EXPECT_LE(image.width(), c.width);
        EXPECT_LE(image.height(), availableHeight);
        // The natural size is no squeeze: at least the smallest the form allows.
        LookupDeskDialog dialog;
        // The dialog built here reports its smallest size unscaled, so it is multiplied by the
        // factor before it is compared with the picture or the screen.
        const double f = atof(c.scale);
        const QSize smallest = dialog.minimumSizeHint();
        // The extra pixel allows for rounding: a smallest width of 601 at 1.25 is 751.25, which a
        // picture 751 pixels wide should still satisfy.
        EXPECT_GE(image.width() + 1, smallest.width() * f);
        EXPECT_LE(smallest.width() * f, c.width);
        EXPECT_LE(smallest.height() * f, availableHeight);
    }
    // At its smallest, every control is inside the window and has room.
    LookupDeskDialog dialog;
    dialog.show();
    dialog.resize(dialog.minimumSizeHint());
    // Lets pending resize and layout events run, so that the positions read below belong to the
    // new size.
    QTest::qWait(0);
    for (int id : {IDC_HOST, IDC_PORT, IDC_CALLED_AE, IDC_CALLING_AE, IDC_PATIENT_ID,
                   IDC_PATIENT_NAME, IDC_BIRTH_DATE, IDC_MOVE_DESTINATION, IDC_PATIENT_SEARCH,
                   IDC_MOVE_STUDY, IDC_PATIENT_LIST, IDC_STUDY_LIST, IDC_CANCEL, IDC_STOP}) {
        QWidget* w = dlg::control(&dialog, id);
        // Controls may sit inside nested frames, so their origin is mapped into the dialog's
        // coordinates first. The containment test then requires the whole rectangle to be inside,
        // not just a corner.
        const QRect at(w->mapTo(&dialog, QPoint(0, 0)), w->size());
        EXPECT_TRUE(dialog.rect().contains(at)) << id;
        EXPECT_GE(w->width(), w->minimumSizeHint().width()) << id;
    }
    // The lists take what the window gains.
    auto* list = dlg::control(&dialog, IDC_PATIENT_LIST);
    const int before = list->height();
    dialog.resize(dialog.width() + 200, dialog.height() + 200);
    QTest::qWait(0);
    // Of the 200 pixels added to the height, more than 150 must go to the list; the rest of the
    // form may take what remains.
    EXPECT_GT(list->height(), before + 150);
}

// Gives each test a demo server process of its own, on a free port and with its log in a fresh
// directory. Tests drive the dialog through the helpers below and then check two sides: what the
// window shows, and what the server's log says it was asked.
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
        // The dialog is opened after the port answers, because a search sent earlier could be
        // refused. If this assertion fails, the test body is skipped but TearDown() still runs,
        // with dialog_ null, which delete accepts.
        ASSERT_TRUE(ldtest::waitForPort(port_, pid_)) << ldtest::readFile(log_);
        open(port_);
    }
    void TearDown() override {
        // The dialog goes first, while the server it may be connected to is still running.
        delete dialog_;
        ldtest::stopProcess(pid_);
    }

    // May be called again within a test to start over against another port. The old dialog is
    // deleted with its lists, so widget pointers taken before the call must not be used after it.
    void open(int port) {
        delete dialog_;
        DialogDefaults d{"127.0.0.1", QString::number(port), "DEMO_QR", "LOOKUP_DESK", "DEMO_DEST"};
        dialog_ = new LookupDeskDialog(d);
        dialog_->show();
    }
    QListView* list(int id) { return widget<QListView>(dialog_, id); }
    // Replaces the text directly, with no key events, so what typing itself allows or refuses is
    // not tested through this helper.
    void type(int id, const char* text) {
        widget<QLineEdit>(dialog_, id)->setText(QString::fromLatin1(text));
    }
    // Clicks, then lets the operation it started run to its end.
    void click(int id) {
        // The wait relies on busy() being true by the time mouseClick() returns. A click that
        // starts nothing passes straight through. On a time-out the assertion leaves this helper
        // but not the calling test, which goes on with the failure recorded.
        QTest::mouseClick(dlg::control(dialog_, id), Qt::LeftButton);
        ASSERT_TRUE(waitFor([this] { return !dialog_->busy(); }));
    }
    void doubleClickRow(int id, int row) {
        QListView* l = list(id);
        // visualRect() is given in the viewport's coordinates, so the events are sent to the
        // viewport and not to the list itself.
        QPoint at = l->visualRect(l->model()->index(row, 0)).center();
        // A user's double-click begins with an ordinary click, which can select the row; sending
        // both keeps the order of events a real mouse would give.
        QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(l->viewport(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(waitFor([this] { return !dialog_->busy(); }));
    }
    void select(int id, int row) { list(id)->setCurrentIndex(list(id)->model()->index(row, 0)); }
    // Returns the rows in the order shown, so the result changes with the sort box and not just
    // with a new search.
    std::vector<std::string> rows(int id) {
        std::vector<std::string> out;
        for (int i = 0; i < dlg::listBoxCount(dialog_, id); ++i)
            out.push_back(dlg::listBoxText(dialog_, id, i).toStdString());
        return out;
    }
    std::string text(int id) {
        return dlg::control(dialog_, id)->property("text").toString().toStdString();
    }
    // Counts occurrences anywhere in the log, not just at line starts, so callers can pass a
    // fragment from the middle of a line. The log is read anew at each call; tests that need the
    // effect of one step take the count before it and compare.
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
    // Values are padded to fixed columns. The patient in the last row has no birth date, and
    // blanks hold its place so that the row keeps the common length.
    EXPECT_EQ(r[0], "DEMO001          Curie^Marie                    18671107    ");
    EXPECT_EQ(r[5], "DEMO006          Doe^John                                   ");
    EXPECT_EQ(text(IDC_PATIENT_HEADER), "6 patients");
    EXPECT_EQ(text(IDC_STATUS), "6 patients");
    EXPECT_FALSE(dlg::control(dialog_, IDC_STATUS_MARKER)->isVisible());

    type(IDC_PATIENT_NAME, "nightingale");
    click(IDC_PATIENT_SEARCH);
    r = rows(IDC_PATIENT_LIST);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].substr(0, 7), "DEMO004");

    // Every character of a row is drawn with one advance, so columns line up.
    const QFontMetricsF m(list(IDC_PATIENT_LIST)->font());
    // Spaces, digits, letters and the caret in the row are each measured against the letter M; one
    // odd width would shift the columns after it.
    for (QChar ch : dlg::listBoxText(dialog_, IDC_PATIENT_LIST, 0))
        EXPECT_EQ(m.horizontalAdvance(ch), m.horizontalAdvance(QLatin1Char('M')))
            << int(ch.unicode());
}

TEST_F(DialogWithServer, MoveWithoutAStudySelectedSendsNothing) {
    // Nothing has been searched yet, so this first click meets an empty study list. The second one
    // below meets a filled list with no selection.
    click(IDC_MOVE_STUDY);
    click(IDC_PATIENT_SEARCH);
    doubleClickRow(IDC_PATIENT_LIST, 0);
    ASSERT_EQ(dlg::listBoxCount(dialog_, IDC_STUDY_LIST), 2);
    // Clearing the selection does not reset a current row the view may have, so the move has to go
    // by what is selected.
    list(IDC_STUDY_LIST)->clearSelection();
    // Taken after the searches, which open associations of their own. The C-MOVE count needs no
    // such baseline: it must be zero over the whole test, the first click included.
    size_t before = serverLines("Association from LOOKUP_DESK (");
    click(IDC_MOVE_STUDY);
    EXPECT_EQ(serverLines("Association from LOOKUP_DESK ("), before);
    EXPECT_EQ(serverLines("C-MOVE"), 0u);
}

// The study list names its patient, whatever is searched later, and a move
// acts on that patient.
TEST_F(DialogWithServer, TheStudyListIsHeadedByItsPatientWhomTheMoveActsOn) {
    click(IDC_PATIENT_SEARCH);
    doubleClickRow(IDC_PATIENT_LIST, 2); // DEMO003, two studies
    EXPECT_EQ(
        rows(IDC_STUDY_LIST),
        (std::vector<std::string>{"A3001            1                20220101      CR",
                                  "A3002            2                20230315      MG MG MG MG"}));
    EXPECT_STREQ(dialog_->selectedPatient().patientID, "DEMO003");
    EXPECT_EQ(text(IDC_STUDY_HEADER), "2 studies of DEMO003 Lovelace^Ada");

    // A search finding nothing empties the patients and keeps the studies.
    type(IDC_PATIENT_NAME, "Nobody");
    click(IDC_PATIENT_SEARCH);
    EXPECT_EQ(dlg::listBoxCount(dialog_, IDC_PATIENT_LIST), 0);
    EXPECT_EQ(dlg::listBoxCount(dialog_, IDC_STUDY_LIST), 2);
    EXPECT_EQ(text(IDC_STUDY_HEADER), "2 studies of DEMO003 Lovelace^Ada");
    EXPECT_EQ(text(IDC_PATIENT_HEADER), "0 patients");

    select(IDC_STUDY_LIST, 1);
    click(IDC_MOVE_STUDY);
    // The study's UID is checked by its beginning here and by its ending in the next search, which
    // leaves the part between them open.
    EXPECT_EQ(serverLines("C-MOVE at STUDY level of study 2.25."), 1u) << ldtest::readFile(log_);
    EXPECT_EQ(serverLines(".1.3.2 to DEMO_DEST: 4 instances"), 1u) << ldtest::readFile(log_);
    EXPECT_EQ(text(IDC_STATUS), "Move to DEMO_DEST finished: 4 completed, 0 failed, 0 warnings");
    CONDITION top;
    char text[8];
    EXPECT_EQ(COND_TopCondition(&top, text, sizeof text), COND_NORMAL); // emptied after a move
}

// Enter in a field searches, Enter on a patient lists its studies, and Tab
// goes from one frame to the next as they are drawn.
TEST_F(DialogWithServer, TheKeyboardSearchesOpensAndMovesInOrder) {
    auto* name = widget<QLineEdit>(dialog_, IDC_PATIENT_NAME);
    name->setFocus();
    // Two lower-case letters are enough to leave one row, the patient Curie^Marie.
    QTest::keyClicks(name, "cu");
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(waitFor([this] { return !dialog_->busy(); }));
    ASSERT_EQ(rows(IDC_PATIENT_LIST).size(), 1u);
    // Exactly one request shows that Enter in the field did not also press a button and search a
    // second time.
    EXPECT_EQ(serverLines("C-FIND"), 1u);

    QListView* patients = list(IDC_PATIENT_LIST);
    patients->setFocus();
    select(IDC_PATIENT_LIST, 0);
    QTest::keyClick(patients, Qt::Key_Return);
    ASSERT_TRUE(waitFor([this] { return !dialog_->busy(); }));
    EXPECT_EQ(text(IDC_STUDY_HEADER), "2 studies of DEMO001 Curie^Marie");

    // Each entry is checked against the one before it, so a control that takes Tab focus cannot be
    // put between two of these without being added here. What comes before the first entry or
    // after the last is not checked.
    const int order[] = {IDC_HOST,
                         IDC_PORT,
                         IDC_CALLED_AE,
                         IDC_CALLING_AE,
                         IDC_MODEL,
                         IDC_CHARACTER_SET,
                         IDC_FAST_LISTING,
                         IDC_VERIFY,
                         IDC_PATIENT_ID,
                         IDC_PATIENT_NAME,
                         IDC_BIRTH_DATE,
                         IDC_PATIENT_SEARCH,
                         IDC_STUDY_DATE,
                         IDC_DATE_PRESET,
                         IDC_MODALITY,
                         IDC_ACCESSION,
                         IDC_STUDY_DESCRIPTION,
                         IDC_REFERRING,
                         IDC_STUDY_SEARCH,
                         IDC_MOVE_DESTINATION,
                         IDC_MOVE_STUDY,
                         IDC_RETRIEVE,
                         IDC_RECEIVER_SETTINGS,
                         IDC_PATIENT_LIST,
                         IDC_STUDY_LIST};
    // Where Tab goes: the next widget in the chain that takes focus by Tab.
    auto next = [](QWidget* w) {
        // The focus chain is a ring, so starting from a visible, enabled widget that takes Tab,
        // the loop ends at that widget at the latest. Disabled controls are passed over, which is
        // why the Stop button of an idle dialog cannot turn up.
        do
            w = w->nextInFocusChain();
        while (!((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled()));
        return w;
    };
    // An editable box takes the focus in its line.
    auto focused = [this](int id) {
        QWidget* w = dlg::control(dialog_, id);
        auto* box = qobject_cast<QComboBox*>(w);
        return box != nullptr && box->isEditable() ? box->lineEdit() : w;
    };
    for (size_t i = 1; i < std::size(order); i++)
        EXPECT_EQ(next(focused(order[i - 1])), focused(order[i])) << order[i - 1];
}

TEST_F(DialogWithServer, VerifySaysHowLongTheServerTookOrWhyNot) {
    const size_t before = serverLines("Association from LOOKUP_DESK (");
    click(IDC_VERIFY);
    // The time differs from run to run, so the text is matched by a pattern; the digits must be
    // there, their value is left open.
    EXPECT_TRUE(matches(text(IDC_STATUS), "server answered in \\d+ ms")) << text(IDC_STATUS);
    EXPECT_FALSE(dlg::control(dialog_, IDC_STATUS_MARKER)->isVisible());
    EXPECT_EQ(serverLines("Association from LOOKUP_DESK ("), before + 1);
    EXPECT_EQ(dlg::listBoxCount(dialog_, IDC_PATIENT_LIST), 0) << "no list is touched";

    type(IDC_CALLED_AE, "WRONG_AE");
    click(IDC_VERIFY);
    EXPECT_EQ(text(IDC_STATUS),
              "Association rejected (permanent, service user): called AE title not recognised");
    EXPECT_TRUE(dlg::control(dialog_, IDC_STATUS_MARKER)->isVisible());
}

// The study keys list studies of every patient; a move then acts on the
// selected match's own patient, and a date that is no date is never sent.
TEST_F(DialogWithServer, StudySearchListsMatchesAcrossPatients) {
    // The range mixes both spellings, 2024-01-01 and 20241231, so the dash that separates the two
    // days has to be told apart from the dashes inside the first one.
    type(IDC_STUDY_DATE, "2024-01-01-20241231");
    type(IDC_MODALITY, "CT");
    click(IDC_STUDY_SEARCH);
    ASSERT_EQ(rows(IDC_STUDY_LIST).size(), 2u) << text(IDC_STATUS);
    EXPECT_EQ(text(IDC_STUDY_HEADER), "2 studies found");
    EXPECT_EQ(text(IDC_STATUS), "2 studies (Study Root)");
    EXPECT_TRUE(dialog_->studyListShowsMatches());
    // The order of the two matches is not assumed; the row is looked up by its text. rfind() with
    // position 0 can match only at the very start, which makes it a test for a prefix. If neither
    // row fits, the index stays -1 and the assertion stops the test before it is used.
    int curie = -1;
    for (int i = 0; i < 2; ++i)
        if (rows(IDC_STUDY_LIST)[static_cast<size_t>(i)].rfind("DEMO001          Curie^Marie", 0) ==
            0)
            curie = i;
    ASSERT_GE(curie, 0) << rows(IDC_STUDY_LIST)[0];

    select(IDC_STUDY_LIST, curie);
    click(IDC_MOVE_STUDY);
    EXPECT_EQ(serverLines(".1.1.1 to DEMO_DEST: 7 instances"), 1u) << ldtest::readFile(log_);

    // A preset fills the date as a range; a typed date that is no day is refused.
    auto* presets = widget<QComboBox>(dialog_, IDC_DATE_PRESET);
    presets->setCurrentIndex(3);
    // Setting the index from code emits currentIndexChanged but not activated, which QComboBox
    // keeps for a choice made by the user. Emitting it by hand stands in for that choice.
    emit presets->activated(3);
    EXPECT_TRUE(matches(text(IDC_STUDY_DATE), "\\d{8}-\\d{8}")) << text(IDC_STUDY_DATE);
    const size_t before = serverLines("Association from LOOKUP_DESK (");
    // Well formed but not a day: February 2024 has 29 days. A check of the digits alone would let
    // it through, and the unchanged association count below shows that it was stopped before
    // anything was sent.
    type(IDC_STUDY_DATE, "2024-02-30");
    click(IDC_STUDY_SEARCH);
    EXPECT_EQ(text(IDC_STATUS), "Study date \"2024-02-30\" is not a date: type YYYYMMDD or "
                                "YYYY-MM-DD, or a range FROM-TO");
    EXPECT_TRUE(dlg::control(dialog_, IDC_STATUS_MARKER)->isVisible());
    EXPECT_EQ(serverLines("Association from LOOKUP_DESK ("), before);

    // Listing a patient's studies makes the list that patient's again.
    click(IDC_PATIENT_SEARCH);
    // Until now the list held matches of several patients. Opening one patient must reset both the
    // flag and the header, since a move takes its patient from what the list stands for.
    doubleClickRow(IDC_PATIENT_LIST, 1);
    EXPECT_FALSE(dialog_->studyListShowsMatches());
    EXPECT_EQ(text(IDC_STUDY_HEADER), "1 study of DEMO002 Turing^Alan");
}

// Sorted rows keep their fixed pitch, and the listing and the move act on
// the record the user sees selected.
TEST_F(DialogWithServer, SortedListsActOnTheRowSelected) {
    click(IDC_PATIENT_SEARCH);
    // Kept to show later that going back to the first sort entry restores the order received, and
    // does not merely sort by another column.
    const std::vector<std::string> received = rows(IDC_PATIENT_LIST);
    widget<QComboBox>(dialog_, IDC_PATIENT_SORT)->setCurrentIndex(1); // by name
    std::vector<std::string> byName = rows(IDC_PATIENT_LIST);
    ASSERT_EQ(byName.size(), 6u);
    EXPECT_EQ(byName[0].rfind("DEMO001          Curie^Marie ", 0), 0u) << byName[0];
    EXPECT_EQ(byName[1].rfind("DEMO006          Doe^John ", 0), 0u) << byName[1];
    EXPECT_EQ(byName[5].rfind("DEMO002          Turing^Alan ", 0), 0u) << byName[5];
    // Row 1 is now DEMO006, which came last from the server, while row 1 in server order is
    // DEMO002. Using the row number as an index into the received records would list the wrong
    // patient's studies.
    doubleClickRow(IDC_PATIENT_LIST, 1);
    EXPECT_EQ(text(IDC_STUDY_HEADER), "1 study of DEMO006 Doe^John");
    widget<QComboBox>(dialog_, IDC_PATIENT_SORT)->setCurrentIndex(0);
    EXPECT_EQ(rows(IDC_PATIENT_LIST), received) << "server order again";

    type(IDC_STUDY_DATE, "20240101-20241231");
    type(IDC_MODALITY, "CT");
    // The sort is chosen before the search this time, so rows that arrive later must also be
    // placed in the order the box asks for.
    widget<QComboBox>(dialog_, IDC_STUDY_SORT)->setCurrentIndex(1); // by date
    click(IDC_STUDY_SEARCH);
    ASSERT_EQ(rows(IDC_STUDY_LIST).size(), 2u);
    EXPECT_EQ(rows(IDC_STUDY_LIST)[0].substr(0, 7), "DEMO006") << "20240101 first";
    select(IDC_STUDY_LIST, 0);
    click(IDC_MOVE_STUDY);
    // The earlier date belongs to DEMO006, so the UID moved has to end in that patient's study;
    // this ties the sorted row to the request actually sent.
    EXPECT_EQ(serverLines(".1.6.1 to DEMO_DEST:"), 1u) << ldtest::readFile(log_);
}

TEST_F(DialogWithServer, TheModelChosenIsTheOneAskedAndIsSaidInTheStatusLine) {
    widget<QComboBox>(dialog_, IDC_MODEL)->setCurrentIndex(2);
    type(IDC_PATIENT_ID, "DEMO003");
    click(IDC_PATIENT_SEARCH);
    EXPECT_EQ(text(IDC_STATUS), "1 patient (Study Root)");
    ASSERT_EQ(rows(IDC_PATIENT_LIST).size(), 1u);
    EXPECT_EQ(rows(IDC_PATIENT_LIST)[0].substr(0, 7), "DEMO003");
    // The row counts the studies as they came, not as the record alone would say.
    EXPECT_EQ(rows(IDC_PATIENT_LIST)[0],
              "DEMO003          Lovelace^Ada                                2 studies");
    widget<QComboBox>(dialog_, IDC_MODEL)->setCurrentIndex(0);
    // With this box checked, the second study shows its modality once, where the ordinary listing
    // shows "MG MG MG MG", and the log must hold no request at SERIES level.
    widget<QCheckBox>(dialog_, IDC_FAST_LISTING)->setChecked(true);
    doubleClickRow(IDC_PATIENT_LIST, 0);
    EXPECT_EQ(text(IDC_STATUS), "2 studies");
    EXPECT_EQ(rows(IDC_STUDY_LIST)[1], "A3002            2                20230315      MG");
    EXPECT_EQ(serverLines("C-FIND at SERIES level"), 0u) << ldtest::readFile(log_);
}

TEST_F(DialogWithServer, FailuresAreSaidInTheStatusLineWithAMarker) {
    // The port was free a moment ago and no server is started on it, so the connection is refused
    // at once and no time-out is involved.
    const int closed = ldtest::freePort();
    open(closed);
    click(IDC_PATIENT_SEARCH);
    EXPECT_EQ(text(IDC_STATUS), "Connection refused by 127.0.0.1:" + std::to_string(closed) +
                                    ": no server is listening on that port");
    EXPECT_TRUE(dlg::control(dialog_, IDC_STATUS_MARKER)->isVisible());
    // The header adds the failure so that an empty list after an error does not read like a search
    // that found nobody, which shows plain "0 patients".
    EXPECT_EQ(text(IDC_PATIENT_HEADER), "0 patients (the request failed)");

    open(port_);
    type(IDC_CALLED_AE, "WRONG_AE");
    click(IDC_PATIENT_SEARCH);
    EXPECT_EQ(text(IDC_STATUS),
              "Association rejected (permanent, service user): called AE title not recognised")
        << ldtest::readFile(log_);
    EXPECT_TRUE(dlg::control(dialog_, IDC_STATUS_MARKER)->isVisible());
}

// Against a server that answers slowly: the window goes on painting and
// timing, shows rows as they come, refuses to start a second operation, and
// a Stop sends one C-CANCEL naming the running request.
class DialogWithSlowServer : public testing::Test {
  protected:
    void SetUp() override { app(); }
    // Scripts a PATIENT search with the given number of matches and opens a dialog on it. The
    // delay keeps the search running long enough for a test to act in the middle of it. The second
    // argument is how many associations the server is to serve; a test that searches twice passes
    // 2.
    void start(int matches, int associations = 1) {
        std::vector<ScriptedResponse> many;
        for (int i = 0; i < matches; i++) {
            std::string id = "P"; // appended: a sum trips a false -Wrestrict of GCC 12 at -O3
            id += std::to_string(i);
            // FF00 is the DICOM status for a pending response: it carries a match and says that
            // more may follow. The two tags are Patient's Name and Patient ID.
            many.push_back(
                {0xFF00,
                 {{DCM_MAKETAG(0x0010, 0x0010), "Doe^Jane"}, {DCM_MAKETAG(0x0010, 0x0020), id}}});
        }
        ServerScript script;
        script.find = {{"PATIENT", many}};
        script.delayMilliseconds = 50;
        script.associations = associations;
        peer_ = std::make_unique<ScriptedServer>(script);
        ASSERT_TRUE(peer_->ready());
        DialogDefaults d{"127.0.0.1", QString::number(peer_->port()), "ANY", "LOOKUP_DESK", "DEST"};
        dialog_ = std::make_unique<LookupDeskDialog>(d);
        dialog_->show();
    }
    int rowCount() { return dlg::listBoxCount(dialog_.get(), IDC_PATIENT_LIST); }
    std::string text(int id) {
        return dlg::control(dialog_.get(), id)->property("text").toString().toStdString();
    }
    QPushButton* button(int id) { return widget<QPushButton>(dialog_.get(), id); }

    // Members are destroyed in reverse order, so the dialog goes before the server it talks to.
    std::unique_ptr<ScriptedServer> peer_;
    std::unique_ptr<LookupDeskDialog> dialog_;
};

// Counts the paint events of the widget it is installed on. Its filter returns false, which passes
// the event on, so the widget still paints as usual.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(DialogWithSlowServer, TheWindowLivesWhileASearchRunsAndStartsNoSecond) {
    start(12);
    int ticks = 0;
    QTimer timer;
    // The ticks are delivered by this thread's event loop. An operation that blocked the thread
    // would hold them back, so their number shows whether the window stayed alive.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    PaintCounter counter;
    widget<QListView>(dialog_.get(), IDC_PATIENT_LIST)->viewport()->installEventFilter(&counter);

    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    // The click has returned while the search still runs, so the operation does not hold up its
    // caller. The buttons must already show the busy state here, before the event loop has run
    // again.
    ASSERT_TRUE(dialog_->busy());
    EXPECT_FALSE(button(IDC_PATIENT_SEARCH)->isEnabled());
    EXPECT_FALSE(button(IDC_MOVE_STUDY)->isEnabled());
    EXPECT_TRUE(button(IDC_STOP)->isEnabled());
    // Rows appear while the search still runs; the timer and the painting go on.
    ASSERT_TRUE(waitFor([&] { return rowCount() >= 3; }));
    EXPECT_TRUE(dialog_->busy());
    EXPECT_GT(ticks, 5);
    EXPECT_GT(counter.paints, 0);
    EXPECT_NE(text(IDC_PATIENT_HEADER).find(" patients ..."), std::string::npos);
    // Neither a click, nor Enter, nor a double-click starts another operation.
    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    QTest::keyClick(widget<QLineEdit>(dialog_.get(), IDC_PATIENT_ID), Qt::Key_Return);
    // The direct call goes around the view and the disabled buttons, so the dialog itself has to
    // refuse a second operation.
    dialog_->onPatientDoubleClick();

    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    EXPECT_EQ(rowCount(), 12);
    EXPECT_EQ(text(IDC_STATUS), "12 patients");
    EXPECT_TRUE(button(IDC_PATIENT_SEARCH)->isEnabled());
    EXPECT_TRUE(peer_->finish()) << peer_->log(); // one association, one find, released
    EXPECT_EQ(apptest::occurrences(peer_->log(), "C-FIND message ID"), 1u);
}

TEST_F(DialogWithSlowServer, StopSendsOneCancelForTheRunningSearchAndKeepsTheRows) {
    start(40);
    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return rowCount() >= 2; }));
    QTest::mouseClick(button(IDC_STOP), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    EXPECT_EQ(dialog_->lastOutcome().outcomeClass, OutcomeClass::Stopped);
    // How many rows arrive before the stop takes effect depends on timing, so only the bounds are
    // fixed. The exact number is then used to check that the records, the status line and the
    // header agree with the rows shown.
    const int kept = rowCount();
    EXPECT_GE(kept, 2);
    EXPECT_LT(kept, 40);
    EXPECT_EQ(dialog_->patients()->count, kept);
    EXPECT_EQ(text(IDC_STATUS), "Stopped: " + countOf(kept, "patient", "patients") +
                                    " received before the stop; the list is incomplete");
    EXPECT_EQ(text(IDC_PATIENT_HEADER), countOf(kept, "patient", "patients") + " (incomplete)");
    EXPECT_TRUE(dlg::control(dialog_.get(), IDC_STATUS_MARKER)->isVisible());
    EXPECT_TRUE(peer_->finish()) << peer_->log();
    const std::string log = peer_->log();
    // The 18 is the length of "C-FIND message ID ", so atoi() starts at the number behind it and
    // stops at the first character that is not a digit.
    const int requested = atoi(log.c_str() + log.find("C-FIND message ID ") + 18);
    // Comparing with a list of one element checks two things: a single cancel was sent, and it
    // named the message ID of the search that was running.
    EXPECT_EQ(peer_->cancels(), std::vector<int>{requested}) << log;
    EXPECT_EQ(log.find("late C-CANCEL"), std::string::npos) << log;
}

// Escape stops what runs and leaves the window open; Cancel stops what runs
// and then closes it.
TEST_F(DialogWithSlowServer, EscapeStopsAndCancelStopsThenCloses) {
    // Two associations, one for the search ended by Escape and one for the search ended by Cancel.
    // That the second can start at all shows the dialog is usable again after a stop.
    start(40, 2);
    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return rowCount() >= 1; }));
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(dialog_->lastOutcome().outcomeClass, OutcomeClass::Stopped);

    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return rowCount() >= 1; }));
    QTest::mouseClick(button(IDC_CANCEL), Qt::LeftButton);
    EXPECT_TRUE(dialog_->isVisible()); // until the server has confirmed the stop
    // The wait is bounded by the response time-out the dialog runs with.
    ASSERT_TRUE(
        waitFor([&] { return !dialog_->isVisible(); }, waitLimits().responseSeconds * 1000));
    EXPECT_EQ(dialog_->lastOutcome().outcomeClass, OutcomeClass::Stopped);
    EXPECT_TRUE(peer_->finish()) << peer_->log();
    // The count covers both searches: one cancel from Escape and one from the Cancel button.
    EXPECT_EQ(peer_->cancels().size(), 2u) << peer_->log();
}

TEST_F(DialogWithSlowServer, AMatchWithoutPatientIdDoesNotEndTheList) {
    // The script is written out instead of calling start(), because the matches have to differ.
    // The middle one has a name but no ID; P3 comes after it, so a list that ended at the gap
    // would show one row instead of two.
    ServerScript script;
    script.find = {{"PATIENT",
                    {{0xFF00, {{DCM_MAKETAG(0x0010, 0x0020), "P1"}}},
                     {0xFF00, {{DCM_MAKETAG(0x0010, 0x0010), "Roe^Ann"}}},
                     {0xFF00, {{DCM_MAKETAG(0x0010, 0x0020), "P3"}}}}}};
    peer_ = std::make_unique<ScriptedServer>(script);
    ASSERT_TRUE(peer_->ready());
    DialogDefaults d{"127.0.0.1", QString::number(peer_->port()), "ANY", "LOOKUP_DESK", "DEST"};
    dialog_ = std::make_unique<LookupDeskDialog>(d);
    dialog_->show();
    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    EXPECT_EQ(rowCount(), 2);
    EXPECT_EQ(text(IDC_STATUS), "2 patients; 1 match not listed (no Patient ID)");
    EXPECT_TRUE(dlg::control(dialog_.get(), IDC_STATUS_MARKER)->isVisible());
    EXPECT_TRUE(peer_->finish()) << peer_->log();
}

// A list shows most rows from their records; a row whose values did not fit
// their record's fields shows its own text, in the order the sort box asks.
TEST_F(DialogWithSlowServer, ARowTooWideForItsRecordKeepsItsWholeValues) {
    const std::string wide(70, 'W'); // longer than the record's name field
    ServerScript script;
    script.find = {
        {"PATIENT",
         {{0xFF00,
           {{DCM_MAKETAG(0x0010, 0x0020), "P1"},
            {DCM_MAKETAG(0x0010, 0x0010), "Roe^Ann"},
            {DCM_MAKETAG(0x0010, 0x0030), "19500101"}}},
          {0xFF00, {{DCM_MAKETAG(0x0010, 0x0020), "P2"}, {DCM_MAKETAG(0x0010, 0x0010), wide}}},
          {0xFF00,
           {{DCM_MAKETAG(0x0010, 0x0020), "P3"}, {DCM_MAKETAG(0x0010, 0x0010), "Abel^Bo"}}}}}};
    peer_ = std::make_unique<ScriptedServer>(script);
    ASSERT_TRUE(peer_->ready());
    DialogDefaults d{"127.0.0.1", QString::number(peer_->port()), "ANY", "LOOKUP_DESK", "DEST"};
    dialog_ = std::make_unique<LookupDeskDialog>(d);
    dialog_->show();
    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    auto rows = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < rowCount(); ++i)
            out.push_back(dlg::listBoxText(dialog_.get(), IDC_PATIENT_LIST, i).toStdString());
        return out;
    };
    const std::string p1 = "P1               Roe^Ann                        19500101    ";
    // The name is longer than its column, so it pushes what follows to the right instead of being
    // cut, and the blanks for the empty birth date come after it.
    const std::string p2 = "P2               " + wide + "             ";
    const std::string p3 = "P3               Abel^Bo                                    ";
    EXPECT_EQ(rows(), (std::vector<std::string>{p1, p2, p3}));
    // What the view draws is the same text.
    auto* view = widget<QListView>(dialog_.get(), IDC_PATIENT_LIST);
    // Rows are read in two ways, through listBoxText() and through the model the view draws from;
    // both must give the whole name.
    EXPECT_EQ(view->model()->index(1, 0).data().toString().toStdString(), p2);

    widget<QComboBox>(dialog_.get(), IDC_PATIENT_SORT)->setCurrentIndex(1); // by name
    // By name the order is Abel, Roe and then the run of W, so the row with its own text takes its
    // place among rows shown from their records. Going back to entry 0 must restore the order
    // received.
    EXPECT_EQ(rows(), (std::vector<std::string>{p3, p1, p2}));
    widget<QComboBox>(dialog_.get(), IDC_PATIENT_SORT)->setCurrentIndex(0);
    EXPECT_EQ(rows(), (std::vector<std::string>{p1, p2, p3}));
    EXPECT_TRUE(peer_->finish()) << peer_->log();
}

TEST_F(DialogWithSlowServer, AMoveShowsItsProgress) {
    ServerScript script;
    script.find = {{"PATIENT", {{0xFF00, {{DCM_MAKETAG(0x0010, 0x0020), "P1"}}}}},
                   {"STUDY", {{0xFF00, {{DCM_MAKETAG(0x0020, 0x000D), "1.2.3"}}}}}};
    // After the status, each response gives the sub-operations remaining, completed, failed and
    // with warnings. The four numbers add up to 4 in each response, from 3+1 to 3+1 again at the
    // end, and that total is the maximum expected of the bar.
    script.move = {
        {0xFF00, 3, 1, 0, 0}, {0xFF00, 2, 2, 0, 0}, {0xFF00, 1, 2, 1, 0}, {0xB000, 0, 3, 1, 0}};
    script.delayMilliseconds = 40;
    // One association each for the patient search, the study listing and the move.
    script.associations = 3;
    peer_ = std::make_unique<ScriptedServer>(script);
    ASSERT_TRUE(peer_->ready());
    DialogDefaults d{"127.0.0.1", QString::number(peer_->port()), "ANY", "LOOKUP_DESK", "DEST"};
    dialog_ = std::make_unique<LookupDeskDialog>(d);
    dialog_->show();
    QTest::mouseClick(button(IDC_PATIENT_SEARCH), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    dialog_->onPatientDoubleClick();
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    auto* studies = widget<QListView>(dialog_.get(), IDC_STUDY_LIST);
    studies->setCurrentIndex(studies->model()->index(0, 0));
    QTest::mouseClick(button(IDC_MOVE_STUDY), Qt::LeftButton);
    auto* bar = widget<QProgressBar>(dialog_.get(), IDC_PROGRESS);
    // The second response brings the bar to 2 with two sub-operations still open, so the move can
    // be looked at while it runs.
    ASSERT_TRUE(waitFor([&] { return bar->value() >= 2; }));
    EXPECT_TRUE(dialog_->busy());
    EXPECT_EQ(bar->maximum(), 4);
    EXPECT_EQ(text(IDC_STATUS).rfind("Moving: ", 0), 0u) << text(IDC_STATUS);
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    EXPECT_EQ(text(IDC_STATUS), "Move failed: status B000 (Sub-operations complete; one or more "
                                "failures); 3 completed, 1 failed, 0 warnings");
    // The bar counts what is finished, failures included: 3 completed and 1 failed make 4, so it
    // ends full although the move is reported as failed.
    EXPECT_EQ(bar->value(), 4);
    EXPECT_TRUE(peer_->finish()) << peer_->log();
}

TEST(DemoMatching, KeysAgainstValues) {
    struct Case {
        DCM_Tag tag;
        const char* key;
        const char* value;
        bool match;
    };
    // The rows show how the rule depends on the attribute. An empty key matches, and "*" matches
    // even an empty value. Names ignore case and take wildcards, but "Curie" alone does not cover
    // "Curie^Marie". Patient IDs keep case. Dates take ranges: 1800-1900 includes 18671107, a
    // range from 19000101 on does not, and an empty date lies in no range. In a UID the star is no
    // wildcard, so "1.2.*" does not find "1.2.3".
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
