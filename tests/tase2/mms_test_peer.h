// A scripted MMS server on 127.0.0.1 (port picked by the system) for the client tests: the
// real server side of the transport and the association, requests decoded and answers encoded
// with the codec. A handler decides what each confirmed request gets back; the test can also
// push PDUs of its own (information reports), drop the connection or send an ABORT.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/association_server.h"
#include "iso/tcp.h"
#include "mms/mms_types.h"

namespace testpeer {

struct PeerOptions {
  // When set, the first connection's CR is read and its CC sent only this long after
  // StartCCDelay(): a slow transport handshake (the TCP connection itself is accepted by the
  // system at once).
  std::chrono::milliseconds ccDelay{0};
};

class MMSPeer {
 public:
  // The PDUs sent back for one request, in order; an empty list leaves it unanswered.
  using Handler = std::function<std::vector<mms::MMSPDU>(const mms::ConfirmedRequestPDU&)>;

  using Options = PeerOptions;

  explicit MMSPeer(Handler handler = {}, Options opts = {});
  ~MMSPeer();
  MMSPeer(const MMSPeer&) = delete;
  MMSPeer& operator=(const MMSPeer&) = delete;

  int Port() const;
  void SetHandler(Handler handler);
  // Starts the CC delay clock (call just before the client connects).
  void StartCCDelay();

  // Sends on the open association (waits a few seconds for one to be open).
  core::Status Send(const mms::MMSPDU& pdu);
  core::Status SendRaw(core::ByteView pdu);
  core::Status SendAbort();
  // Closes the TCP connection without a DR: the client reads end of stream.
  void DropConnection();

  // Every confirmed request received so far, in order.
  std::vector<mms::ConfirmedRequestPDU> Requests() const;
  // Waits (bounded) until at least n requests have arrived; returns all of them.
  std::vector<mms::ConfirmedRequestPDU> WaitRequests(std::size_t n,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits (bounded) until an association is open.
  bool WaitAssociated(std::chrono::milliseconds limit = std::chrono::seconds(5));

  void Stop();

 private:
  void run();
  void serve(iso::ServerAssociation& assoc);

  Options opts_;
  std::unique_ptr<iso::TListener> listener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<mms::ConfirmedRequestPDU> requests_;
  std::shared_ptr<iso::TConnection> conn_;
  std::shared_ptr<iso::ServerAssociation> assoc_;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> ccDelayStart_;
  std::jthread thread_;
};

// ---- Answers ------------------------------------------------------------------------------

mms::AccessResult Ok(mms::DataValue v);
mms::AccessResult Denied(int code = 3);
mms::MMSPDU ReadAnswer(std::uint32_t id, std::vector<mms::AccessResult> results);
mms::MMSPDU WriteAnswer(std::uint32_t id, bool ok);
mms::MMSPDU NameListAnswer(std::uint32_t id, std::vector<std::string> names, bool moreFollows);
mms::MMSPDU ErrorAnswer(std::uint32_t id, int errorClass, int errorCode);
// An InformationReport listing the variables (domain, item) with the given results.
mms::MMSPDU ReportPDU(const std::vector<mms::ObjectRef>& vars, std::vector<mms::AccessResult> results);

}  // namespace testpeer
