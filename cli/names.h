// How the batch form names paths: joined, split, and each thumbnail's name
// made from its source's.
#pragma once

#include <string>

#include "options.h"

namespace tavrel_cli {

// a/b, with no slash doubled; b alone when a is empty.
std::string Join(const std::string& a, const std::string& b);

// The name without its last extension; a leading dot starts no extension.
std::string Stem(const std::string& name);

// The last component of a path, trailing slashes aside.
std::string BaseName(std::string path);

// The thumbnail's name for a source's file name.
std::string OutputName(const BatchOptions& o, const std::string& name);

// FOLDER/NAME.jpg for a source, as a batch run with -o FOLDER names it.
std::string NameInFolder(const std::string& folder, const std::string& source);

// The paths a run takes must reach the library as written.
bool IsUtf8(const std::string& s);

}  // namespace tavrel_cli
