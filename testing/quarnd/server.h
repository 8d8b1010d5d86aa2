// The Quarnbase stand-in server: a real TCP server on loopback that speaks
// the wire protocol (OP_QUERY for the handshake and below wire version 6,
// OP_MSG from 6 on), holds its data in memory and answers the commands the
// system sends: the handshake in every role, listDatabases, listCollections,
// listIndexes, aggregate with $sample, getMore, killCursors, find, delete,
// repairCursor, saslStart/saslContinue and authenticate. It speaks TLS when
// given a certificate, and can then require client certificates and log
// their subjects in. Faults can be switched on to test clients against a
// broken or hostile server.
//
//   QuarndServer server(options);
//   if (auto s = server.Start(); !s) ...;
//   dial server.Address() ...
//   server.Stop();  // also done by the destructor
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/bson/value.h"
#include "testing/quarnd/gssapi.h"
#include "testing/quarnd/store.h"
#include "testing/quarnd/user.h"

namespace qtools::testing {

//! The part a server plays, as its handshake reports it.
enum class ServerRole { Standalone, Primary, Secondary, Router };

//! What the handshake reports beyond the fixed limits.
struct Topology {
  ServerRole Role = ServerRole::Standalone;
  int32_t MinWireVersion = 0;
  int32_t MaxWireVersion = 6;
  std::string SetName;                // "setName" of a primary or secondary
  std::vector<std::string> Hosts;     // "hosts"
  std::vector<std::string> Passives;  // "passives", left out when empty
  std::string Primary;                // "primary"; a primary's default is its own address
  std::string Me;                     // "me"; defaults to the server's own address
  bson::D Tags;                       // "tags", left out when empty
};

//! A way of breaking a reply on purpose.
enum class FaultKind {
  None,
  Close,            // close the connection instead of replying
  Stall,            // never reply; keep the connection open
  Malformed,        // send a broken reply (see Malformation)
  CommandError,     // reply {ok: 0, errmsg, code} without running the command
  ForgedSignature,  // every SCRAM server signature is wrong (Command and After are not used)
  ShortReply,       // send the reply's header and only part of the rest, then nothing; keep the connection open
  EndlessCursor,    // answer getMore with a full batch of new documents, the cursor kept open for ever
  EmptyBatches,     // answer getMore with an empty batch, the cursor kept open for ever
  // Answer listCollections and listIndexes with a made-up cursor whose every
  // batch (the first and each getMore's) holds a full batch of new, distinct
  // entries, the cursor kept open for ever; other requests are answered as usual.
  EndlessListing,
};

//! How a Malformed reply is broken.
enum class Malformation {
  ShortMessageLength,     // messageLength below 16
  OversizeMessageLength,  // messageLength far above 48,000,000
  DocumentLengthOverrun,  // the reply document claims more bytes than the message holds
  UnknownElementType,     // the first element of the reply document has type 0x13
  WrongResponseTo,        // responseTo names another request
  MoreToCome,             // OP_MSG flag bit 1 ("more to come") is set
};

//! A fault: which requests it hits and what it does to them.
struct Fault {
  FaultKind Kind = FaultKind::None;
  std::string Command{};  // only requests running this command count and are hit; empty: all
  int After = 0;        // matching requests answered normally (server-wide) before every later one is hit
  Malformation Malform = Malformation::UnknownElementType;
  int32_t ErrorCode = 8;                        // for CommandError
  std::string ErrorMessage = "injected fault";  // for CommandError
  // Only requests about this collection count and are hit (the collection a
  // command names, or the "collection" of a getMore); empty: any.
  std::string Collection{};
  size_t NameLength = 0;  // for EndlessListing: each made-up name is padded to this many bytes
};

//! How the server answers repairCursor.
enum class RepairSupport {
  Supported,             // a cursor over the whole collection
  UnknownCommand,        // "no such cmd: repairCursor", as an old server
  NotSupportedByEngine,  // "repair iterator not supported", as a storage engine without it
};

//! Everything a server is started with.
struct Options {
  std::string Host = "127.0.0.1";  // an IPv4 or IPv6 literal to listen on
  uint16_t Port = 0;                // 0: an ephemeral port
  Store Data;
  std::vector<User> Users;  // when any, every command but the handshake and login needs a login
  std::vector<std::string> Mechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN", "GSSAPI"};  // offered
  GssapiService Gssapi;  // the principal GSSAPI logins are for, its key in the keytab KRB5_KTNAME names
  int ScramIterations = 10000;
  // The iteration count that SCRAM server-first messages state, as a hostile
  // server would; absent: ScramIterations, with which the keys were derived.
  std::optional<int> AnnouncedScramIterations;
  Topology InitialTopology;            // SetTopology replaces it
  bool SampleStage = true;             // false: "$sample" is refused as an unknown stage
  std::optional<uint64_t> SampleSeed;  // fixes the $sample draws; random when absent
  int32_t BatchSize = 101;             // documents per batch when a request names no batch size
  RepairSupport Repair = RepairSupport::Supported;
  // The reply to "isMaster" sent as a command on a connection after its
  // handshake, as it stands; absent: the handshake's reply. Lets a client's
  // own isMaster see what its handshake would refuse (a wire version below
  // 4, "hosts" without "setName") while the handshake stays usable.
  std::optional<bson::D> IsMasterCommandReply;
  bool ChecksumReplies = false;  // OP_MSG replies carry a CRC-32C
  std::string TLSPEMFile;        // certificate chain and key in one PEM file: every connection is TLS
  std::string TLSCAFile;         // with TLS: clients must present a certificate this CA file verifies
  Fault InitialFault;            // SetFault replaces it
  // Beside InitialFault: a request is hit by the first of them all that
  // matches it and has let its After requests pass. SetFault drops them.
  std::vector<Fault> MoreFaults;
};

//! One request as the server decoded it (SASL payloads are redacted).
struct ReceivedCommand {
  int32_t OpCode = 0;    // 2004 OP_QUERY or 2013 OP_MSG
  int32_t Flags = 0;     // OP_QUERY flags or OP_MSG flag bits
  std::string Database;  // from "<db>.$cmd" or "$db"
  bson::D Command;       // as received, document sequences folded into the body
};

class QuarndServer {
 public:
  explicit QuarndServer(Options options);
  /// Stops the server.
  ~QuarndServer();
  QuarndServer(const QuarndServer&) = delete;
  QuarndServer& operator=(const QuarndServer&) = delete;

  /// Derives the users' credentials, listens and starts accepting; an error
  /// for bad options or when the address cannot be bound.
  Status Start();
  /// The port listened on (the chosen one when Options.Port was 0).
  uint16_t Port() const;
  /// "host:port" of the server, "[host]:port" for an IPv6 host.
  std::string Address() const;
  /// Closes the listener and every connection and waits for their threads.
  void Stop();

  /// Replaces what the handshake reports, for the next handshakes.
  void SetTopology(Topology topology);
  /// Replaces the faults with `fault`, with a fresh count of matching requests.
  void SetFault(Fault fault);

  /// Every request decoded so far, in arrival order.
  std::vector<ReceivedCommand> ReceivedCommands() const;
  /// How many cursors are open (not exhausted and not killed).
  size_t OpenCursors() const;
  /// The documents of db.coll now, in stored order.
  std::vector<bson::D> Documents(const std::string& db, const std::string& coll) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qtools::testing
