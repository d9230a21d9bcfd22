// A scripted raw peer on a loopback socket: it sends, expects and closes
// exactly as told, so tests can show how the upper layer reacts to faults.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ldtest {

using Bytes = std::vector<uint8_t>;

struct ScriptStep {
    enum Kind { Send, Expect, ReadPDU, ExpectEOF, Close };
    Kind kind;
    Bytes bytes;
};

ScriptStep sendBytes(Bytes b);
ScriptStep expectBytes(Bytes b);
ScriptStep readPDU();   // one whole PDU, kept in pdus()
ScriptStep expectEOF(); // the other side closes without sending more
ScriptStep closeConn();

// Big-endian helpers for building fixtures.
void putU16(Bytes& b, uint16_t v);
void putU32(Bytes& b, uint32_t v);
Bytes concat(std::initializer_list<Bytes> parts);

// A PDU: type, reserved byte, 32-bit length, body.
Bytes pdu(uint8_t type, const Bytes& body);

struct PdvSpec {
    uint8_t contextID;
    uint8_t control; // bit 0 command, bit 1 last
    Bytes data;
};
// A P-DATA-TF PDU carrying the PDVs in order.
Bytes pdataPDU(const std::vector<PdvSpec>& pdvs);

class ScriptPeer {
  public:
    // Listens on 127.0.0.1 (free port) and runs the script on the first connection.
    explicit ScriptPeer(std::vector<ScriptStep> steps);
    // Connects to 127.0.0.1:port and runs the script.
    ScriptPeer(int port, std::vector<ScriptStep> steps);
    ~ScriptPeer();
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    int port() const { return port_; }
    // Waits for the script to end; true when every step went as written.
    bool finish();
    const std::string& failure() const { return failure_; }
    const std::vector<Bytes>& pdus() const { return pdus_; }

  private:
    void run(int fd);
    bool step(int fd, const ScriptStep& s);
    bool readFull(int fd, uint8_t* p, size_t n);

    std::vector<ScriptStep> steps_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    bool joined_ = false;
    std::string failure_;
    std::vector<Bytes> pdus_;
};

} // namespace ldtest
