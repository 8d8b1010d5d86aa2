// Server addresses, path separators and number converters (see util.h).
#include "common/util/util.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "common/util/startup.h"

namespace qtools::util {

namespace {

constexpr std::string_view kDefaultHost = "localhost";
constexpr std::string_view kDefaultPort = "27017";

// Splits at every ","; empty pieces stay, so "" gives one empty piece.
std::vector<std::string> splitHosts(std::string_view hosts) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = hosts.find(',');
    out.emplace_back(hosts.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    hosts.remove_prefix(comma + 1);
  }
}

// The address "host:port". A host with more than one colon is an IPv6
// address and goes in brackets, since the driver reads such a text without
// brackets as an address that has no port; one that has its brackets, or a
// single colon, is taken as written.
std::string withPort(const std::string& host, std::string_view port) {
  const bool bareIPv6 = !host.starts_with('[') && std::count(host.begin(), host.end(), ':') > 1;
  return bareIPv6 ? format::Sprintf("[%v]:%v", host, port) : format::Sprintf("%v:%v", host, port);
}

}  // namespace

ConnectionString ParseConnectionString(std::string_view connection) {
  const auto slash = connection.find('/');
  if (slash == std::string_view::npos) return {splitHosts(connection), ""};
  return {splitHosts(connection.substr(slash + 1)), std::string(connection.substr(0, slash))};
}

std::vector<std::string> CreateConnectionAddrs(std::string_view host, std::string_view port) {
  std::string hostText(host);
  if (hostText.empty()) {
    hostText = port.empty() ? format::Sprintf("%v:%v", kDefaultHost, kDefaultPort) : std::string(kDefaultHost);
  }
  auto addrs = ParseConnectionString(hostText).Addrs;
  if (port.empty()) return addrs;
  // The port is appended even to an address that names its own.
  for (auto& addr : addrs) addr = withPort(addr, port);
  return addrs;
}

std::string ToUniversalPath(std::string_view path) {
  std::string out(path);
  for (auto& c : out) {
    if (c == '/') c = static_cast<char>(std::filesystem::path::preferred_separator);
  }
  return out;
}

namespace {

bson::Value zeroOf(NumberType target) {
  switch (target) {
    case NumberType::Uint32: return bson::Value(uint32_t{0});
    case NumberType::Int64: return bson::Value(int64_t{0});
    case NumberType::Double: return bson::Value(0.0);
  }
  return {};
}

// An integer source converts like a cast: to uint32 it keeps its low 32 bits.
bson::Value fromInteger(int64_t n, NumberType target) {
  switch (target) {
    case NumberType::Uint32: return bson::Value(static_cast<uint32_t>(n));
    case NumberType::Int64: return bson::Value(n);
    case NumberType::Double: return bson::Value(static_cast<double>(n));
  }
  return {};
}

// A double loses its fraction on the way to an integer. A value whose whole
// part the target cannot hold (NaN included) has no defined cast result, so
// it is refused rather than turned into an arbitrary number.
Result<bson::Value> fromDouble(double d, NumberType target, const std::string& targetName) {
  constexpr double kTwo32 = 4294967296.0;
  constexpr double kTwo63 = 9223372036854775808.0;
  switch (target) {
    case NumberType::Double: return bson::Value(d);
    case NumberType::Uint32:
      if (d > -1.0 && d < kTwo32) return bson::Value(static_cast<uint32_t>(d));
      break;
    case NumberType::Int64:
      if (d >= -kTwo63 && d < kTwo63) return bson::Value(static_cast<int64_t>(d));
      break;
  }
  return Errorf("cannot convert %v to %v: %v is out of range", bson::TypeName(bson::Value(d)), targetName, d);
}

Result<bson::Value> convert(const bson::Value& v, NumberType target, const std::string& targetName) {
  switch (v.kind()) {
    case bson::Kind::Null: return Error("cannot convert nil value");
    case bson::Kind::Int32: return fromInteger(v.as<int32_t>(), target);
    case bson::Kind::Int64: return fromInteger(v.as<int64_t>(), target);
    case bson::Kind::Uint32: return fromInteger(v.as<uint32_t>(), target);
    case bson::Kind::Double: return fromDouble(v.as<double>(), target, targetName);
    default: return Errorf("cannot convert %v to %v", bson::TypeName(v), targetName);
  }
}

}  // namespace

NumberConverter newNumberConverter(NumberType target) {
  return [target, targetName = bson::TypeName(zeroOf(target))](const bson::Value& v) {
    return convert(v, target, targetName);
  };
}

namespace {

struct Values {
  Error terminationSignal;
  NumberConverter toUint32, toInt64, toDouble;
};

// Members are initialised in declaration order: the error, then the
// converters to uint32, int64 and float64.
Values makeValues() {
  return {
      Error("received termination signal"),
      newNumberConverter(NumberType::Uint32),
      newNumberConverter(NumberType::Int64),
      newNumberConverter(NumberType::Double),
  };
}

StartupValues<Values>& startupValues() {
  static StartupValues<Values> values(makeValues);
  return values;
}

}  // namespace

void Init() { startupValues().Init(); }

const Error& TerminationSignalError() { return startupValues().Get().terminationSignal; }
const NumberConverter& ToUint32() { return startupValues().Get().toUint32; }
const NumberConverter& ToInt64() { return startupValues().Get().toInt64; }
const NumberConverter& ToDouble() { return startupValues().Get().toDouble; }

}  // namespace qtools::util
