#include "postprocess.h"

#include <algorithm>
#include <cstring>
#include <new>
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

namespace {

// The first ",omitempty" at or after `pos`. memchr for its final 'y' rather
// than a search for its comma: generated tags are full of commas, and one
// memchr call per comma was most of the removal's time.
size_t findOption(std::string_view text, size_t pos) {
  constexpr size_t kLast = kOption.size() - 1;
  for (size_t at = pos + kLast; at < text.size(); ++at) {
    const void* y = memchr(text.data() + at, 'y', text.size() - at);
    if (!y) break;
    at = static_cast<size_t>(static_cast<const char*>(y) - text.data());
    if (text.substr(at - kLast, kLast) == kOption.substr(0, kLast)) return at - kLast;
  }
  return std::string_view::npos;
}

}  // namespace

Status removeOmitempty(std::string_view text, size_t chunk, const std::function<Status(std::string_view)>& sink) {
  // Stretches between occurrences gather in `scratch`; a whole chunk without
  // an occurrence goes straight from `text`.
  std::string scratch;
  scratch.reserve(chunk);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t hit = findOption(text, pos);
    const size_t stop = hit == std::string_view::npos ? text.size() : hit;
    while (pos < stop) {
      if (scratch.empty() && stop - pos >= chunk) {
        if (Status st = sink(text.substr(pos, chunk)); !st) return st;
        pos += chunk;
        continue;
      }
      size_t n = std::min(stop - pos, chunk - scratch.size());
      scratch.append(text.data() + pos, n);
      pos += n;
      if (scratch.size() == chunk) {
        if (Status st = sink(scratch); !st) return st;
        scratch.clear();
      }
    }
    if (hit != std::string_view::npos) pos = hit + kOption.size();
  }
  if (!scratch.empty()) return sink(scratch);
  return {};
}

namespace {

// About a megabyte a write: few system calls, little memory beside the file.
constexpr size_t kChunk = 1 << 20;

// The new text written over the old from the start, then the file cut to
// its length. The old text stays in memory until then: after a failure it
// goes back over what was written (the rest of the file still holds it),
// and the file is as it was.
Status rewrite(File& file, std::string_view old) {
  uint64_t written = 0;
  Status st = removeOmitempty(old, kChunk, [&](std::string_view piece) {
    size_t done = 0;
    Status w = writeAt(file, written, piece, done);
    written += done;
    return w;
  });
  if (st) st = truncateFile(file, written);
  if (st) return {};
  size_t done = 0;
  Status undo = writeAt(file, 0, old.substr(0, written), done);
  return undo ? st : fail(st.error() + "; " + undo.error());
}

}  // namespace

Status handleFile(const std::string& path) {
  printLine("正在处理文件:", path);
  Expected<File> file = openForRewrite(path);
  if (!file) return fail(file.error());
  Expected<Bytes> content = readAll(*file);
  if (!content) {
    (void)closeFile(*file);
    return fail(content.error());
  }
  // A request to end waits until the file is whole again.
  holdTermination();
  Status st;
  try {
    st = rewrite(*file, content->view());
  } catch (const std::bad_alloc&) {
    // Only the scratch buffer, before anything is written.
    st = fail("write " + path + ": " + outOfMemoryText());
  }
  Status closed = closeFile(*file);
  releaseTermination();
  if (!st) return st;
  return closed;
}
