// Which subcommand runs, and the texts that say how to use them.
#include "apps/lookup_desk/cli/cli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/lookup_desk/cli/commands.h"
#include "lookup_desk/version.h"

namespace cli {

namespace {

// Printed by printHelp after the help of the subcommands that talk to a server, and by run for the
// general help. The defaults, such as the waits of 10, 10 and 30 seconds, and the exit statuses
// are written out by hand: they must be kept in step with the EXIT_ constants and with the code
// that applies the defaults. It is passed as an argument to "%s", not as a format, and ends with
// its own newline.
constexpr const char* SERVER_HELP =
    "Server options:\n"
    "  --server NAME      a server of the server book; options below override its fields\n"
    "  --host H           image server host\n"
    "  --port P           its port\n"
    "  --called AE        its AE title (called AE title)\n"
    "  --calling AE       our AE title (calling AE title), LOOKUP_DESK when not given\n"
    "  --model auto|patient|study   query/retrieve model: auto (the default) asks under\n"
    "                     Patient Root and, when the server refuses that, under Study Root\n"
    "  --fast-listing     find-studies --patient-id: take the modalities from Modalities in\n"
    "                     Study when the server returns it, instead of a series search per study\n"
    "  --charset SET      the Specific Character Set the server needs (ISO_IR 100, ISO_IR 192,\n"
    "                     ...); by default ISO_IR 100 or ISO_IR 192 when a key is not ASCII\n"
    "  --timeout S        longest wait in seconds for the connection, the association\n"
    "                     answer and each response (defaults 10, 10 and 30)\n"
    "  --tls              DICOM over TLS (TLS 1.2 or 1.3); the server's certificate must\n"
    "                     be trusted and name the host\n"
    "  --ca FILE          the CA certificates to trust (a PEM file or folder) instead of\n"
    "                     the system's; implies --tls\n"
    "  --cert FILE        our certificate for servers that ask for one, with --key FILE\n"
    "                     (its private key, readable by its owner only); implies --tls\n"
    "Output options:\n"
    "  --json             one JSON document on standard output instead of the rows and\n"
    "                     dumps; the dumps go to standard error\n"
    "  --quiet            leave out the dumps\n"
    "Exit status: 0 success, 1 no association or the operation failed, 2 usage error,\n"
    "3 stopped (Ctrl-C cancels a running request first).\n";

// One entry per subcommand: its name, synopsis, help text and handler, in the order printOverview
// lists them. printHelp and usageError print "usage: lookup_desk " before usage, so the first line
// starts with the subcommand's name, while a further form spells out lookup_desk after 7 spaces,
// the width of "usage: ". A usage text has no final newline, since its printers add one; a help
// text needs one, since printHelp adds none. An entry here is all findCommand needs to reach a new
// handler.
const Command COMMANDS[] = {
    {"servers",
     "servers list [--json]\n"
     "       lookup_desk servers add NAME --host H --port P --called AE [--calling AE]\n"
     "                               [--model auto|patient|study] [--dest AE] [--charset SET]\n"
     "                               [--tls] [--ca FILE] [--cert FILE --key FILE]\n"
     "       lookup_desk servers remove NAME",
     "Lists, adds or removes the servers of the server book, which the dialog and\n"
     "--server NAME read. A name already in the book is refused by add: remove it first.\n",
     serversCommand},
    {"echo", "echo [options]",
     "Opens an association proposing Verification and sends one C-ECHO: is the server\n"
     "there, does it accept us, and how long did it take to answer?\n",
     echoCommand},
    {"find-patients",
     "find-patients [--patient-id X] [--name LAST^FIRST] [--birth-date X] [options]",
     "Patient-level C-FIND. The name goes out with \"*\" appended, as in the dialog, so\n"
     "--name cu matches every name that begins with cu.\n",
     findPatientsCommand},
    {"find-studies",
     "find-studies --patient-id X [options]\n"
     "       lookup_desk find-studies [--patient-id X] [--name LAST^FIRST] [--date D]\n"
     "                                [--modality M] [--accession A] [--description T]\n"
     "                                [--referring LAST^FIRST] [options]",
     "With only --patient-id: the patient's studies (a study-level C-FIND), each row ending\n"
     "in the modalities of its first ten series (a series-level C-FIND per study), all on\n"
     "one association. With a study key: the matching studies of every patient (one\n"
     "study-level C-FIND); rows: patient ID, name, date, accession number, modalities,\n"
     "instances, description.\n"
     "  --date D           YYYYMMDD or YYYY-MM-DD, a range FROM-TO, FROM- or -TO, or today,\n"
     "                     yesterday, last-7-days, last-30-days\n"
     "  --modality M       Modalities in Study (CT, or CT\\MR for either)\n"
     "The name goes out with \"*\" appended; the other keys as typed (* and ? match).\n",
     findStudiesCommand},
    {"find-series", "find-series --study-uid UID [--patient-id X] [options]",
     "The series of one study (a series-level C-FIND, as the study listing sends for\n"
     "each study), on an association of its own. Rows: modality, series instance UID.\n",
     findSeriesCommand},
    {"move-study", "move-study --patient-id X --study-uid UID [--dest AE] [options]",
     "Asks the server to send the study to AE (by default the server book entry's move\n"
     "destination). Progress goes to standard error.\n",
     moveStudyCommand},
    {"retrieve",
     "retrieve --patient-id X --study-uid UID [--to DIR] [--receiver-ae AE]\n"
     "                         [--receiver-port P] [--receiver-tls --receiver-cert FILE\n"
     "                         --receiver-key FILE [--receiver-ca FILE]\n"
     "                         [--receiver-require-client-cert]] [options]",
     "Fetches the study into DIR/<patient>/<study>/ (by default the receiver's folder of\n"
     "the server book, else ~/.local/share/lookup_desk/received): by C-GET when the\n"
     "server offers it, else by C-MOVE to our receiver's AE title (LOOKUP_DESK, port\n"
     "11112, or --receiver-ae / --receiver-port), which listens while the move runs; the\n"
     "server must know that AE title. Progress goes to standard error.\n"
     "The receiver listens over TLS when the server book's receiver settings say so, or:\n"
     "  --receiver-tls     the server sends the C-MOVE's instances over TLS (1.2 or 1.3)\n"
     "                     only; plain associations are turned away\n"
     "  --receiver-cert FILE  the receiver's certificate, with --receiver-key FILE (its\n"
     "                     private key, readable by its owner only)\n"
     "  --receiver-ca FILE the CA certificates to trust for the server's certificate\n"
     "  --receiver-require-client-cert  the server must show a certificate the CA vouches for\n"
     "  --receiver-no-tls  plain TCP, whatever the server book says\n"
     "Naming a --receiver-* TLS file implies --receiver-tls. --tls, --ca, --cert and --key\n"
     "are the connection to the server, below.\n",
     retrieveCommand},
    {"receive",
     "receive [--port P] [--ae AE] [--to DIR] [--address A] [--allow AE]... [--allow-any]\n"
     "                           [--tls --cert FILE --key FILE [--ca FILE] "
     "[--require-client-cert]] [--no-tls]",
     "Receives images until interrupted (Ctrl-C or SIGTERM), keeping each as\n"
     "DIR/<patient>/<study>/<instance>.dcm, unchanged. Defaults: the receiver settings of\n"
     "the server book, else AE title LOOKUP_DESK, port 11112 (0: any free one), address\n"
     "127.0.0.1 (* for every interface). Only the servers of the server book may send,\n"
     "and those given with --allow; --allow-any takes every calling AE title. A line per\n"
     "instance goes to standard error.\n"
     "  --tls              DICOM over TLS (TLS 1.2 or 1.3) only; plain associations are\n"
     "                     turned away\n"
     "  --cert FILE        the receiver's certificate, with --key FILE (its private key,\n"
     "                     readable by its owner only); both required with --tls, here\n"
     "                     or in the server book\n"
     "  --ca FILE          the CA certificates to trust for senders' certificates (a PEM\n"
     "                     file or folder) instead of the system's\n"
     "  --require-client-cert  take only senders with a certificate the CA vouches for\n"
     "  --no-tls           plain TCP, whatever the server book says\n"
     "Naming any of these but --no-tls implies --tls. The server book's receiver-tls,\n"
     "receiver-tls-cert, receiver-tls-key, receiver-tls-ca and\n"
     "receiver-require-client-cert are the defaults.\n",
     receiveCommand},
};

// Looks the name up by exact, case-sensitive comparison. The pointer is into the constant table,
// so it stays valid for the whole run and the caller does not own it.
const Command* findCommand(const char* name) {
    for (const Command& c : COMMANDS)
        if (strcmp(c.name, name) == 0) return &c;
    // No abbreviation is tried: "find" matches neither find-patients nor find-studies and ends
    // here.
    return nullptr;
}

// The stream is the caller's choice: run sends the overview to standard output when help was asked
// for and to standard error after an unknown subcommand, where it must not mix with results.
void printOverview(FILE* f) {
    fprintf(f, "usage: lookup_desk [--host H --port P --called-ae AE --calling-ae AE]\n"
               "                   (opens the dialog; lookup_desk --help-all lists its options)\n"
               "       lookup_desk SUBCOMMAND [OPTIONS]   (SUBCOMMAND --help for its options)\n"
               "       lookup_desk --version\n"
               "Subcommands:\n");
    // Names come from the table, so a new entry shows up here by itself.
    for (const Command& c : COMMANDS)
        fprintf(f, "  %s\n", c.name);
}

} // namespace

// Prints the message with the synopsis and returns EXIT_USAGE, so a handler can end with return
// usageError(...). It only prints: the caller must return for the subcommand to stop.
int usageError(const Command& command, const std::string& message) {
    fprintf(stderr,
            "lookup_desk %s: %s\nusage: lookup_desk %s\n(lookup_desk %s --help tells more)\n",
            command.name, message.c_str(), command.usage, command.name);
    return EXIT_USAGE;
}

int printHelp(const Command& command) {
    printf("usage: lookup_desk %s\n\n%s", command.usage, command.help);
    // servers and receive are left out because their options are spelled out in their own texts;
    // in receive, --port and --cert describe the receiver and not a server to contact. A new
    // subcommand gets the common options unless its name is added here.
    if (strcmp(command.name, "servers") != 0 && strcmp(command.name, "receive") != 0)
        printf("\n%s", SERVER_HELP);
    return EXIT_OK;
}

int failure(const Command& command, const std::string& message) {
    // Standard output may be buffered, so it is flushed first: otherwise rows or dumps printed
    // earlier could appear after the message when both streams go to the same place.
    fflush(stdout);
    fprintf(stderr, "lookup_desk %s: %s\n", command.name, message.c_str());
    return EXIT_FAILED;
}

// Decides by the first argument alone, comparing whole words. --help-all is therefore not taken
// for --help and falls through to the last line, which leaves it to the dialog.
bool wantsCommandLine(int argc, char** argv) {
    // argv[1] is read below, and with argc 1 it is the null pointer that ends argv.
    if (argc < 2) return false;
    const char* first = argv[1];
    // The dashed spellings have to be caught here, as the last line would hand anything that
    // begins with "-" to the dialog.
    if (strcmp(first, "--version") == 0 || strcmp(first, "--help") == 0 ||
        strcmp(first, "-h") == 0 || strcmp(first, "help") == 0)
        return true;
    // The dialog takes no words of its own, so any word is a subcommand,
    // known or not (an unknown one gets a usage error, not a window).
    return first[0] != '-';
}

// Expects wantsCommandLine to have returned true, which ensures that argv[1] exists. It answers
// the version and help itself and gives the rest to the handler, whose return value becomes the
// exit status.
int run(int argc, char** argv) {
    const char* first = argv[1];
    if (strcmp(first, "--version") == 0) {
        printf("lookup_desk %s\n", LD_VERSION);
        return EXIT_OK;
    }
    // The same words as in wantsCommandLine: one added there but not here would end as an unknown
    // subcommand.
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0 || strcmp(first, "help") == 0) {
        printOverview(stdout);
        printf("\n%s", SERVER_HELP);
        return EXIT_OK;
    }
    const Command* command = findCommand(first);
    if (command == nullptr) {
        fprintf(stderr, "lookup_desk: unknown subcommand \"%s\"\n", first);
        printOverview(stderr);
        return EXIT_USAGE;
    }
    // The handler gets the words after the subcommand: echo --port 104 has argc 4 and gives
    // {"--port", "104"}. With argc 2 the range is empty. The entry itself goes along, so messages
    // can name the subcommand and show its usage.
    return command->run(*command, std::vector<std::string>(argv + 2, argv + argc));
}

} // namespace cli
