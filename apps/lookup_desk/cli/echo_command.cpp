// lookup_desk echo: is the server there, and does it accept us? One
// association proposing Verification, one C-ECHO, the release.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/cli/commands.h"
#include "apps/lookup_desk/cli/console.h"
#include "apps/lookup_desk/cli/json.h"

namespace cli {

namespace {

// The failure's own text, kept before the report dumps the stack.
std::string failureText;

void keepAndDump(CONDITION cond) {
    // Visited from the top down: the last one seen is the cause.
    failureText.clear();
    COND_ExtractConditions([](CONDITION, const char* text) {
        failureText = text;
        return 1;
    });
    if (failureText.empty()) failureText = "no answer";
    ldpeer::kConsoleReport.failed(cond);
}

const char* rejectionWords(int source, int reason) {
    if (source == 1 && reason == 2) return "application context not supported";
    if (source == 1 && reason == 3) return "calling AE title not recognised";
    if (source == 1 && reason == 7) return "called AE title not recognised";
    if (source == 2 && reason == 2) return "protocol version not supported";
    if (source == 3 && reason == 1) return "temporary congestion";
    if (source == 3 && reason == 2) return "local limit exceeded";
    return "no reason given";
}

} // namespace

int echoCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    Target t;
    int code = 0;
    if (!prepareOperation(self, argv, {}, &a, &t, &code)) return code;
    const bool json = a.has("json");
    catchInterrupt();
    Console console(json, a.has("quiet"));

    std::string status;
    bool ok = false;
    bool opened = false;
    int answered = -1;
    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 180, 2, &network) !=
        DUL_NORMAL) {
        COND_DumpConditions();
        status = "the network could not be opened";
    } else {
        if (t.timeoutSeconds > 0)
            DUL_SetTimeouts(&network, t.timeoutSeconds, t.timeoutSeconds, t.timeoutSeconds);
        SRV_SetResponseTimeout(t.timeoutSeconds);
        char localHost[80] = "";
        gethostname(localHost, sizeof localHost - 1);
        ldpeer::Endpoint endpoint{t.host, std::stoi(t.port), t.called, t.calling, localHost};
        ldpeer::OpenReport report = ldpeer::kConsoleReport;
        report.failed = keepAndDump;
        ldpeer::Requestor requestor(&network);
        switch (requestor.open(endpoint, {ldpeer::kVerification}, report)) {
        case ldpeer::Opened::accepted: {
            opened = true;
            MSG_CEchoRq rq{};
            rq.type = MSG_TYPE_C_ECHO_RQ;
            rq.messageID = SRV_MessageIDOut();
            rq.dataSetType = MSG_DATASET_NONE;
            snprintf(rq.classUID, sizeof rq.classUID, "%s", ldpeer::kVerification);
            MSG_CEchoRsp rsp{};
            if (requestor.context(ldpeer::kVerification) == nullptr) {
                status = "the server accepted the association but not the Verification service";
            } else if (SRV_CEchoRequest(requestor.association(), requestor.params(), &rq, &rsp) ==
                       SRV_NORMAL) {
                MSG_DumpMessage(&rsp, stdout);
                answered = rsp.status;
                ok = rsp.status == 0x0000;
                char hex[40];
                snprintf(hex, sizeof hex, "status 0x%04X", rsp.status);
                status = ok ? "echo answered: success" : std::string("echo answered with ") + hex;
            } else {
                keepAndDump(0);
                status = "no answer to the echo: " + failureText;
            }
            if (requestor.isOpen()) requestor.release();
            break;
        }
        case ldpeer::Opened::rejected: {
            const DUL_AssociationParameters& p = *requestor.params();
            char text[160];
            const char* source = p.rejectSource == 1   ? "service user"
                                 : p.rejectSource == 2 ? "service provider (ACSE)"
                                                       : "service provider (presentation)";
            snprintf(text, sizeof text, "association rejected (%s, %s): %s",
                     p.rejectResult == 1 ? "permanent" : "transient", source,
                     rejectionWords(p.rejectSource, p.rejectReason));
            status = text;
            break;
        }
        case ldpeer::Opened::classRefused:
            status = "Verification could not be proposed";
            break;
        case ldpeer::Opened::failed:
            status = "server not reached: " + failureText;
            break;
        }
        DUL_DropNetwork(&network);
    }
    console.endDumps();
    releaseInterrupt();
    if (json) {
        char hex[8];
        snprintf(hex, sizeof hex, "0x%04X", answered);
        fprintf(
            console.results(),
            "{\"operation\": \"echo\",\n \"server\": {\"name\": %s, \"host\": %s, \"port\": %s, "
            "\"called\": %s, \"calling\": %s},\n \"status\": {\"outcome\": \"%s\", \"text\": "
            "%s, \"associationOpened\": %s, \"finalStatus\": %s}}\n",
            t.name.empty() ? "null" : jsonString(t.name).c_str(), jsonString(t.host).c_str(),
            t.port.c_str(), jsonString(t.called).c_str(), jsonString(t.calling).c_str(),
            interrupted() ? "stopped"
            : ok          ? "success"
                          : "failure",
            jsonString(status).c_str(), opened ? "true" : "false",
            answered >= 0 ? jsonString(hex).c_str() : "null");
    }
    fflush(console.results());
    if (!a.has("quiet") || !ok) fprintf(stderr, "lookup_desk %s: %s\n", self.name, status.c_str());
    if (interrupted()) return EXIT_STOPPED;
    return ok ? EXIT_OK : EXIT_FAILED;
}

} // namespace cli
