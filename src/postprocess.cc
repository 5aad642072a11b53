#include "postprocess.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "console.h"
#include "errors.h"
#include "files.h"
#include "termination.h"

namespace {

constexpr std::string_view kSuffix = ".pb.go";
constexpr std::string_view kOption = ",omitempty";

// The time to beat at first, earlier than any file's: 00:00:00 UTC, 1 January of year 1.
constexpr FileTime kZeroTime{-62135596800, 0};

// What a listing keeps of an entry: only directories and candidates are kept.
struct DirEntry {
  std::string name;
  bool isDir = false;  // false for a link, whatever it points to
};

// A directory being walked: held open, with its entries still to visit.
struct Level {
  std::string path;
  bool clean = true;  // `path` in clean form: all but the root as given
  Dir dir;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// At most this many directories held open at once, so that a deep tree does
// not take every descriptor the process may have. Past it, or where the
// system runs out of them sooner, the shallowest let go, and the rest of
// each of those is walked by path.
constexpr size_t kHeldDirs = 64;

// What the walk does with each ".pb.go" file it meets.
using OnCandidate = std::function<void(const std::string& path, std::string_view name, const FileInfo& info)>;

struct Search {
  std::string ignoreDir;
  // Noting before hz: what cannot be read is passed over, not a failure,
  // and the files are met in no set order. Only files named `onlyName` are
  // weighed ("" for all).
  bool noting = false;
  std::string_view onlyName;
  OnCandidate onCandidate;
  // The directories being walked, innermost last. Kept on the heap rather
  // than in recursion: a deep tree must not run out of stack (a megabyte or
  // two on Windows).
  std::vector<Level> levels;
  // The levels before this one hold no handle any more; at most `maxHeld`
  // from there on do.
  size_t firstHeld = 0;
  size_t maxHeld = kHeldDirs;
};

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isCandidate(const Search& s, std::string_view name) {
  return name.ends_with(kSuffix) && (s.onlyName.empty() || sameEntryName(name, s.onlyName));
}

Status failure(const Search& s, const std::string& error) { return s.noting ? Status() : Status(fail(error)); }

// Lets go of the shallowest directory still held; false where none is.
bool releaseOne(Search& s) {
  while (s.firstHeld < s.levels.size() && !s.levels[s.firstHeld].dir.isOpen()) ++s.firstHeld;
  if (s.firstHeld == s.levels.size()) return false;
  s.levels[s.firstHeld++].dir.close();
  return true;
}

// Opens and lists directory `name` of the innermost level (the root where
// there is none) and makes it the innermost, keeping of its entries only
// the directories and the candidates, in byte order of names where the
// search needs an order.
Status enter(Search& s, std::string path, const std::string& name) {
  // A test on the text: "api", "apiv2" and "api_gen" are all left out.
  if (path.starts_with(s.ignoreDir)) return {};
  if (s.levels.size() - s.firstHeld >= s.maxHeld) releaseOne(s);
  const Dir none;
  bool outOfHandles = false;
  Expected<Dir> dir = openDir(s.levels.empty() ? none : s.levels.back().dir, name, path, outOfHandles);
  while (!dir && outOfHandles && releaseOne(s)) {
    // The system's limit is lower than ours: hold no more than now from here on.
    s.maxHeld = std::max<size_t>(1, s.levels.size() - s.firstHeld);
    dir = openDir(s.levels.empty() ? none : s.levels.back().dir, name, path, outOfHandles);
  }
  if (!dir) return failure(s, dir.error());

  Level level{std::move(path), !s.levels.empty(), std::move(*dir), {}};
  Status listed = readDir(level.dir, level.path, [&](std::string_view entry, bool isDir) {
    if (isDir || isCandidate(s, entry)) level.entries.push_back(DirEntry{std::string(entry), isDir});
  });
  if (!listed) return failure(s, listed.error());
  if (!s.noting) {
    std::sort(level.entries.begin(), level.entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  }
  s.levels.push_back(std::move(level));
  return {};
}

// Depth first from `root`: each directory's whole subtree before its next
// sibling; the candidates in that order, but for the note, which needs none.
Status walk(const std::string& root, bool noting, std::string_view onlyName, const OnCandidate& onCandidate) {
  Search s{joinPath(root, "api"), noting, onlyName, onCandidate, {}};
  Expected<FileInfo> rootInfo = fileInfo(root);
  if (!rootInfo) return failure(s, rootInfo.error());
  if (!rootInfo->isDir) {
    if (isCandidate(s, baseName(root))) s.onCandidate(root, baseName(root), *rootInfo);
    return {};
  }
  if (Status st = enter(s, root, std::string(baseName(root))); !st) return st;
  while (!s.levels.empty()) {
    Level& level = s.levels.back();
    if (level.next == level.entries.size()) {
      s.levels.pop_back();
      s.firstHeld = std::min(s.firstHeld, s.levels.size());
      continue;
    }
    // Moved out: entering a directory grows `levels` and may move `level`.
    const DirEntry e = std::move(level.entries[level.next++]);
    std::string path = level.clean ? joinName(level.path, e.name) : joinPath(level.path, e.name);
    if (e.isDir) {
      if (Status st = enter(s, std::move(path), e.name); !st) return st;
      continue;
    }
    Expected<FileInfo> info = entryInfo(level.dir, e.name, path);
    if (!info) {
      if (Status st = failure(s, info.error()); !st) return st;
      continue;
    }
    s.onCandidate(path, e.name, *info);
  }
  return {};
}

// The latest of the files offered, the first met of equal times.
struct Latest {
  ModelFile file;
  FileTime time = kZeroTime;

  void offer(const std::string& path, const FileInfo& info) {
    if (info.mtime > time) {
      time = info.mtime;
      file = ModelFile{path, info.isLink};
    }
  }
};

bool writtenByHz(const ModelNote& before, const std::string& path, const FileInfo& now) {
  auto was = before.find(path);
  return was == before.end() || was->second.mtime != now.mtime || was->second.size != now.size ||
         was->second.id != now.id || was->second.isLink != now.isLink;
}

}  // namespace

ModelNote noteModels(const std::string& root, std::string_view modelName) {
  ModelNote note;
  try {
    (void)walk(root, true, modelName,
               [&](const std::string& path, std::string_view, const FileInfo& info) { note.emplace(path, info); });
  } catch (const std::bad_alloc&) {
    // No note: every file then counts as hz's, and the proto's model still wins.
    return {};
  }
  return note;
}

std::string modelFileName(std::string_view protoFile) {
  std::string_view name = baseName(protoFile);
  if (name.ends_with(".proto")) name.remove_suffix(6);
  return std::string(name) + std::string(kSuffix);
}

Expected<ModelFile> findLatestPBGoFile(const std::string& root, const Generated& hz) {
  // Generators write the models of imported protos too, often in the same
  // clock tick as the one asked for, and a neighbour may be dated in the
  // future: the latest time alone would pick the wrong one. So the proto's
  // own model comes first: the one hz wrote, else the one there is (hz may
  // write the same bytes in the same second, or leave an unchanged model
  // alone, and then it looks untouched); the newest of all only where no
  // file bears its name.
  Latest all, named, own;
  Status st = walk(root, false, "", [&](const std::string& path, std::string_view name, const FileInfo& info) {
    all.offer(path, info);
    if (hz.modelName.empty() || !sameEntryName(name, hz.modelName)) return;
    named.offer(path, info);
    if (hz.before && writtenByHz(*hz.before, path, info)) own.offer(path, info);
  });
  if (!st) return fail(st.error());
  for (const Latest* best : {&own, &named, &all})
    if (!best->file.path.empty()) return best->file;
  return fail("未找到 .pb.go 文件");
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

Status handleFile(const std::string& path, bool throughLink) {
  printLine("正在处理文件:", path);
  Expected<File> file = openForRewrite(path, throughLink);
  if (!file) return fail(file.error());
  Expected<Bytes> content = readAll(*file);
  if (!content) return fail(content.error());
  // A request to end waits until the file is whole again and closed.
  const TerminationHold hold;
  Status st;
  try {
    st = rewrite(*file, content->view());
  } catch (const std::bad_alloc&) {
    // Only the scratch buffer, before anything is written.
    st = fail("write " + path + ": " + outOfMemoryText());
  }
  Status closed = closeFile(*file);
  if (!st) return st;
  return closed;
}
