// The BSON library's values as types of the JSON codec's model (see bson_types.h).
#include "common/json/bson_types.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/json/describe.h"

namespace qtools::json {

std::string objectIdText(const bson::ObjectId& id) { return "ObjectIdHex(\"" + id.Hex() + "\")"; }

void TypeInfo<bson::ObjectId>::Describe(TypeShape& s) {
  s.kind = Kind::FixedArray;
  s.name = "bson.ObjectId";
  s.elem = TypeOf<uint8_t>();
  s.len = std::tuple_size_v<decltype(bson::ObjectId::Bytes)>;
  s.storage.cppType = typeid(bson::ObjectId);
  s.storage.element = [](const void* v, size_t i) -> const void* { return &static_cast<const bson::ObjectId*>(v)->Bytes[i]; };
  s.own.MarshalJSON = [](const Value& v) -> Result<std::string> { return "\"" + cppValue<bson::ObjectId>(v).Hex() + "\""; };
  s.own.String = [](const Value& v) { return objectIdText(cppValue<bson::ObjectId>(v)); };
}

void TypeInfo<bson::DocElem>::Describe(TypeShape& s) {
  describeRecord<bson::DocElem>(s, "bson.DocElem", {memberField<&bson::DocElem::Name>("Name"), memberField<&bson::DocElem::Val>("Value")});
}

void TypeInfo<bson::D>::Describe(TypeShape& s) {
  describeVector<bson::DocElem>(s);
  s.name = "bson.D";
}

namespace {

//! The bytes of binary data: a list of bytes kept in the std::string of a BSON value.
struct byteString {};

const Type* byteStringType() {
  return registerCppType(typeid(byteString), [](TypeShape& s) {
    s.kind = Kind::List;
    s.elem = TypeOf<uint8_t>();
    s.storage.cppType = typeid(std::string);
    s.storage.absent = [](const void*) { return false; };
    s.storage.length = [](const void* v) { return static_cast<const std::string*>(v)->size(); };
    s.storage.element = [](const void* v, size_t i) -> const void* { return &(*static_cast<const std::string*>(v))[i]; };
  });
}

// The type of a value of a BSON kind without a JSON form: named as the
// library names it, with the library's default text.
const Type* opaqueType(const bson::Value& v) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<Type>> types;
  const std::string name = bson::TypeName(v);
  std::lock_guard lock(mu);
  auto& t = types[name];
  if (!t) {
    TypeShape s;
    s.kind = Kind::Opaque;
    s.name = name;
    s.storage.cppType = typeid(bson::Value);
    s.own.String = [](const Value& held) { return bson::FormatValue(cppValue<bson::Value>(held)); };
    t = std::make_unique<Type>(std::move(s));
  }
  return t.get();
}

template <typename T>
Value held(const T& v) {
  return Value(TypeOf<T>(), &v, false);
}

// The value that a BSON value holds, as a value of the model.
Value heldValue(const void* storage) {
  const auto& v = *static_cast<const bson::Value*>(storage);
  switch (v.kind()) {
    case bson::Kind::Null: return Value();
    case bson::Kind::Bool: return held(v.as<bool>());
    case bson::Kind::Int32: return held(v.as<int32_t>());
    case bson::Kind::Int64: return held(v.as<int64_t>());
    case bson::Kind::Uint32: return held(v.as<uint32_t>());
    case bson::Kind::Double: return held(v.as<double>());
    case bson::Kind::String: return held(v.as<std::string>());
    case bson::Kind::Document: return held(v.as<bson::D>());
    case bson::Kind::Array: return held(v.as<bson::Array>());
    case bson::Kind::ObjectId: return held(v.as<bson::ObjectId>());
    case bson::Kind::Bytes: return Value(byteStringType(), &v.as<bson::Bytes>().Data, false);
    case bson::Kind::Binary: {
      // The generic and the old binary subtypes are plain bytes; the others keep their subtype.
      const auto& b = v.as<bson::Binary>();
      if (b.Kind == 0x00 || b.Kind == 0x02) return Value(byteStringType(), &b.Data, false);
      return held(b);
    }
    default: return Value(opaqueType(v), storage, false);
  }
}

}  // namespace

void TypeInfo<bson::Binary>::Describe(TypeShape& s) {
  RecordField data{"Data", byteStringType(), true, false, "",
                   [](const void* v, size_t) -> const void* { return &static_cast<const bson::Binary*>(v)->Data; }};
  describeRecord<bson::Binary>(s, "bson.Binary", {memberField<&bson::Binary::Kind>("Kind"), std::move(data)});
}

void TypeInfo<bson::Value>::Describe(TypeShape& s) {
  s.kind = Kind::Dynamic;
  s.storage.cppType = typeid(bson::Value);
  s.storage.absent = [](const void* v) { return static_cast<const bson::Value*>(v)->kind() == bson::Kind::Null; };
  s.storage.held = heldValue;
}

}  // namespace qtools::json
