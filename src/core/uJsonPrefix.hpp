#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of the top-level member `name` of an object whose text may stop anywhere (a line still arriving), when
// the text so far names it exactly once, as a plain string: member name and value written without escapes. None
// when the text is no object, the member is not among what it holds so far, is named twice, is written with
// escapes (or its value is) or has another type, or when the members read so far are not well formed (a member name
// written with escapes counts as naming it: it may be the same name in disguise). Nested values are skipped without
// recursion and without building anything, in time linear in the text.
std::optional<std::string> PlainTopLevelString(std::string_view text, std::string_view name);
