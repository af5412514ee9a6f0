// Readers over the storage that give a consumer exactly the bytes of one
// entry, block, frame or packed stream. Every one of them reads the storage
// only through StorageReader::read, so the counting and page-dropping of the
// storage reader hold for every byte they deliver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::storage {

// ---- Standard adapters ----

// Everything up to the end.
Result<std::vector<uint8_t>> read_to_end(Reader& reader);

// Delivers at most `limit` bytes of its source, then 0.
class CappedReader final : public Reader {
 public:
  CappedReader(Reader& source, uint64_t limit) : source_(&source), remaining_(limit) {}
  CappedReader(std::unique_ptr<Reader> source, uint64_t limit)
      : owned_(std::move(source)), source_(owned_.get()), remaining_(limit) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  uint64_t remaining() const { return remaining_; }
  Reader& source() { return *source_; }

 private:
  std::unique_ptr<Reader> owned_;
  Reader* source_;
  uint64_t remaining_;
};

// Bytes already read, then the rest from a reader positioned where they end.
class ChainedReader final : public Reader {
 public:
  ChainedReader(std::vector<uint8_t> first, std::unique_ptr<Reader> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::vector<uint8_t> first_;
  size_t at_ = 0;
  std::unique_ptr<Reader> second_;
};

// Reads its source in blocks of `capacity` bytes; larger reads go straight through.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& source, size_t capacity) : source_(&source), buf_(capacity ? capacity : 1) {}
  BufferedReader(std::unique_ptr<Reader> source, size_t capacity)
      : owned_(std::move(source)), source_(owned_.get()), buf_(capacity ? capacity : 1) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::unique_ptr<Reader> owned_;
  Reader* source_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  size_t filled_ = 0;
};

inline Result<void> buffered_read_exact(BufferedReader& r, std::span<uint8_t> buf) { return read_exact(r, buf); }

// A byte buffer as a reader.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// ---- The engine's own ----

// The packed data of one xz block. A set stop flag fails every read with "no
// longer needed", even at the block's end.
class BlockReader final : public Reader {
 public:
  BlockReader(StorageReader reader, uint64_t remaining, std::shared_ptr<const std::atomic<bool>> stop = nullptr)
      : reader_(std::move(reader)), remaining_(remaining), stop_(std::move(stop)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  uint64_t remaining() const { return remaining_; }
  StorageReader& reader() { return reader_; }

 private:
  StorageReader reader_;
  uint64_t remaining_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

// The compressed data of zstd frames.
class FrameReader final : public Reader {
 public:
  FrameReader(StorageReader reader, uint64_t remaining) : reader_(std::move(reader)), remaining_(remaining) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  uint64_t remaining() const { return remaining_; }
  StorageReader& reader() { return reader_; }

 private:
  StorageReader reader_;
  uint64_t remaining_;
};

// The FrameReader's read.
inline Result<size_t> frames_read(FrameReader& r, std::span<uint8_t> buf) { return r.read(buf); }

// The packed stream of one 7z block: counts, checksums and hands to the
// LZMA2 chunk tracker every byte it reads from the storage; one byte may be
// pushed back and is then delivered again without being seen twice.
class PackedStreamReader final : public Reader {
 public:
  // Called for every run of packed bytes read from the storage, in order,
  // with the archive offset of its first byte.
  using Tracker = std::function<void(uint64_t position, std::span<const uint8_t> bytes)>;

  PackedStreamReader(StorageReader reader, uint64_t remaining, Tracker tracker = nullptr)
      : reader_(std::move(reader)),
        remaining_(remaining),
        position_(reader_.position()),
        tracker_(std::move(tracker)) {}

  // Fills the buffer or fails with the standard end-of-data failure.
  Result<void> read_exact(std::span<uint8_t> buf);
  // One read of at most the buffer's length (the pushed-back byte alone, or
  // one read of the storage).
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Gives back the last byte delivered; the next read starts with it.
  void push_back(uint8_t byte);

  uint64_t remaining() const { return remaining_; }
  uint64_t delivered() const { return delivered_; }
  uint32_t crc() const { return crc_; }
  uint64_t position() const { return position_; }

 private:
  Result<size_t> read_storage(uint8_t* p, size_t n);

  StorageReader reader_;
  uint64_t remaining_;
  uint64_t delivered_ = 0;
  uint32_t crc_ = 0;
  uint64_t position_;
  Tracker tracker_;
  bool pushed_ = false;
  uint8_t pushed_byte_ = 0;
};

// Hands one error to the code that writes an entry whose data cannot be made.
class FailureReader final : public Reader {
 public:
  explicit FailureReader(Error err) : err_(std::move(err)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::optional<Error> err_;
};

// Reads one volume file from its start for a checksum: the first volume
// through the storage's shared handle (under the shared lock), any other
// through a descriptor of its own. Drops no pages, fills no zeros, counts
// nothing.
class VolumeHashReader final : public Reader {
 public:
  explicit VolumeHashReader(platform::Fd fd) : fd_(std::move(fd)) {}
  explicit VolumeHashReader(std::weak_ptr<FirstVolume> first) : first_(std::move(first)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  uint64_t position() const { return pos_; }

 private:
  platform::Fd fd_;
  std::weak_ptr<FirstVolume> first_;
  uint64_t pos_ = 0;
};

// Volume i for sequential reading from its start. Errors carry no context.
Result<VolumeHashReader> open_volume(const ArchiveStorage& s, size_t i);

// "decoded size overflow".
Error size_overflow_error();

}  // namespace kestrune::inline archive::storage
