// Settings of the simulator: model size, paging, seed, authentication, value dynamics, report
// pacing, fault injection and hostile content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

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
  DropMidTSDU,        // the chosen answer's TSDU is cut in the middle and the connection closed
};

// Where a DR, ER, ABORT, silence or drop happens.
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
};

// Parses a fault text:
//   none | refuse | close-after-cc | stray | tiny | tpdu7 | late[:MS] | never[@request:N]
//   dr@cr | dr@connect | dr@request[:N] | dr@report[:N]   (the same for er and abort; abort
//   has no cr point) | drop@request[:N] | drop@report[:N]
core::Result<Fault> ParseFault(std::string_view text);
// The text form ParseFault reads back.
std::string FaultText(const Fault& f);

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: pick a free port
  int domains = 2;
  int pointsPerDomain = 44;  // indication points in each domain (up to 100000)
  int transferSetsPerDomain = 4;
  int pageSize = 100;  // identifiers per GetNameList answer
  std::uint64_t seed = 1;
  std::string password;     // required ACSE password; empty: none required
  double changeRate = 5;    // value changes per second in each domain; 0 freezes the values
  int tickMs = 100;         // period of the value ticker
  // Report pacing: absent = every slot's own Interval; 0 = back to back, as fast as the
  // connection takes them; otherwise that many milliseconds between interval reports.
  std::optional<int> reportIntervalMs;
  int maxTPduSizeParam = 16;  // largest TPDU size the simulator accepts (7..16)
  Fault fault;
  bool hostile = false;  // names and strings with terminal escapes, control characters, huge texts
  int logLevel = 1;      // 0 silent, 1 error, 2 info, 3 debug
};

}  // namespace sim
