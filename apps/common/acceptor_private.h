// Inside the acceptor: one received association and the command loop that
// serves it.
#pragma once

#include <atomic>

#include "apps/common/acceptor.h"

namespace ldpeer {

// One association from its request to its end; dropping it frees both.
struct Session {
    DUL_AssociationParameters params{};
    DUL_AssociationHandle association = nullptr;
    Caller caller;

    explicit Session(const AcceptPolicy& policy);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// A line on standard output, flushed at once: logs are read while we run.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Commands on an acknowledged association until it is released, aborted,
// idle too long or the acceptor stops; the association is over afterwards.
void serveAssociation(Session& session, Provider& provider, const AcceptorOptions& options,
                      const std::atomic<bool>& stopping);

// The exchanges of retrieve.cpp: each answers one request that
// SRV_ReceiveCommand delivered (*request is freed) and returns what the
// service layer returned.
CONDITION answerMove(Session& session, Provider& provider, const AcceptorOptions& options,
                     DUL_PresentationContext* ctx, MSG_CMoveRq** request);
CONDITION answerGet(Session& session, Provider& provider, const AcceptorOptions& options,
                    DUL_PresentationContext* ctx, MSG_CGetRq** request);

} // namespace ldpeer
