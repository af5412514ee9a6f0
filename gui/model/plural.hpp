// The plural rules and the placeholder filler of the text tables. They keep
// no state and need nothing else, so the QML module builds them too: its
// components fill their texts by the same rules as the formatters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::gui::inline model::texts {

// The form index the rule of the language in slot `language` gives for a
// count; a slot past the eight has English's one/other rule.
int plural_form(int language, int32_t count);

// "{}" takes the next argument, "{N}" argument N; a placeholder past the
// arguments and any other brace text stay as written.
std::string fill(std::string_view text, std::span<const std::string> args);

}  // namespace kestrune::gui::inline model::texts
