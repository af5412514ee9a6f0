// Tar headers and the plain tar reader.
//
// One parser turns the header blocks of one entry (GNU long-name and
// long-link records and pax extended headers, then the entry's own ustar,
// GNU or old-style block) into the engine's entry record, with the same rules
// and refusals on every tar road: a plain tar, a tar inside a compressed
// stream and a tar from standard input. The plain tar reader stands on it: its
// header walk builds the table of where each entry's data lies, and its pass
// hands each entry's bytes straight from the archive.
//
// Tar has one header parser, `tar::parse_header`, shared by every tar road
// (ustar, GNU long names, pax path/linkpath/mtime/size, Solaris 'X' headers
// read as pax: only the last pax header before an entry counts, and in it the
// last record wins). It reads as tar reads: folder ("5") and hard-link blocks
// carry no data whatever their size field says, a numeric field with no digits
// before its first NUL is 0, and the header checksum (`tar::checksum_matches`,
// which detection uses too) may sum signed or unsigned bytes; the plain tar
// reader walks the headers once into a table of offsets (reading 64 KiB windows
// where headers lie close together, only the block asked for after a large
// entry's data, and only the bytes it needs when a window's read fails) and
// reads each entry straight from the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/decode.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::tar {

inline constexpr size_t BLOCK_SIZE = 512;
// The most that one entry's header records (with their 512-byte rounding) may take.
inline constexpr uint64_t RECORDS_LIMIT = 1048576;

// ---- The tar layer's state between headers ----

// Collecting the blocks of the next entry.
struct Boundary {
  std::string buffer;
  bool operator==(const Boundary&) const = default;
};
// Inside a regular file's data.
struct InFile {
  archive::UnitEntry entry;
  uint64_t data_start = 0;  // position of the first data byte
  uint64_t left = 0;        // data bytes still to come
  uint64_t padding = 0;     // zero bytes after the data up to the next block
  bool operator==(const InFile&) const = default;
};
// Passing over bytes handed to nobody.
struct Skip {
  uint64_t left = 0;
  bool operator==(const Skip&) const = default;
};
// The end-of-archive block has been read.
struct End {
  bool operator==(const End&) const = default;
};
using State = std::variant<Boundary, InFile, Skip, End>;

// Why a folder entry is passed over when its path leaves the destination.
inline constexpr std::string_view LEAVES_DESTINATION = "a folder whose path leaves the destination folder";

// Turns the blocks of one entry (its records followed by its header block, at
// least 512 bytes) into its entry record, or into none (a global pax header,
// or a folder whose path gives none). `position` is where the bytes after
// the header block lie; on success `state` is set for what follows. A folder
// passed over for its path is told in `passed_over` when one is given.
Result<std::optional<archive::UnitEntry>> parse_header(uint64_t position, State& state, std::string_view blocks,
                                                       archive::PassedOver* passed_over = nullptr);

// The tar layer state a journal restart point continues with.
Result<State> check_resume_file(const stream::TarAt& at, uint64_t tar_pos, uint64_t written);

// The words for an entry type that cannot be created, from its flag byte.
std::string describe_entry_type(uint8_t flag);

// ---- Block helpers for the callers that gather blocks ----

bool is_zero_block(std::string_view block);
// The type flag (byte 156) of a header block.
inline char type_flag(std::string_view block) { return block[156]; }
// A GNU long-name or long-link record, or a pax extended header: a block
// whose data belongs to the next entry.
bool is_header_record(char flag);
// Whether a header block's checksum field holds the sum of its bytes, the
// field counted as spaces, summed as unsigned bytes or, as some old writers
// did, as signed ones. Detection and the reader judge a header by it alike.
bool checksum_matches(std::string_view block);
// The size field of a header block.
Result<uint64_t> header_size(std::string_view block);
// `n` rounded up to a whole number of blocks; none on overflow.
std::optional<uint64_t> round_up_block(uint64_t n);

// ---- The plain tar reader ----

// Where one entry's data lies in a plain tar.
// A symbolic link's target as stored is its unit entry's `link_target`.
struct TableRecord {
  uint64_t data_start = 0;  // archive offset of the first data byte
  uint64_t size = 0;        // data bytes, before rounding to 512
  bool operator==(const TableRecord&) const = default;
};

class PlainTarReader final : public archive::ArchiveReader {
 public:
  PlainTarReader(storage::StoragePtr storage, std::vector<TableRecord> table,
                 std::vector<archive::PassedOver> passed_over = {})
      : storage_(std::move(storage)), table_(std::move(table)), passed_over_(std::move(passed_over)) {}

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const override;
  Result<std::optional<archive::DirectData>> direct_data(const archive::Unit& unit) const override;
  std::vector<archive::PassedOver> passed_over() const override { return passed_over_; }

  const std::vector<TableRecord>& table() const { return table_; }
  const storage::StoragePtr& archive_storage() const { return storage_; }

 private:
  storage::StoragePtr storage_;
  std::vector<TableRecord> table_;
  std::vector<archive::PassedOver> passed_over_;
};

// Hands the unit's entry to the consumer with a reader of its bytes read
// straight from the archive at the entry's own offset.
Result<void> run_pass(const PlainTarReader& reader, storage::StorageReader& source, const archive::Unit& unit,
                      const stream::EntryConsumer& consume);

}  // namespace kestrune::inline archive::tar

namespace kestrune::inline archive {

// What the header walk of a plain tar finds.
struct TarLayout {
  archive::UnitTable units;                      // one per entry, in archive order
  std::vector<tar::TableRecord> table;           // the same order
  std::vector<archive::PassedOver> passed_over;  // folders whose path gives none
  uint64_t data_end = 0;                         // where the walk ended
};

// Walks a plain tar's headers once from its start, reading no entry data;
// with a saved tail (a resumed run) the bytes from the tail's start come from
// it, and the data end is the tail's start.
Result<TarLayout> walk_tar_headers(const storage::StoragePtr& storage,
                                   const std::shared_ptr<const storage::SavedTail>& saved_tail);

}  // namespace kestrune::inline archive
