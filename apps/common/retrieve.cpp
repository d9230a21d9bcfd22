// C-MOVE and C-GET with real sub-operations, for the acceptor's command
// loop. A move sends to the destination on an
// association of its own; a get sends back on the requestor's association.
// Either way one C-STORE goes out per callback call, followed by a pending
// response with the counts, so a cancel is seen between two instances.
#include <cstdio>
#include <exception>
#include <memory>

#include "apps/common/acceptor_private.h"

namespace ldpeer {
namespace {

constexpr DCM_Tag kFailedInstances = DCM_MAKETAG(0x0008, 0x0058);
constexpr DCM_Tag kSOPInstanceUID = DCM_MAKETAG(0x0008, 0x0018);

// The SOP Instance UID a part-10 file holds, or empty.
std::string instanceOf(const std::string& file) {
    // An empty result means the file could not be opened or gave no UID; listFailed leaves such
    // entries out. After a failed open the stack is emptied, so these conditions do not end up in
    // a later error text from takeConditions.
    DCM_Object object = nullptr;
    std::string uid;
    if (DCM_OpenFile(file.c_str(), DCM_PART10_FILE | DCM_LITTLE_EXPLICIT | DCM_ACCEPT_STREAM_VR,
                     &object) == DCM_NORMAL)
        uid = valueText(&object, kSOPInstanceUID);
    else
        COND_PopCondition(1);
    if (object != nullptr) DCM_CloseObject(&object);
    return uid;
}

// The top condition's text, and the stack emptied.
std::string takeConditions() {
    CONDITION top = 0;
    char text[COND_MAX_TEXT + 1] = "";
    COND_TopCondition(&top, text, sizeof text);
    COND_PopCondition(1);
    return text;
}

// snprintf cuts a text that is longer than the field. The conditional bit marks the comment as
// present, so the field and its bit are set together here.
void setComment(MSG_CMoveRsp* rsp, const std::string& comment) {
    std::snprintf(rsp->errorComment, sizeof rsp->errorComment, "%s", comment.c_str());
    rsp->conditionalFields |= MSG_K_C_MOVE_ERRORCOMMENT;
}

// The counts are conditional fields: begin and cancelled switch all four on, and finish takes the
// remaining bit off again.
constexpr uint32_t kCountBits =
    MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED | MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING;

// One C-MOVE or C-GET from its first response to its final one.
class RetrieveRun {
  public:
    RetrieveRun(Session& s, Provider& p, const AcceptorOptions& o, bool move, std::string dest,
                uint16_t messageID)
        : s_(s), provider_(p), options_(o), move_(move), destination_(std::move(dest)),
          messageID_(messageID) {}

    // Fills the response to send after count calls; count 0: the peer cancelled.
    CONDITION respond(MSG_CMoveRsp* rsp, int count, const char* sopClass, const char* level,
                      DCM_Object* query) {
        // A callback call takes at most one file. With three files, calls 1 and 2 each send one
        // and leave the status pending; call 3 sends the last and goes straight on to finish. The
        // second test of next_ is needed because sendNext moves it by one, or to the end when the
        // move destination is lost.
        if (count == 0) return cancelled(rsp);
        if (count == 1 && !begin(rsp, sopClass, level, query)) return finish(rsp);
        const auto& files = retrieval_.files;
        if (next_ < files.size()) {
            CONDITION cond = sendNext(rsp);
            if (cond != SRV_NORMAL) return cond; // our association is gone
        }
        if (next_ < files.size()) {
            rsp->status = MSG_DIMSE_PENDING;
            return SRV_NORMAL;
        }
        return finish(rsp);
    }

  private:
    const char* service() const { return move_ ? "C-MOVE" : "C-GET"; }

    // Asks the provider and opens the destination; false when the request
    // ends at once (its final status set).
    bool begin(MSG_CMoveRsp* rsp, const char* sopClass, const char* level, DCM_Object* query) {
        Endpoint where;
        try {
            // The try covers both provider calls, so an exception from either becomes an
            // unable-to-process status with its text as the comment. An unknown destination
            // returns before retrieve is asked, which leaves the file list empty and the count
            // bits off.
            if (move_ && !provider_.moveDestination(s_.caller, destination_, &where)) {
                rsp->status = MSG_DIMSE_MOVE_DESTINATION_UNKNOWN;
                setComment(rsp, "Move destination unknown: " + destination_);
                return false;
            }
            retrieval_ = provider_.retrieve(s_.caller, sopClass, level, destination_, query);
        } catch (const std::exception& e) {
            retrieval_ = {};
            retrieval_.status = MSG_DIMSE_UNABLE_TO_PROCESS;
            retrieval_.errorComment = e.what();
        }
        if (retrieval_.status != MSG_DIMSE_SUCCESS) {
            rsp->status = retrieval_.status;
            if (!retrieval_.errorComment.empty()) setComment(rsp, retrieval_.errorComment);
            return false;
        }
        rsp->remainingSubOperations = uint16_t(retrieval_.files.size());
        rsp->conditionalFields |= kCountBits;
        // Nothing to send is no error: the status is left as it was, and finish derives a success
        // from it when no failure or warning is counted.
        if (retrieval_.files.empty()) return false;
        if (move_ && !openDestination(where)) {
            // Nothing could be sent: every instance failed.
            failTheRest(rsp);
            // finish tests this flag before the counts, so a destination that could not be opened
            // is reported as out of resources and not as failed sub-operations.
            unreachable_ = true;
            return false;
        }
        return true;
    }

    bool openDestination(const Endpoint& where) {
        destinationText_ =
            destination_ + " (" + where.host + ":" + std::to_string(where.port) + ")";
        // The null network makes the Requestor open one of its own. The presentation contexts are
        // put on its record from the files themselves, which is why open gets an empty class list
        // below.
        sub_ = std::make_unique<Requestor>(nullptr, options_.requestSeconds);
        for (const std::string& file : retrieval_.files)
            if (SRV_RequestStorageForFile(file.c_str(), DUL_ROLE_DEFAULT, sub_->params()) !=
                SRV_NORMAL)
                COND_PopCondition(1); // that file fails when it is sent
        // The provider supplies the address, but the titles are set here: the destination is
        // called by the title in the move request, and we call under the title the requestor used
        // for us.
        Endpoint e = where;
        e.calledTitle = destination_;
        e.callingTitle = s_.caller.calledTitle;
        Opened opened = sub_->open(e, {}, {}, DUL_ROLE_DEFAULT);
        if (opened == Opened::accepted) return true;
        // Taking the text also empties the stack. A rejection replaces it with the reason from the
        // parameters, which belong to sub_ and so must be read before the reset.
        why_ = takeConditions();
        if (opened == Opened::rejected) {
            const DUL_AssociationParameters& p = *sub_->params();
            const char* reason = DUL_RejectReasonText(p.rejectSource, p.rejectReason);
            why_ = std::string("association rejected") + (reason != nullptr ? ": " : "") +
                   (reason != nullptr ? reason : "");
        }
        sub_.reset();
        return false;
    }

    CONDITION sendNext(MSG_CMoveRsp* rsp) {
        // next_ moves on before the send, so failTheRest does not count this file a second time.
        // With five files and a loss during the third, next_ is 3 and two more are marked failed.
        const std::string& file = retrieval_.files[next_++];
        const uint16_t failedBefore = rsp->failedSubOperations;
        CONDITION cond = SRV_NORMAL;
        if (move_)
            cond = SRV_CMoveSubOperation(sub_->association(), sub_->params(), file.c_str(),
                                         s_.caller.callingTitle.c_str(), messageID_, rsp);
        else
            cond = SRV_CGetSubOperation(&s_.association, &s_.params, file.c_str(), rsp);
        if (rsp->failedSubOperations != failedBefore) failed_.push_back(instanceOf(file));
        if (cond == SRV_NORMAL) return SRV_NORMAL;
        // A get sends on the requestor's own association, so its error is passed up and ends the
        // run. A move has lost just the destination; the requestor can still be told, hence the
        // normal return below.
        if (!move_) return cond;
        // The destination is gone: what is left cannot be sent.
        why_ = takeConditions();
        sub_->drop();
        failTheRest(rsp);
        return SRV_NORMAL;
    }

    // What is left cannot be sent: each counts as failed.
    void failTheRest(MSG_CMoveRsp* rsp) {
        // This leaves next_ at the end of the list, which is what makes respond go on to finish.
        for (; next_ < retrieval_.files.size(); ++next_) {
            rsp->failedSubOperations++;
            failed_.push_back(instanceOf(retrieval_.files[next_]));
        }
        rsp->remainingSubOperations = 0;
    }

    CONDITION finish(MSG_CMoveRsp* rsp) {
        if (sub_ != nullptr && sub_->isOpen() && !sub_->release()) COND_PopCondition(1);
        // A final response tells what was done; nothing remains.
        rsp->conditionalFields &= ~MSG_K_C_MOVE_REMAINING;
        // A status set by begin stands. Otherwise it is derived here, and warnings weigh as much
        // as failures: ten instances sent with one warning end as sub-operations failed, without a
        // comment unless the destination broke off.
        if (rsp->status == MSG_DIMSE_NOT_SET) {
            if (unreachable_) {
                rsp->status = MSG_DIMSE_OUT_OF_RESOURCES_SUBOPERATIONS;
                setComment(rsp, "Cannot send to " + destinationText_ + ": " + why_);
            } else if (rsp->failedSubOperations + rsp->warningSubOperations > 0) {
                rsp->status = MSG_DIMSE_SUBOPERATIONS_FAILED;
                if (!why_.empty()) setComment(rsp, "Sending stopped: " + why_);
            } else {
                rsp->status = MSG_DIMSE_SUCCESS;
            }
        }
        listFailed(rsp);
        if (options_.verbose)
            say("Association from %s: %s%s%s ended with status %04X: %u completed, %u failed, "
                "%u warnings\n",
                s_.caller.callingTitle.c_str(), service(), move_ ? " to " : "",
                destination_.c_str(), rsp->status, rsp->completedSubOperations,
                rsp->failedSubOperations, rsp->warningSubOperations);
        return SRV_NORMAL;
    }

    CONDITION cancelled(MSG_CMoveRsp* rsp) {
        if (sub_ != nullptr && sub_->isOpen() && !sub_->release()) COND_PopCondition(1);
        // Files not yet taken are the remaining ones: ten files with four handled leave 6. The
        // status is not touched here.
        rsp->remainingSubOperations = uint16_t(retrieval_.files.size() - next_);
        rsp->conditionalFields |= kCountBits;
        listFailed(rsp);
        if (options_.verbose)
            say("Association from %s: %s cancelled with %u remaining\n",
                s_.caller.callingTitle.c_str(), service(), rsp->remainingSubOperations);
        return SRV_NORMAL;
    }

    // The instances that failed, in the response's identifier.
    void listFailed(MSG_CMoveRsp* rsp) {
        // Values are joined with the backslash DICOM puts between them. UIDs that could not be
        // read are skipped, so the list can be shorter than the failed count.
        std::string list;
        for (const std::string& uid : failed_)
            if (!uid.empty()) list += (list.empty() ? "" : "\\") + uid;
        if (list.empty() || rsp->dataSet == nullptr) return;
        if (setText(&rsp->dataSet, kFailedInstances, list)) rsp->dataSetType = MSG_DATASET_PRESENT;
    }

    Session& s_;
    Provider& provider_;
    const AcceptorOptions& options_;
    const bool move_;
    const std::string destination_;
    const uint16_t messageID_;
    Retrieval retrieval_;
    size_t next_ = 0;
    // Null for a get and after a failed opening. If the run ends without finish or cancelled, the
    // Requestor's destructor aborts what is still open.
    std::unique_ptr<Requestor> sub_; // to the move destination
    std::string destinationText_, why_;
    bool unreachable_ = false;
    std::vector<std::string> failed_;
};

CONDITION moveStep(MSG_CMoveRq* rq, MSG_CMoveRsp* rsp, int count, const char* sopClass,
                   const char* level, void* ctx) {
    return static_cast<RetrieveRun*>(ctx)->respond(rsp, count, sopClass, level, &rq->identifier);
}

CONDITION getStep(MSG_CGetRq* rq, MSG_CGetRsp* rsp, int count, const char* sopClass,
                  const char* level, void* ctx) {
    // respond takes an MSG_CMoveRsp, so this compiles only while MSG_CGetRsp is that type or
    // derives from it.
    return static_cast<RetrieveRun*>(ctx)->respond(rsp, count, sopClass, level, &rq->identifier);
}

} // namespace

CONDITION answerMove(Session& s, Provider& provider, const AcceptorOptions& options,
                     DUL_PresentationContext* ctx, MSG_CMoveRq** request) {
    // The run lives on this frame and its address goes to moveStep as the context, so its state
    // carries over from one response to the next.
    RetrieveRun run(s, provider, options, true, (*request)->moveDestination, (*request)->messageID);
    MSG_CMoveRsp rsp{};
    rsp.type = MSG_TYPE_C_MOVE_RSP;
    CONDITION cond = SRV_CMoveResponse(&s.association, ctx, request, &rsp, moveStep, &run, "");
    if (rsp.dataSet != nullptr) DCM_CloseObject(&rsp.dataSet);
    return cond;
}

CONDITION answerGet(Session& s, Provider& provider, const AcceptorOptions& options,
                    DUL_PresentationContext* ctx, MSG_CGetRq** request) {
    RetrieveRun run(s, provider, options, false, "", (*request)->messageID);
    MSG_CGetRsp rsp{};
    rsp.type = MSG_TYPE_C_GET_RSP;
    CONDITION cond = SRV_CGetResponse(&s.association, ctx, request, &rsp, getStep, &run, "");
    if (rsp.dataSet != nullptr) DCM_CloseObject(&rsp.dataSet);
    return cond;
}

} // namespace ldpeer
