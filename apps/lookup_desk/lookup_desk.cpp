// The application object: shows the dialog modally and ends when it closes.
//
// Options pre-fill the form (the run script points it at its demo server):
//   --host H --port P --called-ae AE --calling-ae AE --move-destination AE
// (or --server NAME from the server book, its fields overridden by those),
// --model auto|patient|study (the book entry's model when not given),
// and bound the waits: --connect-timeout S, --association-timeout S,
// --release-timeout S, --response-timeout S. --receiver turns the receiver on
// (bound to this machine unless its saved settings say otherwise) and
// --receiver-ae AE, --receiver-port P, --receiver-folder DIR set it up for
// this run; nothing of these is saved.
// --demo runs a patient search with the form as it is, lists the first
// patient's studies and selects the first study, as a user would by hand;
// --demo-move then moves that study, --demo-retrieve retrieves it; --stop-after-rows N presses Stop
// once the search has listed N patients. --screenshot FILE then saves the dialog as an image and
// closes it, or does so earlier with --screenshot-at rows=N (the patient list shows N rows) or
// progress=N (a move has N sub-operations done).
// --measure-search runs one patient search and prints how the dialog kept up.
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "apps/lookup_desk/cli/cli.h"
#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "apps/lookup_desk/server_book/server_book.h"

namespace {

struct Options {
    DialogDefaults defaults;
    WaitLimits limits;
    QString screenshot;
    bool demo = false;
    bool demoMove = false;
    bool demoRetrieve = false;
    int stopAfterRows = 0;  // 0: never
    int screenshotRows = 0; // 0: at the end
    int screenshotDone = 0; // sub-operations done; 0: at the end
    bool measureSearch = false;
    QueryModel model = QueryModel::Automatic;
    std::string bookModel; // the server book entry's, when --server names one
};

[[noreturn]] void usage(const char* what) {
    fprintf(stderr, "lookup_desk: %s (--help lists the options)\n", what);
    exit(2);
}

// A count from 1 up.
int positive(const QString& text, const char* what) {
    bool ok = false;
    int value = text.toInt(&ok);
    if (!ok || value < 1) usage(what);
    return value;
}

// A number of seconds from 1 to a day, or the usage text and exit.
int seconds(const QCommandLineParser& parser, const QCommandLineOption& option, int fallback) {
    if (!parser.isSet(option)) return fallback;
    bool ok = false;
    int value = parser.value(option).toInt(&ok);
    if (!ok || value < 1 || value > 86400) {
        fprintf(stderr, "lookup_desk: --%s takes a number of seconds from 1 to 86400, not \"%s\"\n",
                option.names().constFirst().toLocal8Bit().constData(),
                parser.value(option).toLocal8Bit().constData());
        exit(2);
    }
    return value;
}

// The fields the options left empty, from the server book entry; a missing
// entry or a damaged book ends the program with the reason.
void bookServer(const QString& name, DialogDefaults* d, std::string* model) {
    const std::string path = book::serverBookPath();
    book::ServerBook b;
    std::string error;
    const book::Server* s = nullptr;
    if (path.empty()) {
        error = "no home folder, so no server book";
    } else if (book::loadServerBook(path, &b, &error)) {
        s = b.find(name.toStdString());
        if (s == nullptr)
            error = "no server named \"" + name.toStdString() + "\" in the server book " + path;
    }
    if (s == nullptr) {
        fprintf(stderr, "lookup_desk: %s\n", error.c_str());
        exit(1);
    }
    auto fill = [](QString& field, const std::string& value) {
        if (field.isEmpty()) field = QString::fromLatin1(value.c_str());
    };
    fill(d->host, s->host);
    fill(d->port, s->port);
    fill(d->calledAETitle, s->called);
    fill(d->callingAETitle, s->calling);
    fill(d->moveDestination, s->moveDestination);
    *model = s->model;
}

Options parseOptions(const QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("DICOM query/retrieve client"));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Image server host."),
                                  QStringLiteral("host"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Image server port."),
                                  QStringLiteral("port"));
    // --called and --calling as the subcommands spell them.
    const QCommandLineOption called({QStringLiteral("called-ae"), QStringLiteral("called")},
                                    QStringLiteral("Called AE title."), QStringLiteral("title"));
    const QCommandLineOption calling({QStringLiteral("calling-ae"), QStringLiteral("calling")},
                                     QStringLiteral("Calling AE title."), QStringLiteral("title"));
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("A server of the server book; the options above override its fields."),
        QStringLiteral("name"));
    const QCommandLineOption model(
        QStringLiteral("model"),
        QStringLiteral("Query/retrieve model: auto (Patient Root, Study Root when the server "
                       "refuses it), patient or study."),
        QStringLiteral("auto|patient|study"));
    const QCommandLineOption destination(QStringLiteral("move-destination"),
                                         QStringLiteral("Move destination AE title."),
                                         QStringLiteral("title"));
    const QCommandLineOption connect(
        QStringLiteral("connect-timeout"),
        QStringLiteral("Longest wait for the TCP connection, in seconds (default 10)."),
        QStringLiteral("seconds"));
    const QCommandLineOption association(
        QStringLiteral("association-timeout"),
        QStringLiteral("Longest wait for the answer to an association request (default 10)."),
        QStringLiteral("seconds"));
    const QCommandLineOption release(
        QStringLiteral("release-timeout"),
        QStringLiteral("Longest wait for the answer to a release request (default 10)."),
        QStringLiteral("seconds"));
    const QCommandLineOption response(
        QStringLiteral("response-timeout"),
        QStringLiteral("Longest silence while a response is awaited (default 30)."),
        QStringLiteral("seconds"));
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"), QStringLiteral("Save the dialog as a PNG image, then quit."),
        QStringLiteral("file"));
    const QCommandLineOption screenshotAt(
        QStringLiteral("screenshot-at"),
        QStringLiteral("Take the picture while the demo runs: rows=N (the patient list shows N "
                       "rows) or progress=N (the move has N sub-operations done)."),
        QStringLiteral("moment"));
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("Search, list the first patient's studies."));
    const QCommandLineOption demoMove(QStringLiteral("demo-move"),
                                      QStringLiteral("As --demo, then move the first study."));
    const QCommandLineOption demoRetrieve(
        QStringLiteral("demo-retrieve"),
        QStringLiteral("As --demo, then retrieve the first study to this machine."));
    const QCommandLineOption stopAfter(
        QStringLiteral("stop-after-rows"),
        QStringLiteral("Press Stop once the demo's search has listed N patients."),
        QStringLiteral("N"));
    const QCommandLineOption measure(
        QStringLiteral("measure-search"),
        QStringLiteral("Run one patient search, print rows shown, the time from the last "
                       "response to its row, and the longest event-loop gap, then quit."));
    const QCommandLineOption receiverOn(
        QStringLiteral("receiver"),
        QStringLiteral("Turn the receiver on for this run (Retrieve and moves to it)."));
    const QCommandLineOption receiverAE(QStringLiteral("receiver-ae"),
                                        QStringLiteral("The receiver's AE title for this run."),
                                        QStringLiteral("title"));
    const QCommandLineOption receiverPort(QStringLiteral("receiver-port"),
                                          QStringLiteral("The receiver's port for this run."),
                                          QStringLiteral("port"));
    const QCommandLineOption receiverFolder(
        QStringLiteral("receiver-folder"),
        QStringLiteral("Where received studies go for this run (a full path)."),
        QStringLiteral("folder"));
    parser.addOptions({host,           port,        called,       calling,     destination,
                       server,         model,       connect,      association, release,
                       response,       screenshot,  screenshotAt, demo,        demoMove,
                       stopAfter,      measure,     receiverOn,   receiverAE,  receiverPort,
                       receiverFolder, demoRetrieve});
    parser.process(app);
    Options o;
    o.defaults = {parser.value(host), parser.value(port), parser.value(called),
                  parser.value(calling), parser.value(destination)};
    o.defaults.receiverOn = parser.isSet(receiverOn);
    o.defaults.receiverAETitle = parser.value(receiverAE);
    if (o.defaults.receiverAETitle.size() > 16) usage("--receiver-ae takes up to 16 characters");
    if (parser.isSet(receiverPort)) {
        o.defaults.receiverPort = parser.value(receiverPort);
        if (positive(o.defaults.receiverPort, "--receiver-port takes a port from 1 to 65535") >
            65535)
            usage("--receiver-port takes a port from 1 to 65535");
    }
    o.defaults.receiverFolder = parser.value(receiverFolder);
    if (!o.defaults.receiverFolder.isEmpty() && !o.defaults.receiverFolder.startsWith(u'/'))
        usage("--receiver-folder takes a full path");
    if (parser.isSet(server)) bookServer(parser.value(server), &o.defaults, &o.bookModel);
    if (parser.isSet(model)) {
        const QString m = parser.value(model);
        if (m == QStringLiteral("patient"))
            o.model = QueryModel::PatientRoot;
        else if (m == QStringLiteral("study"))
            o.model = QueryModel::StudyRoot;
        else if (m != QStringLiteral("auto"))
            usage("--model is auto, patient or study");
    } else if (o.bookModel == "patient") {
        o.model = QueryModel::PatientRoot;
    } else if (o.bookModel == "study") {
        o.model = QueryModel::StudyRoot;
    }
    const WaitLimits d;
    o.limits = {seconds(parser, connect, d.connectSeconds),
                seconds(parser, association, d.associationSeconds),
                seconds(parser, release, d.releaseSeconds),
                seconds(parser, response, d.responseSeconds)};
    o.screenshot = parser.value(screenshot);
    o.demoMove = parser.isSet(demoMove);
    o.demoRetrieve = parser.isSet(demoRetrieve);
    o.demo = parser.isSet(demo) || o.demoMove || o.demoRetrieve;
    if (parser.isSet(stopAfter))
        o.stopAfterRows = positive(parser.value(stopAfter), "--stop-after-rows takes a count");
    if (parser.isSet(screenshotAt)) {
        const QString at = parser.value(screenshotAt);
        const char* bad = "--screenshot-at takes rows=N or progress=N";
        if (at.startsWith(QLatin1String("rows=")))
            o.screenshotRows = positive(at.mid(5), bad);
        else if (at.startsWith(QLatin1String("progress=")))
            o.screenshotDone = positive(at.mid(9), bad);
        else
            usage(bad);
    }
    o.measureSearch = parser.isSet(measure);
    return o;
}

class LookupDeskApp : public QApplication {
  public:
    LookupDeskApp(int& argc, char** argv) : QApplication(argc, argv) {
        setApplicationName(QStringLiteral("lookup_desk"));
        setWindowIcon(dlg::applicationIcon());
    }

    int run() {
        const Options options = parseOptions(*this);
        setWaitLimits(options.limits);
        QueryOptions query = queryOptions();
        query.model = options.model;
        setQueryOptions(query);
        LookupDeskDialog dialog(options.defaults);
        if (options.measureSearch) {
            measureSearch(dialog);
            return 0;
        }
        bool shot = false;
        auto shoot = [&] {
            if (options.screenshot.isEmpty() || shot) return;
            shot = true;
            if (!dialog.grab().save(options.screenshot))
                fprintf(stderr, "lookup_desk: cannot write %s\n",
                        options.screenshot.toLocal8Bit().constData());
            dialog.reject(); // a running operation is stopped first
        };
        QObject::connect(&dialog, &LookupDeskDialog::rowsShown, &dialog,
                         [&](int id, int count, qint64) {
                             if (id != IDC_PATIENT_LIST) return;
                             if (options.stopAfterRows > 0 && count >= options.stopAfterRows)
                                 dialog.onStop();
                             if (options.screenshotRows > 0 && count >= options.screenshotRows)
                                 shoot();
                         });
        QObject::connect(&dialog, &LookupDeskDialog::moveProgressShown, &dialog,
                         [&](const MoveProgress& m) {
                             const uint32_t done = m.completed + m.failed + m.warning;
                             if (options.screenshotDone > 0 &&
                                 done >= static_cast<uint32_t>(options.screenshotDone))
                                 shoot();
                         });
        QTimer::singleShot(0, &dialog, [&] {
            if (options.demo && options.demoRetrieve)
                dialog.runDemo(false, [&] {
                    QObject::connect(&dialog, &LookupDeskDialog::operationFinished, &dialog, shoot,
                                     Qt::SingleShotConnection);
                    dialog.onRetrieve();
                    if (!dialog.busy()) shoot();
                });
            else if (options.demo)
                dialog.runDemo(options.demoMove, shoot);
            else
                shoot();
        });
        dialog.exec();
        return 0;
    }

  private:
    // One search, timed from the event loop's side: when the first row and
    // the last row were shown, how long after its response the last row came,
    // and the longest the loop went without running a 1 ms timer.
    void measureSearch(LookupDeskDialog& dialog) {
        QElapsedTimer clock;
        qint64 firstRow = -1, lastRow = -1, lag = 0, longestGap = 0, lastTick = 0;
        int rows = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, &dialog, [&] {
            const qint64 now = clock.elapsed();
            longestGap = std::max(longestGap, now - lastTick);
            lastTick = now;
        });
        QObject::connect(&dialog, &LookupDeskDialog::rowsShown, &dialog,
                         [&](int id, int count, qint64 arrivedAt) {
                             if (id != IDC_PATIENT_LIST) return;
                             lastRow = clock.elapsed();
                             if (firstRow < 0) firstRow = lastRow;
                             rows = count;
                             lag = QueryWorker::clockMs() - arrivedAt;
                         });
        QObject::connect(&dialog, &LookupDeskDialog::operationFinished, &dialog,
                         [&](const OperationOutcome& outcome) {
                             ticker.stop();
                             const qint64 total = clock.elapsed();
                             fflush(stdout);
                             printf("rows shown: %d, ms after the last response: %lld, first row "
                                    "ms: %lld, last row ms: %lld, total ms: %lld, longest "
                                    "event-loop gap ms: %lld, status: %s\n",
                                    rows, static_cast<long long>(lag),
                                    static_cast<long long>(firstRow),
                                    static_cast<long long>(lastRow), static_cast<long long>(total),
                                    static_cast<long long>(longestGap), outcome.statusLine.c_str());
                             fflush(stdout);
                             dialog.reject();
                         });
        QTimer::singleShot(0, &dialog, [&] {
            clock.start();
            ticker.start(1);
            dialog.onPatientSearch();
            if (!dialog.busy()) dialog.reject();
        });
        dialog.exec();
    }
};

} // namespace

int main(int argc, char** argv) {
    // Subcommands run without a window, so without a display too.
    if (cli::wantsCommandLine(argc, argv)) return cli::run(argc, argv);
    LookupDeskApp app(argc, argv);
    return app.run();
}
