#include "support/usable_processors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

namespace native_kiv::support {
namespace {

struct CpuMax {
  std::string_view text;
  std::optional<unsigned> processors;
};

class CpuMaxTest : public testing::TestWithParam<CpuMax> {};

TEST_P(CpuMaxTest, GivesTheProcessorsTheQuotaKeepsBusy) {
  EXPECT_EQ(processors_in_cpu_max(GetParam().text), GetParam().processors) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, CpuMaxTest,
                         testing::Values(
                             // A container held to two processors, as the file holds it.
                             CpuMax{"200000 100000\n", 2U},
                             // Part of a processor is one, and more than a whole is the next one up.
                             CpuMax{"50000 100000\n", 1U}, CpuMax{"150000 100000", 2U}, CpuMax{"100001 100000\n", 2U},
                             // No quota.
                             CpuMax{"max 100000\n", std::nullopt},
                             // Nothing this program could trust.
                             CpuMax{"", std::nullopt}, CpuMax{"200000\n", std::nullopt},
                             CpuMax{"200000 0\n", std::nullopt}, CpuMax{"0 100000\n", std::nullopt},
                             CpuMax{"-1 100000\n", std::nullopt}, CpuMax{"2e5 100000\n", std::nullopt},
                             CpuMax{"200000 100000 7\n", std::nullopt}));

TEST(UnifiedCgroup, IsTheVersionTwoLineOfProcSelfCgroup) {
  EXPECT_EQ(unified_cgroup_in("0::/user.slice/session-2.scope\n"), "/user.slice/session-2.scope");
  // A hybrid system's lines for its version-one hierarchies come first.
  EXPECT_EQ(unified_cgroup_in("4:memory:/docker/abc\n1:cpu:/docker/abc\n0::/docker/abc\n"), "/docker/abc");
  EXPECT_EQ(unified_cgroup_in("0::/\n"), "/");
  // Version one alone: no such line.
  EXPECT_EQ(unified_cgroup_in("4:memory:/docker/abc\n1:cpu,cpuacct:/docker/abc\n"), std::nullopt);
  EXPECT_EQ(unified_cgroup_in(""), std::nullopt);
}

TEST(UsableProcessors, AreAtLeastOneAndNoMoreThanTheHostHas) {
  const unsigned usable = usable_processors();
  EXPECT_GE(usable, 1U);
  if (std::thread::hardware_concurrency() != 0) {
    EXPECT_LE(usable, std::thread::hardware_concurrency());
  }
}

}  // namespace
}  // namespace native_kiv::support
