// The member table of LPRB_NASINFO: every member in record order, with its
// kind, the field that carries it and the plain name people use.
#include <cstddef>
#include <cstring>

#include "lanprobe.h"
#include "members_internal.h"

namespace lprb::rec {

#define LPRB_MEMBER_ROW(m, plain, kind, id) \
    LPRB_MEMBER { #m, plain, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m), kind, id }

constexpr LPRB_MEMBER kMembers[LPRB_MEMBER_COUNT] = {
    LPRB_MEMBER_ROW(rgbReserved, nullptr, LPRB_MEMBER_RESERVED, 0),
    LPRB_MEMBER_ROW(szField11, "name", LPRB_MEMBER_TEXT, 0x11),
    LPRB_MEMBER_ROW(szField19, "address", LPRB_MEMBER_TEXT, 0x19),
    LPRB_MEMBER_ROW(szMacAddr, "mac", LPRB_MEMBER_TEXT, 0x7c),
    LPRB_MEMBER_ROW(szField1A, nullptr, LPRB_MEMBER_TEXT, 0x2a),
    LPRB_MEMBER_ROW(szField50, "model", LPRB_MEMBER_TEXT, 0x50),
    LPRB_MEMBER_ROW(szField51, "firmware", LPRB_MEMBER_TEXT, 0x51),
    LPRB_MEMBER_ROW(szField52, nullptr, LPRB_MEMBER_TEXT, 0x52),
    LPRB_MEMBER_ROW(szField53, nullptr, LPRB_MEMBER_TEXT, 0x53),
    LPRB_MEMBER_ROW(szField56, nullptr, LPRB_MEMBER_TEXT, 0x56),
    LPRB_MEMBER_ROW(szField57, nullptr, LPRB_MEMBER_TEXT, 0x57),
    LPRB_MEMBER_ROW(szField58, nullptr, LPRB_MEMBER_TEXT, 0x58),
    LPRB_MEMBER_ROW(szField59, nullptr, LPRB_MEMBER_TEXT, 0x59),
    LPRB_MEMBER_ROW(szField5A, nullptr, LPRB_MEMBER_TEXT, 0x5a),
    LPRB_MEMBER_ROW(szField5B, nullptr, LPRB_MEMBER_TEXT, 0x5b),
    LPRB_MEMBER_ROW(szField5C, nullptr, LPRB_MEMBER_TEXT, 0x5c),
    LPRB_MEMBER_ROW(szField5D, nullptr, LPRB_MEMBER_TEXT, 0x5d),
    LPRB_MEMBER_ROW(szField70, nullptr, LPRB_MEMBER_TEXT, 0x70),
    LPRB_MEMBER_ROW(szField73, nullptr, LPRB_MEMBER_TEXT, 0x73),
    LPRB_MEMBER_ROW(szFieldA2, nullptr, LPRB_MEMBER_TEXT, 0xa2),
    LPRB_MEMBER_ROW(szFieldA1, nullptr, LPRB_MEMBER_TEXT, 0xa1),
    LPRB_MEMBER_ROW(szField17, nullptr, LPRB_MEMBER_TEXT, 0x17),
    LPRB_MEMBER_ROW(szField2D, nullptr, LPRB_MEMBER_TEXT, 0x2d),
    LPRB_MEMBER_ROW(szField2E, nullptr, LPRB_MEMBER_TEXT, 0x2e),
    LPRB_MEMBER_ROW(szField2F, nullptr, LPRB_MEMBER_TEXT, 0x2f),
    LPRB_MEMBER_ROW(szField2C, nullptr, LPRB_MEMBER_TEXT, 0x2c),
    LPRB_MEMBER_ROW(szField31, nullptr, LPRB_MEMBER_TEXT, 0x31),
    LPRB_MEMBER_ROW(szField32, nullptr, LPRB_MEMBER_TEXT, 0x32),
    LPRB_MEMBER_ROW(szField34, nullptr, LPRB_MEMBER_TEXT, 0x34),
    LPRB_MEMBER_ROW(szField35, nullptr, LPRB_MEMBER_TEXT, 0x35),
    LPRB_MEMBER_ROW(szField36, nullptr, LPRB_MEMBER_TEXT, 0x36),
    LPRB_MEMBER_ROW(szField37, nullptr, LPRB_MEMBER_TEXT, 0x37),
    LPRB_MEMBER_ROW(szField39, nullptr, LPRB_MEMBER_TEXT, 0x39),
    LPRB_MEMBER_ROW(szField43, nullptr, LPRB_MEMBER_TEXT, 0x43),
    LPRB_MEMBER_ROW(szField44, nullptr, LPRB_MEMBER_TEXT, 0x44),
    LPRB_MEMBER_ROW(szField45, nullptr, LPRB_MEMBER_TEXT, 0x45),
    LPRB_MEMBER_ROW(szField4A, nullptr, LPRB_MEMBER_TEXT, 0x4a),
    LPRB_MEMBER_ROW(szField77, nullptr, LPRB_MEMBER_TEXT, 0x77),
    LPRB_MEMBER_ROW(szField7E, nullptr, LPRB_MEMBER_TEXT, 0x7e),
    LPRB_MEMBER_ROW(szField78, nullptr, LPRB_MEMBER_TEXT, 0x78),
    LPRB_MEMBER_ROW(szField7F, nullptr, LPRB_MEMBER_TEXT, 0x7f),
    LPRB_MEMBER_ROW(ulField54, "model_number", LPRB_MEMBER_U32, 0x54),
    LPRB_MEMBER_ROW(ulField55, nullptr, LPRB_MEMBER_U32, 0x55),
    LPRB_MEMBER_ROW(ulField10, nullptr, LPRB_MEMBER_U32, 0x10),
    LPRB_MEMBER_ROW(ulField12, nullptr, LPRB_MEMBER_U32, 0x12),
    LPRB_MEMBER_ROW(ulField13, nullptr, LPRB_MEMBER_U32, 0x13),
    LPRB_MEMBER_ROW(ulField14, nullptr, LPRB_MEMBER_U32, 0x14),
    LPRB_MEMBER_ROW(ulField15, nullptr, LPRB_MEMBER_U32, 0x15),
    LPRB_MEMBER_ROW(ulField16, nullptr, LPRB_MEMBER_U32, 0x16),
    LPRB_MEMBER_ROW(ulField30, nullptr, LPRB_MEMBER_U32, 0x30),
    LPRB_MEMBER_ROW(ulField18, nullptr, LPRB_MEMBER_U32, 0x18),
    LPRB_MEMBER_ROW(ulField1B, nullptr, LPRB_MEMBER_U32, 0x1b),
    LPRB_MEMBER_ROW(ulField1F, nullptr, LPRB_MEMBER_U32, 0x1f),
    LPRB_MEMBER_ROW(ulField1E, nullptr, LPRB_MEMBER_U32, 0x1e),
    LPRB_MEMBER_ROW(ulField75, nullptr, LPRB_MEMBER_U32, 0x75),
    LPRB_MEMBER_ROW(ulField76, nullptr, LPRB_MEMBER_U32, 0x76),
    LPRB_MEMBER_ROW(ulReserved, nullptr, LPRB_MEMBER_RESERVED, 0),
    LPRB_MEMBER_ROW(ulFieldA7, nullptr, LPRB_MEMBER_U32, 0xa7),
    LPRB_MEMBER_ROW(ulField48, nullptr, LPRB_MEMBER_U32, 0x48),
    LPRB_MEMBER_ROW(ulField49, nullptr, LPRB_MEMBER_U32, 0x49),
    LPRB_MEMBER_ROW(ulField7D, nullptr, LPRB_MEMBER_U32, 0x7d),
    LPRB_MEMBER_ROW(ulField71, nullptr, LPRB_MEMBER_U32, 0x71),
    LPRB_MEMBER_ROW(ulFieldA4, nullptr, LPRB_MEMBER_U32, 0xa4),
    LPRB_MEMBER_ROW(ulFieldA0, nullptr, LPRB_MEMBER_U32, 0xa0),
    LPRB_MEMBER_ROW(ulFieldA3, nullptr, LPRB_MEMBER_U32, 0xa3),
    LPRB_MEMBER_ROW(ulPktType, "type", LPRB_MEMBER_U32, 0x01),
    LPRB_MEMBER_ROW(ulFieldA6, nullptr, LPRB_MEMBER_U32, 0xa6),
    LPRB_MEMBER_ROW(ulField33, nullptr, LPRB_MEMBER_U32, 0x33),
    LPRB_MEMBER_ROW(ulField38, nullptr, LPRB_MEMBER_U32, 0x38),
    LPRB_MEMBER_ROW(ulField40, nullptr, LPRB_MEMBER_U32, 0x40),
    LPRB_MEMBER_ROW(ulField41, nullptr, LPRB_MEMBER_U32, 0x41),
    LPRB_MEMBER_ROW(ulField42, nullptr, LPRB_MEMBER_U32, 0x42),
    LPRB_MEMBER_ROW(ulField47, nullptr, LPRB_MEMBER_U32, 0x47),
    LPRB_MEMBER_ROW(ulField46, nullptr, LPRB_MEMBER_U32, 0x46),
    LPRB_MEMBER_ROW(ulField60, nullptr, LPRB_MEMBER_U32, 0x60),
    LPRB_MEMBER_ROW(ulField74, nullptr, LPRB_MEMBER_U32, 0x74),
    LPRB_MEMBER_ROW(ullFieldA5, nullptr, LPRB_MEMBER_U64, 0xa5),
    LPRB_MEMBER_ROW(ulField79, nullptr, LPRB_MEMBER_U32, 0x79),
    LPRB_MEMBER_ROW(ulField7A, nullptr, LPRB_MEMBER_U32, 0x7a),
    LPRB_MEMBER_ROW(ulField80, nullptr, LPRB_MEMBER_U32, 0x80),
    LPRB_MEMBER_ROW(ulField7B, nullptr, LPRB_MEMBER_U32, 0x7b),
    LPRB_MEMBER_ROW(rgullServSupp, "services_supported", LPRB_MEMBER_SERVICES, 0xb0),
    LPRB_MEMBER_ROW(rgullServRun, "services_running", LPRB_MEMBER_SERVICES, 0xb8),
    LPRB_MEMBER_ROW(ulField4D, nullptr, LPRB_MEMBER_U32, 0x4d),
    LPRB_MEMBER_ROW(ulFieldBA, nullptr, LPRB_MEMBER_U32, 0xba),
    LPRB_MEMBER_ROW(ulArrayCount, nullptr, LPRB_MEMBER_U32, 0xbb),
    LPRB_MEMBER_ROW(rgszFieldBC, nullptr, LPRB_MEMBER_ARRAY, 0xbc),
    LPRB_MEMBER_ROW(rgszFieldBD, nullptr, LPRB_MEMBER_ARRAY, 0xbd),
    LPRB_MEMBER_ROW(rgszFieldBE, nullptr, LPRB_MEMBER_ARRAY, 0xbe),
    LPRB_MEMBER_ROW(rgszFieldBF, nullptr, LPRB_MEMBER_ARRAY, 0xbf),
    LPRB_MEMBER_ROW(szFieldC0, nullptr, LPRB_MEMBER_TEXT, 0xc0),
    LPRB_MEMBER_ROW(ulField90, nullptr, LPRB_MEMBER_U32, 0x90),
};

#undef LPRB_MEMBER_ROW

namespace {

constexpr uint32_t AlignOf(uint32_t kind) {
    switch (kind) {
        case LPRB_MEMBER_U32:
            return alignof(uint32_t);
        case LPRB_MEMBER_U64:
        case LPRB_MEMBER_SERVICES:
            return alignof(uint64_t);
        default:
            return 1;
    }
}

constexpr uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Each member starts where the previous one ends (plus its alignment's
// padding) and the last one ends the record: nothing missing or out of order.
constexpr bool MembersTileRecord() {
    uint32_t end = 0;
    for (const LPRB_MEMBER &m : kMembers) {
        if (m.ulOffset != AlignUp(end, AlignOf(m.ulKind))) return false;
        end = m.ulOffset + m.ulSize;
    }
    return AlignUp(end, alignof(LPRB_NASINFO)) == sizeof(LPRB_NASINFO);
}
static_assert(MembersTileRecord(), "kMembers must list every LPRB_NASINFO member in order");

}  // namespace

const LPRB_MEMBER &Member(size_t i) noexcept { return kMembers[i]; }

int32_t Find(std::string_view name) noexcept {
    for (int32_t i = 0; i < LPRB_MEMBER_COUNT; ++i) {
        const LPRB_MEMBER &m = kMembers[i];
        if (name == m.szName || (m.szPlain != nullptr && name == m.szPlain)) return i;
    }
    return LPRB_E_INVAL;
}

}  // namespace lprb::rec

extern "C" {

LPRB_API const LPRB_MEMBER *LPRBMemberAt(int32_t i) {
    if (i < 0 || i >= LPRB_MEMBER_COUNT) return nullptr;
    return &lprb::rec::kMembers[i];
}

LPRB_API int32_t LPRBMemberFind(const char *szName) {
    if (szName == nullptr) return LPRB_E_INVAL;
    return lprb::rec::Find(szName);
}

LPRB_API int32_t LPRBRecordInitHost(LPRB_NASINFO *pnasInfo, const char *szName,
                                    const char *szAddress, const char *szModel) {
    if (pnasInfo == nullptr) return LPRB_E_INVAL;
    auto fits = [](const char *text, size_t width) {
        return text == nullptr || std::strlen(text) < width;
    };
    if (!fits(szName, sizeof pnasInfo->szField11) || !fits(szAddress, sizeof pnasInfo->szField19) ||
        !fits(szModel, sizeof pnasInfo->szField50))
        return LPRB_E_INVAL;
    std::memset(pnasInfo, 0, sizeof *pnasInfo);
    pnasInfo->ulPktType = 2;
    pnasInfo->ulFieldA4 = LPRB_HOST_FIELDA4;
    pnasInfo->ulField54 = 1;
    if (szName != nullptr) std::memcpy(pnasInfo->szField11, szName, std::strlen(szName));
    if (szAddress != nullptr) std::memcpy(pnasInfo->szField19, szAddress, std::strlen(szAddress));
    if (szModel != nullptr) std::memcpy(pnasInfo->szField50, szModel, std::strlen(szModel));
    return 0;
}

}  // extern "C"
