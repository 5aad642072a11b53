@echo off
rem Stand-in for the hz generator, for the bundled example only, on Windows: for
rem "hz update -I idl -idl idl\FOLDER\NAME.proto" it writes biz\model\NAME\NAME.pb.go
rem from NAME.pb.go.in beside it, as each of the example's go_package options names
rem NAME's folder (and, unlike examples/bin/hz, not the models of its imports).
if not "%1 %2 %3 %4"=="update -I idl -idl" (
  echo stand-in hz: unexpected arguments: %* 1>&2
  exit /b 2
)
if not exist "%~dp0%~n5.pb.go.in" (
  echo stand-in hz: no model for %5 1>&2
  exit /b 1
)
echo stand-in hz: regenerating biz\model\%~n5\%~n5.pb.go from %5
if not exist biz\model\%~n5 mkdir biz\model\%~n5
copy /y "%~dp0%~n5.pb.go.in" biz\model\%~n5\%~n5.pb.go >nul
