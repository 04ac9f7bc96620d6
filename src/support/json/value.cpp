/*
 * Implements a JSON tree in which an object is one vector sorted by key and a value holds its
 * arrays and objects behind pointers. Lookup, insertion and removal by key share the same binary
 * search, which works only while the vector stays sorted, so code that walks members through the
 * mutable iterators must leave the keys alone. Copying a value rebuilds the whole tree below it,
 * while moving one hands over the pointer.
 */
#include "support/json/value.hpp"

#include <algorithm>

namespace veltane::json {

namespace {
bool key_less(const Object::Member& m, std::string_view key) { return std::string_view(m.first) < key; }
}  // namespace

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}

void Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the order, but it shifts later members and may
    // reallocate, so pointers from an earlier find must not be used afterwards.
    members_.emplace(it, std::move(key), std::move(value));
  }
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it != members_.end() && it->first == key) return &it->second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it != members_.end() && it->first == key) return &it->second;
  return nullptr;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

Object Object::from_members(std::vector<Member> members) {
  // A stable order keeps equal keys in input order, so the last of each run is the later one.
  // Most objects are small or already in order (written by this system's own writers), and
  // std::stable_sort would allocate a buffer for them all the same.
  const auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (!std::is_sorted(members.begin(), members.end(), less)) {
    if (members.size() <= 16) {
      // Insertion sort in place; neighbours swap only when strictly out of order, so equal keys
      // never pass each other.
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && less(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
  }
  Object out;
  out.members_.reserve(members.size());
  for (auto& m : members) {
    // Equal keys are now adjacent: b=1, a=2, b=3 was sorted to a=2, b=1, b=3, and here 3 replaces
    // 1.
    if (!out.members_.empty() && out.members_.back().first == m.first) {
      out.members_.back().second = std::move(m.second);
    } else {
      out.members_.push_back(std::move(m));
    }
  }
  return out;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(const Value& other) {
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&other.data_)) {
    // Copying the pointer would share the array; copying the elements runs this constructor again
    // for each nested value.
    data_ = std::make_shared<Array>(**a);
  } else if (auto* o = std::get_if<std::shared_ptr<Object>>(&other.data_)) {
    data_ = std::make_shared<Object>(**o);
  } else {
    data_ = other.data_;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before the old content is released, so assigning a value from inside
    // its own tree, such as an element of its array, works.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value Value::negative(std::int64_t v) {
  Value out;
  out.data_ = v;
  return out;
}

// The cast relies on Kind listing its names in the order of the variant's alternatives; change
// both together.
Kind Value::kind() const { return static_cast<Kind>(data_.index()); }

double Value::as_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    // A kind that is not a number ends here too, and std::get throws std::bad_variant_access.
    default: return as_float();
  }
}

Array& Value::as_array() { return *std::get<std::shared_ptr<Array>>(data_); }
Object& Value::as_object() { return *std::get<std::shared_ptr<Object>>(data_); }

const Value* Value::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are not converted, so the integer 1 and the float 1.0 are unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::UInt: return a.as_uint() == b.as_uint();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace veltane::json
