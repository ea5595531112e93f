// The packet reader's paths, chosen for the tests: each SIMD path is
// compared with the portable one on every machine, whatever CPU it has.
// Internal to the library (not exported); the tests that set a path build
// the reader's sources into themselves.
#pragma once

namespace lprb::packet {

// kBest, the default, is the fastest path this CPU has. kPortable copies
// texts in words and clears records with memset; kSse2 copies texts in SSE2
// registers; kAvx2 does that and clears whole records in AVX2 stores.
enum class ReaderPath { kBest, kPortable, kSse2, kAvx2 };

// True when this build and this CPU can run `path`.
bool ReaderPathAvailable(ReaderPath path) noexcept;

// The reader runs on `path` from now on; false, and nothing changed, when
// the path is not available. Not for use while another thread reads.
bool SetReaderPath(ReaderPath path) noexcept;

}  // namespace lprb::packet
