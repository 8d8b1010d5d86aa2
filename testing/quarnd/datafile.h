// The stand-in server's data file: YAML that names users, databases,
// collections, documents and indexes. Values use plain YAML where it is
// unambiguous (strings, booleans, null, integers that become int32 or, when
// too large, int64, numbers with a point or exponent that become doubles,
// sequences as arrays, mappings as documents in their written order) and
// local tags for the other BSON element types:
//
//   !int32 7   !int64 7   !double 7            exact numeric types
//   !oid 5f0c6a1e2b3c4d5e6f708192              ObjectId (24 hex digits)
//   !date 2016-03-01T14:05:09.123+01:00        UTC datetime (Z or an offset)
//   !binary AAEC  /  !binary {subtype: 4, base64: AAEC}
//   !timestamp {t: 1500000000, i: 3}           seconds and increment
//   !regex /^a.*b$/i                           pattern and options
//   !minkey  !maxkey  !undefined               the value-less types
//   !symbol abc   !code "x + 1"                symbol and JavaScript code
//   !codewscope {code: "x", scope: {x: 1}}     code with scope
//   !dbpointer {ns: test.c, id: 5f0c6a1e2b3c4d5e6f708192}
//   !!str 12                                   a string, like a quoted scalar
//
// Layout:
//
//   users:                          # optional
//     - {db: admin, user: ann, password: pw, mechanisms: [SCRAM-SHA-256]}
//     - {db: $external, user: "CN=reporter,O=Quarn Test", mechanisms: [QUARNBASE-X509]}
//     - {db: $external, user: alice@QUARN.TEST, mechanisms: [GSSAPI]}  # a Kerberos principal
//   databases:
//     test:                         # a database, possibly without collections
//       people:                     # a collection
//         documents: [{_id: !oid ..., name: Ann}]
//         indexes: [{name: loc_2d, key: {loc: 2d}}]   # name optional
//
// "db" defaults to admin and "mechanisms" to SCRAM-SHA-1 and SCRAM-SHA-256.
// A QUARNBASE-X509 user is named by its client certificate's subject in
// RFC 2253 form and needs no password.
// Every collection also has the "_id_" index. Unknown keys, bad tagged values,
// aliases and nesting more than 200 levels deep (a document may nest past the
// 100 levels a client accepts) are errors that name the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "testing/quarnd/store.h"
#include "testing/quarnd/user.h"

namespace qtools::testing {

//! What a data file holds.
struct DataFile {
  Store Data;
  std::vector<User> Users;
};

/// Parses data-file text; errors name the line of the node at fault ("line N:
/// ..."), a syntax error its line and column ("line N, column C: ...").
Result<DataFile> ParseDataFile(std::string_view text);

/// Reads and parses the file at `path`; errors read "data file PATH: ...".
Result<DataFile> LoadDataFile(const std::string& path);

}  // namespace qtools::testing
