// The text scrambler's block paths, chosen for the tests: each SIMD path is
// compared with the portable one on every machine, whatever CPU it has.
// Internal to the library (not exported); the tests that set a path build
// the codec's sources into themselves.
#pragma once

namespace lprb::matrix {

// kBest, the default, is the fastest path this CPU has. The encoder has a
// portable and an SSE2 path (the SSSE3 and AVX2 choices encode with SSE2).
enum class CodecPath { kBest, kPortable, kSse2, kSsse3, kAvx2 };

// True when this build and this CPU can run `path`.
bool CodecPathAvailable(CodecPath path) noexcept;

// The codec runs on `path` from now on; false, and nothing changed, when the
// path is not available. Not for use while another thread runs the codec.
bool SetCodecPath(CodecPath path) noexcept;

}  // namespace lprb::matrix
