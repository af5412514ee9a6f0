// Proof, before a file is removed, that the partial archive holds it: the
// entry's local header read back and compared with what was recorded, its
// data decoded and compared byte for byte with the file read again, and the
// file's stamp looked at again. A fault of the archive's copy is an error; a
// fault on the folder's side is a reason to keep the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/base/errors.hpp"
#include "core/pack/folder_scan.hpp"
#include "core/pack/journal_records.hpp"

namespace kestrune::pack {

struct Verified {
  ItemStamp stamp;  // the file's during the comparison
};
struct KeepReason {
  std::string why;
};
struct SourceGone {};
using VerifyOutcome = std::variant<Verified, KeepReason, SourceGone>;

// `archive` is the open partial archive; `batch_stamp`, when given, the stamp
// taken as the file was added, which must still hold.
Result<VerifyOutcome> verify_entry(int archive, const journal::Entry& entry, const fs::path& file,
                                   const std::optional<ItemStamp>& batch_stamp);

// Decodes the entry's data from `data_start` and compares it with `source`
// (an open file, or -1 for none): a reason about the source, or nothing for a match.
Result<std::optional<std::string>> read_back_entry(int archive, const journal::Entry& entry, uint64_t data_start,
                                                   int source);

// The entry's header and data as the journal records them, decoded and
// checked against its checksum, with no file to compare.
Result<void> check_entry_data(int archive, const journal::Entry& entry);

// Writes into `out` what can be read of the entry's data: a stored entry's
// bytes as they are, a deflated one's decoded up to where it stops
// decoding. The number of bytes written.
Result<uint64_t> save_readable(int archive, const journal::Entry& entry, int out);

// Up to `n` bytes at `at`; fewer only at the end of the file. Interrupted reads are retried.
Result<size_t> read_at(int fd, uint8_t* buf, size_t n, uint64_t at);

}  // namespace kestrune::pack
