// Threads: the UnRAR library's stream runs on a thread of its own; the TSan build runs this suite.
// The layer over the UnRAR library: archives made by `rar` listed and decoded
// through it, the decoded blocks carried over the bounded channel, a reader
// that goes away cancelling UnRAR, passwords, volumes asked for through the
// map, the gate that lets one archive be open at a time, and the callback's
// answers to each message.
#include "core/archive/rar/unrar.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/rar/crypt.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// UnRAR's callback messages and volume modes, as its interface numbers them.
constexpr unsigned CHANGE_VOLUME = 0, PROCESS_DATA = 1, NEED_PASSWORD = 2, CHANGE_VOLUME_W = 3, NEED_PASSWORD_W = 4;
constexpr long ASK = 0, NOTIFY = 1;

class Unrar : public ::testing::Test {
 protected:
  void SetUp() override { NEED_TOOLS("rar"); }
  static const TempDir& dir() {
    static TempDir d;
    static bool made = false;
    if (!made) {
      made = true;
      fs::create_directories(d / "src" / "sub");
      write_file(d / "src" / "a.txt", "hello\n");
      write_file(d / "src" / "sub" / "b.bin", testing_support::random_bytes(300000, 1));
      fs::create_symlink("a.txt", d / "src" / "link");
      write_file(d / "src" / "big.bin", testing_support::random_bytes(2500000, 2));
      write_file(d / "src" / "many.bin", testing_support::random_bytes(12000000, 3));
      const std::string src = sh_quote((d / "src").string());
      auto r = run("cd " + src +
                   " && rar a -ma5 -ol -idq ../t.rar a.txt sub link && rar a -ma5 -hpsecret -idq ../e.rar a.txt" +
                   " && rar a -ma5 -m0 -v1m -idq ../v.rar big.bin && rar a -ma5 -m0 -idq ../c.rar many.bin");
      EXPECT_EQ(r.status, 0) << r.output;
    }
    return d;
  }
};

std::vector<rar::UnrarHeader> list(rar::UnrarArchive& a, int* end_code = nullptr) {
  std::vector<rar::UnrarHeader> out;
  for (;;) {
    int code = a.read_header();
    if (code != 0) {
      if (end_code) *end_code = code;
      return out;
    }
    out.push_back(a.header());
    EXPECT_EQ(a.process(rar::Process::Skip), 0);
  }
}

TEST_F(Unrar, ListsWhatRarWrote) {
  auto a = rar::open_unrar(dir() / "t.rar", rar::OpenMode::List, std::nullopt, 0, nullptr);
  ASSERT_TRUE(a) << display(a.error());
  int end = 0;
  std::map<std::string, rar::UnrarHeader> got;
  for (const rar::UnrarHeader& h : list(**a, &end)) got[h.name] = h;
  EXPECT_EQ(end, rar::END_OF_ARCHIVE);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["a.txt"].unpacked_size, 6u);
  EXPECT_EQ(got["sub/b.bin"].unpacked_size, 300000u);
  EXPECT_TRUE(got["sub"].flags & rar::DIRECTORY);
  EXPECT_FALSE(got["a.txt"].flags & rar::DIRECTORY);
  EXPECT_EQ(got["link"].redir_name, "a.txt");
  EXPECT_EQ(got["link"].redir_type, 1u);  // a Unix symbolic link
}

// Decodes the archive's file `name` through the channel; the bytes.
std::string decode(rar::UnrarArchive& a, const std::string& name, int* code_out) {
  for (;;) {
    EXPECT_EQ(a.read_header(), 0);
    if (a.header().name == name) break;
    EXPECT_EQ(a.process(rar::Process::Skip), 0);
  }
  rar::ChannelEnds ends = rar::make_channel();
  int code = -1;
  std::thread t([&, sender = std::move(ends.sender)] {
    a.install_sink(sender);
    code = a.process(rar::Process::Test);
    a.clear_sink();
  });
  std::string out;
  while (auto m = ends.receiver.receive()) {
    if (auto* b = std::get_if<rar::DataBlock>(&*m)) out.append(b->bytes.begin(), b->bytes.end());
  }
  t.join();
  *code_out = code;
  return out;
}

TEST_F(Unrar, DecodedBlocksComeThroughTheChannel) {
  auto a = rar::open_unrar(dir() / "t.rar", rar::OpenMode::Extract, std::nullopt, 0, nullptr);
  ASSERT_TRUE(a) << display(a.error());
  int code = -1;
  EXPECT_TRUE(decode(**a, "sub/b.bin", &code) == read_file(dir() / "src" / "sub" / "b.bin"));
  EXPECT_EQ(code, 0);
}

TEST_F(Unrar, AReaderThatGoesAwayCancelsUnrar) {
  // A file UnRAR hands over in many blocks.
  auto a = rar::open_unrar(dir() / "c.rar", rar::OpenMode::Extract, std::nullopt, 0, nullptr);
  ASSERT_TRUE(a) << display(a.error());
  ASSERT_EQ((*a)->read_header(), 0);
  std::optional<rar::ChannelEnds> ends(rar::make_channel());
  int code = 0;
  std::thread t([&, sender = std::move(ends->sender)] {
    (*a)->install_sink(sender);
    code = (*a)->process(rar::Process::Test);
    (*a)->clear_sink();
  });
  // The first block, then the reader is gone: UnRAR's next send is refused.
  auto first = ends->receiver.receive();
  ASSERT_TRUE(first);
  ends.reset();
  t.join();
  EXPECT_NE(code, 0);
}

// A holding channel takes a whole file from UnRAR on one thread, with no
// reader yet; a file larger than it holds is cut off one block past it, so
// the reader still sees more than it expected, and UnRAR is cancelled.
TEST_F(Unrar, AHoldingChannelTakesTheWholeFileAndNoMore) {
  const std::string whole = read_file(dir() / "src" / "sub" / "b.bin");
  struct Case {
    const char* archive;
    uint64_t holding;
    bool complete;
  };
  for (const Case& c : {Case{"t.rar", whole.size(), true}, Case{"c.rar", 10, false}}) {
    SCOPED_TRACE(c.archive);
    auto a = rar::open_unrar(dir() / c.archive, rar::OpenMode::Extract, std::nullopt, 0, nullptr);
    ASSERT_TRUE(a) << display(a.error());
    if (c.complete)
      for (;;) {
        ASSERT_EQ((*a)->read_header(), 0);
        if ((*a)->header().name == "sub/b.bin") break;
        ASSERT_EQ((*a)->process(rar::Process::Skip), 0);
      }
    else ASSERT_EQ((*a)->read_header(), 0);
    rar::ChannelEnds ends = rar::make_holding_channel(c.holding);
    int code = -1;
    {
      rar::Sender sender = std::move(ends.sender);
      (*a)->install_sink(sender);
      code = (*a)->process(rar::Process::Test);
      (*a)->clear_sink();
      EXPECT_TRUE(sender.send(rar::DecodeEnd{}));
    }
    std::string out;
    bool ended = false;
    while (auto m = ends.receiver.receive()) {
      if (auto* b = std::get_if<rar::DataBlock>(&*m)) out.append(b->bytes.begin(), b->bytes.end());
      ended = std::holds_alternative<rar::DecodeEnd>(*m);
    }
    EXPECT_TRUE(ended);
    if (c.complete) {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(out == whole);
    } else {
      EXPECT_NE(code, 0);
      EXPECT_GT(out.size(), c.holding);
      EXPECT_LT(out.size(), read_file(dir() / "src" / "many.bin").size());
    }
  }
}

TEST_F(Unrar, Passwords) {
  struct Case {
    const char* what;
    std::optional<std::string> password;
    int want;  // of the first header's read
  };
  const Case cases[] = {{"none", std::nullopt, 22}, {"a wrong one", "wrong", 24}, {"the right one", "secret", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = rar::open_unrar(dir() / "e.rar", rar::OpenMode::Extract, c.password, 0, nullptr);
    if (!a) {
      // UnRAR may already refuse at opening.
      EXPECT_NE(c.want, 0) << display(a.error());
      continue;
    }
    const int code = (*a)->read_header();
    EXPECT_EQ(code, c.want);
    if (code == 22) {
      EXPECT_TRUE(find<PasswordNeeded>(rar::unrar_error_text(code, false)));
    }
    if (code == 24) {
      EXPECT_TRUE(find<WrongPassword>(rar::unrar_error_text(code, false)));
    }
    if (code == 0) {
      EXPECT_EQ((*a)->header().name, "a.txt");
    }
  }
  auto a = rar::open_unrar(dir() / "e.rar", rar::OpenMode::Extract, std::string("secret"), 0, nullptr);
  ASSERT_TRUE(a);
  int code = -1;
  EXPECT_EQ(decode(**a, "a.txt", &code), "hello\n");
  EXPECT_EQ(code, 0);
}

TEST_F(Unrar, VolumesAreAskedForThroughTheMap) {
  // The later volumes moved elsewhere: only the map tells UnRAR where.
  const fs::path away = dir() / "away";
  fs::create_directories(away);
  for (const char* v : {"v.part2.rar", "v.part3.rar"})
    if (fs::exists(dir() / v)) fs::rename(dir() / v, away / v);
  const std::vector<fs::path> paths = {dir() / "v.part1.rar", away / "v.part2.rar", away / "v.part3.rar"};
  auto map = rar::volume_name_map(paths);
  ASSERT_TRUE(map) << display(map.error());
  auto a = rar::open_unrar(paths[0], rar::OpenMode::Extract, std::nullopt, 0,
                           std::make_shared<const rar::VolumeMap>(std::move(*map)));
  ASSERT_TRUE(a) << display(a.error());
  int code = -1;
  EXPECT_TRUE(decode(**a, "big.bin", &code) == read_file(dir() / "src" / "big.bin"));
  EXPECT_EQ(code, 0);
  a->reset();
  // Without the map, UnRAR cannot find them.
  auto lost = rar::open_unrar(paths[0], rar::OpenMode::Extract, std::nullopt, 0, nullptr);
  ASSERT_TRUE(lost);
  EXPECT_NE(decode(**lost, "big.bin", &code).size(), read_file(dir() / "src" / "big.bin").size());
  EXPECT_NE(code, 0);
}

TEST_F(Unrar, TheGateLetsOneArchiveBeOpenAtATime) {
  auto first = rar::open_unrar(dir() / "t.rar", rar::OpenMode::List, std::nullopt, 0, nullptr);
  ASSERT_TRUE(first);
  std::atomic<bool> opened{false};
  std::thread second([&] {
    auto a = rar::open_unrar(dir() / "t.rar", rar::OpenMode::List, std::nullopt, 0, nullptr);
    EXPECT_TRUE(a);
    opened = true;
  });
  while (rar::unrar_gate_waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(opened.load());
  first->reset();
  second.join();
  EXPECT_TRUE(opened.load());
  // A failed opening opens the gate again.
  EXPECT_FALSE(rar::open_unrar(dir() / "missing.rar", rar::OpenMode::List, std::nullopt, 0, nullptr));
  EXPECT_TRUE(rar::open_unrar(dir() / "t.rar", rar::OpenMode::List, std::nullopt, 0, nullptr));
}

TEST(UnrarCallback, AnswersEachMessage) {
  rar::UnrarCallbackData data;
  const long user = reinterpret_cast<long>(&data);
  std::vector<wchar_t> buf(8, L'x');
  const long p1 = reinterpret_cast<long>(buf.data());
  // No password: every request is refused.
  EXPECT_EQ(rar::unrar_callback(NEED_PASSWORD_W, user, p1, 8), -1);
  data.password = rar::to_wide("päss-wörd-long");
  EXPECT_EQ(rar::unrar_callback(NEED_PASSWORD, user, p1, 8), -1);
  EXPECT_EQ(rar::unrar_callback(NEED_PASSWORD_W, user, p1, 0), -1);
  // A password longer than the buffer: its first 7 characters, then the 0.
  EXPECT_EQ(rar::unrar_callback(NEED_PASSWORD_W, user, p1, 8), 1);
  EXPECT_EQ(std::wstring(buf.data()), L"päss-wö");
  // Volumes without a map: notified ones are fine, asked-for ones are not.
  EXPECT_EQ(rar::unrar_callback(CHANGE_VOLUME, user, 0, NOTIFY), 1);
  EXPECT_EQ(rar::unrar_callback(CHANGE_VOLUME, user, 0, ASK), -1);
  EXPECT_EQ(rar::unrar_callback(CHANGE_VOLUME_W, user, p1, ASK), -1);
  // Data with no sink is taken and dropped; a message UnRAR may add, 0.
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(rar::unrar_callback(PROCESS_DATA, user, reinterpret_cast<long>(bytes), 3), 1);
  EXPECT_EQ(rar::unrar_callback(99, user, 0, 0), 0);
  // With a sink: a copy goes on the channel; once the reader is gone, -1.
  rar::ChannelEnds ends = rar::make_channel();
  data.sink = &ends.sender;
  {
    rar::Receiver receiver = std::move(ends.receiver);
    EXPECT_EQ(rar::unrar_callback(PROCESS_DATA, user, reinterpret_cast<long>(bytes), 3), 1);
    auto m = receiver.receive();
    ASSERT_TRUE(m && std::holds_alternative<rar::DataBlock>(*m));
    EXPECT_EQ(std::get<rar::DataBlock>(*m).bytes, std::vector<uint8_t>({1, 2, 3}));
  }
  EXPECT_EQ(rar::unrar_callback(PROCESS_DATA, user, reinterpret_cast<long>(bytes), 3), -1);
  data.sink = nullptr;
}

TEST(UnrarCallback, AMappedPathTooLongForUnrarsBufferIsRefused) {
  TempDir d;
  // UnRAR's buffer holds 2048 characters with the 0: a path of 2048 or more
  // must not be written into it.
  const std::string deep = (d / std::string(1990, 'd')).string();
  for (size_t extra : {size_t{2047}, size_t{2048}, size_t{3000}}) {
    SCOPED_TRACE(extra);
    std::string path = deep;
    path.resize(extra - std::string("/v.part2.rar").size(), 'd');
    path += "/v.part2.rar";
    ASSERT_EQ(rar::to_wide(path).size(), extra);
    auto map = rar::volume_name_map(std::vector<fs::path>{fs::path(path)});
    ASSERT_TRUE(map);
    rar::UnrarCallbackData data;
    data.volume_map = std::make_shared<const rar::VolumeMap>(std::move(*map));
    std::vector<wchar_t> buf(4096, L'#');
    const std::wstring asked = L"v.part2.rar";
    std::copy(asked.begin(), asked.end(), buf.begin());
    buf[asked.size()] = 0;
    const int answer =
        rar::unrar_callback(CHANGE_VOLUME_W, reinterpret_cast<long>(&data), reinterpret_cast<long>(buf.data()), ASK);
    if (extra < 2048) {
      EXPECT_EQ(answer, 1);
      EXPECT_EQ(buf[extra], 0);
    } else {
      EXPECT_EQ(answer, -1);
      EXPECT_EQ(buf[2047], L'#');  // nothing written past what UnRAR has
    }
  }
}

}  // namespace
