// tagtrim: regenerate the model code with hz, then strip ",omitempty" from
// the .pb.go file that hz has just written.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "console.h"
#include "errors.h"
#include "postprocess.h"
#include "program.h"
#include "proto.h"

namespace {

// Runs one stage: running out of memory in it is that stage's failure, not
// an abort.
template <class Stage>
auto guarded(Stage stage) -> decltype(stage()) {
  try {
    return stage();
  } catch (const std::bad_alloc&) {
    return fail(outOfMemoryText());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int run(int argc, char** argv) {
  const std::vector<std::string> args = initProcess(argc, argv);
  if (args.size() < 2) {
    printLine("用法: tagtrim.exe <proto文件路径>");
    return 1;
  }
  const std::string& protoFile = args[1];

  printLine("正在执行 hz update ...");
  // From here to the last line, runs in this project take turns: under
  // make -j the newest file must be this run's, not one that another run's
  // hz is still writing.
  lockProject();
  const std::string modelDir = "biz/model";
  // What stands there before hz runs, so that the search can tell the files
  // that hz writes from the rest. Taken inside the stage's guard, so that an
  // exception in it ends the run with the stage's line.
  const std::string modelName = modelFileName(protoFile);
  ModelNote before;
  if (Status st = guarded([&] {
        before = noteModels(modelDir, modelName);
        return runProgram("hz", {"update", "-I", "idl", "-idl", protoFile});
      });
      !st) {
    printLine("hz update 执行失败:", st.error());
    return 1;
  }
  printLine("hz update 执行完成.");

  // The proto's go_package, else its package, is read now, as hz has left
  // it: it names the folder of the proto's model among others of the same
  // file name.
  Expected<ModelFile> latestFile = guarded(
      [&] { return findLatestPBGoFile(modelDir, Generated{&before, modelName, protoPackagesOf(protoFile).importPath()}); });
  if (!latestFile) {
    printLine("查找最新 .pb.go 文件失败:", latestFile.error());
    return 1;
  }
  // A file met as a regular file is rewritten only as one: a link put in
  // its place since is not followed out of the project.
  if (Status st = guarded([&] { return handleFile(latestFile->path, latestFile->isLink); }); !st) {
    printLine("处理 pb.go 文件失败:", st.error());
    return 1;
  }
  printLine("最新 .pb.go 文件处理完成:", latestFile->path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Only before the first stage or while printing a line: nothing to name.
    return 1;
  }
}
