/*
 * Gives the answers of a reader that has nothing special to say: no direct data, no resumable
 * stream, no restrictions and no password check. A format's reader overrides the ones it can
 * answer better.
 */
#include "core/archive/reader.hpp"

namespace kestrune::inline archive {

Result<std::optional<DirectData>> ArchiveReader::direct_data(const archive::Unit&) const { return std::nullopt; }
const stream::ResumableStream* ArchiveReader::as_stream() const { return nullptr; }
const stream::ResumableStream* ArchiveReader::unit_of(const archive::Unit&) const { return nullptr; }
bool ArchiveReader::sequential_only() const { return false; }
std::optional<std::string> ArchiveReader::no_release_reason() const { return std::nullopt; }
std::optional<std::string> ArchiveReader::in_place_refusal() const { return std::nullopt; }
std::optional<NameEncoding> ArchiveReader::name_encoding() const { return std::nullopt; }
std::vector<PassedOver> ArchiveReader::passed_over() const { return {}; }
std::vector<std::string> ArchiveReader::repaired_names() const { return {}; }
// The null result means no search was made, and the budget is left unspent.
std::unique_ptr<RestartReport> ArchiveReader::scan_restart_points(const archive::Unit&, ChunkBudget&) const {
  return nullptr;
}
EntryCheck ArchiveReader::entry_check(const archive::Unit&) const { return EntryCheck::NeverDamage; }
std::optional<std::string_view> ArchiveReader::damage_caveat() const { return std::nullopt; }
PasswordCheck ArchiveReader::password_check_kind() const { return PasswordCheck::None; }
void ArchiveReader::password_probe(const archive::Unit&, uint64_t) const {}
// Success here only says that no check failed; with nothing compared, it does not prove the
// password.
Result<void> ArchiveReader::verify_password_records() const { return {}; }

}  // namespace kestrune::inline archive
