#pragma once

#include <optional>
#include <string>
#include <string_view>

// The last string value of the top-level member `name` of an object whose text may stop anywhere (a line still
// arriving); none when the text is no object, the member is not among what it holds so far, or its value is of
// another type. Read without recursion and without building the value, in time linear in the text.
std::optional<std::string> TopLevelStringMember(std::string_view text, std::string_view name);
