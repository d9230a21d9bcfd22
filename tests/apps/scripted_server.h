// A one-association image server of our own service layer, run in a child
// process, that answers each C-FIND with the responses scripted for its
// query level, for the responses no real server gives on request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/demo_server/demo_data.h"

namespace apptest {

struct ScriptedResponse {
    uint16_t status;
    demo::Attributes attributes; // none: no data set
};

// A scripted status that makes the server drop the connection instead.
inline constexpr uint16_t VANISH = 0xDEAD;

using FindScript = std::map<std::string, std::vector<ScriptedResponse>>; // by level

class ScriptedServer {
  public:
    explicit ScriptedServer(FindScript script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    bool ready() const { return ready_; }
    // Waits for the child: true when it served one association to its release.
    bool finish();
    std::string log() const;

  private:
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string log_;
};

} // namespace apptest
