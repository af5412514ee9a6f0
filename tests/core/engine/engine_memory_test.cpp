// What a decoded batch holds per file, counted by this program's own
// operator new: one solid block of a million tiny files is one batch, so
// each file's records must stay small.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/commit.hpp"
#include "support/allocations.hpp"

using namespace kestrune;

namespace {

constexpr size_t N = 50000;
constexpr size_t PATH = 40;

std::string path_of(size_t i) {
  std::string p = "/home/someone/out/f" + std::to_string(10000 + i / 1000) + "/t" + std::to_string(1000000 + i);
  p.resize(PATH, 'x');
  return p;
}

// The files a batch made are the bytes of their paths, and the list gives
// them back in order, also after lists are joined.
TEST(EngineMemory, TheFilesABatchMadeCostTheirPathsOnly) {
  const size_t before = testing_support::allocated();
  engine::BatchOutput out;
  for (size_t i = 0; i < N; ++i) out.made.push_back(path_of(i));
  const size_t held = testing_support::allocated() - before;
  EXPECT_LE(held, N * (PATH + 1) + (size_t{1} << 17)) << held << " bytes for " << N << " paths";

  engine::BatchOutput more;
  more.made.push_back(path_of(N));
  more.made.push_back(std::string(100000, 'y'));  // longer than a block
  more.made.push_back("");
  more.made.push_back(path_of(N + 1));
  for (const std::string_view p : more.made) out.made.push_back(std::string(p));
  ASSERT_EQ(out.made.size(), N + 4);
  size_t i = 0;
  for (const std::string_view p : out.made) {
    const std::string want = i < N + 1    ? path_of(i)
                             : i == N + 1 ? std::string(100000, 'y')
                             : i == N + 2 ? ""
                                          : path_of(N + 1);
    ASSERT_EQ(p, want) << i;
    ASSERT_EQ(p.data()[p.size()], '\0') << i;
    ++i;
  }
  EXPECT_EQ(i, N + 4);
}

}  // namespace
