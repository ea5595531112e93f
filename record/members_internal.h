// The member table of LPRB_NASINFO inside the library (members.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lanprobe.h"

namespace lprb::rec {

// Row i (below LPRB_MEMBER_COUNT) in record order.
const LPRB_MEMBER &Member(size_t i) noexcept;
// The index of a member by name or plain name, or LPRB_E_INVAL.
int32_t Find(std::string_view name) noexcept;

// The long text's field: its member holds LPRB_LONGTEXT_MAX characters.
inline constexpr uint32_t kLongTextId = 0x2a;

}  // namespace lprb::rec
