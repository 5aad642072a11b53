// Post-processing of the generated model code: find the file the generator
// has just written, and take the ",omitempty" option out of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "expected.h"
#include "platform.h"

// The files named `modelName` below `root` as the search sees them, each
// with what tells a changed file from an untouched one: the only ones whose
// change the search asks about. What cannot be read is left out: noting
// never fails.
using ModelNote = std::unordered_map<std::string, FileInfo>;
ModelNote noteModels(const std::string& root, std::string_view modelName);

// What tells the files that hz wrote from the rest: the note taken before
// it ran, and the file name of the model of the proto it was given.
struct Generated {
  const ModelNote* before = nullptr;  // none: no file counts as hz's
  std::string modelName;
};

// "user.pb.go" for "idl/user.proto": the name that a proto's model gets.
std::string modelFileName(std::string_view protoFile);

// A file that the search chose, and whether it was a link when met.
struct ModelFile {
  std::string path;
  bool isLink = false;
};

// The ".pb.go" file below `root`, leaving out every directory whose path
// begins with `root`/api: of the files that hz wrote (new since the note, or
// changed) named `hz.modelName`, the one with the latest modification time;
// where hz wrote none of that name, of all. Of equal times, the first met.
Expected<ModelFile> findLatestPBGoFile(const std::string& root, const Generated& hz = {});

// Rewrites the file at `path` in place without any ",omitempty"; a link
// there is followed only where `throughLink`. A failure part way leaves the
// file as it was.
Status handleFile(const std::string& path, bool throughLink = true);

// Hands `sink` `text` less every ",omitempty" (one pass), in order, in
// pieces of 1 to `chunk` bytes; stops at the first piece it refuses.
Status removeOmitempty(std::string_view text, size_t chunk, const std::function<Status(std::string_view)>& sink);
