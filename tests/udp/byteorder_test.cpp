// Byte-order conversions: wire bytes on this host, and both host orders of
// the conversions through the templates the exported functions are built on.
#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "byteorder_internal.h"
#include "lanprobe.h"

namespace {

// The bytes of v in the order they have in memory, which is what would go on the wire. Comparing
// values alone could not show that order.
template <typename T>
std::array<unsigned char, sizeof(T)> BytesOf(T v) {
    std::array<unsigned char, sizeof(T)> out{};
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// The reverse of BytesOf. The caller names T and N comes from the array; the assertion stops a
// mismatch at compile time, before memcpy could read past the array.
template <typename T, size_t N>
T FromBytes(const std::array<unsigned char, N> &bytes) {
    static_assert(N == sizeof(T));
    T v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

using B2 = std::array<unsigned char, 2>;
using B4 = std::array<unsigned char, 4>;
using B8 = std::array<unsigned char, 8>;

// All eight bytes differ, so any two that change places show up.
constexpr B8 k8 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr B8 k8Reversed = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

// The templates for both orders, checked at compile time.
static_assert(lprb::SwapToBig16<true>(0x1122) == 0x1122);
// The template argument says whether the host is big-endian. Conversion to big-endian then leaves
// the value alone for true and swaps it for false; conversion to little-endian does the opposite.
// Testing both here covers the order this host does not have.
static_assert(lprb::SwapToBig16<false>(0x1122) == 0x2211);
static_assert(lprb::SwapToBig32<true>(0x11223344U) == 0x11223344U);
static_assert(lprb::SwapToBig32<false>(0x11223344U) == 0x44332211U);
static_assert(lprb::SwapToBig64<true>(0x0102030405060708ULL) == 0x0102030405060708ULL);
static_assert(lprb::SwapToBig64<false>(0x0102030405060708ULL) == 0x0807060504030201ULL);
static_assert(lprb::SwapToLittle32<true>(0x11223344U) == 0x44332211U);
static_assert(lprb::SwapToLittle32<false>(0x11223344U) == 0x11223344U);
static_assert(lprb::SwapToLittle64<true>(0x0102030405060708ULL) == 0x0807060504030201ULL);
static_assert(lprb::SwapToLittle64<false>(0x0102030405060708ULL) == 0x0102030405060708ULL);
// Ties the library's own idea of the host order to the compiler's. With a wrong constant the
// templates would still pass the checks above.
static_assert(lprb::kHostBigEndian == (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__));

// Whatever the host, a value converted to network order lies in memory most
// significant byte first, and one converted to little-endian least first.
TEST(ByteOrder, NetworkOrderIsMostSignificantByteFirst) {
    EXPECT_EQ(BytesOf(LPRBSocketHtons(0x1122)), (B2{0x11, 0x22}));
    EXPECT_EQ(BytesOf(LPRBSocketHtonl(0x11223344U)), (B4{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(BytesOf(LPRBSocketHtonll(0x0102030405060708ULL)), k8);

    // The other direction starts from bytes as received: 11 22 in memory must read as 0x1122 on
    // either kind of host.
    EXPECT_EQ(LPRBSocketNtohs(FromBytes<uint16_t>(B2{0x11, 0x22})), 0x1122);
    EXPECT_EQ(LPRBSocketNtohl(FromBytes<uint32_t>(B4{0x11, 0x22, 0x33, 0x44})), 0x11223344U);
    EXPECT_EQ(LPRBSocketNtohll(FromBytes<uint64_t>(k8)), 0x0102030405060708ULL);
}

TEST(ByteOrder, LittleEndianIsLeastSignificantByteFirst) {
    EXPECT_EQ(BytesOf(LPRBSocketHtoLEl(0x11223344U)), (B4{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(BytesOf(LPRBSocketHtoLEll(0x0102030405060708ULL)), k8Reversed);

    // Here 44 33 22 11 in memory must read as 0x11223344.
    EXPECT_EQ(LPRBSocketLEtoHl(FromBytes<uint32_t>(B4{0x44, 0x33, 0x22, 0x11})), 0x11223344U);
    EXPECT_EQ(LPRBSocketLEtoHll(FromBytes<uint64_t>(k8Reversed)), 0x0102030405060708ULL);
}

TEST(ByteOrder, AgreesWithTheCLibraryAndInvertsItself) {
    // The values include zero, all ones, single bytes and set top bits. The narrower conversions
    // take the low part of each: 0x12345678 is tested as 0x5678 in 16 bits, and 0x8000000000000001
    // as 1 in 32.
    const uint64_t values[] = {0,
                               1,
                               0x80,
                               0xFF00,
                               0x12345678U,
                               0xFFFFFFFFU,
                               0x8000000000000001ULL,
                               0xFFFFFFFFFFFFFFFFULL,
                               0x0123456789ABCDEFULL};
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        const auto v16 = static_cast<uint16_t>(v);
        const auto v32 = static_cast<uint32_t>(v);
        EXPECT_EQ(LPRBSocketHtons(v16), htons(v16));
        EXPECT_EQ(LPRBSocketNtohs(v16), ntohs(v16));
        EXPECT_EQ(LPRBSocketHtonl(v32), htonl(v32));
        EXPECT_EQ(LPRBSocketNtohl(v32), ntohl(v32));
        EXPECT_EQ(LPRBSocketHtonll(v), htobe64(v));
        EXPECT_EQ(LPRBSocketNtohll(v), be64toh(v));
        EXPECT_EQ(LPRBSocketHtoLEl(v32), htole32(v32));
        EXPECT_EQ(LPRBSocketLEtoHl(v32), le32toh(v32));
        EXPECT_EQ(LPRBSocketHtoLEll(v), htole64(v));
        EXPECT_EQ(LPRBSocketLEtoHll(v), le64toh(v));

        // Undoing a conversion proves little alone, since a pair of functions that did nothing
        // would pass too. Together with the comparisons above it shows that both directions are
        // right.
        EXPECT_EQ(LPRBSocketNtohs(LPRBSocketHtons(v16)), v16);
        EXPECT_EQ(LPRBSocketNtohl(LPRBSocketHtonl(v32)), v32);
        EXPECT_EQ(LPRBSocketNtohll(LPRBSocketHtonll(v)), v);
        EXPECT_EQ(LPRBSocketLEtoHl(LPRBSocketHtoLEl(v32)), v32);
        EXPECT_EQ(LPRBSocketLEtoHll(LPRBSocketHtoLEll(v)), v);
    }
}

}  // namespace
