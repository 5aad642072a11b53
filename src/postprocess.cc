#include "postprocess.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "output.h"
#include "platform.h"

namespace {

constexpr std::string_view kSuffix = ".pb.go";
constexpr std::string_view kOption = ",omitempty";

// The time to beat at first, earlier than any file's: 00:00:00 UTC, 1 January of year 1.
constexpr FileTime kZeroTime{-62135596800, 0};

// A directory being walked: its sorted entries and the next one to visit.
struct Level {
  std::string path;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

struct Search {
  std::string ignoreDir;
  std::string latestFile;
  FileTime latestTime = kZeroTime;
  // The open directories, innermost last. Kept on the heap rather than in
  // recursion: a deep tree must not run out of stack (a megabyte or two on
  // Windows).
  std::vector<Level> levels;
};

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Visits one entry: a candidate file is weighed, a directory is listed and
// its entries queued for the walk.
Status visit(Search& s, const std::string& path, std::string_view name, bool isDir) {
  if (!isDir) {
    if (!name.ends_with(kSuffix)) return {};
    Expected<FileInfo> info = fileInfo(path);
    if (!info) return fail(info.error());
    if (info->mtime > s.latestTime) {
      s.latestTime = info->mtime;
      s.latestFile = path;
    }
    return {};
  }
  // A test on the text: "api", "apiv2" and "api_gen" are all left out.
  if (path.starts_with(s.ignoreDir)) return {};

  Expected<std::vector<DirEntry>> entries = listDir(path);
  if (!entries) return fail(entries.error());
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  s.levels.push_back(Level{path, std::move(*entries)});
  return {};
}

// Depth first from `root`: each directory's whole subtree before its next sibling.
Status walk(Search& s, const std::string& root, bool rootIsDir) {
  if (Status st = visit(s, root, baseName(root), rootIsDir); !st) return st;
  while (!s.levels.empty()) {
    Level& level = s.levels.back();
    if (level.next == level.entries.size()) {
      s.levels.pop_back();
      continue;
    }
    // Copied out: visiting may grow `levels` and move `level`.
    DirEntry e = std::move(level.entries[level.next++]);
    if (Status st = visit(s, joinPath(level.path, e.name), e.name, e.isDir); !st) return st;
  }
  return {};
}

}  // namespace

Expected<std::string> findLatestPBGoFile(const std::string& root) {
  Search s;
  s.ignoreDir = joinPath(root, "api");
  Expected<FileInfo> rootInfo = fileInfo(root);
  if (!rootInfo) return fail(rootInfo.error());
  if (Status st = walk(s, root, rootInfo->isDir); !st) return fail(st.error());
  if (s.latestFile.empty()) return fail("未找到 .pb.go 文件");
  return s.latestFile;
}

void removeOmitempty(std::string& text) {
  // Compacts in place: each stretch between two occurrences moves down once.
  const std::string_view view = text;
  size_t read = 0;
  size_t write = 0;
  while (read < view.size()) {
    size_t hit = view.find(kOption, read);
    size_t stop = hit == std::string_view::npos ? view.size() : hit;
    if (write != read) memmove(text.data() + write, text.data() + read, stop - read);
    write += stop - read;
    read = hit == std::string_view::npos ? view.size() : hit + kOption.size();
  }
  text.resize(write);
}

Status handleFile(const std::string& path) {
  printLine("正在处理文件:", path);
  Expected<std::string> content = readFile(path);
  if (!content) return fail(content.error());
  removeOmitempty(*content);
  return writeFile(path, *content);
}
