// Runs a fuzz target without libFuzzer: every file of the corpus folder given on
// the command line, then a fixed number of inputs mutated from them with a seeded
// generator (seed printed, so a failure can be replayed). A crash or sanitizer
// report fails the test.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> readCorpus(const std::filesystem::path& folder)
{
    std::vector<std::vector<uint8_t>> inputs;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::vector<uint8_t>> corpus;
    if (argc > 1)
        corpus = readCorpus(argv[1]);
    corpus.push_back({});
    for (const auto& input : corpus)
        LLVMFuzzerTestOneInput(input.data(), input.size());

    const uint32_t seed = 20102;
    std::printf("replayed %zu corpus inputs; mutating with seed %u\n", corpus.size(), seed);
    std::mt19937 random(seed);
    constexpr int kMutations = 20000;
    for (int i = 0; i < kMutations; ++i) {
        std::vector<uint8_t> input = corpus[random() % corpus.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 4) {
            case 0: // flip a byte
                if (!input.empty())
                    input[random() % input.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1: // truncate
                if (!input.empty())
                    input.resize(random() % input.size());
                break;
            case 2: // insert random bytes
                input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : random() % input.size()),
                             static_cast<size_t>(random() % 16), static_cast<uint8_t>(random()));
                break;
            default: // overwrite with an extreme value
                if (!input.empty())
                    input[random() % input.size()] = (random() & 1) ? 0xFF : 0x00;
                break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%d mutated inputs ran cleanly\n", kMutations);
    return 0;
}
