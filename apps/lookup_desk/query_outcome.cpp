// The outcome of a run in plain words: what the opening, the exchanges and
// the stop request left behind, turned into one status line.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/lookup_desk/query_run_private.h"

namespace ldrun {
namespace {

// Used by exchangeText only when the run has no parameter record of its own; the class then
// follows from whether the run was a move.
constexpr const char* FIND_CLASS = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr const char* MOVE_CLASS = "1.2.840.10008.5.1.4.1.2.1.2";

// The classes the client proposes, in words.
std::string className(const char* sopClass) {
    static const struct {
        const char* uid;
        const char* name;
    } names[] = {
        {"1.2.840.10008.5.1.4.1.2.1.1", "Patient Root Query/Retrieve FIND"},
        {"1.2.840.10008.5.1.4.1.2.1.2", "Patient Root Query/Retrieve MOVE"},
        {"1.2.840.10008.5.1.4.1.2.2.1", "Study Root Query/Retrieve FIND"},
        {"1.2.840.10008.5.1.4.1.2.2.2", "Study Root Query/Retrieve MOVE"},
        {"1.2.840.10008.1.1", "Verification"},
    };
    for (const auto& n : names)
        if (sopClass != nullptr && strcmp(sopClass, n.uid) == 0) return n.name;
    // A class missing from the table is shown by its UID, so a newly proposed class needs a row
    // here to be named in words.
    return sopClass != nullptr ? sopClass : "the service";
}

// "Patient Root FIND", "Study Root MOVE", "Verification".
std::string serviceName(const char* sopClass, bool move) {
    if (sopClass == nullptr) return move ? "Patient Root MOVE" : "Patient Root FIND";
    std::string name = className(sopClass);
    const std::string qr = " Query/Retrieve";
    // Cuts the middle out, so "Study Root Query/Retrieve MOVE" reads "Study Root MOVE".
    // Verification, or a bare UID, has no such part and is returned whole.
    size_t at = name.find(qr);
    return at == std::string::npos ? name : name.erase(at, qr.size());
}

std::string lowerFirst(std::string text) {
    // For joining a sentence on behind another. The second letter must be lower case, so
    // "Association rejected" loses its capital while a text that starts with an abbreviation, such
    // as "TLS", keeps it.
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string address(const Run& run) {
    return std::string(run.server.host) + ":" + run.server.port;
}

// Returns the first match, which is the newest, as the entries run from newest to oldest. The
// pointer leads into the vector and holds only while that is unchanged.
const ConditionEntry* find(const std::vector<ConditionEntry>& entries, CONDITION cond) {
    for (const ConditionEntry& e : entries)
        if (e.cond == cond) return &e;
    return nullptr;
}

// The text of the oldest entry: the cause, below the callers' own.
std::string cause(const std::vector<ConditionEntry>& entries, CONDITION fallback) {
    // Walks from the back, where the oldest entry stands, and passes over entries without text.
    // When none has a text, the condition's number in hexadecimal is better than an empty status
    // line.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        if (!e->text.empty()) return e->text;
    char text[32];
    snprintf(text, sizeof text, "condition %x", static_cast<unsigned>(fallback));
    return text;
}

// "TCP Initialization Error: Connection refused" -> "connection refused".
std::string afterColon(const std::string& text) {
    // Cuts at the last ": ", so nested prefixes go too; without one the whole text stays.
    size_t at = text.rfind(": ");
    std::string out = at == std::string::npos ? text : text.substr(at + 2);
    // The second character must sort after 'Z', which lower-case letters do. "Connection refused"
    // is lowered, while "TCP error" and "I/O error" keep their capitals.
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && (out.size() < 2 || out[1] > 'Z'))
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

} // namespace

// Goes from the surest knowledge to the vaguest: the step that failed, an explicit rejection, then
// known conditions in a fixed order, and last the oldest condition's text. Several conditions can
// be on the list at once, so moving a test changes which one the user is told about.
std::string openingText(const Run& run, bool move) {
    const std::vector<ConditionEntry>& c = run.openConditions;
    switch (run.failedStep) {
    case OpenStep::TextRefused:
        return run.refusal;
    case OpenStep::Network:
        return "Could not open the network: " + cause(c, run.openCondition);
    case OpenStep::ServiceClass:
        return "Could not propose the " + serviceName(run.serviceClass, move) +
               " service: " + cause(c, run.openCondition);
    // Both leave the switch for the tests below. None gets no text of its own, and outcomeOf does
    // not call this function for it.
    case OpenStep::Association:
    case OpenStep::None:
        break;
    }
    if (run.rejected) return rejectionText(run.rejectResult, run.rejectSource, run.rejectReason);
    if (find(c, DUL_UNKNOWN_HOST) != nullptr)
        return std::string("Image server host not found: ") + run.server.host;
    if (find(c, DUL_ILLEGAL_SERVICE_PARAMETER) != nullptr)
        return "Not a server address: " + address(run) +
               " (the port must be a number from 0 to 65535)";
    if (const ConditionEntry* e = find(c, DUL_TCP_INIT_ERROR)) {
        std::string why = afterColon(e->text);
        // Compared in lower case because afterColon has already lowered the first letter. With
        // "Connection refused" here the test would not match, and the general text below would be
        // given.
        if (why == "connection refused")
            return "Connection refused by " + address(run) +
                   ": no server is listening on that port";
        return "Could not connect to " + address(run) + ": " + why;
    }
    // A read timeout can mean that the connection was never made or that the request was never
    // answered, and only the entry's text tells which. rfind with position 0 tests for a
    // beginning. These beginnings must stay in step with the texts put on the list; any other
    // wording is shown as it is.
    if (const ConditionEntry* e = find(c, DUL_READ_TIMEOUT)) {
        if (e->text.rfind("no connection to ", 0) == 0)
            return capitalised(e->text) + ": the server does not answer";
        if (e->text.rfind("no answer to the association request", 0) == 0)
            return "The server at " + address(run) + " took the connection but sent " + e->text;
        return capitalised(e->text);
    }
    // A TLS refusal ends in an abort too: its reason is what the user needs.
    for (CONDITION tls : {DUL_TLS_HANDSHAKE_FAILED, DUL_TLS_IO_ERROR})
        if (const ConditionEntry* e = find(c, tls))
            return "Could not open an association with " + address(run) + ": " + e->text;
    // Tested before the dropped connection, so that when both are on the list the more exact one,
    // the abort, is told.
    if (find(c, DUL_PEER_ABORTED) != nullptr)
        return "The server at " + address(run) + " aborted the association request";
    if (find(c, DUL_PEER_DROPPED) != nullptr || find(c, DUL_NETWORK_CLOSED) != nullptr)
        return "The server at " + address(run) +
               " closed the connection without answering the association request";
    return "Could not open an association with " + address(run) + ": " +
           cause(c, run.openCondition);
}

namespace {

// Words a search or move that broke off after the association was open. As in openingText the
// first match wins, and the oldest condition's text is the last resort.
std::string exchangeText(const Run& run, bool move) {
    const std::vector<ConditionEntry>& c = run.exchangeConditions;
    const std::string during = " during the " + run.failedExchange;
    // The refusal may be the exchange's own result or lie deeper in the list, so both are looked
    // at. The run's parameters are preferred, since they hold the answers to the contexts this run
    // proposed.
    if (run.exchangeCondition == SRV_NO_SERVICE_IN_ASSOCIATION ||
        find(c, SRV_NO_SERVICE_IN_ASSOCIATION) != nullptr)
        return run.params != nullptr
                   ? contextRefusalText(*run.params, run.serviceClass)
                   : contextRefusalText(associationParameters, move ? MOVE_CLASS : FIND_CLASS);
    if (find(c, SRV_RESPONSE_TIMEOUT) != nullptr)
        return "No response from the server within " +
               countOf(SRV_ResponseTimeout(), "second", "seconds") + during +
               "; the association was aborted";
    if (find(c, SRV_UNEXPECTED_RESPONSE) != nullptr)
        return "The server sent a response that answers no request of ours" + during +
               "; the association was aborted";
    // The upper layer reports an A-ABORT and a closed connection alike.
    if (find(c, DUL_PEER_ABORTED) != nullptr || find(c, SRV_PEER_ABORTED_ASSOCIATION) != nullptr ||
        find(c, DUL_PEER_DROPPED) != nullptr || find(c, DUL_NETWORK_CLOSED) != nullptr)
        return "The server aborted the association or closed the connection" + during;
    if (const ConditionEntry* e = find(c, DUL_TCP_IO_ERROR))
        return "The connection to the server failed" + during + ": " + afterColon(e->text);
    // Here the exchange's name begins the sentence: "patient search" becomes "Patient search
    // failed: " and the cause.
    return capitalised(run.failedExchange) + " failed: " + cause(c, run.exchangeCondition);
}

// The remaining count is left out, as it matters only for a stopped move, where outcomeOf adds it.
std::string moveCounts(const MoveProgress& m) {
    return groupedCount(m.completed) + " completed, " + groupedCount(m.failed) + " failed, " +
           countOf(m.warning, "warning", "warnings");
}

// Starts with "; " so that it can be appended to a finished line, and is empty for 0 so that it
// can be appended blindly. The plural is made with "es", which suits "match" and "series match";
// another noun may need its own plural.
std::string unreadableText(int n, const std::string& reason, const char* what) {
    if (n == 0) return "";
    std::string out = "; " + countOf(n, what, (std::string(what) + "es").c_str()) + " not listed";
    // Only one reason is kept for a run, so for more than one match it is given as that of the
    // first.
    return out + (n == 1 ? " (" + reason + ")" : " (the first: " + reason + ")");
}

} // namespace

// The same reason number means different things by source: 2 is an unsupported application context
// from source 1, an unsupported protocol version from source 2 and a local limit from source 3. So
// 1, 1, 7 gives "Association rejected (permanent, service user): called AE title not recognised".
// Numbers outside the tables are shown as numbers, as "reason 5".
std::string rejectionText(uint16_t result, uint16_t source, uint16_t reason) {
    std::string kind = result == 1   ? "permanent"
                       : result == 2 ? "transient"
                                     : "result " + std::to_string(result);
    const char* from = source == 1   ? "service user"
                       : source == 2 ? "service provider, association control"
                       : source == 3 ? "service provider, presentation"
                                     : nullptr;
    std::string by = from != nullptr ? from : "source " + std::to_string(source);
    const char* why = nullptr;
    if (source == 1) {
        why = reason == 1   ? "no reason given"
              : reason == 2 ? "application context name not supported"
              : reason == 3 ? "calling AE title not recognised"
              : reason == 7 ? "called AE title not recognised"
                            : nullptr;
    } else if (source == 2) {
        why = reason == 1   ? "no reason given"
              : reason == 2 ? "protocol version not supported"
                            : nullptr;
    } else if (source == 3) {
        why = reason == 1 ? "temporary congestion" : reason == 2 ? "local limit exceeded" : nullptr;
    }
    std::string because = why != nullptr ? why : "reason " + std::to_string(reason);
    return "Association rejected (" + kind + ", " + by + "): " + because;
}

// Looks up the server's answer to the class in the accepted contexts. sopClass must not be null
// here, as it goes to strcmp; className alone would take a null.
std::string contextRefusalText(const DUL_AssociationParameters& params, const char* sopClass) {
    const std::string service = className(sopClass);
    // Stands when the list is missing, empty or holds no context for the class.
    std::string why = "it was not answered";
    LST_List* accepted = params.acceptedContexts;
    for (LST_Node* n = accepted != nullptr ? accepted->head : nullptr; n != nullptr; n = n->next) {
        const auto* ctx = static_cast<const DUL_PresentationContext*>(static_cast<void*>(n));
        if (strcmp(ctx->abstractSyntax, sopClass) != 0) continue;
        // The breaks leave only the switch, not the loop, so when several contexts were proposed
        // for the class, the last one's result is the one told.
        switch (ctx->result) {
        case 1:
            why = "user rejection";
            break;
        case 2:
            why = "no reason given";
            break;
        case 3:
            why = "abstract syntax not supported";
            break;
        case 4:
            why = "transfer syntaxes not supported";
            break;
        default:
            why = "result " + std::to_string(ctx->result);
            break;
        }
    }
    return "The server accepted the association but not " + service + " (" + why + ")";
}

// The type goes into the lookup along with the status, since the meaning of a code depends on the
// kind of message that carries it. The comment and the elements are added only when the server
// gave them.
std::string statusText(uint16_t status, MSG_Type type, const std::string& errorComment,
                       const std::string& offending) {
    // A 16-bit status has at most four hexadecimal digits, so eight bytes hold it with its
    // terminator.
    char code[8];
    snprintf(code, sizeof code, "%04X", status);
    MSG_StatusDescription d;
    std::string meaning;
    if (MSG_StatusLookup(status, type, &d) == MSG_NORMAL) {
        meaning = d.description;
    } else {
        // The failed lookup is expected and is dealt with here, so its entry is taken off the
        // condition stack and does not turn up in a later dump.
        COND_PopCondition(0);
        meaning = "a status the client does not know";
    }
    std::string out = std::string("status ") + code + " (" + meaning + ")";
    if (!errorComment.empty()) out += "; error comment: " + errorComment;
    // The elements come as one text separated by spaces, so a space in it means more than one.
    if (!offending.empty())
        out += (offending.find(' ') == std::string::npos ? "; offending element "
                                                         : "; offending elements ") +
               offending;
    return out;
}

// Bytes the response's character set does not decode: shown, not dropped.
std::string replacedText(int count) {
    if (count == 0) return "";
    return "; " + countOf(count, "character", "characters") +
           " could not be decoded (shown as \xEF\xBF\xBD)";
}

// Tries the outcomes in order of precedence and returns at the first that fits: not opened, out of
// memory, failed, stopped, finished. The facts above the first test are copied for each of them;
// the model is filled in only once an association was open. singular and plural are null for a run
// without a list, and destination matters only for a move.
OperationOutcome outcomeOf(const Run& run, const char* singular, const char* plural, int listed,
                           int opened, bool move, const char* destination) {
    OperationOutcome o;
    o.opened = opened;
    o.listed = listed;
    o.unreadable = run.unreadable;
    o.unreadableSeries = run.unreadableSeries;
    o.hasFinalStatus = run.hasFinalStatus;
    o.finalStatus = run.finalStatus;
    o.move = run.move;
    o.echoMilliseconds = run.echoMs;
    // True only when the user fixed the model to Patient Root. With an automatic choice, saying
    // that Study Root was not tried could be false.
    const bool forcedHint =
        run.modelForced && run.model != nullptr && strcmp(run.model, "Patient Root") == 0;
    const std::string notTried =
        forcedHint ? "; the Patient Root model is set, so Study Root was not tried" : "";
    if (run.failedStep != OpenStep::None || !opened) {
        o.outcomeClass = OutcomeClass::Failure;
        // opened can be 0 with no failed step: findStudies returns 0 after a good opening when it
        // cannot create its series list, and this text stands for that case.
        std::string text = run.failedStep != OpenStep::None ? openingText(run, move)
                                                            : "Out of memory for the series list";
        // When the first model was refused and the second failed too, both reasons are given, the
        // second behind its model's name. The comparison keeps one refusal from being told twice.
        // run.model must be set whenever firstRefusal is.
        if (!run.firstRefusal.empty() && text != run.firstRefusal)
            text = run.firstRefusal + "; " + run.model + ": " + lowerFirst(text);
        o.statusLine = text;
        return o;
    }
    if (run.model != nullptr) o.model = run.model;
    // Counted rows only where a list was filled.
    const bool counted = singular != nullptr;
    const std::string received = !counted ? "" : countOf(listed, singular, plural) + " received";
    // What the list lacks or shows damaged, in up to three parts that each start with "; ". It is
    // empty for a clean list, so the lines below append it without a test.
    const std::string lost =
        !counted
            ? ""
            : unreadableText(run.unreadable, run.unreadableReason, "match") +
                  unreadableText(run.unreadableSeries, run.unreadableSeriesReason, "series match") +
                  replacedText(run.replacedCharacters);
    std::string dest = destination != nullptr ? destination : "";
    // Tested before failure and stop, so that the cancelled exchange is put down to the lack of
    // memory and not to the server or the user.
    if (run.outOfMemory) {
        o.outcomeClass = OutcomeClass::Failure;
        o.statusLine = "Out of memory for the records: the " + run.failedExchange +
                       " was cancelled" + (listed > 0 ? "; " + received : "");
        return o;
    }
    // A stop whose cancel the server never answered: the abort was ours.
    const bool stopUnanswered = run.stopAsked && run.exchangeFailed &&
                                find(run.exchangeConditions, SRV_RESPONSE_TIMEOUT) != nullptr;
    if ((run.exchangeFailed || run.statusFailed) && !stopUnanswered) {
        // A failure that came after the user's stop counts as stopped, and the line still says
        // what went wrong behind "Stopped. ".
        o.outcomeClass = run.stopAsked ? OutcomeClass::Stopped : OutcomeClass::Failure;
        // A broken exchange goes before a failed status when both are set, as it is what ended the
        // run.
        std::string why = run.exchangeFailed
                              ? exchangeText(run, move)
                              : capitalised(run.failedExchange) + " failed: " +
                                    statusText(run.failedStatus, run.failedStatusType,
                                               run.failedStatusComment, run.failedStatusOffending);
        // Only a refused service class calls for the model's story: what the first model was
        // answered, or that the other one was never tried. For other failures a change of model is
        // no remedy to suggest.
        if (run.exchangeCondition == SRV_NO_SERVICE_IN_ASSOCIATION) {
            if (!run.firstRefusal.empty()) why += "; before that, " + lowerFirst(run.firstRefusal);
            why += notTried;
        }
        // Counts are given only if the server reported some; otherwise "0 completed, 0 failed"
        // would look like its answer.
        if (move)
            why += run.moveSeen ? "; " + moveCounts(run.move) : "";
        else if (listed > 0)
            why += "; " + received;
        o.statusLine = (run.stopAsked ? "Stopped. " : "") + why + lost;
        return o;
    }
    if (run.stopAsked) {
        o.outcomeClass = OutcomeClass::Stopped;
        if (move)
            o.statusLine =
                "Move to " + dest + " stopped: " + moveCounts(run.move) +
                (run.move.remaining > 0 ? ", " + groupedCount(run.move.remaining) + " not sent"
                                        : "");
        else if (!counted)
            o.statusLine = "Stopped before the server answered";
        else
            o.statusLine = "Stopped: " + countOf(listed, singular, plural) +
                           " received before the stop; the list is incomplete" + lost;
        if (stopUnanswered)
            o.statusLine += "; the server did not confirm the stop within " +
                            countOf(SRV_ResponseTimeout(), "second", "seconds") +
                            ", so the association was aborted";
        return o;
    }
    // From here on the run has finished. The warning marks a result that is there but may be
    // incomplete or not quite as sent.
    o.warning = run.serverCancelled || run.unreadable > 0 || run.unreadableSeries > 0 ||
                run.replacedCharacters > 0;
    if (move) {
        o.warning = o.warning || run.move.failed > 0 || run.move.warning > 0;
        o.statusLine = "Move to " + dest + " finished: " + moveCounts(run.move);
        if (run.serverCancelled) o.statusLine += " (the server cancelled it)";
        // A failed release comes after the work was done, so it turns the outcome into a warning
        // and not into a failure.
        if (!run.releaseProblem.empty()) {
            o.warning = true;
            o.statusLine += "; " + run.releaseProblem + ", so the association was aborted";
        }
        return o;
    }
    // Has to come before the list line below, which counts with singular and plural; these may be
    // null for a run without a list.
    if (run.echo) {
        o.statusLine = "server answered in " + groupedCount(run.echoMs) + " ms";
        return o;
    }
    // Study Root is named because its patient rows are put together from studies; under Patient
    // Root the line is the bare count with its losses.
    o.statusLine =
        countOf(listed, singular, plural) + (o.model == "Study Root" ? " (Study Root)" : "") + lost;
    if (run.serverCancelled) o.statusLine += "; the server ended the search early (cancelled)";
    if (!run.releaseProblem.empty()) {
        o.warning = true;
        o.statusLine += "; " + run.releaseProblem + ", so the association was aborted";
    }
    return o;
}

} // namespace ldrun
