// Post-processing of the generated model code: find the file the generator
// has just written, and take the ",omitempty" option out of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "expected.h"
#include "files.h"

// Notes the proto's model files before hz runs, so that the search can tell
// afterwards which of them hz wrote. The note holds each file below `root`
// named `modelName` (as the system compares names) with its time, size and
// identity; only that name, as the search asks about no other. What cannot
// be read is left out: noting never fails.
using ModelNote = std::unordered_map<std::string, FileInfo>;
// `threads` as for the walk: at most so many, 0 for as many as pay.
ModelNote noteModels(const std::string& root, std::string_view modelName, size_t threads = 0);

// What the search needs to find the model of the proto that hz was given:
// that model's file name, and the note taken before hz ran, which tells
// the files that hz wrote from the rest.
struct Generated {
  const ModelNote* before = nullptr;  // none: no file counts as hz's
  std::string modelName;              // "": no file is the proto's model
  // The import path that the proto's go_package names, else its package
  // ("" for neither): hz writes the model into the folder below the root
  // that ends it.
  std::string goPackage = {};
};

// How many folder names from the end of import path `goPackage` make up
// `folder`, a folder below `root` as the walk writes it (compared as the
// system compares names): 2 for biz/model/v2/user and "acme/v2/user"; 0
// where no trailing part of whole names is that folder.
size_t goPackageMatch(const std::string& root, std::string_view folder, std::string_view goPackage);

// "user.pb.go" for "idl/user.proto": the name that a proto's model gets.
std::string modelFileName(std::string_view protoFile);

// A file that the search chose, and whether it was a link when met.
struct ModelFile {
  std::string path;
  bool isLink = false;
};

// Finds the model file that hz has just written for the proto. It looks at
// every ".pb.go" file below `root`, leaving out each directory whose path
// begins with `root`/api. Of the files named `hz.modelName` (as the system
// compares names) it takes the newest of those that hz wrote (new since the
// note, or changed), else the newest of them; where no file bears that
// name, the newest of all. Among files of that name, the one in the folder
// that the proto's go_package (else its package) names comes first. Of
// equal times, the first in walk order.
Expected<ModelFile> findLatestPBGoFile(const std::string& root, const Generated& hz = {}, size_t threads = 0);

// Rewrites the file at `path` in place without any ",omitempty"; a link
// there is followed only where `throughLink`. A failure part way leaves the
// file as it was.
Status handleFile(const std::string& path, bool throughLink = true);

// Removes every ",omitempty" from `text` in one pass, handing what is left
// to `sink` in order, in pieces of 1 to `chunk` bytes; stops at the first
// piece it refuses.
Status removeOmitempty(std::string_view text, size_t chunk, const std::function<Status(std::string_view)>& sink);
