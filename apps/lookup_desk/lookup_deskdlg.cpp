/*
 * Turns the query form into operations of a background worker and shows what comes back. A handler
 * returns if something runs, reads the fields into plain structs, stores the query options, clears
 * the rows it will refill and hands the work to the worker; start() then marks the dialog busy
 * until finished() marks it idle. In between, the worker's signals append rows, change them or
 * move the progress bar. List rows point into linked record lists owned by the dialog, so rows are
 * cleared before their records go. Sorting reorders the rows and leaves the records alone, which
 * is why a row number is mapped back through recordIndex() before a record is looked up.
 */
#include "apps/lookup_desk/lookup_deskdlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/query_worker.h"
#include "apps/lookup_desk/receiver/receiver_panel.h"
#include "apps/lookup_desk/receiver/retrieve_run.h"
#include "apps/lookup_desk/server_book/server_chooser.h"
#include "cond/condition.h"

namespace {

// String 101: the system menu entry of the about box.
const char* ABOUT_MENU_TEXT = "&About lookup_desk...";

// Edits deliver what fits the reading buffers, so nothing typed is lost.
constexpr int FIELD_BUFFER = 64;
// The edits are limited to one character less than these sizes, 63 and 126, which leaves a place
// for the terminating null when the text is read into a char buffer.
constexpr int DESTINATION_BUFFER = 127;

// One labelled field of the form. buildControls() makes the label and the edit from it, and the
// constructor fills in the starting text.
struct Edit {
    int id;
    const char* label;
    int labelId; // 0: the label has none
    // Null for the three search keys, which no default can fill; the constructor skips those.
    const QString DialogDefaults::*initial;
};

// In the order of the template; the first four are the server's, the next
// three the search keys, the last the move destination.
const Edit EDITS[] = {
    {IDC_HOST, "Image Server Host", 0, &DialogDefaults::host},
    {IDC_PORT, "Image Server Port", 0, &DialogDefaults::port},
    {IDC_CALLED_AE, "Called AE Title", 0, &DialogDefaults::calledAETitle},
    {IDC_CALLING_AE, "Calling AE TItle", 0, &DialogDefaults::callingAETitle},
    {IDC_PATIENT_ID, "Patient ID", IDC_PATIENT_ID_LABEL, nullptr},
    {IDC_PATIENT_NAME, "Patient Name (Last^First)", 0, nullptr},
    {IDC_BIRTH_DATE, "Birth Date", 0, nullptr},
    {IDC_MOVE_DESTINATION, "Move Destination AE Title", IDC_MOVE_DESTINATION_LABEL,
     &DialogDefaults::moveDestination},
};

// The id and caption of a push button that buildControls() makes in a loop.
struct Button {
    int id;
    const char* text;
};
// The order counts: buildControls() takes search, move and cancel from positions 0, 1 and 2.
const Button BUTTONS[] = {
    {IDC_PATIENT_SEARCH, "Patient Search"},
    {IDC_MOVE_STUDY, "Move Study"},
    {IDC_CANCEL, "Cancel"},
};

// The study search's keys, in the order of its frame.
struct StudyEdit {
    // Used to find the edit again when readStudyKeys() collects the typed keys.
    int id;
    const char* label;
    // The member of StudyKeys that receives the text. readStudyKeys() passes FIELD_BUFFER as its
    // size, so LD_TEXT_SIZE must not be smaller than that.
    char (StudyKeys::*field)[LD_TEXT_SIZE];
};
// Position matters as well as content: entry 0 gets the date placeholder and the preset box, and
// the grid in buildControls() places all five by index.
const StudyEdit STUDY_EDITS[] = {
    {IDC_STUDY_DATE, "Study Date", &StudyKeys::studyDate},
    {IDC_MODALITY, "Modality", &StudyKeys::modality},
    {IDC_ACCESSION, "Accession Number", &StudyKeys::accessionNumber},
    {IDC_STUDY_DESCRIPTION, "Study Description", &StudyKeys::studyDescription},
    {IDC_REFERRING, "Referring Physician", &StudyKeys::referringPhysician},
};

// Items of the date preset box: the first leaves the typed date alone.
const std::pair<const char*, int> DATE_PRESETS[] = {
    {"Typed date", -1},
    {"Today", static_cast<int>(DatePreset::Today)},
    {"Yesterday", static_cast<int>(DatePreset::Yesterday)},
    {"Last 7 days", static_cast<int>(DatePreset::Last7Days)},
    {"Last 30 days", static_cast<int>(DatePreset::Last30Days)},
};

// Items of the character set box (it takes a typed one too); the first is
// the automatic choice by the keys.
const char* const CHARACTER_SETS[] = {"Automatic", "ISO_IR 100",       "ISO_IR 192",
                                      "GB18030",   "\\ISO 2022 IR 87", "\\ISO 2022 IR 149"};

// Items of the model box and what the server book stores for each.
const std::pair<const char*, const char*> MODELS[] = {
    {"Automatic", "auto"}, {"Patient Root", "patient"}, {"Study Root", "study"}};

// Widths in characters of the dialog's fixed-pitch font.
constexpr int EDIT_MIN_CHARS = 10;
// The smallest list the layout may squeeze down to, as against the preferred size below.
constexpr int LIST_MIN_CHARS = 30;
// Also subtracted when the first window height is worked out, because the minimum size hint
// already contains these lines.
constexpr int LIST_MIN_LINES = 5;
// What the window asks for at first: a patient row whole, most of a study
// row, sixteen rows; this fits a 1366x768 screen at 120 dpi.
constexpr int PREFERRED_LIST_CHARS = 62;
// With a minimum of 5 lines, the first window asks for 11 lines more than its minimum height.
constexpr int PREFERRED_LIST_LINES = 16;

// The record at the index, counted from the head; none past the end.
template <class Record> Record* recordAt(LST_List* list, int index) {
    // A null list gives no record, just as an empty one does.
    LST_Node* n = list != nullptr ? list->head : nullptr;
    // Walks the links, so the cost grows with the index. In a list of two records, index 1 stops
    // at the second and index 2 runs off the end and gives null. A negative index takes no step
    // and gives the head.
    for (int i = 0; n != nullptr && i < index; ++i)
        n = n->next;
    // The cast holds only for records that begin with their list node, so that the node's address
    // is the record's too.
    return static_cast<Record*>(static_cast<void*>(n));
}

QString latin1(const char* text) {
    return QString::fromLatin1(text);
}

QString qCount(long long n, const char* singular, const char* plural) {
    return QString::fromStdString(countOf(n, singular, plural));
}

// The part of a list header after the count. A list never filled and a complete one both fall to
// the default and get no suffix.
QString headerSuffix(ListState state) {
    switch (state) {
    case ListState::Running:
        return QStringLiteral(" ...");
    case ListState::Incomplete:
        return QStringLiteral(" (incomplete)");
    case ListState::Failed:
        return QStringLiteral(" (the request failed)");
    default:
        return QString();
    }
}

// The saved book, or an empty one when there is none or it is damaged (the
// chooser tells the user about that).
book::ServerBook savedBook() {
    book::ServerBook b;
    std::string error;
    const std::string path = book::serverBookPath();
    // Whatever a failed load left in the book is dropped, so callers see either a whole book or an
    // empty one.
    if (!path.empty() && !book::loadServerBook(path, &b, &error)) b = {};
    return b;
}

// The receiver's settings: the saved ones, then what the caller gives.
receiver::Config receiverConfig(const book::ServerBook& b, const DialogDefaults& d) {
    // Saved settings come first and the caller's values are laid over them one by one, so an
    // option not given leaves the saved value in force.
    receiver::Config c = receiver::configFrom(b.receiver);
    // The option can turn the receiver on but not off: false means it was not given, and a
    // receiver enabled in the saved settings stays enabled.
    if (d.receiverOn) c.enabled = true;
    if (!d.receiverAETitle.isEmpty()) c.settings.aeTitle = d.receiverAETitle.toStdString();
    // Text that is not a number would become 0 here. The program's option parser has already
    // refused anything but 1 to 65535.
    if (!d.receiverPort.isEmpty()) c.settings.port = d.receiverPort.toInt();
    if (!d.receiverFolder.isEmpty()) c.settings.folder = d.receiverFolder.toStdString();
    return c;
}

// Rows the lists format from their records when shown.
QString patientRow(const void* record) {
    // The list model calls this with a record pointer when it needs the text, so the record must
    // stay alive as long as its row does.
    char row[LD_PATIENT_ROW_SIZE];
    formatPatientRow(static_cast<const PatientRecord*>(record), 1, row);
    return QString::fromUtf8(row);
}

// The counterpart of patientRow() for study search results, with the same demand on the record's
// lifetime.
QString matchRow(const void* record) {
    char row[LD_MATCH_ROW_SIZE];
    formatStudyMatchRow(static_cast<const StudyMatch*>(record), row);
    return QString::fromUtf8(row);
}

ListState stateAfter(const OperationOutcome& outcome) {
    // Tested before the class: when the request never got as far as being opened, the list is
    // marked failed and not merely incomplete.
    if (!outcome.opened) return ListState::Failed;
    // A stopped operation lands here too, so the rows that did arrive stay listed under an
    // incomplete header.
    return outcome.outcomeClass == OutcomeClass::Success ? ListState::Complete
                                                         : ListState::Incomplete;
}

} // namespace

// Sets up in a fixed order: font, controls, starting values, the worker's signals, then the
// receiver. The later steps look controls up by id and depend on the earlier ones.
LookupDeskDialog::LookupDeskDialog(const DialogDefaults& defaults, QWidget* parent)
    : QDialog(parent), worker_(new QueryWorker(this)), receiver_(std::make_unique<DeskReceiver>()) {
    setWindowTitle(QStringLiteral("lookup_desk"));
    // Set before buildControls(), which measures this font to derive its widths and heights.
    setFont(dlg::fixedFont("Courier New", 10));
    setWindowIcon(dlg::applicationIcon());
    // Everything below finds its controls by id, so they have to exist from here on.
    buildControls();
    for (const Edit& e : EDITS)
        if (e.initial != nullptr) dlg::setDlgItemText(this, e.id, defaults.*(e.initial));
    // Without a server from the command line, the one chosen last, if any.
    // The model the program was started with, unless the saved server chosen says otherwise.
    const QueryModel model = queryOptions().model;
    // The indexes 0, 1 and 2 follow the order of MODELS; applyQueryOptions() translates them back
    // the same way.
    auto* models = qobject_cast<QComboBox*>(dlg::control(this, IDC_MODEL));
    models->setCurrentIndex(model == QueryModel::PatientRoot ? 1
                            : model == QueryModel::StudyRoot ? 2
                                                             : 0);
    qobject_cast<QCheckBox*>(dlg::control(this, IDC_FAST_LISTING))
        ->setChecked(queryOptions().fastListing);
    // Set as edit text and not by index, because the stored set may be one the user typed that is
    // not among the items. An empty one leaves the box on its first item, Automatic.
    if (!queryOptions().characterSet.empty())
        qobject_cast<QComboBox*>(dlg::control(this, IDC_CHARACTER_SET))
            ->setEditText(QString::fromStdString(queryOptions().characterSet));
    // Any one of host, port or called title is enough to keep the last used server out. A calling
    // title or move destination alone is not, and the chooser still runs.
    if (defaults.host.isEmpty() && defaults.port.isEmpty() && defaults.calledAETitle.isEmpty())
        findChild<ServerChooser*>()->chooseLastUsed();

    // Qt has no window system menu; the dialog's context menu stands in for it.
    QString about = QString::fromLatin1(ABOUT_MENU_TEXT);
    if (!about.isEmpty()) {
        auto* separator = new QAction(this);
        separator->setSeparator(true);
        auto* action = new QAction(about, this);
        connect(action, &QAction::triggered, this, [this] { onSysCommand(IDM_ABOUTBOX); });
        addAction(separator);
        addAction(action);
        setContextMenuPolicy(Qt::ActionsContextMenu);
    }

    // Connected before any operation can start, so no row or outcome is missed.
    connect(worker_, &QueryWorker::rowsAdded, this, &LookupDeskDialog::rowsAdded);
    connect(worker_, &QueryWorker::rowChanged, this, &LookupDeskDialog::rowChanged);
    connect(worker_, &QueryWorker::moveProgressed, this, &LookupDeskDialog::moveProgressed);
    connect(worker_, &QueryWorker::finished, this, &LookupDeskDialog::finished);

    // The receiver listens from the start when it is on.
    const book::ServerBook b = savedBook();
    // Read back from the field and not taken from the defaults, because the chooser may have
    // filled it in the meantime.
    char called[FIELD_BUFFER];
    dlg::dlgItemText(this, IDC_CALLED_AE, called, FIELD_BUFFER);
    // The permitted titles are given before apply(), so they are in place by the time the receiver
    // may start listening.
    receiver_->allow(receiver::serverTitles(b, {called}));
    std::string error;
    // A receiver that cannot start is reported in the status line and the dialog opens all the
    // same; searches and moves do not need it.
    if (!receiver_->apply(receiverConfig(b, defaults), &error))
        showStatus(
            QStringLiteral("The receiver cannot start: %1").arg(QString::fromStdString(error)),
            OutcomeClass::Failure, false);
}

// Tears down in order of dependence: the worker that may be writing records, then the rows that
// point at them, then the records themselves.
LookupDeskDialog::~LookupDeskDialog() {
    delete worker_; // stops and joins first: the lists may be the worker's
    worker_ = nullptr;
    // The rows point into the records.
    patientRows_->clear();
    studyRows_->clear();
    // The match list is released too, although studyRows_ may have been showing the listed studies
    // at the end; both lists stay allocated side by side.
    for (LST_List** list : {&patientList_, &studyList_, &matchList_}) {
        clearRecordList(list);
        // clearRecordList() empties the list and this removes the list itself. The pointer is null
        // when there is no list to destroy.
        if (*list != nullptr) LST_Destroy(list);
    }
}

// Creates the controls first and places them in layouts afterwards, then sets the tab order, the
// connections and the first size. Fields are addressed by their index in EDITS: 0 to 3 server, 4
// to 6 search keys, 7 move destination.
void LookupDeskDialog::buildControls() {
    const QFontMetrics fm(font());
    // In a fixed-pitch font the width of one letter is that of any other, so widths can be given
    // as a number of characters.
    const int ch = fm.horizontalAdvance(QLatin1Char('M'));

    // The seed's controls, in its order.
    QLabel* labels[std::size(EDITS)];
    QLineEdit* edits[std::size(EDITS)];
    for (size_t i = 0; i < std::size(EDITS); i++) {
        const Edit& e = EDITS[i];
        labels[i] = new QLabel(latin1(e.label), this);
        if (e.labelId != 0) dlg::setControlId(labels[i], e.labelId);
        edits[i] = new QLineEdit(this);
        edits[i]->setMinimumWidth(EDIT_MIN_CHARS * ch);
        // The id has to be set before limitEditText(), which finds the edit by it.
        dlg::setControlId(edits[i], e.id);
        dlg::limitEditText(
            this, e.id, e.id == IDC_MOVE_DESTINATION ? DESTINATION_BUFFER - 1 : FIELD_BUFFER - 1);
        labels[i]->setBuddy(edits[i]);
    }
    QPushButton* buttons[std::size(BUTTONS)];
    for (size_t i = 0; i < std::size(BUTTONS); i++) {
        buttons[i] = new QPushButton(latin1(BUTTONS[i].text), this);
        // Without this, QDialog would make a button the default one and Enter in a field would
        // press it in addition to the search that returnPressed starts.
        buttons[i]->setAutoDefault(false);
        dlg::setControlId(buttons[i], BUTTONS[i].id);
    }
    // What the dialog adds to the form: the server check and query model,
    // and the study search's keys.
    auto* modelLabel = new QLabel(QStringLiteral("Query Model"), this);
    auto* models = new QComboBox(this);
    // Each item carries the server book's word as its data, so shown text and stored value can
    // differ.
    for (const auto& [text, stored] : MODELS)
        models->addItem(latin1(text), latin1(stored));
    dlg::setControlId(models, IDC_MODEL);
    modelLabel->setBuddy(models);
    auto* setLabel = new QLabel(QStringLiteral("Character Set"), this);
    auto* sets = new QComboBox(this);
    // Editable for sets that are not in the list. With NoInsert a typed one is used as it stands
    // and is not added to the items.
    sets->setEditable(true);
    sets->setInsertPolicy(QComboBox::NoInsert);
    for (const char* set : CHARACTER_SETS)
        sets->addItem(latin1(set));
    sets->setToolTip(QStringLiteral("The Specific Character Set the server needs; Automatic: "
                                    "ISO_IR 100 or ISO_IR 192 when a key is not ASCII"));
    dlg::setControlId(sets, IDC_CHARACTER_SET);
    setLabel->setBuddy(sets);
    auto* fast = new QCheckBox(QStringLiteral("Fast study listing"), this);
    fast->setToolTip(QStringLiteral("The modalities from Modalities in Study when the server "
                                    "returns it, without a series search per study"));
    dlg::setControlId(fast, IDC_FAST_LISTING);
    verify_ = new QPushButton(QStringLiteral("Verify"), this);
    verify_->setAutoDefault(false);
    dlg::setControlId(verify_, IDC_VERIFY);
    QLabel* studyLabels[std::size(STUDY_EDITS)];
    QLineEdit* studyEdits[std::size(STUDY_EDITS)];
    for (size_t i = 0; i < std::size(STUDY_EDITS); i++) {
        studyLabels[i] = new QLabel(latin1(STUDY_EDITS[i].label), this);
        studyEdits[i] = new QLineEdit(this);
        studyEdits[i]->setMinimumWidth(EDIT_MIN_CHARS * ch);
        dlg::setControlId(studyEdits[i], STUDY_EDITS[i].id);
        dlg::limitEditText(this, STUDY_EDITS[i].id, FIELD_BUFFER - 1);
        studyLabels[i]->setBuddy(studyEdits[i]);
    }
    studyEdits[0]->setPlaceholderText(QStringLiteral("YYYYMMDD-YYYYMMDD"));
    auto* presets = new QComboBox(this);
    // The preset's number travels as item data; -1 marks the entry that leaves the date field
    // alone.
    for (const auto& [text, preset] : DATE_PRESETS)
        presets->addItem(latin1(text), preset);
    dlg::setControlId(presets, IDC_DATE_PRESET);
    studySearch_ = new QPushButton(QStringLiteral("Study Search"), this);
    studySearch_->setAutoDefault(false);
    dlg::setControlId(studySearch_, IDC_STUDY_SEARCH);

    // These three positions are fixed by BUTTONS.
    search_ = buttons[0];
    move_ = buttons[1];
    QPushButton* cancel = buttons[2];
    patientView_ = dlg::createListBox(this);
    dlg::setControlId(patientView_, IDC_PATIENT_LIST);
    studyView_ = dlg::createListBox(this);
    dlg::setControlId(studyView_, IDC_STUDY_LIST);
    // The row models behind the two views. The dialog works on these for adding, clearing and
    // sorting, and on the views for selection.
    patientRows_ = dlg::listBoxRows(patientView_);
    studyRows_ = dlg::listBoxRows(studyView_);
    for (QListView* view : {patientView_, studyView_}) {
        view->setMinimumSize(LIST_MIN_CHARS * ch, LIST_MIN_LINES * fm.lineSpacing());
        // Both views are watched, but eventFilter() acts on the patient list alone; keys in the
        // study list pass through.
        view->installEventFilter(this);
    }

    // What the dialog adds.
    patientHeader_ = new QLabel(QStringLiteral("Patients"), this);
    dlg::setControlId(patientHeader_, IDC_PATIENT_HEADER);
    studyHeader_ = new QLabel(QStringLiteral("Studies"), this);
    dlg::setControlId(studyHeader_, IDC_STUDY_HEADER);
    // Patient names and IDs end up in these headers, so anything in them that looks like markup is
    // shown as it is.
    for (QLabel* header : {patientHeader_, studyHeader_})
        header->setTextFormat(Qt::PlainText);
    patientHeader_->setBuddy(patientView_);
    studyHeader_->setBuddy(studyView_);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_->setAutoDefault(false);
    stop_->setEnabled(false);
    dlg::setControlId(stop_, IDC_STOP);
    progress_ = new QProgressBar(this);
    progress_->setVisible(false);
    progress_->setMinimumWidth(14 * ch);
    progress_->setMaximumWidth(24 * ch);
    dlg::setControlId(progress_, IDC_PROGRESS);
    statusMarker_ = new QLabel(this);
    statusMarker_->setVisible(false);
    dlg::setControlId(statusMarker_, IDC_STATUS_MARKER);
    status_ = new QLabel(this);
    // Status lines can carry text from outside, such as host names and error messages, which is
    // not to be read as markup.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setMinimumWidth(20 * ch);
    // Two lines: a retrieve's status names a folder, which seldom fits one.
    status_->setMinimumHeight(2 * fm.lineSpacing());
    dlg::setControlId(status_, IDC_STATUS);

    // Three frames along the top, the two lists below taking what room
    // there is, the buttons and the status line at the bottom.
    auto* server = new QGroupBox(this);
    auto* serverGrid = new QGridLayout(server);
    // The server's four edits take rows 0 to 3, and the added controls continue from row 4.
    for (int i = 0; i < 4; i++) {
        serverGrid->addWidget(labels[i], i, 0);
        serverGrid->addWidget(edits[i], i, 1);
    }
    serverGrid->addWidget(modelLabel, 4, 0);
    serverGrid->addWidget(models, 4, 1);
    serverGrid->addWidget(setLabel, 5, 0);
    serverGrid->addWidget(sets, 5, 1);
    serverGrid->addWidget(fast, 6, 0);
    serverGrid->addWidget(verify_, 6, 1, Qt::AlignRight);
    auto* keys = new QGroupBox(this);
    auto* keysGrid = new QGridLayout(keys);
    // Edits 4, 5 and 6 go to grid rows 0, 1 and 2, hence the subtraction.
    for (int i = 4; i < 7; i++) {
        keysGrid->addWidget(labels[i], i - 4, 0);
        keysGrid->addWidget(edits[i], i - 4, 1);
    }
    keysGrid->addWidget(search_, 3, 0, 1, 2, Qt::AlignHCenter);
    auto* moveBox = new QGroupBox(this);
    auto* moveColumn = new QVBoxLayout(moveBox);
    labels[7]->setAlignment(Qt::AlignHCenter);
    labels[7]->setWordWrap(true);
    moveColumn->addWidget(labels[7]);
    moveColumn->addWidget(edits[7]);
    moveColumn->addWidget(move_, 0, Qt::AlignHCenter);
    retrieve_ = new QPushButton(QStringLiteral("Retrieve"), this);
    retrieve_->setToolTip(QStringLiteral("Fetch the selected study to this machine"));
    receiverSettings_ = new QPushButton(QStringLiteral("Receiver..."), this);
    for (QPushButton* b : {retrieve_, receiverSettings_}) {
        b->setAutoDefault(false);
        moveColumn->addWidget(b, 0, Qt::AlignHCenter);
    }
    dlg::setControlId(retrieve_, IDC_RETRIEVE);
    dlg::setControlId(receiverSettings_, IDC_RECEIVER_SETTINGS);
    moveColumn->addStretch(1);
    auto* top = new QHBoxLayout;
    top->addWidget(server, 4);
    top->addWidget(keys, 5);
    top->addWidget(moveBox, 3);

    // The study search below: three rows of keys, its button at the end.
    auto* studyBox = new QGroupBox(this);
    auto* studyGrid = new QGridLayout(studyBox);
    studyGrid->addWidget(studyLabels[0], 0, 0);
    studyGrid->addWidget(studyEdits[0], 0, 1);
    studyGrid->addWidget(presets, 0, 2);
    studyGrid->addWidget(studyLabels[1], 0, 3);
    studyGrid->addWidget(studyEdits[1], 0, 4);
    studyGrid->addWidget(studyLabels[2], 1, 0);
    studyGrid->addWidget(studyEdits[2], 1, 1, 1, 2);
    studyGrid->addWidget(studyLabels[3], 1, 3);
    studyGrid->addWidget(studyEdits[3], 1, 4);
    studyGrid->addWidget(studyLabels[4], 2, 0);
    studyGrid->addWidget(studyEdits[4], 2, 1, 1, 2);
    studyGrid->addWidget(studySearch_, 2, 3, 1, 2, Qt::AlignHCenter);
    for (int column : {1, 4})
        studyGrid->setColumnStretch(column, 1);

    auto* lists = new QHBoxLayout;
    patientSort_ = new QComboBox(this);
    // sortRows() picks its key by item index: 0 leaves the order of arrival, 1 to 3 are name, ID
    // and birth date. A new entry needs its case there.
    patientSort_->addItems({QStringLiteral("Server order"), QStringLiteral("By name"),
                            QStringLiteral("By patient ID"), QStringLiteral("By birth date")});
    dlg::setControlId(patientSort_, IDC_PATIENT_SORT);
    studySort_ = new QComboBox(this);
    // The last item covers two keys: the study ID for one patient's listed studies, the patient's
    // name for matches of a study search.
    studySort_->addItems({QStringLiteral("Server order"), QStringLiteral("By date"),
                          QStringLiteral("By accession number"),
                          QStringLiteral("By name or study ID")});
    dlg::setControlId(studySort_, IDC_STUDY_SORT);
    for (auto [header, view, sort] : {std::tuple{patientHeader_, patientView_, patientSort_},
                                      {studyHeader_, studyView_, studySort_}}) {
        auto* column = new QVBoxLayout;
        auto* top = new QHBoxLayout;
        top->addWidget(header, 1);
        top->addWidget(sort);
        column->addLayout(top);
        column->addWidget(view, 1);
        lists->addLayout(column, 1);
    }
    // Connected after the items are in, because adding the first one to an empty box changes its
    // index from -1 to 0 and would already call sortRows().
    connect(patientSort_, &QComboBox::currentIndexChanged, this,
            [this] { sortRows(IDC_PATIENT_LIST); });
    connect(studySort_, &QComboBox::currentIndexChanged, this,
            [this] { sortRows(IDC_STUDY_LIST); });

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(cancel);
    bottom->addWidget(stop_);
    bottom->addWidget(progress_);
    bottom->addWidget(statusMarker_);
    bottom->addWidget(status_, 1);

    // The server book's chooser above the form; it fills the server fields.
    auto* chooser = new ServerChooser(
        ServerFields{edits[0], edits[1], edits[2], edits[3], edits[7], models, sets}, this);
    auto* main = new QVBoxLayout(this);
    main->addWidget(chooser);
    main->addLayout(top);
    main->addWidget(studyBox);
    // The lists are the one part with a stretch factor, so extra window height goes to them.
    main->addLayout(lists, 1);
    main->addLayout(bottom);

    // Tab follows what the eye follows: each frame top down, the lists,
    // then the buttons at the bottom.
    QWidget* order[] = {edits[0],
                        edits[1],
                        edits[2],
                        edits[3],
                        models,
                        sets->lineEdit(),
                        fast,
                        verify_,
                        edits[4],
                        edits[5],
                        edits[6],
                        search_,
                        studyEdits[0],
                        presets,
                        studyEdits[1],
                        studyEdits[2],
                        studyEdits[3],
                        studyEdits[4],
                        studySearch_,
                        edits[7],
                        move_,
                        retrieve_,
                        receiverSettings_,
                        patientView_,
                        studyView_,
                        cancel,
                        stop_};
    // setTabOrder() links one pair at a time, so the pairs must be made from front to back, each
    // starting where the last one ended.
    for (size_t i = 1; i < std::size(order); i++)
        setTabOrder(order[i - 1], order[i]);

    connect(search_, &QPushButton::clicked, this, [this] { onPatientSearch(); });
    connect(move_, &QPushButton::clicked, this, [this] { onMoveStudy(); });
    connect(retrieve_, &QPushButton::clicked, this, [this] { onRetrieve(); });
    connect(receiverSettings_, &QPushButton::clicked, this, [this] { onReceiverSettings(); });
    // reject() is virtual, so this reaches the dialog's own version, which stops a running
    // operation before closing.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(stop_, &QPushButton::clicked, this, [this] { onStop(); });
    connect(patientView_, &QListView::doubleClicked, this, [this] { onPatientDoubleClick(); });
    // Enter in a field of the form searches.
    for (int i = 0; i < 7; i++)
        connect(edits[i], &QLineEdit::returnPressed, this, [this] { onPatientSearch(); });
    connect(verify_, &QPushButton::clicked, this, [this] { onVerify(); });
    connect(studySearch_, &QPushButton::clicked, this, [this] { onStudySearch(); });
    // Enter in the study fields starts the study search, while Enter in the form above starts the
    // patient search.
    for (QLineEdit* e : studyEdits)
        connect(e, &QLineEdit::returnPressed, this, [this] { onStudySearch(); });
    // A preset fills the date as a range; typing makes the date a typed one again.
    connect(presets, &QComboBox::activated, this, [presets, date = studyEdits[0]](int index) {
        const int preset = presets->itemData(index).toInt();
        // The entry for a typed date: the field keeps what it holds.
        if (preset < 0) return;
        const DateRange r = datePreset(static_cast<DatePreset>(preset), time(nullptr));
        // Equal ends are written as one date, such as 20240305, and different ones as
        // 20240301-20240305. setText() does not emit textEdited, so filling the field does not
        // throw the box back to its first item.
        date->setText(QString::fromStdString(r.from == r.to ? r.from : r.from + "-" + r.to));
    });
    // textEdited comes from the user's typing alone, and setCurrentIndex() does not emit
    // activated, so the two connections cannot set each other off.
    connect(studyEdits[0], &QLineEdit::textEdited, presets,
            [presets] { presets->setCurrentIndex(0); });

    // A first size that shows whole patient rows, within the screen.
    const int listWidth = PREFERRED_LIST_CHARS * ch;
    // The height of the list's rows without its frame; the width is reckoned the same way in
    // characters.
    const int listHeight = PREFERRED_LIST_LINES * fm.lineSpacing();
    // The width is two lists of 62 characters and 6 more for the gaps, 130 in all. The height
    // replaces the 5 lines already in the minimum hint by 16. expandedTo() keeps either from
    // falling below the minimum.
    QSize preferred = minimumSizeHint().expandedTo(
        QSize(2 * listWidth + 6 * ch,
              minimumSizeHint().height() + listHeight - LIST_MIN_LINES * fm.lineSpacing()));
    // A widget may have no screen, and then the size stays unbounded.
    if (QScreen* s = screen()) preferred = preferred.boundedTo(s->availableGeometry().size());
    resize(preferred);
}

// True from start() to finished(). The handlers test it themselves, because Enter and double click
// still reach them while the buttons are disabled.
bool LookupDeskDialog::busy() const {
    return running_ != DialogOperation::None;
}

// Fills the struct from the fields and, as a side effect, sets the transport security for the next
// connection. It therefore has to run before the worker is given the operation.
void LookupDeskDialog::readServerSettings(ServerSettings* server) {
    dlg::dlgItemText(this, IDC_HOST, server->host, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_PORT, server->port, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_CALLING_AE, server->callingAETitle, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_CALLED_AE, server->calledAETitle, FIELD_BUFFER);
    // TLS as the server book gives it for the server the fields name.
    ldpeer::TlsFiles tls;
    // TLS is used when the chooser knows a server for the current fields and its entry says
    // exactly "on". Any other case leaves the default value.
    if (auto* chooser = findChild<ServerChooser*>())
        if (const book::Server* s = chooser->serverForFields(); s != nullptr && s->tls == "on")
            tls = {true, s->tlsCA, s->tlsCert, s->tlsKey, false};
    // Set on every call, also with the default, so the certificates of a server used before do not
    // carry over to the next one.
    setTransportSecurity(tls);
}

// The name goes to typedName and not to name, which keeps what the user typed apart from a name
// the record carries. The callers zero the struct first.
void LookupDeskDialog::readSearchKeys(PatientRecord* keys) {
    dlg::dlgItemText(this, IDC_PATIENT_ID, keys->patientID, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_PATIENT_NAME, keys->typedName, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_BIRTH_DATE, keys->birthDate, FIELD_BUFFER);
}

// Patient ID and name are shared with the patient search. The birth date is not read here, so it
// has no effect on a study search.
void LookupDeskDialog::readStudyKeys(StudyKeys* keys) {
    dlg::dlgItemText(this, IDC_PATIENT_ID, keys->patientID, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_PATIENT_NAME, keys->typedName, FIELD_BUFFER);
    for (const StudyEdit& e : STUDY_EDITS)
        dlg::dlgItemText(this, e.id, keys->*(e.field), FIELD_BUFFER);
}

void LookupDeskDialog::applyQueryOptions() {
    // Starts from the options in force, so those without a control on the form keep their values.
    QueryOptions o = queryOptions();
    const int model = qobject_cast<QComboBox*>(dlg::control(this, IDC_MODEL))->currentIndex();
    // No selection, index -1, falls to Automatic along with index 0.
    o.model = model == 1   ? QueryModel::PatientRoot
              : model == 2 ? QueryModel::StudyRoot
                           : QueryModel::Automatic;
    o.fastListing = qobject_cast<QCheckBox*>(dlg::control(this, IDC_FAST_LISTING))->isChecked();
    const QString set =
        qobject_cast<QComboBox*>(dlg::control(this, IDC_CHARACTER_SET))->currentText().trimmed();
    // The word Automatic is stored as an empty set, and so is a blank field. Anything else is
    // passed on trimmed: " ISO_IR 192 " becomes "ISO_IR 192", and a leading backslash is kept.
    o.characterSet = set == QLatin1String(CHARACTER_SETS[0]) ? std::string() : set.toStdString();
    setQueryOptions(o);
}

// Called once the worker has accepted the operation. From here until finished() the row and
// progress slots know from running_ where their data belongs.
void LookupDeskDialog::start(DialogOperation operation) {
    running_ = operation;
    // A wish to close belongs to the operation it interrupted, so a new one starts without it.
    closeWhenStopped_ = false;
    for (QPushButton* b : {search_, move_, verify_, studySearch_, retrieve_, receiverSettings_})
        b->setEnabled(false);
    stop_->setEnabled(true);
    progress_->setVisible(true);
    if (operation == DialogOperation::Move || operation == DialogOperation::Retrieve) {
        // A range of 0 to 1 at value 0 draws an empty bar until the first counts arrive; 0 to 0
        // would draw the moving busy bar.
        progress_->setRange(0, 1);
        progress_->setValue(0);
        progress_->setFormat(QStringLiteral("waiting for the server"));
    } else {
        progress_->setRange(0, 0); // busy: a find has no known end
    }
    const char* doing =
        operation == DialogOperation::PatientSearch  ? "Searching patients on %1:%2 ..."
        : operation == DialogOperation::StudyListing ? "Listing the studies on %1:%2 ..."
        : operation == DialogOperation::StudySearch  ? "Searching studies on %1:%2 ..."
        : operation == DialogOperation::Verify       ? "Asking %1:%2 to answer ..."
        : operation == DialogOperation::Retrieve     ? "Retrieving the study from %1:%2 ..."
                                                     : "Asking %1:%2 to move the study ...";
    auto text = [this](int id) { return qobject_cast<QLineEdit*>(dlg::control(this, id))->text(); };
    // Both values go into a single arg() call, so a percent sign typed in the host field is not
    // taken for a placeholder.
    showStatus(QString::fromLatin1(doing).arg(text(IDC_HOST), text(IDC_PORT)),
               OutcomeClass::Success, false);
    if (operation == DialogOperation::PatientSearch) {
        patientListState_ = ListState::Running;
    }
    if (operation == DialogOperation::StudyListing || operation == DialogOperation::StudySearch)
        studyListState_ = ListState::Running;
    // Needed after the state changes above, so the header shows " ..." even before the first row
    // arrives.
    updateHeaders();
}

void LookupDeskDialog::onPatientSearch() {
    if (busy()) return;
    ServerSettings server{};
    PatientRecord keys{};
    readServerSettings(&server);
    readSearchKeys(&keys);
    applyQueryOptions();
    // The rows point into the records of patientList_, which the worker is about to refill, so
    // they have to go first.
    patientRows_->clear();
    // If the worker refuses, start() is not called and the dialog stays idle with its buttons
    // enabled.
    if (worker_->searchPatients(server, keys, &patientList_)) start(DialogOperation::PatientSearch);
}

// Touches neither list, so rows from an earlier search stay usable after a check of the server.
void LookupDeskDialog::onVerify() {
    if (busy()) return;
    ServerSettings server{};
    readServerSettings(&server);
    applyQueryOptions();
    if (worker_->verify(server)) start(DialogOperation::Verify);
}

void LookupDeskDialog::onStudySearch() {
    if (busy()) return;
    ServerSettings server{};
    StudyKeys keys{};
    readServerSettings(&server);
    readStudyKeys(&keys);
    applyQueryOptions();
    // Cleared whichever list they came from, because matches and listed studies share one view.
    studyRows_->clear();
    // From here the study rows stand for matchList_. Selection, sorting and the header all choose
    // their list by this flag, so it has to change together with the rows.
    showsMatches_ = true;
    if (worker_->searchStudies(server, keys, &matchList_)) start(DialogOperation::StudySearch);
}

void LookupDeskDialog::onPatientDoubleClick() {
    if (busy()) return;
    // The row as shown; recordIndex() turns it into the record's place in the list, which differs
    // once the rows are sorted.
    int index = dlg::listBoxCurSel(this, IDC_PATIENT_LIST);
    // No selection counts as the first patient; an empty list has none.
    PatientRecord* patient =
        recordAt<PatientRecord>(patientList_, recordIndex(IDC_PATIENT_LIST, index < 0 ? 0 : index));
    if (patient == nullptr) return;
    ServerSettings server{};
    readServerSettings(&server);
    // The studies that will be listed are this patient's, and a move acts
    // on this patient, whatever is searched later.
    selectedPatient_ = *patient;
    applyQueryOptions();
    studyRows_->clear();
    // The study rows now stand for studyList_, and selectedPatient_ says whose they are.
    showsMatches_ = false;
    // Given the copy and not the list's record, which a later patient search replaces.
    if (worker_->listStudies(server, selectedPatient_, &studyList_))
        start(DialogOperation::StudyListing);
}

// Copies the chosen study and its patient out of the lists, so the operation does not depend on
// records that a later search replaces. Returns false, with nothing started by the callers, when
// no row is selected or its record is not found.
bool LookupDeskDialog::selectedStudy(PatientRecord* patient, StudyRecord* study) {
    int index = dlg::listBoxCurSel(this, IDC_STUDY_LIST);
    // Unlike the patient list, no selection does not mean the first row here: a move or retrieve
    // needs a study the user picked.
    if (index < 0) return false;
    index = recordIndex(IDC_STUDY_LIST, index); // the record the user sees selected
    // A match carries its own patient; a listed study is the listed patient's.
    *patient = selectedPatient_;
    StudyRecord* chosen = nullptr;
    if (showsMatches_) {
        StudyMatch* match = recordAt<StudyMatch>(matchList_, index);
        if (match == nullptr) return false;
        *patient = PatientRecord{};
        // Only the ID and the name are known from a match; the other fields stay zero. snprintf()
        // cuts a text that is too long and still terminates it.
        snprintf(patient->patientID, sizeof patient->patientID, "%s", match->patientID);
        snprintf(patient->name, sizeof patient->name, "%s", match->patientName);
        chosen = &match->study;
    } else {
        chosen = recordAt<StudyRecord>(studyList_, index);
    }
    if (chosen == nullptr) return false;
    *study = *chosen;
    return true;
}

void LookupDeskDialog::onMoveStudy() {
    if (busy()) return;
    PatientRecord patient{};
    StudyRecord study{};
    if (!selectedStudy(&patient, &study)) return;
    char destination[DESTINATION_BUFFER];
    dlg::dlgItemText(this, IDC_MOVE_DESTINATION, destination, DESTINATION_BUFFER);
    ServerSettings server{};
    readServerSettings(&server);
    applyQueryOptions();
    // QByteArray copies the text up to its null, so the local buffer may go when this function
    // returns.
    if (worker_->moveStudy(server, QByteArray(destination), patient, study))
        start(DialogOperation::Move);
}

void LookupDeskDialog::onRetrieve() {
    if (busy()) return;
    PatientRecord patient{};
    StudyRecord study{};
    if (!selectedStudy(&patient, &study)) return;
    ServerSettings server{};
    readServerSettings(&server);
    applyQueryOptions();
    // The server sends a C-MOVE's instances calling with its own title.
    receiver_->allow(receiver::serverTitles(savedBook(), {server.calledAETitle}));
    RetrieveOptions options;
    // A reference into the receiver's configuration; what the operation needs is copied into the
    // options below.
    const receiver::Settings& s = receiver_->config().settings;
    options.folder = s.folder;
    // True for an explicit choice of Study Root. Automatic counts as false here.
    options.studyRoot = queryOptions().model == QueryModel::StudyRoot;
    // When no receiver is running, the move destination and the receiver pointer keep their
    // defaults, and runStudyRetrieve() gets the folder alone.
    if (const receiver::Receiver* r = receiver_->running()) {
        options.moveDestination = s.aeTitle;
        // The pointer is used while the operation runs. The receiver settings cannot be changed in
        // that time, because their handler returns when the dialog is busy.
        options.receiver = r;
    }
    std::string error;
    // Done before the server is contacted, so a folder that cannot be made costs no transfer and
    // leaves the dialog idle.
    if (!receiver::makeFolder(options.folder, &error)) {
        showStatus(QStringLiteral("Cannot retrieve: %1").arg(QString::fromStdString(error)),
                   OutcomeClass::Failure, false);
        return;
    }
    // Everything is captured by value, because the operation goes on after this function and its
    // locals are gone.
    if (worker_->runOperation([server, patient, study, options](QueryEvents* events) {
            return runStudyRetrieve(server, patient, study, options, events, nullptr);
        }))
        start(DialogOperation::Retrieve);
}

void LookupDeskDialog::onReceiverSettings() {
    if (busy()) return;
    ReceiverSettingsDialog settings(receiver_->config(), this);
    if (settings.exec() != QDialog::Accepted) return;
    receiver::Config chosen;
    std::string error;
    if (!settings.read(&chosen, &error)) return;
    // Saving comes before applying: if it fails, the running receiver is left as it was and the
    // user can try again.
    if (settings.saveRequested() && !saveReceiverSettings(chosen, &error)) {
        showStatus(QStringLiteral("The receiver settings were not saved: %1")
                       .arg(QString::fromStdString(error)),
                   OutcomeClass::Failure, false);
        return;
    }
    // Also done when the settings were not to be saved; they then hold for this run.
    const bool ok = receiver_->apply(chosen, &error);
    showStatus(
        ok ? QString::fromStdString(receiver_->describe())
           : QStringLiteral("The receiver cannot start: %1").arg(QString::fromStdString(error)),
        ok ? OutcomeClass::Success : OutcomeClass::Failure, false);
}

void LookupDeskDialog::onStop() {
    // A second press while the stop is under way does nothing, so the status line set by the first
    // one stays.
    if (!busy() || worker_->stopping()) return;
    // Asks for the stop and returns. The dialog remains busy until finished() delivers the
    // outcome.
    worker_->stop();
    stop_->setEnabled(false);
    showStatus(QStringLiteral("Stopping: waiting for the server to confirm the cancel ..."),
               OutcomeClass::Stopped, false);
}

void LookupDeskDialog::reject() {
    if (busy()) {
        // The close is put off: finished() performs it once the worker has ended. The flag is set
        // before onStop(), which returns early when a stop is already under way, so closing works
        // in that case too.
        closeWhenStopped_ = true;
        onStop();
        return;
    }
    QDialog::reject();
}

void LookupDeskDialog::keyPressEvent(QKeyEvent* event) {
    // Escape stops what runs; when idle it keeps the dialog's meaning.
    if (event->key() == Qt::Key_Escape && busy()) {
        // Stops without setting closeWhenStopped_, so the dialog stays open, unlike Cancel or
        // closing the window.
        onStop();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool LookupDeskDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == patientView_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            onPatientDoubleClick();
            // The key counts as handled, so neither the list nor the dialog's default handling
            // sees it.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The rows that the running operation fills; null when idle and for a check, a move or a retrieve,
// which list nothing.
dlg::RowListModel* LookupDeskDialog::runningRows() const {
    return running_ == DialogOperation::PatientSearch ? patientRows_
           : running_ == DialogOperation::StudyListing || running_ == DialogOperation::StudySearch
               ? studyRows_
               : nullptr;
}

void LookupDeskDialog::rowsAdded(const RowBatch& rows) {
    dlg::RowListModel* model = runningRows();
    if (model == nullptr) return;
    // Patient and match rows get a function that formats them from the record when shown. A study
    // listing gets none and relies on the texts that come with the batch, which rowChanged() may
    // replace later.
    model->appendRecords(rows.records, rows.texts,
                         running_ == DialogOperation::PatientSearch ? patientRow
                         : running_ == DialogOperation::StudySearch ? matchRow
                                                                    : nullptr);
    updateHeaders();
    // Sent after the header is up to date, so a listener that takes a picture sees both. The count
    // is the list's total and not the size of this batch.
    emit rowsShown(model == patientRows_ ? IDC_PATIENT_LIST : IDC_STUDY_LIST, model->count(),
                   rows.lastArrivedAt);
}

void LookupDeskDialog::rowChanged(int index, const QByteArray& row) {
    if (dlg::RowListModel* model = runningRows()) model->setRow(index, row);
}

void LookupDeskDialog::moveProgressed(const MoveProgress& m) {
    // With 7 completed, 1 failed, 0 warnings and 4 remaining, 8 are done of 12. Failures count as
    // done, so the bar reaches its end even when some instances did not arrive.
    const uint32_t done = m.completed + m.failed + m.warning;
    const uint32_t total = done + m.remaining;
    // At least 1, because a range of 0 to 0 would turn the bar into the moving busy one when all
    // counts are zero.
    progress_->setRange(0, static_cast<int>(std::max<uint32_t>(total, 1)));
    progress_->setValue(static_cast<int>(done));
    progress_->setFormat(QStringLiteral("%1 of %2").arg(done).arg(total));
    showStatus(
        QString::fromLatin1(running_ == DialogOperation::Retrieve ? "Retrieving" : "Moving") +
            QStringLiteral(": %1 completed, %2 failed, %3, %4 remaining")
                .arg(QString::fromStdString(groupedCount(m.completed)),
                     QString::fromStdString(groupedCount(m.failed)),
                     qCount(m.warning, "warning", "warnings"),
                     QString::fromStdString(groupedCount(m.remaining))),
        OutcomeClass::Success, false);
    emit moveProgressShown(m);
}

void LookupDeskDialog::finished(const OperationOutcome& outcome) {
    // Kept because running_ is cleared next, while the steps below still depend on which operation
    // ended.
    const DialogOperation was = running_;
    lastOutcome_ = outcome;
    // Cleared before the sorting below, which does nothing while the dialog is busy.
    running_ = DialogOperation::None;
    for (QPushButton* b : {search_, move_, verify_, studySearch_, retrieve_, receiverSettings_})
        b->setEnabled(true);
    stop_->setEnabled(false);
    const bool counted = was == DialogOperation::Move || was == DialogOperation::Retrieve;
    // The bar stays up with the final counts of a move or retrieve. After other operations, or a
    // request that was never opened, it would show nothing of use.
    progress_->setVisible(counted && outcome.opened);
    if (counted && outcome.opened) {
        // The outcome's own counts are shown, so the bar is right even if the last progress signal
        // differed.
        const MoveProgress& m = outcome.move;
        const uint32_t done = m.completed + m.failed + m.warning;
        progress_->setRange(0, static_cast<int>(std::max<uint32_t>(done + m.remaining, 1)));
        progress_->setValue(static_cast<int>(done));
        progress_->setFormat(QStringLiteral("%1 of %2").arg(done).arg(done + m.remaining));
    }
    showStatus(QString::fromStdString(outcome.statusLine), outcome.outcomeClass, outcome.warning);
    if (was == DialogOperation::PatientSearch) patientListState_ = stateAfter(outcome);
    if (was == DialogOperation::StudyListing || was == DialogOperation::StudySearch)
        studyListState_ = stateAfter(outcome);
    // Rows came in server order; the sort box puts them in its own.
    if (was == DialogOperation::PatientSearch) sortRows(IDC_PATIENT_LIST);
    if (was == DialogOperation::StudyListing || was == DialogOperation::StudySearch)
        sortRows(IDC_STUDY_LIST);
    updateHeaders();
    // The console shows what the operation printed before anything later.
    fflush(stdout);
    // Comes after all of the dialog's state is settled, because a listener may start the next
    // operation from inside this signal, as runDemo() does.
    emit operationFinished(outcome);
    // The base version is called directly: the operation is over and there is nothing left to
    // stop.
    if (closeWhenStopped_) QDialog::reject();
}

// Turns a row as shown into the position of its record in order of arrival, which is its place in
// the record list. With the order 2, 0, 1, row 0 gives record 2.
int LookupDeskDialog::recordIndex(int listId, int row) const {
    return (listId == IDC_PATIENT_LIST ? patientRows_ : studyRows_)->arrivedIndex(row);
}

void LookupDeskDialog::sortRows(int listId) {
    // While rows arrive they stay in server order; the end of the operation sorts.
    if (busy()) return;
    const bool patients = listId == IDC_PATIENT_LIST;
    dlg::RowListModel* rows = patients ? patientRows_ : studyRows_;
    const int by = (patients ? patientSort_ : studySort_)->currentIndex();
    // Rows and records must match one to one, or nothing is reordered.
    LST_List* list = patients ? patientList_ : (showsMatches_ ? matchList_ : studyList_);
    const int count = list != nullptr ? static_cast<int>(list->count) : 0;
    // They differ, for example, when the rows were cleared and the new search did not start, so
    // old records have no rows.
    if (count != rows->count()) return;
    if (by <= 0) {
        // An empty order puts the rows back as they arrived.
        rows->setOrder({});
        return;
    }
    std::vector<QString> keys;
    keys.reserve(static_cast<size_t>(count));
    int i = 0;
    // Keys are collected in list order, so keys[i] belongs to the record that arrived as number i.
    for (LST_Node* n = list->head; n != nullptr && i < count; n = n->next, ++i) {
        const char* k;
        if (patients) {
            const auto* p = static_cast<const PatientRecord*>(static_cast<void*>(n));
            // Index 3, the birth date, is what remains after 1 and 2. The other two branches end
            // in the same way with their last sort item.
            k = by == 1 ? p->name : by == 2 ? p->patientID : p->birthDate;
        } else if (showsMatches_) {
            const auto* m = static_cast<const StudyMatch*>(static_cast<void*>(n));
            k = by == 1 ? m->study.studyDate : by == 2 ? m->study.accessionNumber : m->patientName;
        } else {
            const auto* s = static_cast<const StudyRecord*>(static_cast<void*>(n));
            k = by == 1 ? s->studyDate : by == 2 ? s->accessionNumber : s->studyID;
        }
        keys.push_back(QString::fromUtf8(k));
    }
    std::vector<int> order(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r)
        order[static_cast<size_t>(r)] = r;
    // Sorts record numbers by their keys, ignoring case. Keys "Roe", "doe", "Poe" give the order
    // 1, 2, 0, so row 0 shows record 1. The stable sort leaves equal keys in server order. Dates
    // written YYYYMMDD come out oldest first when compared as text.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return keys[static_cast<size_t>(a)].compare(keys[static_cast<size_t>(b)],
                                                    Qt::CaseInsensitive) < 0;
    });
    rows->setOrder(std::move(order));
}

void LookupDeskDialog::showStatus(const QString& text, OutcomeClass kind, bool warning) {
    status_->setText(text);
    status_->setToolTip(text); // whole, when a long folder name does not fit
    // SP_CustomBase stands for no icon; it is tested below to decide whether the marker is shown.
    QStyle::StandardPixmap icon = QStyle::SP_CustomBase;
    QString colour;
    // Failure is tested first, so a failed outcome that also carries a warning appears as failed.
    if (kind == OutcomeClass::Failure) {
        icon = QStyle::SP_MessageBoxCritical;
        colour = QStringLiteral("#b00020");
    } else if (kind == OutcomeClass::Stopped || warning) {
        icon = QStyle::SP_MessageBoxWarning;
        colour = QStringLiteral("#8a5a00");
    }
    // An empty style sheet takes away the colour that an earlier failure or warning left.
    status_->setStyleSheet(
        colour.isEmpty() ? QString() : QStringLiteral("color: %1; font-weight: bold").arg(colour));
    statusMarker_->setVisible(icon != QStyle::SP_CustomBase);
    if (icon != QStyle::SP_CustomBase) {
        // The marker is as high as a line of text, so it does not make the bottom row taller.
        const int side = QFontMetrics(font()).height();
        statusMarker_->setPixmap(style()->standardIcon(icon).pixmap(side, side));
        statusMarker_->setToolTip(kind == OutcomeClass::Failure ? QStringLiteral("failed")
                                                                : QStringLiteral("incomplete"));
    }
}

void LookupDeskDialog::updateHeaders() {
    // A list never filled keeps its plain title. Afterwards the header is the count and the state,
    // such as "12 patients (incomplete)".
    if (patientListState_ != ListState::Never)
        patientHeader_->setText(qCount(patientRows_->count(), "patient", "patients") +
                                headerSuffix(patientListState_));
    // Matches may belong to many patients, so this header names none; the one below names the
    // patient whose studies were listed.
    if (studyListState_ != ListState::Never && showsMatches_)
        studyHeader_->setText(qCount(studyRows_->count(), "study", "studies") +
                              QStringLiteral(" found") + headerSuffix(studyListState_));
    else if (studyListState_ != ListState::Never)
        studyHeader_->setText(
            qCount(studyRows_->count(), "study", "studies") + QStringLiteral(" of ") +
            QString::fromUtf8(selectedPatient_.patientID) + QLatin1Char(' ') +
            QString::fromUtf8(selectedPatient_.name) + headerSuffix(studyListState_));
}

void LookupDeskDialog::runDemo(bool move, std::function<void()> done) {
    // The step outlives this function: the slot runs after it has returned, so the counter is
    // shared and not a local.
    auto step = std::make_shared<int>(0);
    // A shared place for the connection, because finish has to capture it before it is made.
    auto connection = std::make_shared<QMetaObject::Connection>();
    // Disconnects before calling done, so an operation that done starts does not come back into
    // the demo's steps.
    auto finish = [this, connection, done] {
        disconnect(*connection);
        if (done) done();
    };
    // Each step goes on only from a step that went well and listed something.
    *connection = connect(this, &LookupDeskDialog::operationFinished, this,
                          [this, step, move, finish](const OperationOutcome& outcome) {
                              const bool ok = outcome.outcomeClass == OutcomeClass::Success;
                              if (*step == 0 && ok && patientRows_->count() > 0) {
                                  *step = 1;
                                  // Selects the row as a user would, so the handler finds it
                                  // through the list's current selection.
                                  patientView_->setCurrentIndex(patientRows_->index(0));
                                  onPatientDoubleClick();
                                  return;
                              }
                              // Rows are enough to select the first study, even from an incomplete
                              // listing; moving it also needs a successful outcome.
                              if (*step == 1 && studyRows_->count() > 0) {
                                  studyView_->setCurrentIndex(studyRows_->index(0));
                                  if (move && ok) {
                                      *step = 2;
                                      onMoveStudy();
                                      // If the move started, its end calls this slot again at step
                                      // 2, which passes both tests above and finishes. If it did
                                      // not, the demo ends at once.
                                      if (busy()) return;
                                  }
                              }
                              finish();
                          });
    // Started after the connection is made, so its outcome cannot be missed.
    onPatientSearch();
    if (!busy()) finish(); // nothing started
}

// Takes a command number, so the menu action and any other sender share one way in. The about box
// is modal and lives for this call.
void LookupDeskDialog::onSysCommand(int command) {
    if (command == IDM_ABOUTBOX) AboutDialog(this).exec();
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About lookup_desk"));
    QFont font(QStringLiteral("MS Sans Serif"), 8);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    // Dialog units are derived from the font, so the font has to be set before this.
    const dlg::DialogUnits du(this->font());
    setFixedSize(du.size(217, 55));
    auto* icon = new QLabel(this);
    icon->setPixmap(dlg::applicationIcon().pixmap(32, 32));
    // Only the position comes from dialog units. The label then takes the size of its pixmap,
    // which is why the rectangle is given no width or height.
    icon->move(du.rect(11, 17, 0, 0).topLeft());
    icon->adjustSize();
    auto* text = new QLabel(QStringLiteral("lookup_desk Version 1.0"), this);
    text->setGeometry(du.rect(40, 10, 119, 8));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(du.rect(178, 7, 32, 14));
    // Enter closes the box without the button having to be focused.
    ok->setDefault(true);
    dlg::setControlId(ok, 1);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
