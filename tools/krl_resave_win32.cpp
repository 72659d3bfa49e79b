// krl_resave IN OUT: opens the Kinorelle file IN through the module beside this program
// (plugins\Kinorelle.QPI) and saves the image it gives, unchanged, to OUT, as a host does for
// "open, then save". Windows only: the CI runs it under Wine on files that the Linux build
// saved, to show that a file saved on one platform opens and saves identically on the other.
#include <windows.h>

#include <cstdio>
#include <string>

#include "hostlib/host.h"
#include "hostlib/module_loader.h"

namespace {

std::string ModulePath() {
    char self[MAX_PATH] = "";
    const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, n);
    path.erase(path.find_last_of("\\/") + 1);
    return path + "plugins\\Kinorelle.QPI";
}

// An HFILE from _lopen/_lcreat, closed on destruction.
class File {
public:
    explicit File(HFILE h) : h_(h) {}
    ~File() {
        if (h_ != HFILE_ERROR)
            ::_lclose(h_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HFILE get() const { return h_; }

private:
    HFILE h_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: krl_resave IN OUT\n");
        return 2;
    }
    auto module = krl::Module::Load(ModulePath());
    if (!module) {
        std::fprintf(stderr, "krl_resave: %s: %s\n", ModulePath().c_str(), module.status().text().c_str());
        return 1;
    }
    krl::Host host;
    host.SetEntry((*module)->entry());
    krl::Image image;
    {
        File in(::_lopen(argv[1], OF_READ | OF_SHARE_DENY_WRITE));
        if (in.get() == HFILE_ERROR) {
            std::fprintf(stderr, "krl_resave: cannot open %s\n", argv[1]);
            return 1;
        }
        krl::ImageSink sink(image);
        const krl::Outcome opened = host.Open(in.get(), sink);
        if (opened.result != resultOk) {
            std::fprintf(stderr, "krl_resave: open of %s: result %d at selector %d\n", argv[1], opened.result,
                         opened.failedSelector);
            return 1;
        }
    }
    File out(::_lcreat(argv[2], 0));
    if (out.get() == HFILE_ERROR) {
        std::fprintf(stderr, "krl_resave: cannot create %s\n", argv[2]);
        return 1;
    }
    krl::ImageSource source(image);
    const krl::Outcome saved = host.Save(out.get(), source);
    if (saved.result != resultOk) {
        std::fprintf(stderr, "krl_resave: save to %s: result %d at selector %d\n", argv[2], saved.result,
                     saved.failedSelector);
        return 1;
    }
    std::printf("krl_resave: %s (%d x %d) -> %s\n", argv[1], image.width, image.height, argv[2]);
    return 0;
}
