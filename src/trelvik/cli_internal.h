// What the headless commands share among themselves: the open connection, error output and
// the command entry points.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "trelvik/cli_io.h"
#include "trelvik/cli_json.h"
#include "trelvik/conn_config.h"

namespace trelvik::cli {

// One association for the life of a command. Its end releases the association in order
// (tase2::Client::Release: transfer sets still started are stopped, the MMS environment
// concluded, the association released, within about two seconds, else aborted).
struct Session {
  std::unique_ptr<tase2::Endpoint> endpoint;
  std::unique_ptr<tase2::Client> client;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
};

// Connects with the settings of the command line; on failure reports it on `io.err`. While a
// command runs (runCommand), SIGINT and SIGTERM end its session in order at once, from another
// thread: the command's request in progress then fails and the command ends.
std::unique_ptr<Session> openSession(const iccpConnConfig& cfg, const Streams& io);

// "trelvik: <what>" on standard error, server text escaped.
void printError(const Streams& io, const std::string& what);
// "<prefix>: <error text>", the error's text escaped.
void printError(const Streams& io, const std::string& prefix, const core::Error& err);
// The usage line of a command and exit status kExitUsage.
int usageError(const Streams& io, const std::string& message);

// Writes the text and flushes; false when the stream is gone (a closed pipe).
bool writeOut(const Streams& io, const std::string& text);

int runBrowse(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runExport(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runRead(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runWrite(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runWatch(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runCheck(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runMessages(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runOperate(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);
int runTag(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io);

}  // namespace trelvik::cli
