// Our acceptor for the storage tests: it listens on 127.0.0.1, accepts the
// storage classes in every syntax we store (and the verification and C-GET
// classes), stores each instance as <dir>/<SOP Instance UID>.dcm and
// answers every C-GET with the files it was given, one C-STORE
// sub-operation per pending response.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "srv/srvprivate.h"
#include "store_data.h"
#include "support/process.h"
#include "thr/vktthread.h"

namespace srvtest {

// One background thread handles one association at a time: run() receives and negotiates it,
// serve() answers its commands, and keep() and sendNext() are called back from inside the SRV
// response calls. The test's thread sees results through atomics and through copies made under
// lock_. The destructor joins the thread, so the object outlives everything that uses it.
class StoreServer {
  public:
    // Filled before the thread starts and only read afterwards, so it needs no lock. The
    // constructor initialises it by position, so the order of the fields matters.
    struct Options {
        std::string dir;                   // where instances are stored
        std::vector<std::string> getFiles; // what a C-GET sends
        uint16_t storeStatus;              // what each C-STORE is answered
    };

    explicit StoreServer(std::string dir, std::vector<std::string> getFiles = {},
                         uint16_t storeStatus = MSG_DIMSE_SUCCESS)
        : options_{std::move(dir), std::move(getFiles), storeStatus} {
        THR_Init();
        // Another process can take the port between freePort() and the bind, so a failed open is
        // tried again with a new port, up to ten times.
        for (int attempt = 0; attempt < 10 && network_ == nullptr; attempt++) {
            port_ = ldtest::freePort();
            if (DUL_OpenNetworkAt(DUL_NETWORK_TCP, DUL_AEACCEPTOR, "127.0.0.1", &port_, 10, 0,
                                  &network_) != DUL_NORMAL)
                COND_PopCondition(1);
        }
        // Started last, in the body and not in the initialiser list, because run() uses members
        // declared after thread_, such as lock_.
        thread_ = std::thread([this] { run(); });
    }
    ~StoreServer() {
        // The order matters. run() sits in a blocking receive and does not see the flag until
        // something connects, so the knock wakes it. With the knock first, the thread could go
        // back to waiting before the flag was set, and join() would hang. The network is dropped
        // after the join because the thread uses it until then.
        stopping_ = true;
        ldtest::ScriptPeer knock(port_, {ldtest::closeConn()});
        knock.finish();
        thread_.join();
        if (network_ != nullptr) DUL_DropNetwork(&network_);
    }
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    int port() const { return port_; }
    int associations() const { return associations_; }
    std::vector<std::string> stored() {
        // Returns a copy made under the lock, so the caller can walk it while the server thread
        // goes on adding.
        std::lock_guard lock(lock_);
        return stored_;
    }
    // Statuses of the C-STORE responses this server sent.
    std::vector<uint16_t> storeStatuses() {
        std::lock_guard lock(lock_);
        return statuses_;
    }

  private:
    void run() {
        while (!stopping_) {
            DUL_AssociationParameters params{};
            DUL_InitParameters(&params);
            params.maxPDU = 16384;
            std::snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "%s",
                          SRV_IMPLEMENTATION_CLASS_UID);
            DUL_AssociationHandle association = nullptr;
            CONDITION cond =
                DUL_ReceiveAssociationRQ(&network_, DUL_BLOCKING, &params, &association);
            // The flag is read again because the receive may have been woken by the destructor's
            // knock, which is not to be served.
            if (cond == DUL_NORMAL && !stopping_) {
                answerContexts(params);
                if (DUL_AcknowledgeAssociationRQ(&association, &params) == DUL_NORMAL)
                    serve(&association, &params);
                // Counted when the association is over, and also when the acknowledge failed, so
                // one still being served is not in the number yet.
                associations_++;
            }
            COND_PopCondition(1);
            // Every round builds new parameters and a new association, so both are released here
            // whichever way the round went.
            if (association != nullptr) DUL_DropAssociation(&association);
            DUL_FreeParameterLists(&params);
        }
    }

    static void answerContexts(DUL_AssociationParameters& params) {
        for (LST_Node* n = params.requestedContexts ? params.requestedContexts->head : nullptr;
             n != nullptr; n = n->next) {
            auto* rq = static_cast<DUL_PresentationContext*>(static_cast<void*>(n));
            // A C-GET client asks to be the receiver of the storage classes. Accepting the role it
            // proposed is what lets sendNext() send C-STOREs back to it; other classes keep the
            // default role.
            bool storage = SRV_IsStorageClass(rq->abstractSyntax);
            // A refusal is answered in the list; its reasons are not kept.
            SRV_AcceptServiceClassIn(rq, storage ? rq->proposedRole : DUL_ROLE_DEFAULT,
                                     storage ? SRV_STORAGE_SYNTAXES : nullptr, &params);
            COND_PopCondition(1);
        }
    }

    static CONDITION keep(MSG_CStoreRq* rq, MSG_CStoreRsp* rsp, void* ctx) {
        auto* self = static_cast<StoreServer*>(ctx);
        // For a configured failure the file is neither renamed nor listed. rq->fileName stays set,
        // which leaves the file to SRV_CStoreResponse to remove.
        if (self->options_.storeStatus != MSG_DIMSE_SUCCESS) {
            rsp->status = self->options_.storeStatus;
            return SRV_NORMAL;
        }
        std::string name = self->options_.dir + "/" + rq->instanceUID + ".dcm";
        // The received file is already in options_.dir, so this is a rename within one folder.
        // Clearing fileName says that the file has been taken over.
        if (std::rename(rq->fileName, name.c_str()) == 0) rq->fileName = nullptr;
        std::lock_guard lock(self->lock_);
        self->stored_.push_back(rq->instanceUID);
        return SRV_NORMAL;
    }

    // Lives on the stack of serve() for one C-GET; next carries the position in the file list from
    // one callback to the following one.
    struct GetRun {
        StoreServer* server;
        DUL_AssociationHandle* association;
        DUL_AssociationParameters* params;
        size_t next = 0;
    };

    // One sub-operation per call; the final status says whether any failed.
    static CONDITION sendNext(MSG_CGetRq*, MSG_CGetRsp* rsp, int count, const char*, const char*,
                              void* ctx) {
        auto* run = static_cast<GetRun*>(ctx);
        const std::vector<std::string>& files = run->server->options_.getFiles;
        // With three files, the first call sets 3 remaining and sends file 0, the second sends
        // file 1, and both answer pending; the third sends file 2 and gives the final status. With
        // no files the first call is already the final one and answers success.
        if (count == 1) rsp->remainingSubOperations = uint16_t(files.size());
        if (count == 0) return SRV_NORMAL; // cancelled: the counts so far go out
        if (run->next < files.size()) {
            CONDITION cond = SRV_CGetSubOperation(run->association, run->params,
                                                  files[run->next++].c_str(), rsp);
            if (cond != SRV_NORMAL) return cond;
        }
        if (run->next < files.size()) {
            rsp->status = MSG_DIMSE_PENDING;
        } else {
            // A warning counts like a failure here. The remaining count belongs to responses
            // before the last, so its flag is cleared.
            rsp->status = rsp->failedSubOperations + rsp->warningSubOperations > 0
                              ? MSG_DIMSE_SUBOPERATIONS_FAILED
                              : MSG_DIMSE_SUCCESS;
            rsp->conditionalFields &= ~MSG_K_C_MOVE_REMAINING;
        }
        return SRV_NORMAL;
    }

    void serve(DUL_AssociationHandle* association, DUL_AssociationParameters* params) {
        for (;;) {
            uint8_t id = 0;
            MSG_Type type = MSG_TYPE_ANY;
            void* message = nullptr;
            CONDITION cond = SRV_ReceiveCommand(association, params, DUL_TIMED, 30, &id, nullptr,
                                                &type, &message);
            if (cond == SRV_PEER_REQUESTED_RELEASE) {
                DUL_AcknowledgeRelease(association);
                return;
            }
            // This covers a peer that stays quiet for 30 seconds as well as a broken connection.
            // run() drops the association afterwards.
            if (cond != SRV_NORMAL) {
                DUL_AbortAssociation(association);
                return;
            }
            DUL_PresentationContext* ctx = nullptr;
            for (LST_Node* n = params->acceptedContexts->head; n != nullptr; n = n->next) {
                auto* c = static_cast<DUL_PresentationContext*>(static_cast<void*>(n));
                if (c->contextID == id) ctx = c;
            }
            if (type == MSG_TYPE_C_ECHO_RQ) {
                auto* rq = static_cast<MSG_CEchoRq*>(message);
                MSG_CEchoRsp rsp{};
                rsp.type = MSG_TYPE_C_ECHO_RSP;
                cond = SRV_CEchoResponse(association, ctx, &rq, &rsp, nullptr, nullptr);
            } else if (type == MSG_TYPE_C_STORE_RQ) {
                auto* rq = static_cast<MSG_CStoreRq*>(message);
                MSG_CStoreRsp rsp{};
                rsp.type = MSG_TYPE_C_STORE_RSP;
                cond = SRV_CStoreResponse(association, ctx, &rq, &rsp, keep, this,
                                          options_.dir.c_str());
                // Locked only after the response call, because keep() takes the same non-recursive
                // mutex inside it. The status is read here and not in keep(), so it includes
                // failures where keep() was never called, such as a full disk.
                std::lock_guard lock(lock_);
                statuses_.push_back(rsp.status);
            } else if (type == MSG_TYPE_C_GET_RQ) {
                auto* rq = static_cast<MSG_CGetRq*>(message);
                MSG_CGetRsp rsp{};
                rsp.type = MSG_TYPE_C_GET_RSP;
                GetRun run{this, association, params};
                cond = SRV_CGetResponse(association, ctx, &rq, &rsp, sendNext, &run, nullptr);
                if (rsp.dataSet != nullptr) DCM_CloseObject(&rsp.dataSet);
            } else {
                SRVPRV_FreeMessage(&message);
                continue; // a late cancel
            }
            // A cancelled C-GET has been answered in order, so the association stays open for the
            // next command.
            if (cond != SRV_NORMAL && cond != SRV_OPERATION_CANCELLED) {
                DUL_AbortAssociation(association);
                return;
            }
        }
    }

    Options options_;
    DUL_NetworkHandle network_ = nullptr;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> associations_{0};
    std::thread thread_;
    // Guards stored_ and statuses_, which the server thread fills while a test may be reading
    // them.
    std::mutex lock_;
    std::vector<std::string> stored_;
    std::vector<uint16_t> statuses_;
};

} // namespace srvtest
