// What a Linux control group allows the process: the CPU quota that a
// container or a CI runner sets, which the CPU affinity does not show.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The cores that the CPU quota of the process's cgroup and of each cgroup
// above it come to, the least of them, rounded up: cgroup v2's `cpu.max`,
// v1's `cpu.cfs_quota_us` over `cpu.cfs_period_us`. 0 where none is set.
// `read` gives a file's contents, or "" where it cannot be read; the files
// are /proc/self/cgroup, /proc/self/mountinfo and those below the mounts
// of the cgroup file systems that the latter names.
size_t cgroupCpuQuota(const std::function<std::string(const std::string& path)>& read);
