/*
 * Checks the proto reader twice over: against a table of sources with hand-written answers, and
 * against the descriptors that protoc writes for the same sources, the fuzzer's seeds and the
 * protos below the examples and tests folders. The table feeds the reader as text in the first
 * check, and as files on disk in the second, where protoc can open them. A small wire-format
 * decoder here takes the two names out of protoc's output. The second check skips itself where
 * protoc is not on PATH or the system is Windows. Between them stand checks of the import path's
 * choice and of paths that are no regular file.
 */
#include "proto.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// The reader's cases: proto source, and what it names as its go_package and
// package. The comparison with protoc below reads them too.
struct ReaderCase {
  // Names the row in failure messages of both checks, so it should tell the row from its
  // neighbours.
  const char* what;
  std::string text;
  std::string goPackage;
  // Defaults to empty, so that a row about go_package alone can stop after three values; the
  // reader must then find no package either.
  std::string package = {};
};

std::vector<ReaderCase> readerCases() {
  return {
      // go_package
      {"a folder", "syntax = \"proto3\";\noption go_package = \"v2/user\";\n", "v2/user"},
      {"a module path", "option go_package = \"github.com/acme/shop/biz/model/v2/user\";", "github.com/acme/shop/biz/model/v2/user"},
      {"with ;name", "option go_package = \"v2/user;userv2\";", "v2/user"},
      {"single quotes, no spaces", "option go_package='v2/user';", "v2/user"},
      {"split across lines and literals", "option\n  go_package\n  =\n  \"v2/\" 'us' \"er\";", "v2/user"},
      {"escapes", R"(option go_package = "v2\x2fu\163\u0065r\\x";)", "v2/user\\x"},
      {"an escaped quote", R"(option go_package = "a\"b";)", "a\"b"},
      {"a comment before it", "// option go_package = \"old\";\noption go_package = \"new\";", "new"},
      {"a block comment between", "option /* go_package = \"x\"; */ go_package = \"y\";", "y"},
      {"in a line comment only", "syntax = \"proto3\";\n// option go_package = \"v2/user\";\n", ""},
      {"in a block comment only", "/*\noption go_package = \"v2/user\";\n*/\n", ""},
      {"in a string only", "option java_package = \"option go_package = 'x';\";", ""},
      {"a message's option is not the file's", "message M { option go_package = \"m\"; }\noption go_package = \"f\";", "f"},
      {"a custom option of that name", "option (go_package) = \"x\";", ""},
      {"absent", "syntax = \"proto3\";\npackage user;\n", "", "user"},
      {"cut short", "option go_package = ", ""},
      {"an unclosed comment", "/* option go_package = \"x\";", ""},
      {"the first of two", "option go_package = \"a\";\noption go_package = \"b\";", "a"},
      {"CRLF line ends", "syntax = \"proto3\";\r\noption go_package = \"v2/user\";\r\n", "v2/user"},
      // package
      {"a dotted package", "syntax = \"proto3\";\npackage acme.user.v2;\n", "", "acme.user.v2"},
      {"a package's dots apart, comments between",
       "syntax = \"proto3\";\npackage acme . /* a */ user.\n// b\n  v2 ;\n", "", "acme.user.v2"},
      {"a package of underscores and digits", "package _acme.user_2.v2;", "", "_acme.user_2.v2"},
      {"a package with go_package: both", "syntax = \"proto3\";\npackage user.v2;\noption go_package = \"v2/user;userv2\";\n",
       "v2/user", "user.v2"},
      {"a package after go_package", "option go_package = \"v2/user\";\nmessage M {}\npackage user.v2;", "v2/user", "user.v2"},
      {"a package in a line comment only", "syntax = \"proto3\";\n// package user.v2;\n", ""},
      {"a package in a block comment only", "syntax = \"proto3\";\n/* package user.v2; */\n", ""},
      {"a package in a string only", "syntax = \"proto3\";\noption java_package = \"package user.v2;\";\n", ""},
      {"a package inside a message's braces is not the file's",
       "syntax = \"proto3\";\nmessage M {\n  package inner;\n  message N { string package = 1; }\n}\npackage outer;\n", "", "outer"},
      {"a package in an option's braces is not the file's",
       "syntax = \"proto3\";\nimport \"google/protobuf/descriptor.proto\";\nmessage O { string package = 1; }\n"
       "extend google.protobuf.FileOptions { O o = 50000; }\noption (o) = { package: \"x\" };\npackage real.v2;\n",
       "", "real.v2"},
      {"a package in an option's name is not the file's",
       "syntax = \"proto3\";\nimport \"google/protobuf/descriptor.proto\";\nmessage O { string package = 1; }\n"
       "extend google.protobuf.FileOptions { O o = 50000; }\noption (o).package = \"x\";\npackage real.v2;\n",
       "", "real.v2"},
      {"a field named package", "syntax = \"proto3\";\nmessage M { string package = 1; }\n", ""},
      {"a package in CRLF lines", "syntax = \"proto3\";\r\npackage user.v2;\r\noption java_package = \"x\";\r\n", "", "user.v2"},
      {"a package cut short", "syntax = \"proto3\";\npackage user.v2", ""},
      {"a package cut short at a dot", "syntax = \"proto3\";\npackage user.", ""},
      {"a package with no name", "syntax = \"proto3\";\npackage ;", ""},
      {"a package ending in a dot", "package user.;", ""},
      {"a package beginning with a dot", "package .user;", ""},
      {"a package of two dots in a row", "package user..v2;", ""},
      {"a package of two words", "package user v2;", ""},
      {"a package beginning with a digit", "package 2user;", ""},
      {"a package of a number", "package user.2;", ""},
      {"a package in a string", "package \"user\";", ""},
      {"a package of other letters", "package us\xc3\xa9r;", ""},
  };
}

TEST(ProtoPackages, ReadsTheFileLevelNames) {
  for (const ReaderCase& c : readerCases()) {
    const ProtoPackages got = protoPackages(c.text);
    EXPECT_EQ(got.goPackage, c.goPackage) << c.what;
    EXPECT_EQ(got.package, c.package) << c.what;
  }
}

TEST(ProtoPackages, TheImportPathIsGoPackageElseThePackage) {
  struct Case {
    ProtoPackages names;
    std::string want;
  } cases[] = {
      {{"v2/user", "user.v2"}, "v2/user"},
      {{"", "user.v2"}, "user.v2"},
      {{"v2/user", ""}, "v2/user"},
      {{"", ""}, ""},
  };
  // The cases carry no label, so a failure prints both names to tell which one it was.
  for (const Case& c : cases) EXPECT_EQ(c.names.importPath(), c.want) << c.names.goPackage << " / " << c.names.package;
}

class ProtoPackagesOfTest : public testutil::TempDirTest {};

TEST_F(ProtoPackagesOfTest, ReadsOnlyARegularFile) {
  // The name outside ASCII exercises the UTF-8 path conversion in protoPackagesOf. Creating the
  // file also makes the folder idl/v2, which the loop below uses as a path that exists but is no
  // regular file.
  testutil::createFile("idl/v2/用户.proto", "package user.v2;\noption go_package = \"v2/user\";\n");
  EXPECT_EQ(protoPackagesOf("idl/v2/用户.proto").goPackage, "v2/user");
  EXPECT_EQ(protoPackagesOf("idl/v2/用户.proto").package, "user.v2");
  for (const char* path : {"idl/missing.proto", "idl/v2", ""}) {
    // No failure: the choice goes on without them.
    EXPECT_EQ(protoPackagesOf(path).goPackage, "") << path;
    EXPECT_EQ(protoPackagesOf(path).package, "") << path;
  }
}

// The length-delimited fields numbered `number` of the protobuf message
// `message` in its wire format, in order; the others passed over.
std::vector<std::string_view> wireFields(std::string_view message, uint64_t number) {
  // The results are views into the caller's bytes, not copies: the buffer behind `message` must
  // outlive them.
  std::vector<std::string_view> out;
  // Takes one varint off the front of `message`: seven bits a byte, lowest first, the high bit
  // telling that more follow. The bytes AC 02 give 0x2C + (2 << 7) = 300. False when the bytes run
  // out, or when ten of them all have the high bit set.
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; !message.empty() && shift < 64; shift += 7) {
      const auto byte = static_cast<uint8_t>(message.front());
      message.remove_prefix(1);
      v |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  // A key holds the field number above its three bits of wire type: 0x12 is field 2 of type 2,
  // 0x42 is field 8 of type 2.
  uint64_t key = 0, n = 0;
  while (!message.empty() && varint(key)) {
    const uint64_t type = key & 7;
    // A varint field's value is read and dropped. If it is cut short, control falls through to the
    // failure below, as it does for a fixed-size field with too few bytes left.
    if (type == 0 && varint(n)) continue;
    if ((type == 1 || type == 5) && message.size() >= (type == 1 ? 8u : 4u)) {
      message.remove_prefix(type == 1 ? 8 : 4);
      continue;
    }
    // The length must be checked before remove_prefix below, which is undefined past the end of
    // the view.
    if (type != 2 || !varint(n) || n > message.size()) {
      ADD_FAILURE() << "not a protobuf message: field " << (key >> 3) << " of wire type " << type;
      break;
    }
    if (key >> 3 == number) out.push_back(message.substr(0, n));
    message.remove_prefix(n);
  }
  return out;
}

// The program `name` on PATH; "" where there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  const char separator = fs::path::preferred_separator == '\\' ? ';' : ':';
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    const std::string_view dir = rest.substr(0, rest.find(separator));
    // The last entry has no separator after it, hence the min: "a:b" loses two characters, then
    // the remaining "b" only one, and the loop ends.
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    std::error_code ec;
    const fs::path p = fs::path(dir) / (name + testutil::kExeSuffix);
    // An empty entry is passed over here, though a POSIX shell takes it for the current directory.
    if (!dir.empty() && fs::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

// A proto for protoc to read, and the folder its imports are found below.
struct ProtoInput {
  std::string what;
  fs::path file, includeDir;
};

class AgainstProtoc : public testutil::TempDirTest {};

TEST_F(AgainstProtoc, ReadsWhatProtocRecords) {
  // For every input of the tests and the fuzzer's seeds that protoc takes,
  // the reader's go_package and package are the ones protoc records in the
  // file's descriptor (fields 2, package, and 8, options, whose 11 is
  // go_package).
  const std::string protoc = onPath("protoc");
  if (protoc.empty()) GTEST_SKIP() << "protoc is not on PATH (Debian: protobuf-compiler); the reader is not compared with it";
  if (fs::path::preferred_separator == '\\') GTEST_SKIP() << "protoc is run through a POSIX shell here";
  std::vector<ProtoInput> inputs;
  const std::vector<ReaderCase> cases = readerCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Files are named by row index because the labels hold spaces and punctuation.
    const std::string file = "rows/" + std::to_string(i) + ".proto";
    testutil::createFile(file, cases[i].text);
    inputs.push_back({std::string("the reader's row \"") + cases[i].what + "\"", dir_ / file, dir_ / "rows"});
  }
  const fs::path source = TAGTRIM_SOURCE_DIR;
  size_t seeds = 0, files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(source / "fuzz/corpus/proto")) {
    // Every entry of the corpus folder is taken, whatever its extension; protoc wants the file to
    // lie below its include folder, so that is the file's own.
    inputs.push_back({"the fuzzer's seed " + e.path().filename().string(), e.path(), e.path().parent_path()});
    ++seeds;
  }
  // The protos of the example and the tests, their imports found below
  // their idl folder.
  for (const char* tree : {"examples", "tests"}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(source / tree)) {
      if (e.path().extension() != ".proto") continue;
      fs::path include = e.path().parent_path();
      // Climbs to the root and overwrites on each match, so the outermost idl folder wins: for
      // x/idl/a/idl/b it is x/idl. With no idl above it, the proto's own folder stays.
      for (fs::path p = include; p.has_relative_path() && p != p.parent_path(); p = p.parent_path())
        if (p.filename() == "idl") include = p;
      inputs.push_back({fs::relative(e.path(), source).string(), e.path(), include});
      ++files;
    }
  }
  // Without these two, an emptied folder would shrink the comparison unnoticed.
  ASSERT_GT(seeds, 0u) << "no seeds in " << (source / "fuzz/corpus/proto");
  ASSERT_GT(files, 0u) << "no protos below " << source;

  // Quotes a path for the shell. A single quote cannot stand inside single quotes, so it closes
  // them, adds an escaped one and opens them again: it's becomes 'it'\''s'.
  auto quoted = [](const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  size_t compared = 0;
  for (const ProtoInput& in : inputs) {
    const std::string command = quoted(protoc) + " -I" + quoted(in.includeDir) + " --descriptor_set_out=set.pb " + quoted(in.file) +
                                " 2>protoc.err";
    // Removed before each run, so that an earlier input's descriptor can never be read as this
    // one's.
    fs::remove("set.pb");
    if (std::system(command.c_str()) != 0) continue;  // not a proto protoc takes
    const std::string set = testutil::fileContent("set.pb");
    const std::vector<std::string_view> descriptors = wireFields(set, 1);
    // The set holds one file descriptor even for a proto with imports, since protoc adds those
    // only when given --include_imports.
    ASSERT_EQ(descriptors.size(), 1u) << in.what;
    const std::vector<std::string_view> package = wireFields(descriptors[0], 2);
    std::string goPackage;
    // The last value wins, as protobuf has it for a field that is not repeated; package.back()
    // below follows the same rule.
    for (std::string_view options : wireFields(descriptors[0], 8))
      for (std::string_view value : wireFields(options, 11)) goPackage = value;
    const ProtoPackages got = protoPackagesOf(in.file.string());
    // protoc records the option whole, so ";name" is cut off here as the reader does:
    // "v2/user;userv2" is compared as "v2/user".
    EXPECT_EQ(got.goPackage, goPackage.substr(0, goPackage.find(';'))) << in.what;
    EXPECT_EQ(got.package, package.empty() ? "" : std::string(package.back())) << in.what;
    ++compared;
  }
  std::cout << "compared with protoc: " << compared << " of " << inputs.size() << " protos (" << inputs.size() - compared
            << " protoc refuses)\n";
  // A refused input is merely skipped, so a protoc that fails on everything would otherwise pass.
  // Each run overwrites protoc.err, so the message shows only what the last input drew.
  EXPECT_GT(compared, inputs.size() / 2) << "protoc refused most of them: " << testutil::fileContent("protoc.err");
}

}  // namespace
