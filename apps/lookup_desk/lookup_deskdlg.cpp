#include "apps/lookup_desk/lookup_deskdlg.h"

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <cstdio>

#include "apps/lookup_desk/dialog_platform.h"
#include "cond/condition.h"

namespace {

// String 101: the system menu entry of the about box.
const char* ABOUT_MENU_TEXT = "&About lookup_desk...";

// Edits deliver what fits the reading buffers, so nothing typed is lost.
constexpr int FIELD_BUFFER = 64;
constexpr int DESTINATION_BUFFER = 127;

struct Edit {
    int id, x, y;
    const char* label;
    int labelId; // 0: the label has none
    int labelX, labelY;
    bool centredLabel;
    const QString DialogDefaults::*initial;
};

constexpr int EDIT_WIDTH = 85, EDIT_HEIGHT = 17;

const Edit EDITS[] = {
    {IDC_HOST, 111, 20, "Image Server Host", 0, 16, 22, false, &DialogDefaults::host},
    {IDC_PORT, 111, 41, "Image Server Port", 0, 18, 43, false, &DialogDefaults::port},
    {IDC_CALLED_AE, 111, 64, "Called AE Title", 0, 24, 65, false, &DialogDefaults::calledAETitle},
    {IDC_CALLING_AE, 111, 88, "Calling AE TItle", 0, 19, 90, false,
     &DialogDefaults::callingAETitle},
    {IDC_PATIENT_ID, 299, 13, "Patient ID", IDC_PATIENT_ID_LABEL, 220, 16, false, nullptr},
    {IDC_PATIENT_NAME, 299, 35, "Patient Name (Last^First)", 0, 220, 35, false, nullptr},
    {IDC_BIRTH_DATE, 299, 56, "Birth Date", 0, 219, 59, false, nullptr},
    {IDC_MOVE_DESTINATION, 499, 24, "Move Destination AE Title", IDC_MOVE_DESTINATION_LABEL, 425,
     32, true, &DialogDefaults::moveDestination},
};

struct Frame {
    int x, y, width, height;
};
const Frame FRAMES[] = {{14, 7, 190, 105}, {214, 7, 198, 105}, {419, 7, 181, 105}};

struct Button {
    int id, x, y, width, height;
    const char* text;
};
const Button BUTTONS[] = {
    {IDC_PATIENT_SEARCH, 248, 82, 127, 14, "Patient Search"},
    {IDC_MOVE_STUDY, 452, 67, 127, 14, "Move Study"},
    {IDC_CANCEL, 25, 254, 50, 14, "Cancel"},
};

// The record at the index, counted from the head; none past the end.
template <class Record> Record* recordAt(LST_List* list, int index) {
    LST_Node* n = list != nullptr ? list->head : nullptr;
    for (int i = 0; n != nullptr && i < index; ++i)
        n = n->next;
    return static_cast<Record*>(static_cast<void*>(n));
}

// The operations block the dialog; the cursor says so.
struct BusyCursor {
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() {
        QApplication::restoreOverrideCursor();
        fflush(stdout);
    }
};

} // namespace

LookupDeskDialog::LookupDeskDialog(const DialogDefaults& defaults, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("lookup_desk"));
    setFont(dlg::fixedFont("Courier New", 10));
    setWindowIcon(dlg::applicationIcon());
    buildControls();
    for (const Edit& e : EDITS)
        if (e.initial != nullptr) dlg::setDlgItemText(this, e.id, defaults.*(e.initial));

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
}

LookupDeskDialog::~LookupDeskDialog() {
    for (LST_List** list : {&patientList_, &studyList_}) {
        clearRecordList(list);
        if (*list != nullptr) LST_Destroy(list);
    }
}

void LookupDeskDialog::buildControls() {
    const dlg::DialogUnits du(font());
    setFixedSize(du.size(607, 288));
    for (const Frame& f : FRAMES)
        (new QGroupBox(this))->setGeometry(du.rect(f.x, f.y, f.width, f.height));
    for (const Edit& e : EDITS) {
        auto* label = new QLabel(QString::fromLatin1(e.label), this);
        label->setWordWrap(true);
        label->setAlignment((e.centredLabel ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
        label->setGeometry(du.rect(e.labelX, e.labelY, e.x - e.labelX - 2, EDIT_HEIGHT));
        if (e.labelId != 0) dlg::setControlId(label, e.labelId);
        auto* edit = new QLineEdit(this);
        edit->setGeometry(du.rect(e.x, e.y, EDIT_WIDTH, EDIT_HEIGHT));
        dlg::setControlId(edit, e.id);
        dlg::limitEditText(
            this, e.id, e.id == IDC_MOVE_DESTINATION ? DESTINATION_BUFFER - 1 : FIELD_BUFFER - 1);
        label->setBuddy(edit);
    }
    for (const Button& b : BUTTONS) {
        auto* button = new QPushButton(QString::fromLatin1(b.text), this);
        button->setGeometry(du.rect(b.x, b.y, b.width, b.height));
        button->setAutoDefault(false);
        dlg::setControlId(button, b.id);
    }
    for (int id : {IDC_PATIENT_LIST, IDC_STUDY_LIST}) {
        auto* list = new QListWidget(this);
        list->setGeometry(du.rect(id == IDC_PATIENT_LIST ? 19 : 319, 127, 244, 114));
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        dlg::setControlId(list, id);
    }
    auto button = [this](int id) { return qobject_cast<QPushButton*>(dlg::control(this, id)); };
    connect(button(IDC_PATIENT_SEARCH), &QPushButton::clicked, this, [this] { onPatientSearch(); });
    connect(button(IDC_MOVE_STUDY), &QPushButton::clicked, this, [this] { onMoveStudy(); });
    connect(button(IDC_CANCEL), &QPushButton::clicked, this, &QDialog::reject);
    connect(qobject_cast<QListWidget*>(dlg::control(this, IDC_PATIENT_LIST)),
            &QListWidget::itemDoubleClicked, this, [this] { onPatientDoubleClick(); });
}

void LookupDeskDialog::readServerSettings(ServerSettings* server) {
    dlg::dlgItemText(this, IDC_HOST, server->host, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_PORT, server->port, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_CALLING_AE, server->callingAETitle, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_CALLED_AE, server->calledAETitle, FIELD_BUFFER);
}

void LookupDeskDialog::readSearchKeys(PatientRecord* keys) {
    dlg::dlgItemText(this, IDC_PATIENT_ID, keys->patientID, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_PATIENT_NAME, keys->typedName, FIELD_BUFFER);
    dlg::dlgItemText(this, IDC_BIRTH_DATE, keys->birthDate, FIELD_BUFFER);
}

template <class Record>
void LookupDeskDialog::fillListBox(int id, LST_List* list,
                                   void (*format)(const Record*, int, char*), char* row) {
    dlg::listBoxReset(this, id);
    for (LST_Node* n = list != nullptr ? list->head : nullptr; n != nullptr; n = n->next) {
        format(static_cast<const Record*>(static_cast<void*>(n)), 1, row);
        dlg::listBoxAddString(this, id, row);
    }
}

void LookupDeskDialog::onPatientSearch() {
    BusyCursor busy;
    ServerSettings server{};
    PatientRecord keys{};
    readServerSettings(&server);
    readSearchKeys(&keys);
    if (patientList_ == nullptr) patientList_ = LST_Create();
    if (studyList_ == nullptr) studyList_ = LST_Create();
    if (patientList_ == nullptr || studyList_ == nullptr) return;
    clearRecordList(&patientList_);
    findPatients(&server, &keys, &patientList_);
    char row[LD_PATIENT_ROW_SIZE];
    fillListBox(IDC_PATIENT_LIST, patientList_, formatPatientRow, row);
}

void LookupDeskDialog::onPatientDoubleClick() {
    int index = dlg::listBoxCurSel(this, IDC_PATIENT_LIST);
    // No selection counts as the first patient; an empty list has none.
    PatientRecord* patient = recordAt<PatientRecord>(patientList_, index < 0 ? 0 : index);
    if (patient == nullptr || studyList_ == nullptr) return;
    BusyCursor busy;
    ServerSettings server{};
    readServerSettings(&server);
    clearRecordList(&studyList_);
    findStudies(&server, patient, &studyList_);
    char row[LD_STUDY_ROW_SIZE];
    fillListBox(IDC_STUDY_LIST, studyList_, formatStudyRow, row);
    selectedPatient_ = *patient;
}

void LookupDeskDialog::onMoveStudy() {
    int index = dlg::listBoxCurSel(this, IDC_STUDY_LIST);
    if (index < 0) return;
    StudyRecord* study = recordAt<StudyRecord>(studyList_, index);
    if (study == nullptr) return;
    BusyCursor busy;
    char destination[DESTINATION_BUFFER];
    dlg::dlgItemText(this, IDC_MOVE_DESTINATION, destination, DESTINATION_BUFFER);
    ServerSettings server{};
    readServerSettings(&server);
    moveStudy(&server, destination, &selectedPatient_, study);
    COND_PopCondition(1);
}

void LookupDeskDialog::runDemo() {
    onPatientSearch();
    auto* patients = qobject_cast<QListWidget*>(dlg::control(this, IDC_PATIENT_LIST));
    if (patients->count() == 0) return;
    patients->setCurrentRow(0);
    onPatientDoubleClick();
    auto* studies = qobject_cast<QListWidget*>(dlg::control(this, IDC_STUDY_LIST));
    if (studies->count() > 0) studies->setCurrentRow(0);
}

void LookupDeskDialog::onSysCommand(int command) {
    if (command == IDM_ABOUTBOX) AboutDialog(this).exec();
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About lookup_desk"));
    QFont font(QStringLiteral("MS Sans Serif"), 8);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    const dlg::DialogUnits du(this->font());
    setFixedSize(du.size(217, 55));
    auto* icon = new QLabel(this);
    icon->setPixmap(dlg::applicationIcon().pixmap(32, 32));
    icon->move(du.rect(11, 17, 0, 0).topLeft());
    icon->adjustSize();
    auto* text = new QLabel(QStringLiteral("lookup_desk Version 1.0"), this);
    text->setGeometry(du.rect(40, 10, 119, 8));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(du.rect(178, 7, 32, 14));
    ok->setDefault(true);
    dlg::setControlId(ok, 1);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
