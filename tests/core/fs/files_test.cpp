// Positioned reads that fill the whole buffer: from any offset, and the end
// of the file coming first as UnexpectedEof.
#include "core/fs/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs/platform.hpp"
#include "support/support.hpp"

using namespace kestrune;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(PreadExact, FillsFromTheOffsetOrFailsAtTheEnd) {
  TempDir dir;
  const std::string text = "0123456789abcdef";
  write_file(dir / "f", text);
  platform::Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Row {
    uint64_t offset;
    size_t n;
    bool whole;
  };
  const Row rows[] = {{0, 16, true},  {4, 6, true},   {15, 1, true},   {16, 0, true},
                      {10, 7, false}, {16, 1, false}, {1000, 1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.offset << "+" << r.n);
    std::vector<uint8_t> buf(r.n + 1, 0xEE);
    Result<void> got = platform::pread_exact(fd.get(), buf.data(), r.n, r.offset);
    if (r.whole) {
      ASSERT_TRUE(got) << display(got.error());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), text.substr(r.offset, r.n));
      EXPECT_EQ(buf[r.n], 0xEE);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(io_kind(got.error()), IoKind::UnexpectedEof);
      EXPECT_EQ(display(got.error()), "failed to fill whole buffer");
    }
  }
  std::vector<uint8_t> buf(4);
  Result<void> bad = platform::pread_exact(-1, buf.data(), buf.size(), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(os_errno(bad.error()), EBADF);
}

}  // namespace
