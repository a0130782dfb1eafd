/*
 * Loads JSON test vectors and converts their hex fields into scalars, points, byte strings and
 * identifiers for the FROST tests. Each parser records a gtest failure on bad input and returns an
 * empty or default value, so the test goes on to report further mismatches.
 */
#pragma once
// Helpers shared by the FROST tests.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "frost/frost.h"
#include "util/hex.h"

namespace selvane::frost::testing {

inline nlohmann::json load_vectors(const std::string& name) {
  // SELVANE_VECTORS_DIR must be defined at compile time and gives the directory that holds the
  // vector files.
  std::ifstream in(std::string(SELVANE_VECTORS_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

inline std::vector<std::uint8_t> unhex(const std::string& text) {
  auto bytes = util::from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  // Bad hex yields an empty vector after the recorded failure.
  return bytes.value_or(std::vector<std::uint8_t>{});
}

inline crypto::Scalar scalar(const std::string& text) {
  auto s = deserialize_scalar(unhex(text));
  EXPECT_TRUE(s.has_value()) << text;
  // A bad encoding yields a default-constructed Scalar.
  return s ? *s : crypto::Scalar();
}

inline crypto::Point point(const std::string& text) {
  auto p = deserialize_element(unhex(text));
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : crypto::Point();
}

inline std::string hex(const crypto::Scalar& s) { return util::to_hex(s.to_bytes()); }
// compressed() is dereferenced unchecked, so p must have a compressed form.
inline std::string hex(const crypto::Point& p) { return util::to_hex(*p.compressed()); }

// from_u16 is dereferenced unchecked, so n must be a valid identifier.
inline Identifier id(std::uint16_t n) { return *Identifier::from_u16(n); }

}  // namespace selvane::frost::testing
