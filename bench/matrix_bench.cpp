// Encode and decode of the longest text the scrambler takes (32760 bytes),
// beside base64 of the same bytes with OpenSSL when it is available. Bytes
// per second count the plain text in every case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lanprobe.h"

#if LANPROBE_BENCH_BASE64
#include <openssl/evp.h>
#endif

namespace {

constexpr size_t kLen = 32760;

const std::string &Text() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> byte(1, 255);
        std::string s(kLen, '\0');
        for (char &c : s) c = static_cast<char>(byte(rng));
        return s;
    }();
    return text;
}

void BM_MatrixEncode(benchmark::State &state) {
    std::vector<char> out(2 * kLen + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MatrixEncode(Text().c_str(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
}
BENCHMARK(BM_MatrixEncode);

void BM_MatrixDecode(benchmark::State &state) {
    std::vector<char> enc(2 * kLen + 1);
    if (MatrixEncode(Text().c_str(), enc.data()) != static_cast<int32_t>(2 * kLen)) {
        state.SkipWithError("encode failed");
        return;
    }
    std::vector<char> out(kLen);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MatrixDecode(enc.data(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
}
BENCHMARK(BM_MatrixDecode);

#if LANPROBE_BENCH_BASE64
void BM_Base64Encode(benchmark::State &state) {
    std::vector<unsigned char> out(4 * ((kLen + 2) / 3) + 1);
    const auto *in = reinterpret_cast<const unsigned char *>(Text().data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in, static_cast<int>(kLen)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State &state) {
    std::vector<unsigned char> enc(4 * ((kLen + 2) / 3) + 1);
    const int encLen = EVP_EncodeBlock(
        enc.data(), reinterpret_cast<const unsigned char *>(Text().data()), static_cast<int>(kLen));
    std::vector<unsigned char> out(static_cast<size_t>(encLen));
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), enc.data(), encLen));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
}
BENCHMARK(BM_Base64Decode);
#endif

}  // namespace
