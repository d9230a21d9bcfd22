// The one QApplication of a Qt test process, offscreen unless the
// environment names a platform.
#pragma once

#include <QApplication>
#include <string>

#include "support/process.h"

namespace ldtest {

// privateBook: a server book folder of the process's own, so that the
// dialog never reads the user's (tests that write a book set their own).
inline QApplication* testApplication(const char* name, bool privateBook = false) {
    static int argc = 1;
    static std::string program = name; // argv must outlive the application
    static char* argv[] = {program.data(), nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (privateBook) {
        static const std::string config = makeTempDir("config");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config));
    }
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

} // namespace ldtest
