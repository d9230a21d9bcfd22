// The application object: shows the dialog modally and ends when it closes.
//
// Options pre-fill the form (the run script points it at its demo server):
//   --host H --port P --called-ae AE --calling-ae AE --move-destination AE
// and bound the waits: --connect-timeout S, --association-timeout S,
// --release-timeout S, --response-timeout S.
// --demo runs a patient search with the form as it is, lists the first
// patient's studies and selects the first study, as a user would by hand;
// --screenshot FILE then saves the dialog as an image and closes it.
#include <QApplication>
#include <QCommandLineParser>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "apps/lookup_desk/cli/cli.h"
#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"

namespace {

struct Options {
    DialogDefaults defaults;
    WaitLimits limits;
    QString screenshot;
    bool demo = false;
};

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

Options parseOptions(const QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("DICOM query/retrieve client"));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Image server host."),
                                  QStringLiteral("host"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Image server port."),
                                  QStringLiteral("port"));
    const QCommandLineOption called(QStringLiteral("called-ae"), QStringLiteral("Called AE title."),
                                    QStringLiteral("title"));
    const QCommandLineOption calling(QStringLiteral("calling-ae"),
                                     QStringLiteral("Calling AE title."), QStringLiteral("title"));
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
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("Search, list the first patient's studies."));
    parser.addOptions({host, port, called, calling, destination, connect, association, release,
                       response, screenshot, demo});
    parser.process(app);
    Options o;
    o.defaults = {parser.value(host), parser.value(port), parser.value(called),
                  parser.value(calling), parser.value(destination)};
    const WaitLimits d;
    o.limits = {seconds(parser, connect, d.connectSeconds),
                seconds(parser, association, d.associationSeconds),
                seconds(parser, release, d.releaseSeconds),
                seconds(parser, response, d.responseSeconds)};
    o.screenshot = parser.value(screenshot);
    o.demo = parser.isSet(demo);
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
        LookupDeskDialog dialog(options.defaults);
        auto shoot = [&] {
            if (options.screenshot.isEmpty()) return;
            if (!dialog.grab().save(options.screenshot))
                fprintf(stderr, "lookup_desk: cannot write %s\n",
                        options.screenshot.toLocal8Bit().constData());
            dialog.reject();
        };
        QTimer::singleShot(0, &dialog, [&] {
            if (options.demo)
                dialog.runDemo(shoot);
            else
                shoot();
        });
        dialog.exec();
        return 0;
    }
};

} // namespace

int main(int argc, char** argv) {
    // Subcommands run without a window, so without a display too.
    if (cli::wantsCommandLine(argc, argv)) return cli::run(argc, argv);
    LookupDeskApp app(argc, argv);
    return app.run();
}
