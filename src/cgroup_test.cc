/*
 * Feeds cgroupCpuQuota a table of made-up /proc and /sys files and compares the number of cores it
 * returns. Each row maps paths to contents and a lambda over that map answers the reads, so the
 * result does not depend on the cgroups of the machine that runs the test. The rows cover both
 * cgroup versions, rounding, a quota set on a parent, and mounts that show only part of the tree.
 */
#include "cgroup.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CgroupCpuQuota, CoresOfTheLeastQuotaAbove) {
  // The files as Linux shows them, made up for each case.
  const std::string v2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // Both mounts have the type cgroup, so the options after the source tell them apart: the quota
  // is looked up where cpu is a whole item of that list, which cpuset is not. The comma in the
  // first mount point is part of the directory's name.
  const std::string v1Mounts =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    // Rounded up: 150000 over 100000 is (150000 + 99999) / 100000 = 2. Zero means that no quota
    // was found.
    size_t want;
  } cases[] = {
      {"no cgroup files at all (not Linux, or /proc not mounted)", {}, 0},
      {"v2 without a quota",
       {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/ci/job\n"}, {"/sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"}},
       0},
      {"v2, two cores",
       {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/ci/job\n"}, {"/sys/fs/cgroup/ci/job/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a share of a core is one",
       {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/cpu.max", "50000 100000\n"}}, 1},
      {"v2, one and a half cores are two",
       {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/cpu.max", "150000 100000\n"}}, 2},
      {"v2, the parent's quota is less",
       {{"/proc/self/mountinfo", v2Mount},
        {"/proc/self/cgroup", "0::/ci/job\n"},
        {"/sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/ci/cpu.max", "300000 100000\n"}},
       3},
      {"v2 in a cgroup namespace: the mount shows the process's own",
       {{"/proc/self/mountinfo", "30 23 0:26 /../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v1 without a quota",
       {{"/proc/self/mountinfo", v1Mounts},
        {"/proc/self/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/docker/abc\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, two cores",
       {{"/proc/self/mountinfo", v1Mounts},
        {"/proc/self/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/docker/abc\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 mounted at the container's own cgroup",
       {{"/proc/self/mountinfo", "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/proc/self/cgroup", "4:cpu:/docker/abc\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"a cpuset alone is no quota",
       {{"/proc/self/mountinfo", "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
        {"/proc/self/cgroup", "5:cpuset:/job\n"},
        {"/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/job/cpu.cfs_period_us", "100000\n"}},
       0},
  };
  for (const Case& c : cases) {
    // A path missing from the map reads as empty, like an unreadable file. Rows rely on this: the
    // walk up from /ci/job also asks for cpu.max in /ci and at the mount point, and empty text
    // there adds no quota.
    auto read = [&](const std::string& path) {
      auto it = c.files.find(path);
      return it == c.files.end() ? std::string() : it->second;
    };
    EXPECT_EQ(cgroupCpuQuota(read), c.want) << c.what;
  }
}

}  // namespace
