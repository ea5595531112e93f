/*
 * Builds the text and JSON forms of where a host was heard; HostJson adds the SourceJson object to
 * the record's JSON from RecordToJson.
 */
#include "host_output.h"

#include "record.h"

namespace lprb_cli {

std::string SourceText(const lanprobe::Source &source) {
    std::string text = source.address_text();
    if (!source.if_name().empty()) {
        text += '%';
        text += source.if_name();
    }
    return text;
}

nlohmann::ordered_json SourceJson(const lanprobe::Source &source) {
    nlohmann::ordered_json j;
    j["address"] = source.address_text();
    j["port"] = source.port();
    // An unknown interface is written as null rather than as an empty string, so the key is
    // present either way.
    j["interface"] = source.if_name().empty() ? nlohmann::ordered_json(nullptr)
                                              : nlohmann::ordered_json(source.if_name());
    return j;
}

nlohmann::ordered_json HostJson(const LPRB_NASINFO &rec, const lanprobe::Source &source) {
    nlohmann::ordered_json j = lprb_tools::RecordToJson(rec);
    j[std::string(lprb_tools::kSourceKey)] = SourceJson(source);
    return j;
}

}  // namespace lprb_cli
