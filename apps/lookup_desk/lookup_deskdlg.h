// The client's one dialog: server fields, patient search keys, the patient
// and study lists and the move destination. The operations run on the
// worker thread; the dialog stays responsive, shows rows as they arrive,
// a move's progress and a status line, and can stop what runs.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <vector>

#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_run.h"
#include "apps/lookup_desk/query_worker.h" // the outcome's meta type

class QComboBox;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class DeskReceiver;
namespace dlg {
class RowListModel;
}

// Control ids of the dialog template, then those the dialog adds.
enum LookupDeskControl : int {
    IDC_HOST = 1000,
    IDC_PATIENT_SEARCH = 1001,
    IDC_PORT = 1002,
    IDC_CALLED_AE = 1003,
    IDC_CALLING_AE = 1004,
    IDC_PATIENT_ID = 1005,
    IDC_PATIENT_NAME = 1006,
    IDC_BIRTH_DATE = 1007,
    IDC_PATIENT_ID_LABEL = 1008,
    IDC_PATIENT_LIST = 1009,
    IDC_STUDY_LIST = 1010,
    IDC_MOVE_DESTINATION_LABEL = 1011,
    IDC_MOVE_DESTINATION = 1012,
    IDC_MOVE_STUDY = 1013,
    IDC_CANCEL = 2,
    IDC_STOP = 1014,
    IDC_STATUS = 1015,        // the status line
    IDC_STATUS_MARKER = 1016, // its icon: failure, warning or stop
    IDC_PROGRESS = 1017,
    IDC_PATIENT_HEADER = 1018, // "12 patients"
    IDC_STUDY_HEADER = 1019,   // "3 studies of PAT1 Doe^Jane"
    IDC_VERIFY = 1020,         // C-ECHO: is the server there?
    IDC_MODEL = 1021,          // query model: automatic, Patient Root, Study Root
    IDC_FAST_LISTING = 1022,   // study listing from Modalities in Study
    IDC_STUDY_DATE = 1023,
    IDC_DATE_PRESET = 1024, // fills the study date with a range
    IDC_MODALITY = 1025,
    IDC_ACCESSION = 1026,
    IDC_STUDY_DESCRIPTION = 1027,
    IDC_REFERRING = 1028,
    IDC_STUDY_SEARCH = 1029,      // studies of every patient; rows in the study list
    IDC_CHARACTER_SET = 1030,     // fixed Specific Character Set, or automatic
    IDC_RETRIEVE = 1040,          // the selected study to this machine
    IDC_RECEIVER_SETTINGS = 1041, // opens the receiver's settings
    IDC_PATIENT_SORT = 1042,      // server order, name, ID, birth date
    IDC_STUDY_SORT = 1043,        // server order, date, accession number, name or study ID
};

// System menu command of the about box.
inline constexpr int IDM_ABOUTBOX = 0x0010;

// What the form starts with; every field empty unless the caller fills it.
struct DialogDefaults {
    QString host, port, calledAETitle, callingAETitle, moveDestination;
    // The receiver: the server book's settings unless these say otherwise
    // (the run command turns it on, bound to this machine).
    bool receiverOn = false;
    QString receiverAETitle{}, receiverPort{}, receiverFolder{};
};

// Which operation runs.
enum class DialogOperation {
    None,
    PatientSearch,
    StudyListing,
    Move,
    Verify,
    StudySearch,
    Retrieve
};
// What a list shows: nothing asked yet, rows arriving, all, or part of the answer.
enum class ListState { Never, Running, Complete, Incomplete, Failed };

class LookupDeskDialog : public QDialog {
    Q_OBJECT
  public:
    explicit LookupDeskDialog(const DialogDefaults& defaults = {}, QWidget* parent = nullptr);
    ~LookupDeskDialog() override;

    // Each starts its operation (nothing while another runs) and returns.
    void onPatientSearch();
    void onPatientDoubleClick();
    void onMoveStudy();
    // The selected study to this machine: C-GET, else C-MOVE to the receiver.
    void onRetrieve();
    // The receiver's settings window; modal.
    void onReceiverSettings();
    void onVerify();
    // The study keys with the Patient ID and Name of the form; the matches
    // fill the study list, and Move Study acts on the selected match's patient.
    void onStudySearch();
    void onStop();
    void onSysCommand(int command);
    // Search, list the first patient's studies, select its first study and,
    // with move, move it; then done() is called (also when a step failed,
    // was stopped or found nothing).
    void runDemo(bool move, std::function<void()> done);

    bool busy() const;
    const DeskReceiver& receiver() const { return *receiver_; }
    DialogOperation running() const { return running_; }
    const OperationOutcome& lastOutcome() const { return lastOutcome_; }

    // Valid while no operation runs.
    LST_List* patients() const { return patientList_; }
    LST_List* studies() const { return studyList_; }
    LST_List* studyMatches() const { return matchList_; }
    // The study list shows a study search's matches (else a patient's studies).
    bool studyListShowsMatches() const { return showsMatches_; }
    const PatientRecord& selectedPatient() const { return selectedPatient_; }

    // Cancel, Escape and closing the window while an operation runs stop it
    // first; the dialog closes when it has ended.
    void reject() override;

  signals:
    void operationFinished(const OperationOutcome& outcome);
    // A batch of rows is in the list (id), which now has count rows; the
    // last of them arrived at lastArrivedAt (QueryWorker::clockMs()).
    void rowsShown(int id, int count, qint64 lastArrivedAt);
    // A move response's counts are shown.
    void moveProgressShown(const MoveProgress& progress);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildControls();
    void readServerSettings(ServerSettings* server);
    void readSearchKeys(PatientRecord* keys);
    void readStudyKeys(StudyKeys* keys);
    // Puts a list's rows in the order its sort box asks (server order: as
    // they came); the records stay in server order, mapped by the list's rows.
    void sortRows(int listId);
    int recordIndex(int listId, int row) const;
    void applyQueryOptions();
    // The selected row of the study list with its patient; false when none.
    bool selectedStudy(PatientRecord* patient, StudyRecord* study);
    void start(DialogOperation operation);
    void rowsAdded(const RowBatch& rows);
    void rowChanged(int index, const QByteArray& row);
    void moveProgressed(const MoveProgress& progress);
    void finished(const OperationOutcome& outcome);
    void showStatus(const QString& text, OutcomeClass kind, bool warning);
    void updateHeaders();
    dlg::RowListModel* runningRows() const;

    QueryWorker* worker_;
    DialogOperation running_ = DialogOperation::None;
    bool closeWhenStopped_ = false;
    OperationOutcome lastOutcome_;

    LST_List* patientList_ = nullptr;
    LST_List* studyList_ = nullptr;
    LST_List* matchList_ = nullptr;
    bool showsMatches_ = false;
    QComboBox* patientSort_ = nullptr;
    QComboBox* studySort_ = nullptr;
    PatientRecord selectedPatient_{};
    ListState patientListState_ = ListState::Never;
    ListState studyListState_ = ListState::Never;

    // Looked up once: the handlers use them for every row.
    QListView* patientView_ = nullptr;
    QListView* studyView_ = nullptr;
    dlg::RowListModel* patientRows_ = nullptr;
    dlg::RowListModel* studyRows_ = nullptr;
    QLabel* patientHeader_ = nullptr;
    QLabel* studyHeader_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* statusMarker_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* search_ = nullptr;
    QPushButton* studySearch_ = nullptr;
    QPushButton* verify_ = nullptr;
    QPushButton* move_ = nullptr;
    QPushButton* retrieve_ = nullptr;
    QPushButton* receiverSettings_ = nullptr;
    std::unique_ptr<DeskReceiver> receiver_;
    QPushButton* stop_ = nullptr;
};

// The about box: icon, version line and OK.
class AboutDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDialog(QWidget* parent = nullptr);
};
