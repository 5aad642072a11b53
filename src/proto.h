// What the tool reads of the proto it was given: its go_package option and
// its package, which tell the folder below biz/model where hz writes the
// proto's model.
#pragma once

#include <string>
#include <string_view>

// The proto's file-level names for its Go package, each "" where the proto
// has none.
struct ProtoPackages {
  // The import path of `option go_package = "...";`, less any ";name"
  // after it.
  std::string goPackage;
  // The dotted name of `package a.b.c;`.
  std::string package;

  // The import path that hz writes the model below: go_package's, else the
  // package, dots kept (`package user.v2;` gives biz/model/user.v2).
  std::string importPath() const { return goPackage.empty() ? package : goPackage; }
};

// Both, read from proto source `text` as protoc reads it: comments passed
// over, string escapes decoded, and only statements of the file's top level
// taken (a message's option is not the file's).
ProtoPackages protoPackages(std::string_view text);

// The same, read from the proto file at `path`; both "" where the file is
// not a regular file or cannot be read. hz has read it already, so that is
// no failure of the run: the choice of file goes on without it.
ProtoPackages protoPackagesOf(const std::string& path);
