// The application object: shows the dialog modally and ends when it closes.
//
// Options pre-fill the form (the run script points it at its demo server):
//   --host H --port P --called-ae AE --calling-ae AE --move-destination AE
// (or --server NAME from the server book, its fields overridden by those),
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
#include "apps/lookup_desk/server_book/server_book.h"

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

// The fields the options left empty, from the server book entry; a missing
// entry or a damaged book ends the program with the reason.
void bookServer(const QString& name, DialogDefaults* d) {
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
    const QCommandLineOption model(QStringLiteral("model"),
                                   QStringLiteral("Query/retrieve model (only patient yet)."),
                                   QStringLiteral("patient|study"));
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
    parser.addOptions({host, port, called, calling, destination, server, model, connect,
                       association, release, response, screenshot, demo});
    parser.process(app);
    Options o;
    o.defaults = {parser.value(host), parser.value(port), parser.value(called),
                  parser.value(calling), parser.value(destination)};
    if (parser.isSet(server)) bookServer(parser.value(server), &o.defaults);
    if (parser.isSet(model) && parser.value(model) != QStringLiteral("patient")) {
        fprintf(stderr, parser.value(model) == QStringLiteral("study")
                            ? "lookup_desk: the study root model is not available yet in this "
                              "version; use --model patient\n"
                            : "lookup_desk: --model is patient or study\n");
        exit(2);
    }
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
