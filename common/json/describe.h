// Helpers with which a C++ type describes itself to the value model: record
// fields read through member pointers, named types kept in a one-member
// struct, and operations bound to the type's own member functions.
#pragma once

#include <string>
#include <type_traits>

#include "common/json/types.h"

namespace qtools::json {

template <auto Member>
struct memberOf;

//! The record type and the member type of a member pointer.
template <typename R, typename M, M R::*P>
struct memberOf<P> {
  using record = R;
  using type = M;
  static const M& get(const void* v) { return static_cast<const R*>(v)->*P; }
};

/// The field `name` of a C++ record, read through `Member`.
template <auto Member>
RecordField memberField(std::string name) {
  using M = typename memberOf<Member>::type;
  return RecordField{std::move(name), TypeOf<M>(), true, false, "",
                     [](const void* record, size_t) -> const void* { return &memberOf<Member>::get(record); }};
}

/// Describes a named type of a basic kind whose values are kept in a struct
/// with the one member `Member` (bool, a number or a text).
template <auto Member>
void describeNamedBasic(TypeShape& s, std::string name) {
  using R = typename memberOf<Member>::record;
  using M = typename memberOf<Member>::type;
  s.kind = TypeOf<M>()->kind();
  s.name = std::move(name);
  s.storage.cppType = typeid(R);
  if constexpr (std::is_same_v<M, std::string>) {
    s.storage.text = [](const void* v) { return std::string_view(memberOf<Member>::get(v)); };
  } else if constexpr (std::is_same_v<M, bool>) {
    s.storage.boolean = [](const void* v) { return memberOf<Member>::get(v); };
  } else if constexpr (std::is_floating_point_v<M>) {
    s.storage.floating = [](const void* v) { return static_cast<double>(memberOf<Member>::get(v)); };
  } else if constexpr (std::is_signed_v<M>) {
    s.storage.signedInt = [](const void* v) { return static_cast<int64_t>(memberOf<Member>::get(v)); };
  } else {
    s.storage.unsignedInt = [](const void* v) { return static_cast<uint64_t>(memberOf<Member>::get(v)); };
  }
}

/// Describes a named record type kept as C++ struct R.
template <typename R>
void describeRecord(TypeShape& s, std::string name, std::vector<RecordField> fields) {
  s.kind = Kind::Record;
  s.name = std::move(name);
  s.storage.cppType = typeid(R);
  s.fields = std::move(fields);
}

/// The C++ object that a handle on a value of T's own type designates.
template <typename T>
const T& cppValue(const Value& v) {
  return *static_cast<const T*>(v.storage());
}

/// MarshalJSON of T, for the type's Methods.
template <typename T>
Result<std::string> callMarshalJSON(const Value& v) {
  return cppValue<T>(v).MarshalJSON();
}

/// String of T, for the type's Methods.
template <typename T>
std::string callString(const Value& v) {
  return cppValue<T>(v).String();
}

}  // namespace qtools::json
