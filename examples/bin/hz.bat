@echo off
rem Stand-in for the hz generator, for the bundled example only, on Windows:
rem it writes the model file that "hz update -I idl -idl idl/hello.proto" would write.
if not "%1 %2 %3 %4"=="update -I idl -idl" (
  echo stand-in hz: unexpected arguments: %* 1>&2
  exit /b 2
)
echo stand-in hz: regenerating biz\model\hello\hello.pb.go from %5
if not exist biz\model\hello mkdir biz\model\hello
copy /y "%~dp0hello.pb.go.in" biz\model\hello\hello.pb.go >nul
