#pragma once

#include <string_view>

// True when the text is JSON that ParseJsonText reads (within its bounds) and that a json/jsonb column keeps (no NUL
// anywhere). Reads the text once, without building its value.
bool JsonTextStorable(std::string_view text);
