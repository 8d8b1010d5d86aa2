// Values of run-time types for the codec's tests: short builders for lists,
// maps, references and records, and the JSON text of a value or its error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json/marshal.h"
#include "common/json/runtime_types.h"
#include "common/json/types.h"

namespace qtools::json::testing {

/// A value of run-time composite type `t` made of `parts` (and `keys` for a map).
inline Any compose(const Type* t, std::vector<Any> parts, std::vector<Any> keys = {}) {
  auto v = Compose(t, Composite{false, std::move(keys), std::move(parts)});
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().Message());
  return v.ok() ? *v : Any();
}

/// An absent list, map or reference of type `t`.
inline Any absent(const Type* t) { return Compose(t, Composite{true, {}, {}}).value(); }

/// A reference of type ReferenceTo(target's type) that designates `target`.
inline Any refTo(const Any& target) { return compose(ReferenceTo(target.type()), {target}); }

/// A map from texts to values of `elem`.
inline Any textMap(const Type* elem, std::vector<std::pair<std::string, Any>> entries) {
  std::vector<Any> keys, parts;
  for (auto& [k, v] : entries) {
    keys.push_back(Any::Of(k));
    parts.push_back(std::move(v));
  }
  return compose(MapOf(TypeOf<std::string>(), elem), std::move(parts), std::move(keys));
}

/// A dynamic value holding `v`.
inline Any dyn(Any v) { return Any::Of(std::move(v)); }

/// The JSON text of `v`, or "error: " and the message.
inline std::string jsonOf(const Any& v) {
  auto text = Marshal(v);
  return text ? *text : "error: " + text.error().Message();
}

/// A record type with fields of the given names and types, all exported and not embedded.
inline const Type* plainRecord(const std::string& name, std::vector<std::pair<std::string, const Type*>> fields) {
  return RecordType(name, [&](const Type*) {
    std::vector<FieldDecl> decls;
    for (auto& [n, t] : fields) decls.push_back({n, t, true, false, ""});
    return decls;
  });
}

}  // namespace qtools::json::testing
