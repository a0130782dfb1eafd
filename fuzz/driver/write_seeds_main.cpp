// Writes the seed inputs of a fuzz target into one folder, for a libFuzzer
// run: the files of its corpus folder and the inputs taken from vector files.
//
//   fuzz_seeds <out folder> <corpus folder> [--hex FILE] [--text FILE] [--tt FILE]
#include <cstdio>
#include <fstream>
#include <string>

#include "driver/seeds.h"

int main(int argc, char** argv) {
  using selvane::fuzz::VectorForm;
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_seeds <out folder> <corpus folder> [--hex|--text|--tt FILE]...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  auto seeds = selvane::fuzz::corpus_seeds(argv[2]);
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const VectorForm form = flag == "--hex" ? VectorForm::JsonHex : flag == "--text" ? VectorForm::JsonText : VectorForm::Tt;
    std::string error;
    auto found = selvane::fuzz::vector_seeds(argv[i + 1], form, error);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    seeds.insert(seeds.end(), found.begin(), found.end());
  }
  for (const auto& seed : seeds) {
    std::string name = seed.name;
    for (char& c : name) {
      if (c == '/' || c == '#') c = '_';
    }
    std::ofstream file(out / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
  }
  std::printf("%zu seeds in %s\n", seeds.size(), out.c_str());
  return 0;
}
