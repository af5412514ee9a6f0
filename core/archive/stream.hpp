// Restart points inside an entry or a compressed stream, as the extraction
// journal stores them under its key `resume`: `Resume`, `StreamPoint`, `TarAt`
// and `StreamKind`, with their stored JSON form. The readers that make and
// take them (the stream interfaces) build on these plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"

namespace kestrune::inline archive::stream {

namespace fs = std::filesystem;

// The codec of a compressed stream; stored by name.
enum class StreamKind : uint8_t { Gzip, Xz, Bzip2, Zstd, SevenZ };

// "gzip", "xz", "bzip2", "zstd", "7z".
std::string_view kind_name(StreamKind k);

// A position in a tar stream.
struct TarAt {
  // The next decoded bytes are a tar header (or the end blocks).
  struct Boundary {
    bool operator==(const Boundary&) const = default;
  };
  // A regular file's data is being decoded.
  struct File {
    fs::path path;                 // as the archive names it
    uint64_t size = 0;             // its data length
    std::optional<uint32_t> mode;  // mode bits from the header
    std::optional<int64_t> mtime;  // whole seconds since the epoch, rounded down
    uint64_t data_start = 0;       // decoded-stream position of its first data byte
    bool operator==(const File&) const = default;
  };
  // Bytes that are not written are being passed; `left` of them remain.
  struct Skip {
    uint64_t left = 0;
    bool operator==(const Skip&) const = default;
  };
  // The tar end was reached.
  struct End {
    bool operator==(const End&) const = default;
  };

  std::variant<Boundary, File, Skip, End> at;

  TarAt() = default;
  TarAt(Boundary b) : at(b) {}
  TarAt(File f) : at(std::move(f)) {}
  TarAt(Skip s) : at(s) {}
  TarAt(End e) : at(e) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(at);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&at);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&at);
  }
  bool operator==(const TarAt&) const = default;
};

// A restart point inside compressed data (a gzip member, an xz block, a bzip2
// block, a zstd frame, an LZMA2 chunk of a 7z block).
struct StreamPoint {
  StreamKind kind = StreamKind::Gzip;
  bool member_start = false;             // gzip member start / bzip2 stream start
  uint32_t member_crc = 0;               // gzip: CRC-32 of the member's bytes so far
  uint64_t member_len = 0;               // gzip: decoded bytes of the member so far
  std::vector<uint8_t> window;           // gzip: the deflate history, at most 32768 bytes
  uint64_t block = 0;                    // xz: block index; zstd: frame number
  std::optional<uint8_t> level;          // bzip2: block-size level 1 to 9
  std::optional<uint32_t> combined_crc;  // bzip2: combined CRC of the blocks before
  uint64_t tar_pos = 0;                  // position in the decoded data
  TarAt at;                              // what the tar layer was doing there
  bool operator==(const StreamPoint&) const = default;
};

inline constexpr size_t MAX_WINDOW = 32768;

// Where the entry being extracted stands.
struct Resume {
  uint64_t unit = 0;                  // the unit of the run's plan
  uint64_t written = 0;               // bytes of the entry already written
  uint64_t bit = 0;                   // archive position of the restart, in bits
  uint32_t crc = 0;                   // running CRC-32 of the written bytes (0 for tar streams)
  std::optional<StreamPoint> stream;  // none for an entry restarted directly
  // A tar stream's open file: CRC-32 of its first `written` bytes (none in
  // journals of earlier builds, whose resumes check only the size).
  std::optional<uint32_t> file_crc;
  bool operator==(const Resume&) const = default;
};

// ---- Stored form (compact JSON, keys in declared order).

// {"unit":…,"written":…,"bit":…,"crc":…[,"stream":{…}][,"file_crc":…]}
json::Status write_resume(std::string& out, const Resume& r);
json::Status write_stream_point(std::string& out, const StreamPoint& p);
// "boundary", "end", {"file":{…}} or {"skip":{"left":…}}
json::Status write_tar_at(std::string& out, const TarAt& at);

// Decoders under the record rules; `resume` itself is nullable in the journal.
json::Decoded<Resume> parse_resume(json::Reader& r);
json::Decoded<StreamPoint> parse_stream_point(json::Reader& r);
json::Decoded<TarAt> parse_tar_at(json::Reader& r);
json::Decoded<StreamKind> parse_stream_kind(json::Reader& r);
// The window: a JSON string of hexadecimal digits.
json::Decoded<std::vector<uint8_t>> parse_window(json::Reader& r);

}  // namespace kestrune::inline archive::stream
