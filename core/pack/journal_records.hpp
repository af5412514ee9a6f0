// The records of the pack journal `<archive>.kestrune-pack` as they are read
// back: the header `Journal` on the first line and the framed `Record`s after
// it, with the records nested in them. Distinct from the extraction journal's
// `journal::Journal` and the state folder's record, whose names they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/records/journal.hpp"

namespace kestrune::pack::journal {

namespace fs = std::filesystem;

// The identity of a folder.
struct FolderId {
  uint64_t file = 0;    // file number within its file system
  uint64_t volume = 0;  // device number of that file system
  bool operator==(const FolderId&) const = default;
};

// Mode and time of the packed folder itself.
struct Own {
  uint32_t mode = 0;
  std::optional<int64_t> mtime;
  bool operator==(const Own&) const = default;
};

// One packed file, link or folder entry of the ZIP.
struct Entry {
  std::string name;
  bool link = false;
  uint64_t offset = 0;
  uint16_t method = 0;  // ZIP compression method number
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint32_t mode = 0;
  std::optional<int64_t> mtime;
  bool zip64 = false;
  kestrune::journal::Identity source;  // the source file when it was packed
  bool operator==(const Entry&) const = default;
};

// One folder of the source.
struct Folder {
  std::string name;
  uint32_t mode = 0;
  std::optional<int64_t> mtime;
  bool operator==(const Folder&) const = default;
};

// A packed entry whose source file stays in place.
struct Kept {
  std::string name;
  std::string why;
  bool same = false;
  bool operator==(const Kept&) const = default;
};

// The header record (19 fields).
struct Journal {
  std::string kind;  // "kestrune-pack"
  uint32_t version = 0;
  std::string id;
  fs::path source;
  FolderId source_id;
  std::optional<Own> own;
  fs::path archive;
  std::string method;  // "store" or "deflate"
  uint32_t level = 0;
  bool zip64 = false;
  uint64_t committed_len = 0;
  std::vector<Entry> entries;
  std::vector<Folder> folders;
  std::vector<Kept> kept;
  bool done = false;
  std::optional<uint64_t> final_len;
  bool restoring = false;
  bool adopted = false;
  bool extracted = false;
  // Not stored: the length of the journal file's valid part (none: the next
  // commit saves the file whole), and whether records followed the header
  // when the file was read.
  std::optional<uint64_t> journal_len;
  bool appended = false;
  bool operator==(const Journal&) const = default;
};

// The payload of a framed record: {"commit":{…}} or {"kept":{…}}.
struct Commit {
  uint64_t committed_len = 0;
  Entry entry;
  bool operator==(const Commit&) const = default;
};
using Record = std::variant<Commit, Kept>;

json::Decoded<Journal> parse_header(json::Reader& r);
json::Decoded<std::vector<Entry>> parse_entries(json::Reader& r);
json::Decoded<std::vector<Folder>> parse_folders(json::Reader& r);
json::Decoded<Entry> parse_entry(json::Reader& r);
json::Decoded<Folder> parse_folder(json::Reader& r);
json::Decoded<Kept> parse_kept(json::Reader& r);
// null or an Own.
json::Decoded<std::optional<Own>> parse_own(json::Reader& r);
json::Decoded<FolderId> parse_folder_id(json::Reader& r);
json::Decoded<Record> parse_record(json::Reader& r);

}  // namespace kestrune::pack::journal
