#pragma once
// Helpers shared by the bitcoin tests: hex in and out, vector files.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bitcoin/encode.h"
#include "util/hex.h"

namespace selvane::bitcoin::testing {

inline Bytes hex(std::string_view h) {
  auto b = util::from_hex(h);
  if (!b) ADD_FAILURE() << "bad hex in test: " << h;
  return b.value_or(Bytes{});
}

inline std::string read_vector_file(const std::string& name) {
  std::ifstream f(std::string(SELVANE_VECTORS_DIR) + "/" + name);
  if (!f) ADD_FAILURE() << "cannot open vector file " << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace selvane::bitcoin::testing
