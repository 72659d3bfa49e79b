// A host that loads the module and exits without unloading it: the module's unload routine
// then runs inside the process's exit, after the exit has begun destroying the static objects
// of the libraries the module uses. The test suite runs this under valgrind or
// AddressSanitizer; an access to anything already destroyed is the failure.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : KRL_MODULE_PATH;
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "unload_after_exit: %s\n", ::dlerror());
        return 2;
    }
    if (::dlsym(module, "ENTRYPOINT1") == nullptr) {
        std::fprintf(stderr, "unload_after_exit: %s has no ENTRYPOINT1\n", path);
        return 2;
    }
    return 0; // no dlclose: the exit unloads the module
}
