// Runs a fuzz target without libFuzzer: every file of the given seed folders, then a fixed,
// deterministic set of mutations of them (byte changes, cuts, insertions, splices). A target
// reports a finding by aborting or through the sanitizers, as under libFuzzer, so this driver
// only has to feed it. Fails when the folders hold no seed, so a wrong path cannot pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Input = std::vector<std::uint8_t>;

constexpr int mutations_per_run = 20000;
constexpr std::size_t max_input_bytes = 4096;

std::vector<Input> read_seeds(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());  // the same order, hence the same mutations, every run
  std::vector<Input> seeds;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

struct Mutator {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;

  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

  Input mutate(const std::vector<Input>& seeds) {
    Input input = seeds[below(seeds.size())];
    const int edits = 1 + static_cast<int>(below(4));
    for (int e = 0; e < edits; ++e) edit(input, seeds);
    if (input.size() > max_input_bytes) input.resize(max_input_bytes);
    return input;
  }

  void edit(Input& input, const std::vector<Input>& seeds) {
    switch (below(5)) {
      case 0:
        if (!input.empty()) input[below(input.size())] = static_cast<std::uint8_t>(next());
        break;
      case 1:
        if (!input.empty()) input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 2:
        input.resize(below(input.size() + 1));
        break;
      case 3:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)),
                     static_cast<std::uint8_t>(next()));
        break;
      default: {
        const Input& other = seeds[below(seeds.size())];
        const std::size_t from = below(other.size() + 1);
        input.resize(below(input.size() + 1));
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  const std::vector<Input> seeds = read_seeds(argc, argv);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed inputs in the given folders\n");
    return 1;
  }
  for (const Input& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  Mutator mutator;
  for (int i = 0; i < mutations_per_run; ++i) {
    const Input input = mutator.mutate(seeds);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::fprintf(stderr, "%zu seeds and %d mutations of them: no finding\n", seeds.size(), mutations_per_run);
  return 0;
}
