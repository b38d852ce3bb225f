#include "shell/page_call.hpp"

namespace cvh::shell {

std::optional<InvokeCall> read_page_call(const nlohmann::ordered_json& message) {
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return std::nullopt;
    InvokeCall call;
    call.cmd = message["cmd"].get<std::string>();
    if (message.contains("args")) call.args = message["args"];
    call.raw_bytes = message.contains("raw") && message["raw"] == true;
    return call;
}

std::string to_json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json answer_envelope(bool ok, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json envelope;
    envelope["ok"] = ok;
    envelope["value"] = value;
    return envelope;
}

}  // namespace cvh::shell
