// The library as a loaded module. It carries its own copy of the C++
// run-time (linked in), whose pool for exceptions thrown when memory runs out
// is allocated at load and never freed by that copy: a host that loads and
// unloads the library would lose it at every unload.
#ifdef TAVREL_OWN_CXX_RUNTIME
namespace __gnu_cxx {
void __freeres();
}

__attribute__((destructor)) static void ReleaseRuntimePools() { __gnu_cxx::__freeres(); }
#endif
