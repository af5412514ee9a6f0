/*
 * Carries decoded data from UnRAR to a reader through callbacks and a queue. `open_unrar` takes
 * the process-wide gate, fills the callback's data and opens the volume; the caller then steps
 * through it with `read_header` and `process`. While `process` runs, UnRAR calls `unrar_callback`,
 * whose body copies each decoded block into the installed `Sender`, and the `Receiver` takes it
 * out at the other end. A sink must therefore be installed before the `process` call whose bytes
 * are wanted, and cleared before its `Sender` goes. Destroying the archive closes the handle and
 * lets the next opening through.
 */
#include "core/archive/rar/unrar.hpp"

#include <cstring>
#include <utility>

#include "core/archive/rar/crypt.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"

// The library's published interface; its Unix build wants _UNIX, and it
// defines a few Windows names as macros, so it stays inside this file.
#ifndef _UNIX
#define _UNIX
#endif
#include <unrar/dll.hpp>

namespace kestrune::inline archive::rar {

// ---- The channel ----

bool Channel::send(DecodeMessage message) {
  std::unique_lock lk(lock_);
  // A holding channel never blocks the sender, so a whole file can be decoded before anything is
  // received. Only data blocks count towards the limit; an end or failure message still gets in
  // after it is passed.
  if (holding_) {
    if (!receiver_open_) return false;
    if (auto* b = std::get_if<DataBlock>(&message)) {
      // One block past the file's size still goes in, so that the reader
      // sees UnRAR hand out more than the header records.
      if (held_ > *holding_) return false;
      // Counts all bytes ever accepted and is not lowered by `receive`. With a limit of 10, blocks
      // of 6 and 6 go in (0, then 6 held), and a third is refused because 12 > 10.
      held_ += b->bytes.size();
    }
    queue_.push_back(std::move(message));
    changed_.notify_all();
    return true;
  }
  changed_.wait(lk, [&] { return queue_.size() < CAPACITY || !receiver_open_; });
  // The wait also ends when the receiver closes, so room in the queue alone does not mean that
  // anyone will read the message.
  if (!receiver_open_) return false;
  queue_.push_back(std::move(message));
  changed_.notify_all();
  return true;
}

std::optional<DecodeMessage> Channel::receive() {
  std::unique_lock lk(lock_);
  changed_.wait(lk, [&] { return !queue_.empty() || !sender_open_; });
  // An empty queue here means the sender has closed. Messages queued before the close are still
  // delivered first.
  if (queue_.empty()) return std::nullopt;
  DecodeMessage m = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return m;
}

void Channel::close_sender() {
  std::lock_guard lk(lock_);
  sender_open_ = false;
  changed_.notify_all();
}

void Channel::close_receiver() {
  std::lock_guard lk(lock_);
  receiver_open_ = false;
  // Frees blocks nobody will read; the wake-up below releases a sender blocked on a full queue,
  // which then returns false.
  queue_.clear();
  changed_.notify_all();
}

Sender& Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    // The channel held until now loses its sender here, so its receiver must be told or it would
    // wait forever. The moved-from end is left null, and its destructor does nothing.
    if (channel_) channel_->close_sender();
    channel_ = std::move(o.channel_);
  }
  return *this;
}
Sender::~Sender() {
  if (channel_) channel_->close_sender();
}
Receiver& Receiver::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    if (channel_) channel_->close_receiver();
    channel_ = std::move(o.channel_);
  }
  return *this;
}
Receiver::~Receiver() {
  if (channel_) channel_->close_receiver();
}

ChannelEnds make_channel() {
  auto c = std::make_shared<Channel>();
  return ChannelEnds{Sender(c), Receiver(c)};
}

ChannelEnds make_holding_channel(uint64_t bytes) {
  auto c = std::make_shared<Channel>(bytes);
  return ChannelEnds{Sender(c), Receiver(c)};
}

// ---- The gate ----

namespace {

struct Gate {
  std::mutex lock;
  std::condition_variable free;
  bool busy = false;
  size_t waiting = 0;
};
Gate& gate() {
  static Gate g;
  return g;
}
void enter_gate() {
  Gate& g = gate();
  std::unique_lock lk(g.lock);
  // Counted before the wait and under the lock, so `unrar_gate_waiters` sees only openings that
  // are really blocked.
  ++g.waiting;
  g.free.wait(lk, [&] { return !g.busy; });
  --g.waiting;
  g.busy = true;
}
void leave_gate() {
  Gate& g = gate();
  {
    std::lock_guard lk(g.lock);
    g.busy = false;
  }
  g.free.notify_one();
}

// UnRAR's own buffer for a volume name it asks for.
constexpr size_t UNRAR_VOLUME_BUFFER = 2048;

std::string text_of(const wchar_t* w, size_t max) {
  std::vector<uint32_t> units;
  // Stops at the terminator or at `max`, so a buffer filled without a terminating zero is not read
  // past its end.
  for (size_t i = 0; i < max && w[i] != 0; ++i) units.push_back(static_cast<uint32_t>(w[i]));
  return from_wide(units, units.size());
}

// The volume's path by its wide name, through the map when there is one.
std::optional<fs::path> asked_volume(const UnrarCallbackData& data, const wchar_t* name) {
  size_t len = 0;
  while (len < NAME_BUFFER && name[len] != 0) ++len;
  if (len == NAME_BUFFER) return std::nullopt;
  std::vector<uint32_t> units(name, name + len);
  for (uint32_t u : units)
    if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return std::nullopt;
  fs::path asked(from_wide(units, units.size()));
  if (data.volume_map)
    if (auto it = data.volume_map->find(asked.filename().native()); it != data.volume_map->end())
      return it->second.path;
  return asked;
}

// The volume asked for (or notified) by its wide name, through the map.
int change_volume(const UnrarCallbackData& data, wchar_t* name, long mode) {
  size_t len = 0;
  while (len < NAME_BUFFER && name[len] != 0) ++len;
  // No terminator was found within the bound, so the name has no known end and is refused.
  if (len == NAME_BUFFER) return -1;
  std::vector<uint32_t> units(name, name + len);
  for (uint32_t u : units)
    if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return -1;
  const fs::path asked(from_wide(units, units.size()));
  const fs::path file = asked.filename();
  if (file.empty()) return -1;
  auto it = data.volume_map->find(file.native());
  // With a map, a volume it does not list cancels the operation instead of letting UnRAR look
  // elsewhere.
  if (it == data.volume_map->end()) return -1;
  if (mode == RAR_VOL_ASK) {
    // UnRAR's buffer has room for 2048 characters with the terminating 0.
    const std::vector<uint32_t>& w = it->second.wide;
    // The zero needs a place too: 2047 characters fit, 2048 are refused.
    if (w.size() >= UNRAR_VOLUME_BUFFER) return -1;
    for (size_t i = 0; i < w.size(); ++i) name[i] = static_cast<wchar_t>(w[i]);
    name[w.size()] = 0;
    return 1;
  }
  // UnRAR has already opened this volume, so its name is not enough: it must be the same file as
  // the one the map gives.
  if (mode == RAR_VOL_NOTIFY) return platform::same_file_by_lookup(asked, it->second.path) ? 1 : -1;
  return -1;
}

int callback_body(unsigned message, UnrarCallbackData& data, long p1, long p2) {
  switch (message) {
    case UCM_PROCESSDATA: {
      // Held through the whole send, so `clear_sink` cannot return while a block is still going
      // through the sender.
      std::lock_guard lk(data.sink_lock);
      // Without a sink the bytes are dropped and UnRAR carries on.
      if (!data.sink || p1 == 0 || p2 <= 0) return 1;
      const auto* bytes = reinterpret_cast<const uint8_t*>(p1);
      DataBlock block{std::vector<uint8_t>(bytes, bytes + p2)};
      return data.sink->send(std::move(block)) ? 1 : -1;
    }
    case UCM_CHANGEVOLUMEW:
      // UnRAR asks for a volume it could not open, kept for the error, and
      // tells of one it opened.
      if (p1 != 0 && p2 == RAR_VOL_ASK)
        if (auto asked = asked_volume(data, reinterpret_cast<const wchar_t*>(p1))) data.last_asked = std::move(*asked);
      if (p2 == RAR_VOL_NOTIFY) data.last_asked.reset();
      // Must come after `last_asked` is recorded, since `change_volume` may write the mapped name
      // over the one in `p1`.
      if (data.volume_map && p1 != 0) return change_volume(data, reinterpret_cast<wchar_t*>(p1), p2);
      return p2 == RAR_VOL_NOTIFY ? 1 : -1;
    case UCM_CHANGEVOLUME:
      return p2 == RAR_VOL_NOTIFY ? 1 : -1;
    case UCM_NEEDPASSWORDW: {
      if (!data.password || p2 <= 0 || p1 == 0) return -1;
      auto* out = reinterpret_cast<wchar_t*>(p1);
      // `p2` is the buffer's size in characters, and one is kept for the zero: with `p2` = 4, at
      // most 3 characters are copied.
      const size_t n = std::min(static_cast<size_t>(p2) - 1, data.password->size());
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>((*data.password)[i]);
      out[n] = 0;
      return 1;
    }
    case UCM_NEEDPASSWORD:
      return -1;
    default:
      return 0;
  }
}

}  // namespace

size_t unrar_gate_waiters() {
  std::lock_guard lk(gate().lock);
  return gate().waiting;
}

int unrar_callback(unsigned message, long user_data, long p1, long p2) {
  if (user_data == 0) return -1;
  // Nothing may unwind through UnRAR: a failure here cancels what it does.
  try {
    return callback_body(message, *reinterpret_cast<UnrarCallbackData*>(user_data), p1, p2);
  } catch (...) {
    return -1;
  }
}

int unrar_version() { return RARGetDllVersion(); }

// ---- The open archive ----

struct UnrarArchive::Record {
  RARHeaderDataEx header{};
};

UnrarArchive::~UnrarArchive() {
  // The handle is closed before the gate opens, so no other archive can be opened while this one
  // still is. `callback_` is destroyed only after this body, so it is still valid during the
  // close.
  if (handle_) RARCloseArchive(handle_);
  leave_gate();
}

int UnrarArchive::read_header() {
  RARHeaderDataEx& h = record_->header;
  h.CmtBuf = nullptr;
  h.CmtBufSize = 0;
  // Empties the link name, so that a header without a link target does not show the previous
  // one's.
  links_[0] = 0;
  h.RedirName = links_.data();
  h.RedirNameSize = static_cast<unsigned>(links_.size());
  return RARReadHeaderEx(handle_, &h);
}

UnrarHeader UnrarArchive::header() const {
  const RARHeaderDataEx& h = record_->header;
  UnrarHeader out;
  out.flags = h.Flags;
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  out.pack_size = uint64_t{h.PackSizeHigh} << 32 | h.PackSize;
  out.unpacked_size = uint64_t{h.UnpSizeHigh} << 32 | h.UnpSize;
  out.crc = h.FileCRC;
  out.hash_type = h.HashType;
  out.redir_type = h.RedirType;
  out.name = text_of(h.FileNameW, sizeof(h.FileNameW) / sizeof(wchar_t));
  out.redir_name = text_of(links_.data(), links_.size());
  return out;
}

int UnrarArchive::process(Process op) { return RARProcessFileW(handle_, static_cast<int>(op), nullptr, nullptr); }

void UnrarArchive::install_sink(const Sender& sender) {
  std::lock_guard lk(callback_->sink_lock);
  callback_->sink = &sender;
}

void UnrarArchive::clear_sink() {
  std::lock_guard lk(callback_->sink_lock);
  callback_->sink = nullptr;
}

std::optional<fs::path> UnrarArchive::last_failed_volume() const { return callback_->last_asked; }

Result<std::unique_ptr<UnrarArchive>> open_unrar(const fs::path& volume, OpenMode mode,
                                                 const std::optional<std::string>& password, size_t first_file,
                                                 std::shared_ptr<const VolumeMap> volume_map) {
  enter_gate();
  // From here the archive object opens the gate again when it goes.
  std::unique_ptr<UnrarArchive> a(new UnrarArchive());
  const std::string& path = volume.native();
  if (path.find('\0') != std::string::npos)
    return fail(Error::io(IoKind::InvalidInput, "the path holds a NUL byte").context("the volume's name"));
  // Filled before the open, because UnRAR may already call back for a password or a volume while
  // opening.
  a->callback_ = std::make_unique<UnrarCallbackData>();
  if (password) a->callback_->password = to_wide(*password);
  a->callback_->volume_map = std::move(volume_map);

  std::string name = path;
  RAROpenArchiveDataEx open{};
  open.ArcName = name.data();
  open.OpenMode = static_cast<unsigned>(mode);
  open.Callback = &unrar_callback;
  // UnRAR hands this raw pointer back as `user_data` on each call. The data is on the heap and
  // owned by the archive, so its address stays the same.
  open.UserData = reinterpret_cast<LPARAM>(a->callback_.get());
  a->handle_ = RAROpenArchiveEx(&open);
  if (!a->handle_ || open.OpenResult != 0) {
    // A null handle may come with a result of 0, which would read as success, so it is reported as
    // unknown.
    const int code = static_cast<int>(open.OpenResult);
    return fail(unrar_error_text(code == 0 ? ERAR_UNKNOWN : code, false).context("UnRAR could not open {}", path));
  }
  a->record_ = std::make_unique<UnrarArchive::Record>();
  a->links_.assign(NAME_BUFFER, 0);
  a->next_file = first_file;
  return a;
}

}  // namespace kestrune::inline archive::rar
