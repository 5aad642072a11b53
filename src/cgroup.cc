#include "cgroup.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(std::string_view s, char by) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t end = s.find(by, at);
    out.emplace_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

bool hasItem(std::string_view list, std::string_view item) {
  const std::vector<std::string> items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A number at the start of `s`, or -1.
long long number(std::string_view s) {
  long long n = -1;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// One mount of a cgroup file system: the cgroup shown at its mount point.
struct Mount {
  std::string root, point;
};

// The directory of the cgroup at `path` (as /proc/self/cgroup gives it)
// below `mount`. A path outside the mount's root is a cgroup namespace's
// own root, which the mount point shows.
std::string dirOf(const Mount& mount, const std::string& path) {
  if (mount.root == "/") return mount.point + (path == "/" ? "" : path);
  if (path.starts_with(mount.root)) return mount.point + path.substr(mount.root.size());
  return mount.point;
}

// Cores for `quota` microseconds of CPU time in every `period`; 0 for none.
size_t coresFor(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<size_t>((quota + period - 1) / period);
}

}  // namespace

size_t cgroupCpuQuota(const std::function<std::string(const std::string& path)>& read) {
  // /proc/self/mountinfo: "id parent dev root point options... - type source superoptions".
  Mount v1, v2;
  std::istringstream mounts(read("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    if (dash[1] == "cgroup2" && v2.point.empty()) v2 = Mount{f[3], f[4]};
    if (dash[1] == "cgroup" && hasItem(dash[3], "cpu") && v1.point.empty()) v1 = Mount{f[3], f[4]};
  }
  // /proc/self/cgroup: "id:controllers:path", "0::path" for cgroup v2.
  std::string v1Path, v2Path;
  std::istringstream groups(read("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.starts_with("0::")) v2Path = path;
    if (hasItem(controllers, "cpu")) v1Path = path;
  }

  size_t least = 0;
  auto take = [&](size_t cores) {
    if (cores != 0 && (least == 0 || cores < least)) least = cores;
  };
  // The cgroup's directory and each above it up to the mount point.
  auto eachUp = [](const Mount& mount, const std::string& path, const std::function<void(const std::string&)>& at) {
    if (mount.point.empty() || path.empty()) return;
    for (std::string dir = dirOf(mount, path);; dir.resize(dir.rfind('/'))) {
      at(dir);
      if (dir.size() <= mount.point.size() || dir.rfind('/') == std::string::npos) return;
    }
  };
  eachUp(v2, v2Path, [&](const std::string& dir) {
    // "max 100000" where no quota is set, else "QUOTA PERIOD".
    const std::string max = read(dir + "/cpu.max");
    const size_t space = max.find(' ');
    if (space != std::string::npos) take(coresFor(number(max), number(std::string_view(max).substr(space + 1))));
  });
  eachUp(v1, v1Path, [&](const std::string& dir) {
    take(coresFor(number(read(dir + "/cpu.cfs_quota_us")), number(read(dir + "/cpu.cfs_period_us"))));
  });
  return least;
}
