#include "core/base/sha.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;

TEST(Sha256, PublishedVectors) {
  struct Row {
    std::string in;
    const char* hex;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& r : rows) EXPECT_EQ(sha::to_hex(sha::digest(r.in)), r.hex) << r.in.size();
}

TEST(Sha256, IncrementalEqualsOneShot) {
  std::string data;
  for (uint32_t i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31u + 7));
  sha::Hasher h;
  for (size_t at = 0; at < data.size(); at += 777) h.update(std::string_view(data).substr(at, 777));
  EXPECT_EQ(h.finish(), sha::digest(data));
  // The hasher starts over after finish.
  h.update("abc");
  EXPECT_EQ(sha::to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HexIsLowerCaseHighDigitFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(sha::to_hex(bytes, 4), "000fa5ff");
}

// A file's bytes hashed in pieces of a MiB, as a road hashes what it writes.
TEST(Sha256, FileDigestMatchesTheSystemTool) {
  TempDir dir;
  std::string data;
  for (uint32_t i = 0; i < 3000000; ++i) data.push_back(static_cast<char>((i * 7919u) >> 3));
  write_file(dir / "f.bin", data);
  const std::string bytes = read_file(dir / "f.bin");
  sha::Hasher h;
  for (size_t at = 0; at < bytes.size(); at += size_t{1} << 20)
    h.update(bytes.data() + at, std::min(bytes.size() - at, size_t{1} << 20));
  const sha::Digest d = h.finish();
  Ran r = run("sha256sum " + sh_quote((dir / "f.bin").string()) + " | cut -c1-64");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(sha::to_hex(d) + "\n", r.output);
  EXPECT_EQ(d, sha::digest(data));
}

// A worker thread that has hashed, ending while the process ends: its own
// state of the crypto library is freed, not kept once the library has let go
// of the thread keys. Seen by the leak check of the sanitized build.
TEST(Sha256, AThreadEndingAtTheEndOfTheProcessFreesItsState) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only the leak check sees it";
#else
  if (std::getenv("KESTRUNE_LATE_THREAD")) {
    static std::atomic<bool> hashed{false}, end{false};
    static std::thread late;
    // Registered before the library starts, so that it runs after any cleanup the library registers.
    std::atexit([] {
      end = true;
      late.join();
    });
    late = std::thread([] {
      (void)sha::digest("x");
      hashed = true;
      while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!hashed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const Ran r = run("KESTRUNE_LATE_THREAD=1 " + sh_quote(self) +
                    " --gtest_filter=Sha256.AThreadEndingAtTheEndOfTheProcessFreesItsState");
  EXPECT_EQ(r.status, 0) << r.output;
#endif
}
