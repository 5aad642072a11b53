// What the tool reads of the proto it was given: the Go import path that its
// go_package option names, which tells the folder below biz/model where hz
// writes the proto's model.
#pragma once

#include <string>
#include <string_view>

// The import path of `option go_package = "...";` in proto source `text`,
// less any ";name" after it; "" where there is none. Comments are passed
// over and string escapes decoded, as protoc reads them.
std::string goPackagePath(std::string_view text);

// The same, read from the proto file at `path`; "" where the file is not a
// regular file or cannot be read. hz has read it already, so that is no
// failure of the run: the choice of file goes on without it.
std::string goPackageOf(const std::string& path);
