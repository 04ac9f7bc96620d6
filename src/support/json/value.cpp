#include "support/json/value.hpp"

#include <algorithm>
#include <variant>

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
  Object out;
  const auto not_before = [](const Member& a, const Member& b) { return !(a.first < b.first); };
  if (std::adjacent_find(members.begin(), members.end(), not_before) == members.end()) {
    // In order with no key twice: as this system's own writers emit them.
    out.members_ = std::move(members);
    return out;
  }
  if (!std::is_sorted(members.begin(), members.end(), less)) {
    if (members.size() <= 16) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && less(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
  }
  // Equal keys are now neighbours: each run folds into its first slot, taking the last value.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (kept > 0 && members[kept - 1].first == members[i].first) {
      members[kept - 1].second = std::move(members[i].second);
    } else {
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  if (kept < members.size()) {
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    members.shrink_to_fit();
  }
  out.members_ = std::move(members);
  return out;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

static_assert(sizeof(Value) == 16, "a value is a kind and eight bytes");

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (other.kind_) {
    case Kind::String: payload_.s = new std::string(*other.payload_.s); break;
    case Kind::Array: payload_.a = new Array(*other.payload_.a); break;
    case Kind::Object: payload_.o = new Object(*other.payload_.o); break;
    default: payload_ = other.payload_; break;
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

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String: delete payload_.s; break;
    case Kind::Array: delete payload_.a; break;
    case Kind::Object: delete payload_.o; break;
    default: break;
  }
  kind_ = Kind::Null;
}

void Value::wrong_kind(Kind) const {
  // Reading a kind the caller has not checked is a programming error; it fails as reading the
  // wrong alternative of a variant does, so that a thread's top-level guard reports it.
  throw std::bad_variant_access();
}

Value Value::negative(std::int64_t v) {
  Value out;
  out.kind_ = Kind::Int;
  out.payload_.i = v;
  return out;
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    // A kind that is not a number ends here too, and std::get throws std::bad_variant_access.
    default: return as_float();
  }
}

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
