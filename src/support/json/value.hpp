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

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// A JSON value. Integers are stored by kind: UInt holds a non-negative integer as written
// (digits only), Int a negative integer, Float anything written with a fraction or exponent
// or too large for 64 bits.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) { set_signed(v); }
  Value(long v) { set_signed(v); }
  Value(long long v) { set_signed(v); }
  Value(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : data_(std::make_shared<Object>(std::move(o))) {}

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  // Builds a negative-integer value; v must be below zero.
  static Value negative(std::int64_t v);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { auto k = kind(); return k == Kind::UInt || k == Kind::Int || k == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // The numeric value of any number kind as a double.
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return *std::get<std::shared_ptr<Array>>(data_); }
  Array& as_array();
  const Object& as_object() const { return *std::get<std::shared_ptr<Object>>(data_); }
  Object& as_object();

  // Member lookup on an object; nullptr when this is not an object or has no such member.
  const Value* get(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_signed(long long v) {
    if (v < 0) data_ = static_cast<std::int64_t>(v);
    else data_ = static_cast<std::uint64_t>(v);
  }

  // Arrays and objects sit behind a pointer so that a Value stays small; copies are deep
  // (see the copy constructor), so values never share state.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::shared_ptr<Array>, std::shared_ptr<Object>>
      data_;
};

// Builds an object value from key and value pairs, moving each value in (an initializer list
// copies its members, and results can hold a whole file or tens of thousands of paths):
// object_value("path", std::move(path), "bytes", size).
template <class... Args>
Value object_value(Args&&... args);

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
