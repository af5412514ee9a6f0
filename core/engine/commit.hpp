// The one commit point of an extraction, and the working files it commits.
//
// Commit order, which every resumable step relies on:
//   write NAME.kestrune-part -> rename into place (never over a file we did
//   not make) -> one flush per file system -> read back -> apply the modes
//   that deny reading -> record the batch in memory -> save the journal
//   atomically -> cut the archive -> report the new length.
// A failure before the save leaves the journal and every archive byte as they
// were; a crash after the save is made good by the next cut.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/crc32.hpp"
#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

inline constexpr uint64_t MAX_DAMAGED_ENTRIES = 100000;
inline constexpr size_t READ_BACK_BUFFER = 1048576;
inline constexpr std::string_view PART_SUFFIX = ".kestrune-part";

// ============================================================ read-back

enum class NameKind : uint8_t {
  Final,    // the file has its own name
  Working,  // it still carries ".kestrune-part"
  Damaged,  // what decoded of a damaged entry, under ".damaged"
};

// One file written since the last commit, to be read back before the cut.
// The path is a view: of the list that holds the record, or of the string
// the record was made from, which must outlive it.
struct ReadBackRecord {
  std::string_view path;               // relative to the destination
  std::optional<uint32_t> prefix_crc;  // CRC-32 of the first `start` bytes, when known
  uint64_t start = 0;                  // where the bytes written since the last commit begin
  uint64_t end = 0;                    // the file's length as written
  uint32_t crc = 0;                    // CRC-32 of [start, end)
  NameKind name_kind = NameKind::Final;
  // Permission bits that deny the owner reading: applied only once the file
  // has been read back, so that it is read back like every other file.
  std::optional<uint32_t> deferred_mode;
};

// A forward iterator over a list held in blocks, which says what stands at
// a place and which place follows it; the end is one block past the last.
template <class List, class Value>
class BlockIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  BlockIterator() = default;
  BlockIterator(const List* list, size_t block, size_t at) : list_(list), block_(block), at_(at) {}
  Value operator*() const { return list_->value_at(block_, at_); }
  BlockIterator& operator++() {
    list_->step(block_, at_);
    return *this;
  }
  BlockIterator operator++(int) {
    BlockIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const BlockIterator& o) const { return block_ == o.block_ && at_ == o.at_; }

 private:
  const List* list_ = nullptr;
  size_t block_ = 0;
  size_t at_ = 0;
};

// The records of a batch or of a restart interval, packed in blocks that
// hold their paths too: a solid block of a million tiny files reads each of
// them back, so a record costs its fields and its path's bytes, without a
// string and an allocation of its own. A record read from the list views
// its path there, valid while the list lives and is not cleared.
class ReadBackList {
  // A record as held: the path lies in its block.
  struct Packed {
    const char* path;
    uint64_t start;
    uint64_t end;
    uint32_t path_size;
    uint32_t crc;
    uint32_t prefix_crc;
    uint16_t deferred_mode;
    uint8_t flags;  // HAS_PREFIX, HAS_DEFERRED, and the name kind above them
  };
  static_assert(sizeof(Packed) == 40);
  // One allocation: `room` records, then `path_room` bytes of paths.
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    uint32_t count = 0;
    uint32_t room = 0;
    size_t path_used = 0;
    size_t path_room = 0;
    Packed* records() const { return reinterpret_cast<Packed*>(bytes.get()); }
    char* paths() const { return reinterpret_cast<char*>(bytes.get() + sizeof(Packed) * room); }
  };

 public:
  using iterator = BlockIterator<ReadBackList, ReadBackRecord>;

  ReadBackList() = default;
  ReadBackList(std::initializer_list<ReadBackRecord> records);
  ReadBackList(const ReadBackList&) = delete;
  ReadBackList& operator=(const ReadBackList&) = delete;
  // What is moved from is left empty.
  ReadBackList(ReadBackList&& other) noexcept;
  ReadBackList& operator=(ReadBackList&& other) noexcept;
  ~ReadBackList();

  // Copies the record and its path.
  void push_back(const ReadBackRecord& record);
  // Copies the record and views its path where it lies, which must outlive
  // the list: a unit table's names do.
  void push_back_shared(const ReadBackRecord& record);
  // Room for `more` records in one block, rather than blocks grown on the way.
  void reserve(size_t more);
  // Moves `other`'s records onto the end of this list and leaves it empty.
  void append(ReadBackList&& other);
  void clear();
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  iterator begin() const { return iterator(this, 0, 0); }
  iterator end() const { return iterator(this, blocks_.size(), 0); }

 private:
  friend iterator;
  ReadBackRecord value_at(size_t block, size_t at) const;
  void step(size_t& block, size_t& at) const;
  void start_block(size_t records, size_t path_bytes);
  // The block the next record goes into, with room for `path_bytes` more.
  Block& block_for(size_t path_bytes);
  void place(Block& block, const ReadBackRecord& record, const char* path);
  std::vector<Block> blocks_;  // none empty
  size_t count_ = 0;
  size_t path_bytes_ = 0;  // of every path held, for the size of the next block
  size_t promised_ = 0;    // records reserve() made room for and not yet pushed
};

struct ReadBackContext {
  fs::path destination;
  const std::atomic<bool>* stop = nullptr;
  bool restore_advice = false;
};

// One file under check.
struct FileCheck {
  std::string name;  // as messages show it
  fs::path path;     // full
  uint64_t start = 0;
  uint64_t end = 0;
  bool working = false;  // the file does not carry its entry's final name
  bool restore_advice = false;
};

// KESTRUNE_NO_READ_BACK is exactly "1"; fixed for the life of the process.
bool no_read_back();

// Set while a part is being committed (a batch, or a road's restart point),
// so that a Ctrl+C then says the stop waits for that commit.
class CommittingMark {
 public:
  explicit CommittingMark(std::atomic<bool>* flag) : flag_(flag) {
    if (flag_) flag_->store(true);
  }
  CommittingMark(const CommittingMark&) = delete;
  CommittingMark& operator=(const CommittingMark&) = delete;
  ~CommittingMark() {
    if (flag_) flag_->store(false);
  }

 private:
  std::atomic<bool>* flag_;
};

// Flushes every file system other than the destination's that holds one of
// the folders (the caller flushed the destination's own).
Result<void> flush_folder_file_systems(const fs::path& destination, const std::vector<fs::path>& folders);
// Reads every record back, in order or spread over the shared pool.
Result<void> read_back_files(const ReadBackList& records, const ReadBackContext& context, bool parallel);
// One record, with a scratch buffer of READ_BACK_BUFFER bytes.
Result<void> check_read_back(const ReadBackRecord& record, const ReadBackContext& context, std::span<uint8_t> buffer);
// A regular file of length `end` at `path` (a final link is not followed).
Result<void> check_file_state(const FileCheck& check);
Error read_back_error(const FileCheck& check, Error io);
Error disappeared_error(const FileCheck& check);
// The permission bits held back by the records, applied after their read-back
// and flushed before the journal that records the files is saved.
Result<void> apply_deferred_modes(const ReadBackList& records, const fs::path& destination);

// ============================================================ working files

// Moves a finished working file to its final name. Never over an existing
// file unless `replace` (a replace policy moved the old file aside). An
// occupied final name is InTheWay with `put_back`, otherwise the refusal of a
// file Kestrune did not create.
Result<void> rename_into_place(const fs::path& working, const fs::path& final_path, bool replace, bool put_back);

// A new working file "NAME.kestrune-part" for `rel` below the destination,
// created exclusively beneath folder descriptors opened without following
// links (missing folders are made, mode 0o777 before the umask).
struct WorkingFile {
  platform::Fd fd;
  fs::path working;     // full path of the working file
  fs::path final_path;  // full path of the entry
  // The folder it was made in, open (borrowed from a FolderCache), with the
  // two names in it; -1 when only the paths serve.
  int folder = -1;
  std::string part_name;
  std::string final_name;
};
Result<WorkingFile> create_working_file(const fs::path& destination, const std::string& rel);
// The folder the last file went into (or was read back from), kept open by
// one job so that the files after it in the same folder skip the walk down
// to it.
struct FolderCache {
  std::string parent;  // the names of the folder below the destination, joined by '/'
  platform::Fd fd;
  // The folder `names` leads to, opened by `open(names)` unless it is the
  // one held.
  template <class Open>
  Result<int> folder(std::span<const std::string> names, Open&& open) {
    std::string key;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) key += '/';
      key += names[i];
    }
    if (!fd.valid() || parent != key) {
      fd.reset();
      fd = TRY(open(names));
      parent = std::move(key);
    }
    return fd.get();
  }
};
Result<WorkingFile> create_working_file(const fs::path& destination, const std::string& rel, FolderCache& cache);
// The same for a working file made in a cached folder, through that folder.
Result<void> rename_into_place(const WorkingFile& file, bool replace, bool put_back);
// Removes a working file that will not be moved into place; best effort.
void remove_working_file(const WorkingFile& file);
// Creates the folder `rel` below the destination and every missing parent,
// refusing to pass through a symbolic link.
Result<void> create_folder_beneath(const fs::path& destination, const std::string& rel);

// ============================================================ batches

// Paths packed end to end in blocks, each ended by a NUL, so that each one
// is a C string where it lies: a batch of a million tiny files holds one
// short string per file, not a string object and an allocation of its own.
// A list made with a trailer size keeps that many bytes of its own after
// each path's NUL.
class PathList {
 public:
  // A view whose data() is NUL-terminated.
  using iterator = BlockIterator<PathList, std::string_view>;

  explicit PathList(size_t trailer = 0) : trailer_(trailer) {}
  PathList(const PathList&) = default;
  PathList& operator=(const PathList&) = default;
  // What is moved from is left empty.
  PathList(PathList&& other) noexcept { *this = std::move(other); }
  PathList& operator=(PathList&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    count_ = std::exchange(other.count_, 0);
    trailer_ = other.trailer_;
    other.blocks_.clear();
    return *this;
  }

  // `trailer` holds the list's trailer size of bytes (none without one).
  void push_back(std::string_view path, const void* trailer = nullptr);
  // Moves `other`'s paths onto the end of this list and leaves it empty;
  // both have the same trailer size.
  void append(PathList&& other);
  void clear();
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  iterator begin() const { return iterator(this, 0, 0); }
  iterator end() const { return iterator(this, blocks_.size(), 0); }
  // The trailer kept with `path`, a view this list gave.
  const char* trailer_of(std::string_view path) const { return path.data() + path.size() + 1; }

 private:
  friend iterator;
  std::string_view value_at(size_t block, size_t at) const { return std::string_view(blocks_[block].data() + at); }
  void step(size_t& block, size_t& at) const;
  static constexpr size_t FIRST_BLOCK = 256;
  static constexpr size_t BLOCK = 65536;
  std::vector<std::vector<char>> blocks_;  // none empty
  size_t count_ = 0;
  size_t trailer_ = 0;
};

// Every file a decoding moved into place (final or ".damaged" name, full
// paths), with the device and inode it was made with: what a retry may
// remove, and nothing else. Packed: a batch of tiny files holds one per file,
// and a path's parsed parts cost more than its bytes. Iterates the paths.
class MadeList {
 public:
  void push_back(std::string_view path, platform::FileId id) { paths_.push_back(path, &id); }
  // Moves `other`'s files onto the end of this list and leaves it empty.
  void append(MadeList&& other) { paths_.append(std::move(other.paths_)); }
  void clear() { paths_.clear(); }
  size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  PathList::iterator begin() const { return paths_.begin(); }
  PathList::iterator end() const { return paths_.end(); }
  // The identity kept with `path`, a view this list gave.
  platform::FileId id_of(std::string_view path) const {
    platform::FileId id;
    std::memcpy(&id, paths_.trailer_of(path), sizeof id);
    return id;
  }

 private:
  PathList paths_{sizeof(platform::FileId)};
};

// What a decoded batch hands to its commit.
struct BatchOutput {
  std::vector<journal::Link> links;
  ReadBackList read_back;
  std::optional<std::vector<fs::path>> folders;  // absent: derived from the units
  MadeList made;
};

// A failed commit, with an explicit mark of where it failed: `before_save`
// is true when the journal on disk still describes the previous commit, so
// the batch may be rolled back (its files removed) and tried again.
struct CommitFailure {
  Error error;
  bool before_save = true;
};
// Committed, or the failure. A stop does not hold a commit back: the batch's
// data is out by then, and a pause keeps it.
using CommitResult = std::expected<void, CommitFailure>;

CommitResult commit_batch(ExtractionRun& run, size_t start, size_t end, BatchOutput output, bool sequential_read_back,
                          const fs::path& destination);
// A stop for room at a journal's save asks at least what the resume's space
// plan will; once the run's threads are done, as the plan reads the archive.
void ask_what_resume_asks(ExtractionRun& run, Error& err);
// "'{}'" for one unit of one entry, else "the next block of {} files":
// units [start, end).
std::string batch_label(const UnitTable& units, size_t start, size_t end);
// Keeps the held-identity record of an archive handed over open in step with the cut.
Result<void> refresh_held_identity(ExtractionRun& run);

// The outcome of decoding a batch, by any road; `output.made` is filled on failure too.
struct DecodeResult {
  enum class Kind { Done, Paused, Failed } kind = Kind::Done;
  BatchOutput output;
  std::optional<Error> error;
};

// Removes what units [start, end) wrote, as `made` lists it: each file
// reached beneath the held destination without following a link, and only
// while it is the file the run made; false when a removal failed, each
// failure told through the run's bytes sink as it happens.
[[nodiscard]] bool remove_working_files(ExtractionRun& run, size_t start, size_t end, const fs::path& destination,
                                        const MadeList& made);

// Whether a finished file may be renamed over what stands at its final path:
// only when a replace policy moved the files in the way into the holding
// folder. The session's `moved_aside` also holds when no policy applies.
inline bool may_replace_existing(const journal::Journal& j) { return j.replace && j.replace->moved; }

}  // namespace kestrune::inline engine
