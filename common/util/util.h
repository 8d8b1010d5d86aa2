// Small shared utilities: reading the host option into server addresses,
// path separators, the termination-signal error and the number converters.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/bson/value.h"

namespace qtools::util {

//! The host option split up: its server addresses and its replica-set name.
struct ConnectionString {
  std::vector<std::string> Addrs;  // in the order given, never empty
  std::string SetName;             // empty when the option names no set
};

//! The number types a converter can produce.
enum class NumberType { Uint32, Int64, Double };

//! Turns a dynamic value into a number of one type, or says why it cannot.
using NumberConverter = std::function<Result<bson::Value>(const bson::Value&)>;

/// Splits "setname/host1,host2" into its hosts and its set name. Never fails.
ConnectionString ParseConnectionString(std::string_view connection);

/// The addresses for the host and port options, with the defaults
/// "localhost" and "27017" filled in; the set name is dropped. A bare IPv6
/// host ("::1") is put in brackets before the port. Never fails.
std::vector<std::string> CreateConnectionAddrs(std::string_view host, std::string_view port);

/// The path with every "/" turned into the platform's separator.
std::string ToUniversalPath(std::string_view path);

/// A converter to `target`: integers and doubles convert as a numeric cast
/// does (an integer keeps its low 32 bits for Uint32, a double loses its
/// fraction); a double outside an integer target's range, nil and every
/// other kind of value are errors.
NumberConverter newNumberConverter(NumberType target);

/// Creates the start-up values: the termination-signal error, then the
/// converters to uint32, int64 and float64. Later calls do nothing.
void Init();

/// The error "received termination signal".
const Error& TerminationSignalError();
/// The start-up converter to an unsigned 32-bit integer.
const NumberConverter& ToUint32();
/// The start-up converter to a 64-bit signed integer.
const NumberConverter& ToInt64();
/// The start-up converter to a double.
const NumberConverter& ToDouble();

}  // namespace qtools::util
