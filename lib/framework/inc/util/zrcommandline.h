#pragma once
// The pieces of a program's command line that every program of ours reads
// alike: an option's value, given as "--name=value" or "--name value", and a
// port number.
//
// Pure functions without state, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zr {

// Whether args[i] is the option name, as "--name=value" or as "--name"
// followed by its value in args[i + 1] (i then moves past the value). When it
// is, value holds the value, or missing is set when "--name" is the last
// argument. False, with nothing changed, for any other argument ("--names"
// is not "--name").
bool commandLineOptionValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
                            std::string& value, bool& missing);

// A port number: decimal digits only (no sign, no space), from minimum to
// 65535. False, with out unchanged, for anything else.
bool parsePortNumber(const std::string& text, uint16_t minimum, uint16_t& out);

}  // namespace zr

using zr::commandLineOptionValue;
using zr::parsePortNumber;
