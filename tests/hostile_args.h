// Arguments that quoting, a shell or cmd.exe could get wrong, shared by the
// command-line tests and the tests that hand them to a real child.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string> kHostileArgs = {
    "",
    "with space",
    "tab\there",
    "a\"quote",
    "\"",
    "\"\"",
    "trailing\\",
    "in side\\",
    "\\\"",
    "\\\\\"",
    "%PATH%",
    "$PATH",
    "a&b|c<d>e^f",
    "a\"&calc&\".proto",
    "idl/中文 目录.proto",
};
