// Per-packet cost of the AES-256-GCM seal and open, per backend, at audio
// payload sizes: a small Opus frame, a large Opus frame, 5 ms and 20 ms of one
// channel of 16-bit PCM at 48 kHz.

#include "engine/CryptoWrapper.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using sorvel::CryptoWrapper;

// Bytes not listed in these three arrays are zero, so each run works on the same input.
const std::array<uint8_t, 32> kKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const std::array<uint8_t, 12> kNonce{0x07};
const std::array<uint8_t, 16> kAdditionalData{0x5A, 0xA5};

// Reads the second benchmark argument, so it depends on the order in which sizes() passes them:
// bytes first, then backend.
CryptoWrapper::Backend backendOf(const benchmark::State& state)
{
    return state.range(1) == 0 ? CryptoWrapper::Backend::OpenSSL : CryptoWrapper::Backend::Sodium;
}

// Returns true when the caller must return at once: SkipWithError only marks the run as skipped
// and does not leave the function.
bool skipUnavailable(benchmark::State& state)
{
    if (CryptoWrapper::isBackendAvailable(backendOf(state)))
        return false;
    state.SkipWithError("backend not available on this processor");
    return true;
}

void BM_Seal(benchmark::State& state)
{
    if (skipUnavailable(state))
        return;
    const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x42);
    // Allocated once before the loop, with room for what sealing adds to the plaintext, so the
    // timing holds no allocation of this buffer.
    std::vector<uint8_t> packet(plaintext.size() + CryptoWrapper::kOverheadLength);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CryptoWrapper::sealInto(plaintext, kAdditionalData, kNonce, kKey,
                                                         packet, backendOf(state)));
        benchmark::ClobberMemory();
    }
    // Counts plaintext only: 1000 iterations at 480 bytes make 480000 bytes, without the overhead.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Opening overwrites the packet, so every iteration starts from a fresh copy of one sealed packet.
// That copy is inside the timed loop and is part of the reported cost.
void BM_OpenInPlace(benchmark::State& state)
{
    if (skipUnavailable(state))
        return;
    const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x42);
    // Sealed with the same key, additional data and backend as the open below; a different key or
    // additional data would fail authentication.
    const auto sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
        plaintext, kAdditionalData, kNonce, kKey, backendOf(state));
    std::vector<uint8_t> packet(sealed.size());
    for (auto _ : state) {
        packet = sealed;   // the same size every time: no allocation after the first
        benchmark::DoNotOptimize(CryptoWrapper::openInPlace(packet, kAdditionalData, kKey,
                                                            backendOf(state)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Registers 2 backends times 4 sizes, 8 runs per benchmark. For the PCM sizes, 5 ms at 48 kHz is
// 240 samples of 2 bytes, 480 bytes, and 20 ms is 1920.
void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"bytes", "sodium"});
    for (const int backend : {0, 1})
        for (const int bytes : {64, 320, 480, 1920})
            benchmark->Args({bytes, backend});
}

BENCHMARK(BM_Seal)->Apply(sizes);
BENCHMARK(BM_OpenInPlace)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
