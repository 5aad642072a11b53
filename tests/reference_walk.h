// A plain version of the search, for tests to check the tool's against:
// the walk in order on one thread, and the choice as the rule words it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"

// A ".pb.go" file as a walk in order meets it.
struct ReferenceFile {
  std::string path, name;
  FileInfo info;
};

// Every ".pb.go" below the directory `dir` (written with the system's
// separator) in walk order, one thread and no cleverness: depth first, each
// directory's entries sorted by their names' bytes, a directory's subtree
// before its next sibling, links not followed, each directory whose path
// begins with `ignoreDir` left out. Times are read by the tool's fileInfo.
inline void referenceWalk(const std::string& dir, const std::string& ignoreDir, std::vector<ReferenceFile>& out) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(std::u8string(dir.begin(), dir.end())))) {
    const std::u8string name = e.path().filename().u8string();
    entries.emplace_back(std::string(name.begin(), name.end()), e.symlink_status().type() == fs::file_type::directory);
  }
  std::sort(entries.begin(), entries.end());
  const char sep = static_cast<char>(fs::path::preferred_separator);
  for (const auto& [name, isDir] : entries) {
    const std::string path = dir + sep + name;
    if (isDir) {
      if (!path.starts_with(ignoreDir)) referenceWalk(path, ignoreDir, out);
    } else if (name.ends_with(".pb.go")) {
      Expected<FileInfo> info = fileInfo(path);
      if (info) out.push_back(ReferenceFile{path, name, *info});
    }
  }
}

// How many names from the end of import path `goPackage` the folder of
// `file` below `root` is made of, name by name as the system compares them;
// 0 where it is not all of such a trailing part.
inline size_t referenceGoPackageMatch(const std::string& root, const std::string& file, const std::string& goPackage) {
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  auto split = [](const std::string& s, char by) {
    std::vector<std::string> out;
    std::string name;
    for (char c : s + by) {
      if (c != by) {
        name += c;
      } else if (!name.empty() && name != ".") {
        out.push_back(name);
        name.clear();
      } else {
        name.clear();
      }
    }
    return out;
  };
  const size_t end = file.rfind(sep);
  if (end == std::string::npos || end <= root.size()) return 0;
  const std::vector<std::string> folder = split(file.substr(root.size() + 1, end - root.size() - 1), sep);
  const std::vector<std::string> pkg = split(goPackage, '/');
  if (folder.empty() || folder.size() > pkg.size()) return 0;
  for (size_t i = 0; i < folder.size(); ++i)
    if (!sameEntryName(folder[i], pkg[pkg.size() - folder.size() + i])) return 0;
  return folder.size();
}

// The search's choice as the rule says it, over `files` in walk order: of
// the files named `modelName` (as the system compares names), the newest of
// those that hz wrote (not in `before`, or changed), else the newest of
// them, where of those the ones in the folder that `goPackage` names most
// of (below `root`) come first, or, without a go_package, the one in the
// folder just below `root` named the whole `package`, dots and all; where
// none bears the name, the newest of all. One that the package names more
// closely than any that hz wrote comes before those. Of equal times the
// first met: a later file must be strictly newer to be chosen.
inline std::optional<std::string> referenceChoice(const std::vector<ReferenceFile>& files, const std::string& modelName,
                                                  const std::map<std::string, FileInfo>& before,
                                                  const std::string& root = {}, const std::string& goPackage = {},
                                                  const std::string& package = {}) {
  auto changed = [&](const ReferenceFile& f) {
    auto was = before.find(f.path);
    return was == before.end() || was->second.mtime != f.info.mtime || was->second.size != f.info.size ||
           !(was->second.id == f.info.id) || was->second.isLink != f.info.isLink;
  };
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  auto inPackageFolder = [&](const ReferenceFile& f) {
    const size_t end = f.path.rfind(sep);
    if (!f.path.starts_with(root + sep) || end == std::string::npos || end <= root.size()) return false;
    const std::string folder = f.path.substr(root.size() + 1, end - root.size() - 1);
    return folder.find(sep) == std::string::npos && sameEntryName(folder, package);
  };
  auto match = [&](const ReferenceFile& f) -> size_t {
    if (!goPackage.empty()) return referenceGoPackageMatch(root, f.path, goPackage);
    return !package.empty() && inPackageFolder(f) ? 1 : 0;
  };
  auto newest = [&](auto&& counts) -> const ReferenceFile* {
    const ReferenceFile* best = nullptr;
    size_t bestMatch = 0;
    for (const ReferenceFile& f : files) {
      if (!counts(f)) continue;
      const size_t m = sameEntryName(f.name, modelName) ? match(f) : 0;
      if (!best || m > bestMatch || (m == bestMatch && f.info.mtime > best->info.mtime)) {
        best = &f;
        bestMatch = m;
      }
    }
    return best;
  };
  auto named = [&](const ReferenceFile& f) { return sameEntryName(f.name, modelName); };
  const ReferenceFile* own = newest([&](const ReferenceFile& f) { return named(f) && changed(f); });
  const ReferenceFile* any = newest(named);
  // One that the package names more closely than any changed one is the
  // proto's, changed or not.
  if (own && match(*any) > match(*own)) own = any;
  const ReferenceFile* chosen = own ? own : any ? any : newest([](const ReferenceFile&) { return true; });
  if (!chosen) return std::nullopt;
  return chosen->path;
}
