#include "apps/lookup_desk/query_worker.h"

#include <QElapsedTimer>

#include <chrono>
#include <cstring>

#include "thr/vktthread.h"

namespace {

// Called on the worker thread: rows are gathered and handed over in batches,
// since one queued signal per row would cost the dialog more than the row.
// A row the list can format again from its record goes as the record alone:
// the records are not changed once listed, and outlive the rows.
class WorkerEvents : public QueryEvents {
  public:
    WorkerEvents(QueryWorker* worker, const std::atomic<bool>* stop)
        : worker_(worker), stop_(stop) {
        sinceFlush_.start();
    }
    ~WorkerEvents() override { flush(); }

    void patientAdded(int, const PatientRecord& patient, const char* row) override {
        char own[LD_PATIENT_ROW_SIZE];
        formatPatientRow(&patient, 1, own);
        add(&patient, strcmp(own, row) == 0 ? nullptr : row);
    }
    void studyMatchAdded(int, const StudyMatch& match, const char* row) override {
        char own[LD_MATCH_ROW_SIZE];
        formatStudyMatchRow(&match, own);
        add(&match, strcmp(own, row) == 0 ? nullptr : row);
    }
    // A listed study gets its modalities later, so its row is a text.
    void studyAdded(int, const StudyRecord&, const char* row) override { add(nullptr, row); }
    void studyChanged(int index, const StudyRecord&, const char* row) override {
        changed(index, row);
    }
    void patientChanged(int index, const PatientRecord&, const char* row) override {
        changed(index, row);
    }
    void moveProgressed(const MoveProgress& progress) override {
        emit worker_->moveProgressed(progress);
    }
    bool stopRequested() override {
        if (!pending_.records.isEmpty() && sinceFlush_.elapsed() >= QueryWorker::BATCH_MILLISECONDS)
            flush();
        return stop_->load();
    }

  private:
    void changed(int index, const char* row) {
        flush(); // the row may still be waiting in the batch
        emit worker_->rowChanged(index, QByteArray(row));
    }
    // text: null when the record's own format gives the row.
    void add(const void* record, const char* text) {
        if (text != nullptr)
            pending_.texts.append({static_cast<int>(pending_.records.size()), QByteArray(text)});
        pending_.records.append(record);
        pending_.lastArrivedAt = QueryWorker::clockMs();
        // The first row at once, so the user sees the search is answered.
        if (first_ || sinceFlush_.elapsed() >= QueryWorker::BATCH_MILLISECONDS) flush();
    }
    void flush() {
        if (pending_.records.isEmpty()) return;
        emit worker_->rowsAdded(pending_);
        pending_ = RowBatch{};
        sinceFlush_.restart();
        first_ = false;
    }

    QueryWorker* worker_;
    const std::atomic<bool>* stop_;
    RowBatch pending_;
    QElapsedTimer sinceFlush_;
    bool first_ = true;
};

} // namespace

QueryWorker::QueryWorker(QObject* parent) : QObject(parent), context_(new QObject) {
    qRegisterMetaType<MoveProgress>();
    qRegisterMetaType<OperationOutcome>();
    qRegisterMetaType<RowBatch>();
    // The toolkit's locks exclude nothing until they are initialised.
    THR_Init();
    context_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    // First connection, so busy() is false before anyone else hears of the end.
    connect(this, &QueryWorker::finished, this, [this] { busy_ = false; });
    thread_.setObjectName(QStringLiteral("lookup_desk operations"));
    thread_.start();
}

QueryWorker::~QueryWorker() {
    stop();
    thread_.quit();
    thread_.wait();
}

template <class Job> bool QueryWorker::post(Job job) {
    if (busy_) return false;
    busy_ = true;
    stop_.store(false);
    QMetaObject::invokeMethod(
        context_,
        [this, job] {
            OperationOutcome outcome;
            {
                WorkerEvents events(this, &stop_);
                outcome = job(&events);
            } // the last rows go out before the outcome
            emit finished(outcome);
        },
        Qt::QueuedConnection);
    return true;
}

bool QueryWorker::searchPatients(const ServerSettings& server, const PatientRecord& keys,
                                 LST_List** patients) {
    return post([server, keys, patients](QueryEvents* events) {
        return runPatientSearch(server, keys, patients, events);
    });
}

bool QueryWorker::listStudies(const ServerSettings& server, const PatientRecord& patient,
                              LST_List** studies) {
    return post([server, patient, studies](QueryEvents* events) {
        return runStudyListing(server, patient, studies, events);
    });
}

bool QueryWorker::moveStudy(const ServerSettings& server, const QByteArray& destination,
                            const PatientRecord& patient, const StudyRecord& study) {
    return post([server, destination, patient, study](QueryEvents* events) {
        return runStudyMove(server, destination.constData(), patient, study, events);
    });
}

bool QueryWorker::verify(const ServerSettings& server) {
    return post([server](QueryEvents* events) { return runEcho(server, events); });
}

bool QueryWorker::searchStudies(const ServerSettings& server, const StudyKeys& keys,
                                LST_List** matches) {
    return post([server, keys, matches](QueryEvents* events) {
        return runStudySearch(server, keys, matches, events);
    });
}

bool QueryWorker::runOperation(std::function<OperationOutcome(QueryEvents*)> job) {
    return post(std::move(job));
}

qint64 QueryWorker::clockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void QueryWorker::stop() {
    stop_.store(true);
}
