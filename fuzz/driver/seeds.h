#pragma once
// Seed inputs of the fuzz targets: the files of a corpus folder, and inputs
// taken from the public test-vector files (so no copy of them sits in the
// tree).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace selvane::fuzz {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// How the inputs are taken out of a vector file.
enum class VectorForm {
  JsonHex,   // every JSON string that is non-empty, even-length hex, decoded
  JsonText,  // every JSON string as it is
  Tt,        // every text between <tt> and </tt> (BIP mediawiki lists)
};

// Every regular file of `dir` (none when it does not exist), by name.
std::vector<Seed> corpus_seeds(const std::filesystem::path& dir);
// The inputs of one vector file; fails (empty, with `error` set) when the
// file cannot be read or parsed.
std::vector<Seed> vector_seeds(const std::filesystem::path& file, VectorForm form, std::string& error);

}  // namespace selvane::fuzz
