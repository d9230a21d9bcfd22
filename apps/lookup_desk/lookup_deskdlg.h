// The client's one dialog: server fields, patient search keys, the patient
// and study lists and the move destination. Every handler blocks the dialog
// while its operation runs.
#pragma once

#include <QDialog>

#include "apps/lookup_desk/query_interface.h"

// Control ids of the dialog template.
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
};

// System menu command of the about box.
inline constexpr int IDM_ABOUTBOX = 0x0010;

// What the form starts with; every field empty unless the caller fills it.
struct DialogDefaults {
    QString host, port, calledAETitle, callingAETitle, moveDestination;
};

class LookupDeskDialog : public QDialog {
    Q_OBJECT
  public:
    explicit LookupDeskDialog(const DialogDefaults& defaults = {}, QWidget* parent = nullptr);
    ~LookupDeskDialog() override;

    void onPatientSearch();
    void onPatientDoubleClick();
    void onMoveStudy();
    void onSysCommand(int command);
    // Search, select and double-click the first patient, select its first study.
    void runDemo();

    LST_List* patients() const { return patientList_; }
    LST_List* studies() const { return studyList_; }
    const PatientRecord& selectedPatient() const { return selectedPatient_; }

  private:
    void buildControls();
    void readServerSettings(ServerSettings* server);
    void readSearchKeys(PatientRecord* keys);
    template <class Record>
    void fillListBox(int id, LST_List* list, void (*format)(const Record*, int, char*), char* row);

    LST_List* patientList_ = nullptr;
    LST_List* studyList_ = nullptr;
    PatientRecord selectedPatient_{};
};

// The about box: icon, version line and OK.
class AboutDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDialog(QWidget* parent = nullptr);
};
