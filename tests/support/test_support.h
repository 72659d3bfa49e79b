// Shared test fixtures: temporary folders and files, descriptors, and the module under test
// loaded once per test program through the host library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "hostlib/module_loader.h"
#include "recording_host.h"
#include "reference.h"

namespace krltest {

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#ifndef _WIN32
// A folder of the test's own on tmpfs (under /dev/shm), where outputs are mapped; an empty path
// where there is none. Removed with everything in it.
class ShmDir {
public:
    ShmDir();
    ~ShmDir();
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
#endif

// File names in a folder, sorted: shows both a target that should not exist and any temporary.
std::vector<std::string> Listing(const std::string& folder);
inline std::vector<std::string> Listing(const TempDir& dir) { return Listing(dir.path()); }

// An open descriptor, closed on destruction.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    int get() const { return fd_; }

private:
    int fd_;
};

Fd OpenRead(const std::string& path);
Fd OpenWrite(const std::string& path); // created or truncated
Fd OpenReadWrite(const std::string& path);
// A C runtime descriptor (binary on Windows) on a file created or truncated, for reading and
// writing: what the image writers take. -1 on failure; the caller closes it.
int CreateRuntimeFile(const std::string& path);

// The module under test, loaded once, and where it is (each system's fixtures say).
krl::Module& TheModule();
std::string ModuleUnderTestPath();

#ifdef _WIN32
// A path in the folder of this test program (the module and krlhost.exe stand beside it).
std::string BesideThisProgram(const std::string& name);
#endif

// A recording host wired to the module under test.
class ModuleHost : public krl::RecordingHost {
public:
    ModuleHost() { SetEntry(TheModule().entry()); }
};

// Writes bytes to a file in dir and opens it through host into image.
krl::Outcome OpenBytes(krl::Host& host, const TempDir& dir, const std::vector<uint8_t>& bytes, krl::Image& image);

// A trailer with a name: a case of a table run as a value-parameterized test.
struct NamedTrailer {
    const char* name;
    krlgen::Trailer trailer;
};
void PrintTo(const NamedTrailer& c, std::ostream* os);
// The case's name with every character but letters and digits made '_': the test's name.
std::string TestNameOf(const ::testing::TestParamInfo<NamedTrailer>& info);

// The grid image a correct open of file gives: frames in cells, 191 in gaps, 0 in empty cells.
krl::Image ExpectedImage(const krlgen::Trailer& t, const std::vector<uint8_t>& file);

} // namespace krltest
