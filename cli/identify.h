// tavrel --identify FILE...: what the library would make of each file, told
// from its header alone, one JSON line each on standard output, for scripts
// and the Python binding that want the reason without converting.
#pragma once

namespace tavrel_cli {

// 0: every file is a picture the library would decode; 1: one is not;
// 2: no file named. A first "--" is no file.
int Identify(int count, char** files);

}  // namespace tavrel_cli
