// One association of a subcommand that is not one of the dialog's
// operations (echo, a series search): the network, the bounded waits, the
// opening with the console's texts, and the status line when it fails.
#pragma once

#include <string>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/cli/commands.h"

namespace cli {

class Session {
  public:
    explicit Session(const Target& target);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the association proposing the class; false with the status line
    // in *status (rejected, not reached, class not accepted).
    bool open(const char* sopClass, std::string* status);
    ldpeer::Requestor& requestor() { return *requestor_; }
    // The cause of the last failure, from the bottom of the condition stack,
    // after the stack was dumped on standard error.
    static std::string dumpFailure();

  private:
    Target target_;
    DUL_NetworkHandle network_ = nullptr;
    ldpeer::Requestor* requestor_ = nullptr;
};

} // namespace cli
