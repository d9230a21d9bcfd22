// lookup_desk echo: is the server there, and does it accept us? One
// association proposing Verification, one C-ECHO, the release.
#include <cstdio>
#include <cstring>

#include "apps/lookup_desk/cli/commands.h"
#include "apps/lookup_desk/cli/console.h"
#include "apps/lookup_desk/cli/json.h"
#include "apps/lookup_desk/cli/session.h"

namespace cli {

// Opens a Session, sends one C-ECHO on it and reports the result as a status line on standard
// error and, with --json, a document on standard output. Returns prepareOperation's code when that
// has already answered.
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
    // -1 means that no response came; the document then gives finalStatus as null, and hex is not
    // used.
    int answered = -1;
    {
        // The inner block ends the session before endDumps, so anything printed on standard output
        // while it closes still goes where the dumps go.
        Session session(t);
        if (session.open(ldpeer::kVerification, &status)) {
            opened = true;
            ldpeer::Requestor& requestor = session.requestor();
            MSG_CEchoRq rq{};
            rq.type = MSG_TYPE_C_ECHO_RQ;
            rq.messageID = SRV_MessageIDOut();
            rq.dataSetType = MSG_DATASET_NONE;
            snprintf(rq.classUID, sizeof rq.classUID, "%s", ldpeer::kVerification);
            MSG_CEchoRsp rsp{};
            if (SRV_CEchoRequest(requestor.association(), requestor.params(), &rq, &rsp) ==
                SRV_NORMAL) {
                MSG_DumpMessage(&rsp, stdout);
                answered = rsp.status;
                // A response with any other status is still an answer: opened and answered are
                // set, but ok stays false and, without an interrupt, the exit status is
                // EXIT_FAILED.
                ok = rsp.status == 0x0000;
                char hex[40];
                snprintf(hex, sizeof hex, "status 0x%04X", rsp.status);
                status = ok ? "echo answered: success" : std::string("echo answered with ") + hex;
            } else {
                status = "no answer to the echo: " + Session::dumpFailure();
            }
        }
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
    // Checked first, so a Ctrl-C during the echo gives EXIT_STOPPED even when the server answered
    // with success; releaseInterrupt leaves the flag set.
    if (interrupted()) return EXIT_STOPPED;
    return ok ? EXIT_OK : EXIT_FAILED;
}

} // namespace cli
