// Settings of the simulator: model size, paging, seed, authentication, value dynamics, report
// pacing, fault injection and hostile content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sim/replay.h"
#include "iso/tls.h"

namespace sim {

// What goes wrong on purpose. Each kind is one misbehaviour a client must survive.
enum class FaultKind {
  None,
  RefuseAssociation,  // answer the CONNECT with a REFUSE SPDU
  CloseAfterCC,       // close the TCP connection right after the CC
  SendDR,             // a DR TPDU at the chosen point
  SendER,             // an ER TPDU at the chosen point
  SendAbort,          // a session ABORT SPDU at the chosen point
  StrayOctets,        // junk octets in front of every TPKT after the CC
  TinyTPDUs,          // every TSDU cut into DT TPDUs of a few octets
  TPDUSize7,          // offer TPDU size parameter 7 (128 octets) in the CC
  AnswerLate,         // every answer delayed by delayMs
  AnswerNever,        // requests from the chosen one on are never answered
  Silent,             // from the chosen request on nothing at all is sent (no answer, no report);
                      // the TCP connection stays open and requests are still read
  DropMidTSDU,        // the chosen answer's TSDU is cut in the middle and the connection closed
  Malformed,          // hostile octets in place of the CC, the ACCEPT, an answer or a report
  RefuseSelect,       // every select of a device (read of "X_SBO") refused: temporarily-unavailable
  FailOperate,        // every operate of a device (write of X) fails: hardware-fault
};

// The hostile octets of a Malformed fault. Each shape belongs to one or more points.
enum class MalformedShape {
  None,
  // In place of the CC.
  TPKTLength,   // a TPKT length of 0..7 (Fault::tpktLength) in front of a CC
  LongLI,       // an LI larger than the TPDU
  UnknownCode,  // a TPDU code class 0 does not use
  BadTPDUSize,  // a TPDU size parameter outside 7..16
  // In place of the ACCEPT.
  CutAccept,      // an ACCEPT cut short
  AARETag,        // an AARE whose last element is a tag with no room for its length
  EmptyUserData,  // an ACCEPT whose user data is empty
  // In place of an answer (the data shapes also in place of a report).
  Deep,             // data nested depth-first about ten thousand levels deep
  Deep16M,          // one TSDU of the full 16 MiB of data nested depth-first
  LongLength,       // a long-form length with more than four length octets
  OverLength,       // declared lengths far beyond what remains
  EmptyPrimitives,  // zero-length Boolean, Integer, Unsigned, BitString, FloatingPoint, BinaryTime
  BadBits,          // bit strings with more than seven unused bits, or unused bits and no octet
  LongInvokeID,     // an invoke id of more than eight octets whose low bits match the request
  SamePage,         // from the chosen request on, every name list page ends at the same name
  LongText,         // a mebibyte of text with control characters as a name or a string
};

// Where a DR, ER, ABORT, silence, drop or malformed unit happens.
enum class FaultPoint {
  CR,       // instead of the CC
  Connect,  // instead of the ACCEPT
  Request,  // instead of the answer to the n-th confirmed request
  Report,   // instead of the n-th information report
};

struct Fault {
  FaultKind kind = FaultKind::None;
  FaultPoint at = FaultPoint::Request;
  int n = 1;           // which request or report (1 = the first)
  int delayMs = 2000;  // AnswerLate
  MalformedShape shape = MalformedShape::None;  // Malformed
  int tpktLength = 0;                           // MalformedShape::TPKTLength: 0..7
};

// Parses a fault text:
//   none | refuse | close-after-cc | stray | tiny | tpdu7 | late[:MS] | never[@request:N]
//   | silent[@request:N]
//   dr@cr | dr@connect | dr@request[:N] | dr@report[:N]   (the same for er and abort; abort
//   has no cr point) | drop@request[:N] | drop@report[:N] | malformed:SHAPE@POINT
//   | refuse-select | fail-operate
// with the shapes of each point as MalformedShapesHelp lists them.
core::Result<Fault> ParseFault(std::string_view text);
// The text form ParseFault reads back.
std::string FaultText(const Fault& f);
// The malformed shapes by point, for -help: "tpkt0..tpkt7, li, ... @cr; cut, ... @connect; ...".
std::string MalformedShapesHelp();

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: pick a free port
  int domains = 2;
  int pointsPerDomain = 44;  // indication points in each domain (up to 100000)
  int transferSetsPerDomain = 4;
  int pageSize = 100;  // identifiers per GetNameList answer
  std::uint64_t seed = 1;
  std::string password;     // required ACSE password; empty: none required
  // TLS under the transport: with tls.certFile set every connection starts with a TLS
  // handshake; with tls.caFile set too, clients must present a certificate of those CAs.
  iso::TlsConfig tls;
  double changeRate = 5;    // value changes per second in each domain; 0 freezes the values
  int tickMs = 100;         // period of the value ticker
  // Report pacing: absent = every slot's own Interval; 0 = back to back, as fast as the
  // connection takes them; otherwise that many milliseconds between interval reports.
  std::optional<int> reportIntervalMs;
  int maxTPduSizeParam = 16;  // largest TPDU size the simulator accepts (7..16)
  // A WAN link: every unit sent (answers, reports, the DISCONNECT) goes out latencyMs plus a
  // random 0..jitterMs (drawn from seed) after it was ready, in order on its connection,
  // while the connection goes on reading and answering; the CC and the ACCEPT come latencyMs
  // late too. 0 and 0: sent at once. Faults act on the connection at once, ahead of units still
  // held back.
  int latencyMs = 0;
  int jitterMs = 0;
  Fault fault;
  bool hostile = false;  // names and strings with terminal escapes, control characters, huge texts
  // Without them the identity is only given by MMS Identify, as many servers do.
  bool identityVariables = true;
  // Without it the domains have no Next_DSTransfer_Set: a client must name the slot itself.
  bool nextTransferSet = true;
  // Scopes whose variable and data set listings are refused with access/object-access-unsupported:
  // "vmd" for VMD scope, otherwise a domain name.
  std::vector<std::string> refuseListings;
  // Objects whose type description (a variable) or members (a named variable list) are refused
  // with access/object-access-denied: "D/name" for one of domain D, else the VMD's own name.
  std::vector<std::string> refuseQueries;
  // Information messages: every domain has an IM_Transfer_Set, and each association that
  // enabled it gets a message this often (milliseconds). 0: no IM_Transfer_Set.
  int messagesMs = 0;
  // How long a device's selection lasts from the answer to its select.
  int selectTimeoutMs = 30000;
  int logLevel = 1;      // 0 silent, 1 error, 2 info, 3 debug
  // Replay: once a client starts a transfer set, these reports go to it (in place of the
  // model's), spaced as recorded and divided by replaySpeed.
  std::vector<ReplayReport> replay;
  double replaySpeed = 1;
};

}  // namespace sim
