// Private to the savedvars unit: Lua's identity of table keys, shared by the reader (which
// merges repeated keys) and `same` (which matches the keys of two maps).
#pragma once

#include <cmath>
#include <cstdint>

#include "savedvars.h"

namespace trailvex::savedvars::keys {

inline constexpr double TWO_63 = 9223372036854775808.0;

// Whole doubles inside the 64-bit range are integers as keys (1 and 1.0 are one key).
inline bool fits_int(double d) { return d >= -TWO_63 && d < TWO_63; }
inline bool whole_int(double d) { return std::trunc(d) == d && fits_int(d); }

// A total order on keys in which two keys compare equal exactly when Lua takes them for the
// same key: booleans, then numbers (integers and whole floats by their integer, other
// floats by value), then strings by their bytes. Tables and nil are not keys; they order
// last, each equal only to a key of its own kind.
int compare(const Value& a, const Value& b);

inline bool equal(const Value& a, const Value& b) { return compare(a, b) == 0; }

}  // namespace trailvex::savedvars::keys
