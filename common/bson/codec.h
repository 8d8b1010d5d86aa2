// The BSON codec: documents to bytes and back. Decoding is strict and safe on
// hostile input: every declared length is checked against the bytes that
// remain before anything is read or allocated, terminators must be present,
// nesting is limited, and any element type outside the BSON table is an error
// naming the type code and where it stood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/bson/value.h"

namespace qtools::bson {

//! How deeply documents, arrays and code scopes may nest in decoded input,
//! counted from the top of each stored document, which lies at kTopDepth.
inline constexpr int kMaxNestingDepth = 100;

//! The depth of a document that nothing wraps: a stored document's top. A
//! message body that carries stored documents inside levels of its own is
//! decoded from that many levels less, so that each document it carries is
//! counted from its own top and not from the body's.
inline constexpr int kTopDepth = 1;

/// The BSON bytes of `doc`. Values without a BSON type of their own are
/// encoded as their nearest BSON form: Uint32 as int64, Time as a UTC
/// datetime, Bytes as binary subtype 0, a Map as a document whose keys are
/// the keys' texts. Field names and regular expressions must hold no NUL
/// byte (see CheckEncodable); one that does is cut at the NUL.
std::string Marshal(const D& doc);

/// Appends the BSON bytes of `doc` to `out`.
void AppendDocument(std::string& out, const D& doc);

/// Whether `doc` encodes faithfully: an error naming the first field name or
/// regular expression that holds a NUL byte, which BSON cannot carry.
qtools::Status CheckEncodable(const D& doc);

/// Decodes one document that spans exactly all of `data`.
qtools::Result<D> Unmarshal(std::string_view data);

/// Decodes the document at the start of `data` (more bytes may follow) and
/// stores its length in `*consumed`. Offsets in errors are `baseOffset`
/// plus the position within `data`, so a caller decoding the documents of a
/// message reports positions within the whole message. The document lies at
/// nesting depth `topDepth`: kTopDepth, or less for a message body.
qtools::Result<D> UnmarshalPrefix(std::string_view data, size_t* consumed, size_t baseOffset = 0,
                                  int topDepth = kTopDepth);

/// Runs every check of UnmarshalPrefix on the document at the start of
/// `data`, with the same errors, but builds nothing; stores its length in
/// `*consumed`. Bytes that pass can be read in place (DocView).
qtools::Status CheckPrefix(std::string_view data, size_t* consumed, size_t baseOffset = 0, int topDepth = kTopDepth);

/// Runs every check of Unmarshal on `data`, with the same errors, building nothing.
qtools::Status Check(std::string_view data);

namespace detail {

/// The fast half of CheckPrefix: whether the document at the start of `data`
/// passes every check, without wording why not; stores its length in
/// `*consumed` when it passes.
bool ValidatePrefix(std::string_view data, size_t* consumed, int topDepth = kTopDepth);

/// The slow half of CheckPrefix: the decoder's own walk with no output, which
/// words the error of bytes that ValidatePrefix refuses.
qtools::Status DecoderCheckPrefix(std::string_view data, size_t* consumed, size_t baseOffset = 0,
                                  int topDepth = kTopDepth);

}  // namespace detail

/// Appends `v` as 4 little-endian bytes, as every integer of the wire format is written.
void AppendInt32(std::string& out, int32_t v);
/// Appends `v` as 8 little-endian bytes.
void AppendInt64(std::string& out, int64_t v);

}  // namespace qtools::bson
