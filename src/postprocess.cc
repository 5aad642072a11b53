#include "postprocess.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "console.h"
#include "errors.h"
#include "files.h"
#include "path.h"
#include "termination.h"
#include "walk.h"

namespace {

constexpr std::string_view kSuffix = ".pb.go";
constexpr std::string_view kOption = ",omitempty";

// What ranks one file above another at each step of the choice, compared
// in turn: more of the proto's go_package named by its folder (0 for every
// file where only the name counts); the newer time; of equal times, the
// first in walk order, the one that a walk in order would meet first,
// whichever thread met it. So the choice is the same whatever order the
// walk's threads meet the files in.
struct Rank {
  size_t match;
  FileTime time;
  std::string_view path;
};

bool outranks(const Rank& a, const Rank& b) {
  if (a.match != b.match) return a.match > b.match;
  if (a.time != b.time) return a.time > b.time;
  return walkOrderLess(a.path, b.path, kPathSeparator);
}

// The best of the files offered at one step of the choice; none at first.
struct Best {
  std::optional<ModelFile> file;
  size_t match = 0;
  FileTime time;

  Rank rank() const { return Rank{match, time, file->path}; }
  void offer(const std::string& path, const FileInfo& info, size_t m = 0) {
    if (file && !outranks(Rank{m, info.mtime, path}, rank())) return;
    file = ModelFile{path, info.isLink};
    match = m;
    time = info.mtime;
  }
  void merge(Best&& other) {
    if (other.file && (!file || outranks(other.rank(), rank()))) *this = std::move(other);
  }
};

// The search's three steps, as one thread of the walk saw them.
struct Choice {
  Best all, named, own;
};

bool writtenByHz(const ModelNote& before, const std::string& path, const FileInfo& now) {
  auto was = before.find(path);
  return was == before.end() || was->second.mtime != now.mtime || was->second.size != now.size ||
         was->second.id != now.id || was->second.isLink != now.isLink;
}

}  // namespace

ModelNote noteModels(const std::string& root, std::string_view modelName, size_t threads) {
  try {
    std::vector<ModelNote> slots;
    // What the walk cannot read is left out of the note, which never fails:
    // the search after hz meets the same failure and tells it.
    [[maybe_unused]] const Status failure =
        walk(root, WalkRequest{.onlyName = modelName, .threads = threads},
             WalkSink{[&](size_t n) { slots.assign(n, ModelNote()); },
                      [&](size_t slot, const std::string& path, std::string_view, const FileInfo& info) {
                        slots[slot].emplace(path, info);
                      }});
    ModelNote note;
    for (ModelNote& slot : slots) note.merge(slot);
    return note;
  } catch (const std::bad_alloc&) {
    // No note: every file then counts as hz's, and the proto's model still wins.
    return {};
  }
}

size_t goPackageMatch(const std::string& root, std::string_view folder, std::string_view goPackage) {
  // The walk writes a folder below the root as it joins the root's own
  // entries (joinPath, which may clean the root's text), then name by name:
  // past that prefix are the folder's names below the root.
  const std::string entry = joinPath(root, "x");
  const std::string_view top = std::string_view(entry).substr(0, entry.size() - 1);
  if (folder.size() <= top.size() || !folder.starts_with(top)) return 0;
  std::string_view names = folder.substr(top.size());
  // Cuts the last name off `path`.
  auto takeLast = [](std::string_view& path, char sep) {
    const size_t at = path.rfind(sep);
    const std::string_view name = at == std::string_view::npos ? path : path.substr(at + 1);
    path = at == std::string_view::npos ? std::string_view() : path.substr(0, at);
    return name;
  };
  // From the end, name by name, until the folder's names run out: all of
  // them must be the package's last ones. "" and "." in the import path
  // name no folder; ".." names none that the walk writes.
  for (size_t matched = 1;; ++matched) {
    std::string_view want;
    do {
      if (goPackage.empty()) return 0;
      want = takeLast(goPackage, '/');
    } while (want.empty() || want == ".");
    if (!sameEntryName(takeLast(names, kPathSeparator), want)) return 0;
    if (names.empty()) return matched;
  }
}

std::string modelFileName(std::string_view protoFile) {
  std::string_view name = baseName(protoFile, kPathSeparator);
  if (name.ends_with(".proto")) name.remove_suffix(6);
  return std::string(name) + std::string(kSuffix);
}

Expected<ModelFile> findLatestPBGoFile(const std::string& root, const Generated& hz, size_t threads) {
  // Generators write the models of imported protos too, often in the same
  // clock tick as the one asked for, and a neighbour may be dated in the
  // future: the latest time alone would pick the wrong one. So the proto's
  // own model comes first: the one hz wrote, else the one there is (hz may
  // write the same bytes in the same second, or leave an unchanged model
  // alone, and then it looks untouched); the newest of all only where no
  // file bears its name. Versioned protos of one file name give several
  // models of that name in one run, often in one tick: of those, the one in
  // the folder that the proto's go_package names.
  std::vector<Choice> slots;
  auto offer = [&](size_t slot, const std::string& path, std::string_view name, const FileInfo& info) {
    Choice& c = slots[slot];
    c.all.offer(path, info);
    if (hz.modelName.empty() || !sameEntryName(name, hz.modelName)) return;
    const std::string_view folder = std::string_view(path).substr(0, path.size() - std::min(path.size(), name.size() + 1));
    const size_t match = hz.goPackage.empty() ? 0 : goPackageMatch(root, folder, hz.goPackage);
    c.named.offer(path, info, match);
    if (hz.before && writtenByHz(*hz.before, path, info)) c.own.offer(path, info, match);
  };
  Status st = walk(root, WalkRequest{.onlyName = {}, .threads = threads}, WalkSink{[&](size_t n) { slots.assign(n, Choice()); }, offer});
  if (!st) return fail(st.error());
  Choice best;
  for (Choice& slot : slots) {
    best.all.merge(std::move(slot.all));
    best.named.merge(std::move(slot.named));
    best.own.merge(std::move(slot.own));
  }
  // A model in the folder that the go_package names more closely than any
  // hz wrote is the proto's own, though it looks untouched: hz rewrote it
  // with the same bytes in the same second while it changed an imported
  // proto's model of the same name.
  if (best.named.file && best.own.file && best.named.match > best.own.match) return *best.named.file;
  for (const Best* step : {&best.own, &best.named, &best.all})
    if (step->file) return *step->file;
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
