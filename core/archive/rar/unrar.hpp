// Everything that talks to the UnRAR library: an archive opened in UnRAR
// under a process-wide gate (UnRAR keeps state that two open archives must
// not share, so at most one is open in the process at a time), the callback
// that answers its messages, the bounded channel that carries the bytes it
// decodes to the engine's thread, and the volumes it asks for by name.
//
// The only file that includes UnRAR's `unrar/dll.hpp`. `rar::open_unrar` opens
// an archive in UnRAR behind a process-wide gate (at most one open at a time;
// the others wait), and the archive object closes it and opens the gate when it
// goes. `rar::unrar_callback` answers UnRAR's messages and never throws: it
// hands the password, finds volumes through `rar::volume_name_map` (refusing a
// path too long for UnRAR's 2048-character buffer), and sends each decoded
// block over a `rar::Channel` of at most four messages, so UnRAR runs at most
// four blocks ahead of the reader; a reader that went away makes it cancel the
// file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/archive/rar/rar5.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::rar {

namespace fs = std::filesystem;

// ---- The channel between the decoding thread and the engine's reader ----

struct DataBlock {
  std::vector<uint8_t> bytes;
};
// UnRAR finished the file without an error.
struct DecodeEnd {};
// UnRAR or the walk failed: the error's text with its causes, and whether a
// BadData stood in its chain.
struct DecodeFailed {
  std::string text;
  bool bad_data = false;
};
using DecodeMessage = std::variant<DataBlock, DecodeEnd, DecodeFailed>;

// At most four messages wait: UnRAR never runs more than four blocks ahead
// of the engine's reads. One sending and one receiving end. A channel that
// holds a whole small file (`holding`) never waits instead: it takes blocks
// while it holds no more than that many bytes, and refuses the rest.
class Channel {
 public:
  static constexpr size_t CAPACITY = 4;
  Channel() = default;
  explicit Channel(uint64_t holding) : holding_(holding) {}
  // Waits while the channel is full; false once the receiving end is gone.
  bool send(DecodeMessage message);
  // Waits while the channel is empty; none once the sending end is gone and
  // nothing is left.
  std::optional<DecodeMessage> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<DecodeMessage> queue_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  std::optional<uint64_t> holding_;
  uint64_t held_ = 0;
};

// The ends of a channel, each closing its side when dropped.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();
  bool send(DecodeMessage message) const { return channel_->send(std::move(message)); }

 private:
  std::shared_ptr<Channel> channel_;
};
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();
  std::optional<DecodeMessage> receive() const { return channel_->receive(); }

 private:
  std::shared_ptr<Channel> channel_;
};
struct ChannelEnds {
  Sender sender;
  Receiver receiver;
};
ChannelEnds make_channel();
// A channel that holds a whole file of `bytes` bytes, and one block more.
ChannelEnds make_holding_channel(uint64_t bytes);

// Where the volumes UnRAR asks for by file name lie (rar::volume_name_map).
using VolumeMap = std::map<std::string, WideVolume>;

// ---- An archive open in UnRAR ----

inline constexpr size_t NAME_BUFFER = 65536;  // wide characters

// What the callback knows: the password, the slot that holds the sending end
// of the channel while one file is decoded, and where the volumes lie.
struct UnrarCallbackData {
  std::optional<std::vector<uint32_t>> password;
  std::mutex sink_lock;
  const Sender* sink = nullptr;  // not owned: the decoding thread holds it
  std::shared_ptr<const VolumeMap> volume_map;
  // The last volume UnRAR asked for, which it asks for when it cannot open
  // it. The system's error of that open is not kept: UnRAR tries other names
  // before it asks.
  std::optional<fs::path> last_asked;
};

// One header as UnRAR reported it.
struct UnrarHeader {
  uint32_t flags = 0;
  uint64_t pack_size = 0;
  uint64_t unpacked_size = 0;
  uint32_t crc = 0;
  uint32_t hash_type = 0;
  uint32_t redir_type = 0;
  std::string name;
  std::string redir_name;
};
inline constexpr uint32_t SPLIT_BEFORE = 0x01;
inline constexpr uint32_t ENCRYPTED = 0x04;
inline constexpr uint32_t SOLID = 0x10;
inline constexpr uint32_t DIRECTORY = 0x20;
inline constexpr int END_OF_ARCHIVE = 10;
inline constexpr int BAD_DATA = 12;
enum class OpenMode { List = 0, Extract = 1 };
enum class Process { Skip = 0, Test = 1 };

class UnrarArchive {
 public:
  ~UnrarArchive();  // closes the archive in UnRAR and opens the gate
  UnrarArchive(const UnrarArchive&) = delete;
  UnrarArchive& operator=(const UnrarArchive&) = delete;

  // RARReadHeaderEx into the record, its buffers set afresh: UnRAR's code.
  int read_header();
  // The header last read.
  UnrarHeader header() const;
  // RARProcessFileW with no destination: UnRAR's code.
  int process(Process op);
  // The slot the callback sends decoded blocks through; the sender must
  // outlive the slot's use, until clear_sink.
  void install_sink(const Sender& sender);
  void clear_sink();
  // The last volume UnRAR could not open, if any.
  std::optional<fs::path> last_failed_volume() const;

  // The index of the next file header UnRAR will report.
  size_t next_file = 0;

 private:
  friend Result<std::unique_ptr<UnrarArchive>> open_unrar(const fs::path&, OpenMode, const std::optional<std::string>&,
                                                          size_t, std::shared_ptr<const VolumeMap>);
  struct Record;
  UnrarArchive() = default;
  void* handle_ = nullptr;
  std::unique_ptr<Record> record_;
  std::vector<wchar_t> links_;
  std::unique_ptr<UnrarCallbackData> callback_;
};

// Opens the volume in UnRAR once the gate lets it in (it waits while another
// archive is open in the process); `first_file` is the index of the first
// file header UnRAR will report.
Result<std::unique_ptr<UnrarArchive>> open_unrar(const fs::path& volume, OpenMode mode,
                                                 const std::optional<std::string>& password, size_t first_file,
                                                 std::shared_ptr<const VolumeMap> volume_map);

// How many openings wait at the gate now (for the tests).
size_t unrar_gate_waiters();

// The UNRARCALLBACK given to UnRAR.
int unrar_callback(unsigned message, long user_data, long p1, long p2);

// UnRAR's own version of its interface (RARGetDllVersion).
int unrar_version();

}  // namespace kestrune::inline archive::rar
