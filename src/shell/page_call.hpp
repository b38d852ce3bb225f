#pragma once
// The page's command messages as both windows read them, and the text their answers
// travel in.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace cvh::shell {

// The call a page message {"cmd": NAME, "args": ..., "raw": bool} asks for: its name,
// arguments and whether it carried raw bytes (window, app and reply are the caller's to
// fill). Nullopt for a message that names no command.
std::optional<InvokeCall> read_page_call(const nlohmann::ordered_json& message);

// JSON text of `value`; text that is not valid UTF-8 is replaced rather than failing the
// whole answer.
std::string to_json_text(const nlohmann::ordered_json& value);

// The envelope the page's `invoke` settles with: {"ok": ok, "value": value}.
nlohmann::ordered_json answer_envelope(bool ok, const nlohmann::ordered_json& value);

}  // namespace cvh::shell
