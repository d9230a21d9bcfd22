// The application object: shows the dialog modally and ends when it closes.
//
// Options pre-fill the form (the run script points it at its demo server):
//   --host H --port P --called-ae AE --calling-ae AE --move-destination AE
// and --screenshot FILE saves the dialog as an image once it is on screen,
// then closes it.
#include <QApplication>
#include <QCommandLineParser>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"

namespace {

struct Options {
    DialogDefaults defaults;
    QString screenshot;
};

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
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"), QStringLiteral("Save the dialog as a PNG image, then quit."),
        QStringLiteral("file"));
    parser.addOptions({host, port, called, calling, destination, screenshot});
    parser.process(app);
    Options o;
    o.defaults = {parser.value(host), parser.value(port), parser.value(called),
                  parser.value(calling), parser.value(destination)};
    o.screenshot = parser.value(screenshot);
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
        LookupDeskDialog dialog(options.defaults);
        if (!options.screenshot.isEmpty()) {
            QTimer::singleShot(0, &dialog, [&] {
                if (!dialog.grab().save(options.screenshot))
                    fprintf(stderr, "lookup_desk: cannot write %s\n",
                            options.screenshot.toLocal8Bit().constData());
                dialog.reject();
            });
        }
        dialog.exec();
        return 0;
    }
};

} // namespace

int main(int argc, char** argv) {
    LookupDeskApp app(argc, argv);
    return app.run();
}
