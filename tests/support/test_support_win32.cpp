// The shared test fixtures on Windows: the same interface as support/test_support.cpp, with
// files opened by _lopen/_lcreat, so that the handle the tests put into dataFork is the kind
// the module's _lread family takes, and the module loaded from the plugins folder next to the
// test program.
#include "test_support.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace krltest {

TempDir::TempDir() {
    static unsigned serial = 0;
    char base[MAX_PATH] = "";
    if (::GetTempPathA(sizeof base, base) == 0)
        throw std::runtime_error("GetTempPath failed");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = std::string(base) + "krltest-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                      std::to_string(++serial);
        if (::CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            std::replace(path_.begin(), path_.end(), '\\', '/');
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Fd::~Fd() {
    if (fd_ >= 0)
        ::_lclose(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0)
            ::_lclose(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

// HFILE_ERROR is -1, which Fd already takes for "no file".
Fd OpenRead(const std::string& path) { return Fd(::_lopen(path.c_str(), OF_READ | OF_SHARE_DENY_NONE)); }
Fd OpenWrite(const std::string& path) { return Fd(::_lcreat(path.c_str(), 0)); }
Fd OpenReadWrite(const std::string& path) { return Fd(::_lopen(path.c_str(), OF_READWRITE | OF_SHARE_DENY_NONE)); }

std::string BesideThisProgram(const std::string& name) {
    char self[MAX_PATH] = "";
    const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, n);
    path.erase(path.find_last_of("\\/") + 1);
    return path + name;
}

std::string ModuleUnderTestPath() { return BesideThisProgram("plugins\\Kinorelle.QPI"); }

} // namespace krltest
