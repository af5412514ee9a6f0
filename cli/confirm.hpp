// The questions asked before an extraction removes an archive: a fresh
// in-place extraction, --skip-damaged given for the first time on a resumed
// one, and the nested archives found after the top-level ones. Outside a
// terminal nobody can answer, so each refuses with a sentence naming --yes.
// Prompts are never silenced by --quiet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

enum class PromptKind : uint8_t { Plain, SkipDamaged, SkipDamagedSolid };

// Where the questions go and the answers come from; tests replace it.
struct Asker {
  bool stdin_is_terminal = false;
  // One line without its line break; an empty text at end of input.
  std::function<Result<std::string>()> read_line;
  Writer* out = nullptr;
  static Asker process();
};

// One line from standard input, read a byte at a time so nothing after it is
// consumed; not valid UTF-8 is an error.
Result<std::string> read_stdin_line();

// "y", "Y" or "yes" once white space around it is trimmed.
bool answer_confirms(std::string_view line);

Result<void> confirm_extract(std::string_view display_name, const fs::path& destination, PromptKind kind,
                             const Asker& asker);
Result<void> confirm_skip_damaged(bool solid, const Asker& asker);
Result<void> confirm_nested(uint64_t count, const Asker& asker);
// Before `pack --finish` and `pack --restore` end a pack for good.
Result<void> confirm_pack_finish(const fs::path& archive, const Asker& asker);
Result<void> confirm_pack_restore(const fs::path& archive, const Asker& asker);

}  // namespace kestrune::cli
