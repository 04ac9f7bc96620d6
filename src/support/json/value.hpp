#pragma once
// The dynamic JSON document that every request, response and state file passes through.
// Numbers keep the kind they were written in; objects keep their members in ascending byte
// order of their keys, which is the order in which every writer emits them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltane::json {

class Value;

using Array = std::vector<Value>;

// Members sorted by key in byte order, keys unique. A flat sorted vector: request and response
// objects are small, and building from a parsed member list sorts once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Inserts or replaces: a key given twice keeps the later value.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  // Builds an object from members in any order; for duplicate keys the later one counts.
  static Object from_members(std::vector<Member> members);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

// The kinds from String on own an allocation.
enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// A JSON value: a kind and eight bytes, sixteen in all, since a large request holds millions of
// them. Integers are stored by kind: UInt holds a non-negative integer as written (digits
// only), Int a negative integer, Float anything written with a fraction or exponent or too
// large for 64 bits. Strings, arrays and objects live in an allocation of their own that this
// value alone owns: copies are deep, a move hands the allocation over (leaving null behind),
// so a reference from as_string(), as_array() or as_object() stays valid while the value is
// moved or the container that holds it grows.
class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : kind_(Kind::Bool) { payload_.b = b; }
  Value(int v) noexcept { set_signed(v); }
  Value(long v) noexcept { set_signed(v); }
  Value(long long v) noexcept { set_signed(v); }
  Value(unsigned v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v) noexcept : kind_(Kind::UInt) { payload_.u = v; }
  Value(double d) noexcept : kind_(Kind::Float) { payload_.d = d; }
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept : payload_(other.payload_), kind_(other.kind_) { other.kind_ = Kind::Null; }
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::String) release();
  }

  // Builds a negative-integer value; v must be below zero.
  static Value negative(std::int64_t v);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { auto k = kind(); return k == Kind::UInt || k == Kind::Int || k == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; each requires the matching kind (another throws std::bad_variant_access).
  bool as_bool() const { return expect(Kind::Bool).payload_.b; }
  std::uint64_t as_uint() const { return expect(Kind::UInt).payload_.u; }
  std::int64_t as_int() const { return expect(Kind::Int).payload_.i; }
  double as_float() const { return expect(Kind::Float).payload_.d; }
  // The numeric value of any number kind as a double.
  double as_double() const;
  const std::string& as_string() const { return *expect(Kind::String).payload_.s; }
  std::string& as_string() { return *expect(Kind::String).payload_.s; }
  const Array& as_array() const { return *expect(Kind::Array).payload_.a; }
  Array& as_array() { return *expect(Kind::Array).payload_.a; }
  const Object& as_object() const { return *expect(Kind::Object).payload_.o; }
  Object& as_object() { return *expect(Kind::Object).payload_.o; }

  // Member lookup on an object; nullptr when this is not an object or has no such member.
  const Value* get(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_signed(long long v) noexcept {
    if (v < 0) {
      kind_ = Kind::Int;
      payload_.i = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::UInt;
      payload_.u = static_cast<std::uint64_t>(v);
    }
  }
  const Value& expect(Kind k) const {
    if (kind_ != k) wrong_kind(k);
    return *this;
  }
  Value& expect(Kind k) {
    if (kind_ != k) wrong_kind(k);
    return *this;
  }
  [[noreturn]] void wrong_kind(Kind wanted) const;
  // Frees the string, array or object this value owns.
  void release() noexcept;

  union Payload {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  };
  Payload payload_ = {.u = 0};
  Kind kind_ = Kind::Null;
};

// Builds an object value from key and value pairs, moving each value in (an initializer list
// copies its members, and results can hold a whole file or tens of thousands of paths):
// object_value("path", std::move(path), "bytes", size).
template <class... Args>
Value object_value(Args&&... args);

inline Value::Value(std::string s) : kind_(Kind::String) { payload_.s = new std::string(std::move(s)); }
inline Value::Value(Array a) : kind_(Kind::Array) { payload_.a = new Array(std::move(a)); }
inline Value::Value(Object o) : kind_(Kind::Object) { payload_.o = new Object(std::move(o)); }

inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old payload goes only after the new one is taken: `other` may live inside it.
    const Payload old = payload_;
    const Kind old_kind = kind_;
    payload_ = other.payload_;
    kind_ = other.kind_;
    other.kind_ = Kind::Null;
    if (old_kind >= Kind::String) {
      Value gone;
      gone.payload_ = old;
      gone.kind_ = old_kind;
    }
  }
  return *this;
}

inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

namespace detail {
inline void set_members(Object&) {}
template <class V, class... Rest>
void set_members(Object& object, std::string key, V&& value, Rest&&... rest) {
  object.set(std::move(key), Value(std::forward<V>(value)));
  set_members(object, std::forward<Rest>(rest)...);
}
}  // namespace detail

template <class... Args>
Value object_value(Args&&... args) {
  static_assert(sizeof...(Args) % 2 == 0, "object_value takes key and value pairs");
  Object object;
  object.reserve(sizeof...(Args) / 2);
  detail::set_members(object, std::forward<Args>(args)...);
  return Value(std::move(object));
}

}  // namespace veltane::json
