// The thread that runs the client's operations for the dialog. It owns
// every toolkit call; the dialog posts one operation at a time and gets
// rows (in batches, as the responses arrive), move progress and the final
// outcome back as queued signals, so its event loop never waits.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QThread>

#include <atomic>
#include <functional>

#include "apps/lookup_desk/query_run.h"

// Rows that came while a batch was gathered, in list order. A row whose text
// is its record's own (formatPatientRow, formatStudyMatchRow) is handed over
// as the record, which the list keeps anyway; any other row as its text.
// Implicitly shared, so the hand-over copies no row.
struct RowBatch {
    QList<const void*> records;          // null: the row has only its text
    QList<QPair<int, QByteArray>> texts; // by position in records
    qint64 lastArrivedAt = 0;            // when the last came, on QueryWorker::clockMs()
};

Q_DECLARE_METATYPE(MoveProgress)
Q_DECLARE_METATYPE(OperationOutcome)
Q_DECLARE_METATYPE(RowBatch)

class QueryWorker : public QObject {
    Q_OBJECT
  public:
    explicit QueryWorker(QObject* parent = nullptr);
    // Stops a running operation and waits for the thread (bounded by the
    // operation's own waits).
    ~QueryWorker() override;

    // Each starts one operation and returns at once; false when another is
    // still running. The list stays the worker's until finished() arrives:
    // the caller must not touch it before.
    bool searchPatients(const ServerSettings& server, const PatientRecord& keys,
                        LST_List** patients);
    bool listStudies(const ServerSettings& server, const PatientRecord& patient,
                     LST_List** studies);
    bool moveStudy(const ServerSettings& server, const QByteArray& destination,
                   const PatientRecord& patient, const StudyRecord& study);
    bool verify(const ServerSettings& server);
    bool searchStudies(const ServerSettings& server, const StudyKeys& keys, LST_List** matches);

    // Another operation of the client (a retrieve), run as these are: job
    // gets the events on the worker thread and returns the outcome.
    bool runOperation(std::function<OperationOutcome(QueryEvents*)> job);

    // From any thread: asks the running operation to stop.
    void stop();
    bool busy() const { return busy_; }
    bool stopping() const { return stop_.load(); }

    // Rows appear at most this long after their response (batched).
    static constexpr int BATCH_MILLISECONDS = 30;
    // A monotonic clock in milliseconds, the same on every thread.
    static qint64 clockMs();

  signals:
    // Rows appended to the running operation's list, in list order.
    void rowsAdded(const RowBatch& rows);
    void rowChanged(int index, const QByteArray& row);
    void moveProgressed(const MoveProgress& progress);
    void finished(const OperationOutcome& outcome);

  private:
    template <class Job> bool post(Job job);

    QThread thread_;
    QObject* context_; // lives on thread_; jobs run as its events
    bool busy_ = false;
    std::atomic<bool> stop_{false};
};
